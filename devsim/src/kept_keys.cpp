/*
 * Loads a device's two keys from a folder or makes and stores them, reaching the key files through
 * one folder descriptor held open for the object's life. The two loading calls describe their kind
 * of key as a set of functions and share one routine that reads, judges, makes and writes. Each
 * slot remembers the text its file was last known to hold, so the later keep calls write only a
 * key that differs, and a refused name stops them. Load before keeping: a keep call made first
 * finds no text remembered and writes over the kept key.
 */
#include "kept_keys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>

namespace devsim {
namespace {

// Far more than any key file devsim writes; a longer file is no key of its.
constexpr std::size_t longest_key_file = 64 * 1024;

void say(const std::string& text) { std::cerr << "devsim: " << text << std::endl; }

std::string error_text(int error) { return std::strerror(error); }

enum class Found { absent, text, damaged, refused };

struct Reading {
    Found found = Found::absent;
    std::string text;  // the file's text, or why it is damaged or refused
};

// What stands at the name in the folder, read without following a link and without waiting on a FIFO.
Reading read_at(int folder, const char* name) {
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the strings below may change errno.
        const int error = errno;
        if (error == ENOENT) return {Found::absent, {}};
        return {Found::refused, error == ELOOP ? "a link stands there" : error_text(error)};
    }
    struct stat about {};
    // Asked of the open descriptor, not of the name, so what is judged is what is read even if the
    // name changes meanwhile.
    if (::fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
        ::close(fd);
        return {Found::refused, "not a regular file"};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return {Found::damaged, error_text(error)};
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each piece, so memory stays bounded whatever the file's size: 65536 bytes
        // still pass, 65537 do not.
        if (text.size() > longest_key_file) {
            ::close(fd);
            return {Found::damaged, "too long"};
        }
    }
    ::close(fd);
    return {Found::text, std::move(text)};
}

// A key in PEM needs no password here: one that asks for it is no key devsim wrote.
int no_password(char*, int, int, void*) { return 0; }

// Null when the text holds no readable key or one of a type key_type_of does not know. The cast to
// int cannot overflow, because read_at passes on 64 KiB at most.
std::shared_ptr<EVP_PKEY> key_of_pem(const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr) : nullptr;
    BIO_free(bio);
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later TLS call's
    // error check could take them for its own.
    ERR_clear_error();
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    if (!key_type_of(owned.get())) return nullptr;
    return owned;
}

// Empty when the key cannot be written as PEM; keep_https then leaves the file alone.
std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // The data belongs to the BIO, so it is copied before the BIO is freed.
        if (length > 0) text.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
    return text;
}

std::string seed_text(const DeviceKey& key) { return key.seed_base64() + "\n"; }

std::optional<DeviceKey> device_key_of(std::string text) {
    // Takes off the one newline seed_text adds; a file without it is read too.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return DeviceKey::from_seed_base64(text);
}

// "<prefix><digits>": the digits as a process id.
std::optional<pid_t> pid_after(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(prefix.size())) {
        // The bound is tested before each multiplication, so the value never passes 1000000009,
        // which fits a 32-bit pid_t. For digits "123" pid goes 1, 12, 123.
        if (c < '0' || c > '9' || pid > 100000000) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// A key file is written first under this name and the writer's process id.
std::string temporary_prefix(const char* name) { return "." + std::string(name) + ".tmp"; }

// How one kind of key is read, written and made.
template <typename Key>
struct KeyKind {
    const char* what;  // "HTTPS key", "device key"
    std::function<std::optional<Key>(const std::string&)> read;
    std::function<std::string(const Key&)> text;
    std::function<bool(const Key&)> fits;  // whether the kept key will do
    const char* unfit;                     // what is said when it will not (nothing: nothing said)
    std::function<Key()> make;
};

}  // namespace

std::filesystem::path default_key_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without a readable link the folder is relative to the working directory.
    if (error) return "keys";
    return program.parent_path() / "keys";
}

std::optional<KeptKeys> KeptKeys::open(const std::filesystem::path& folder, std::string& why) {
    // EEXIST also comes when something other than a folder has the name; O_DIRECTORY makes the
    // open below fail then. Missing parent folders are not made.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folder.string() + ": " + error_text(errno);
        return std::nullopt;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + folder.string() + ": " + error_text(errno);
        return std::nullopt;
    }
    KeptKeys keys(folder, fd);
    keys.remove_leftovers();
    return keys;
}

KeptKeys::~KeptKeys() {
    if (fd_ >= 0) ::close(fd_);
}

KeptKeys::KeptKeys(KeptKeys&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(other.fd_),
      https_(std::move(other.https_)),
      device_(std::move(other.device_)) {
    // Leaves the descriptor with one owner, so the moved-from object's destructor does not close
    // it.
    other.fd_ = -1;
}

// The descriptor held before passes to `other`, whose destructor closes it.
KeptKeys& KeptKeys::operator=(KeptKeys&& other) noexcept {
    std::swap(folder_, other.folder_);
    std::swap(fd_, other.fd_);
    std::swap(https_, other.https_);
    std::swap(device_, other.device_);
    return *this;
}

// A temporary file of a devsim that was killed while writing it: its process no longer runs.
void KeptKeys::remove_leftovers() {
    // closedir closes the descriptor it was given, so it gets a copy and fd_ stays usable.
    const int copy = ::dup(fd_);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0) ::close(copy);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        for (const Slot* slot : {&https_, &device_}) {
            const auto pid = pid_after(entry->d_name, temporary_prefix(slot->name));
            // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM
            // means it runs under another user, and its file stays.
            if (pid && *pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH) ::unlinkat(fd_, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

bool KeptKeys::write(Slot& slot, const std::string& text, bool replace, bool& lost) {
    const std::string path = (folder_ / slot.name).string();
    struct stat about {};
    // Checked before the rename, which would otherwise replace a link or a FIFO at the name. An
    // absent name passes.
    if (::fstatat(fd_, slot.name, &about, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(about.st_mode)) {
        say(path + " is not a regular file: it is left as it is, and this key is not kept");
        slot.refused = true;
        return false;
    }
    // The process id keeps two running writers apart. A leftover with this same id is removed
    // first, or O_EXCL would fail on it.
    const std::string temporary = temporary_prefix(slot.name) + std::to_string(::getpid());
    ::unlinkat(fd_, temporary.c_str(), 0);
    const int out = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        say("cannot keep the key in " + path + ": " + error_text(errno));
        return false;
    }
    // The umask may have taken bits from the mode given at opening; this sets it exactly.
    bool written = ::fchmod(out, 0600) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t put = ::write(out, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as failed, so the loop cannot run forever; a short
        // write continues from `done`.
        written = put > 0;
        if (written) done += static_cast<std::size_t>(put);
    }
    // Synced before the rename, or a crash could leave the final name on a file without its
    // content.
    written = written && ::fsync(out) == 0;
    const int write_error = errno;
    // Close stands first so that it runs even after a failed write.
    written = ::close(out) == 0 && written;
    if (!written) {
        ::unlinkat(fd_, temporary.c_str(), 0);
        say("cannot keep the key in " + path + ": " + error_text(write_error));
        return false;
    }
    // Either way the name changes in one step. Without `replace`, a file that has appeared since
    // the look makes the rename fail with EEXIST.
    const int moved = replace ? ::renameat(fd_, temporary.c_str(), fd_, slot.name)
                              : ::renameat2(fd_, temporary.c_str(), fd_, slot.name, RENAME_NOREPLACE);
    if (moved != 0) {
        const int error = errno;
        ::unlinkat(fd_, temporary.c_str(), 0);
        if (!replace && error == EEXIST) {
            lost = true;
            return false;
        }
        say("cannot keep the key in " + path + ": " + error_text(error));
        return false;
    }
    ::fsync(fd_);
    // Set on success only, so after a failure the next keep call tries again.
    slot.text = text;
    return true;
}

// The kept key of the slot's kind when it will do; else a new one, written there (kept from now on).
template <typename Kind>
auto KeptKeys::load_or_make(Slot& slot, const Kind& kind) {
    const std::string path = (folder_ / slot.name).string();
    // Twice at most: a second look when another devsim kept its first key between this one's look and its write.
    for (int look = 0; look < 2; ++look) {
        const Reading reading = read_at(fd_, slot.name);
        if (reading.found == Found::refused) {
            say(path + " is not read (" + reading.text + "): this run's " + kind.what + " is not kept");
            // A name that could not be opened may still hold a good key, so the later keep calls
            // must not write there.
            slot.refused = true;
            return kind.make();
        }
        // Stays empty for an absent or damaged file, and both then lead to a new key.
        decltype(kind.read(reading.text)) kept;
        if (reading.found == Found::text) kept = kind.read(reading.text);
        if (reading.found != Found::absent && !kept)
            say(path + " is damaged (" + (reading.found == Found::damaged ? reading.text : "no key in it") +
                "): a new " + kind.what + " is made and kept");
        if (kept && kind.fits(*kept)) {
            slot.text = reading.text;
            return std::move(*kept);
        }
        if (kept && kind.unfit) say(kind.unfit);
        auto made = kind.make();
        bool lost = false;
        // A write that failed for another reason than a lost race still gives the new key, for
        // this run only. After a lost race the second look reads the other process's key.
        if (write(slot, kind.text(made), reading.found != Found::absent, lost) || !lost) return made;
    }
    // Reached only when both looks lost the race, as when the other file vanished and came back;
    // this key is not kept.
    return kind.make();
}

std::shared_ptr<EVP_PKEY> KeptKeys::https_key(std::optional<KeyType> asked, KeyType otherwise) {
    const KeyKind<std::shared_ptr<EVP_PKEY>>
        kind{"HTTPS key",
             [](const std::string& text) -> std::optional<std::shared_ptr<EVP_PKEY>> {
                 auto key = key_of_pem(text);
                 // An optional holding a null pointer would count as a kept key, so null becomes
                 // an empty optional.
                 if (!key) return std::nullopt;
                 return key;
             },
             [](const std::shared_ptr<EVP_PKEY>& key) { return pem_of(key.get()); },
             [&](const std::shared_ptr<EVP_PKEY>& key) { return !asked || key_type_of(key.get()) == asked; },
             "the kept HTTPS key is of another type than --key asks: a new one is made and kept",
             [&] { return new_key(asked.value_or(otherwise)); }};
    return load_or_make(https_, kind);
}

// A given key that differs from the kept one replaces it without a message; the two are compared
// by their seed text.
DeviceKey KeptKeys::device_key(std::optional<DeviceKey> given) {
    const KeyKind<DeviceKey> kind{"device key",
                                  device_key_of,
                                  seed_text,
                                  [&](const DeviceKey& key) { return !given || seed_text(key) == seed_text(*given); },
                                  nullptr,
                                  [&] { return given ? *given : DeviceKey::generate(); }};
    return load_or_make(device_, kind);
}

void KeptKeys::keep_https(EVP_PKEY* key) {
    const std::string text = pem_of(key);
    bool lost = false;
    // The comparison is of text, so the same key in another PEM form is written anew.
    if (!https_.refused && !text.empty() && text != https_.text) write(https_, text, true, lost);
}

void KeptKeys::keep_device(const DeviceKey& key) {
    const std::string text = seed_text(key);
    bool lost = false;
    if (!device_.refused && text != device_.text) write(device_, text, true, lost);
}

}  // namespace devsim
