#include "vault/vault.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include "addr/quoted.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "sealed/crypto.hpp"
#include "sealed/seal.hpp"
#include "os/error.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"
#include "store/read_file.hpp"
#include "text/hex.hpp"
#include "vault/vault_journal.hpp"

namespace pellora::vault {
namespace {

Failure wrong() { return fail(said::vault_wrong); }

Result<std::optional<std::string>> read_vault_bytes(const std::filesystem::path& path) {
    return store::read_store_file(path, most_file_bytes);
}

// Where no vault file is, what stands at the path in its place, as the error a write there would meet: a folder
// (EISDIR), a link that leads nowhere (EEXIST: it is not replaced), or 0 when nothing does.
int what_blocks(const std::filesystem::path& path) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) return 0;
    return S_ISDIR(seen.st_mode) ? EISDIR : EEXIST;
}

}  // namespace

bool vault_file_exists(const std::filesystem::path& path) {
    struct stat seen {};
    return ::stat(path.c_str(), &seen) == 0 && !S_ISDIR(seen.st_mode);
}

std::string password_tag(const sealed::Key& key, std::string_view id, std::string_view password) {
    // The id's length first, so that no other id and password make the same message.
    const std::string length = std::to_string(id.size()) + ":";
    std::string message;
    message.reserve(length.size() + id.size() + password.size());  // one buffer, wiped whole below
    message.append(length).append(id).append(password);
    const auto digest = sealed::keyed_digest(key, "pellora password tag", message);
    cred::wipe_bytes(message.data(), message.size());
    return text::hex_encode(digest);
}

std::size_t count_characters(std::string_view text) {
    // Every byte that does not continue a UTF-8 sequence starts a character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

cred::SecretBytes vault_plaintext(const Secrets& secrets) {
    // Room for the longest escaped form up front, so that the text never moves and leaves a copy behind.
    std::size_t room = 2;
    for (const auto& [id, password] : secrets) room += 6 * (id.size() + password.text().size()) + 6;
    std::string text;
    text.reserve(room);
    text.push_back('{');
    bool first = true;
    for (const auto& [id, password] : secrets) {
        if (!first) text.push_back(',');
        first = false;
        json::append_string(text, id);
        text.push_back(':');
        json::append_string(text, password.text());
    }
    text.push_back('}');
    cred::SecretBytes plaintext = sealed::sealable_copy(text);
    cred::wipe(text);
    return plaintext;
}

std::optional<Secrets> read_vault_plaintext(std::string_view text) {
    auto secrets = json::parse_as<Secrets>(text, sealed::read_passwords, sealed::wipe_strings);
    if (!secrets) return std::nullopt;
    return std::move(*secrets);
}

Result<void> seal_vault(const Vault& vault, const sealed::RandomSource& random) {
    auto text = sealed::seal(sealed::vault_tag, vault.kdf, vault.key, vault_plaintext(vault.secrets), random,
                             "cannot seal the vault");
    if (!text) return text.failure();
    if (text->size() > most_file_bytes)
        return fail("cannot write " + vault.path.string() + ": " + os::error_text(EFBIG));
    return store::write_atomically(vault.path, *text,
                                   {.secret = true, .under_lock = true, .most_bytes = most_file_bytes});
}

Result<Secrets> open_vault(const sealed::File& file, const sealed::Key& key) {
    auto plaintext = sealed::open_with_key(file, sealed::vault_tag, key);
    if (!plaintext) return wrong();
    auto secrets = read_vault_plaintext(plaintext->text());
    if (!secrets) return wrong();
    return std::move(*secrets);
}

Result<std::optional<Secrets>> reload_vault(const Vault& vault) {
    auto bytes = read_vault_bytes(vault.path);
    if (!bytes) return bytes.failure();
    if (!*bytes) return std::optional<Secrets>();
    auto file = sealed::parse_sealed_file(**bytes);
    if (!file) return wrong();
    if (file->format != sealed::vault_tag || !(file->kdf == vault.kdf)) return fail(said::unlock_first);
    auto secrets = open_vault(*file, vault.key);
    if (!secrets) return secrets.failure();
    return std::optional<Secrets>(std::move(*secrets));
}

Result<Vault> unlock_vault_job(const std::filesystem::path& path, cred::Secret master) {
    // A change stopped midway is settled before the file is read, so that the map opened is the one the book goes
    // with; the lock is taken only then, for that moment.
    if (journal_stands(path))
        if (auto lock = store::lock_vault_file(path, said::vault_busy))
            if (auto settled = settle_left_journal(path); !settled) return settled.failure();
    auto bytes = read_vault_bytes(path);
    if (!bytes) return bytes.failure();
    if (!*bytes) return fail("cannot read " + path.string() + ": " + os::error_text(ENOENT));
    auto file = sealed::parse_sealed_file(**bytes);
    if (!file) return wrong();
    if (file->format != sealed::vault_tag)
        return fail(path.string() + " is not a vault this version can read (" +
                    pellora::addr::quoted_marks_escaped(file->format) + ")");
    if (auto judged = sealed::check_kdf(file->kdf); !judged) return judged.failure();
    auto key = sealed::derive_key(master.text(), file->kdf);
    if (!key) return key.failure();
    auto secrets = open_vault(*file, *key);
    if (!secrets) return secrets.failure();  // the key is wiped as it goes
    return Vault{path, std::move(file->kdf), std::move(*key), std::move(*secrets)};
}

Result<Vault> create_vault_job(const std::filesystem::path& path, cred::Secret master,
                               const sealed::RandomSource& random) {
    auto exists = [&] { return fail(path.string() + " already exists; unlock it instead"); };
    // A folder or a dangling link there is no vault (the vault bar offers Create), and is not replaced either.
    auto in_the_way = [&](int err) { return fail("cannot replace " + path.string() + ": " + os::error_text(err)); };
    // Under the vault's lock, so that no change of another process lands between the look and the write; the
    // write itself never replaces a file either, whoever made it meanwhile.
    auto lock = store::lock_vault_file(path, said::vault_busy);
    if (!lock) return lock.failure();
    if (auto settled = settle_left_journal(path); !settled) return settled.failure();
    if (vault_file_exists(path)) return exists();
    if (count_characters(master.text()) < min_master)
        return fail("A master password needs at least " + std::to_string(min_master) + " characters.");
    if (int err = what_blocks(path); err != 0) return in_the_way(err);
    auto made =
        sealed::seal_new(sealed::vault_tag, master.text(), vault_plaintext({}), random, "cannot seal the vault");
    if (!made) return made.failure();
    auto published = store::write_new_atomically(path, made->text, {.secret = true, .most_bytes = most_file_bytes});
    if (!published) return published.failure();
    if (!*published) {
        if (vault_file_exists(path)) return exists();
        const int err = what_blocks(path);
        return in_the_way(err != 0 ? err : EEXIST);
    }
    return Vault{path, std::move(made->kdf), std::move(made->key), {}};
}

Result<void> take_file_map(Vault& vault) {
    auto now = reload_vault(vault);
    if (!now) return now.failure();
    if (*now) vault.secrets = std::move(**now);
    return ok();
}

Result<std::size_t> keep_only(Vault& vault, const std::vector<std::string>& keep) {
    auto lock = store::lock_vault_file(vault.path, said::vault_busy);
    if (!lock) return lock.failure();
    if (auto settled = settle_left_journal(vault.path); !settled) return settled.failure();
    if (auto taken = take_file_map(vault); !taken) return taken.failure();
    // Taken out whole, so that a refused seal puts them back: the map stays the one the file holds.
    std::vector<Secrets::node_type> removed;
    for (auto it = vault.secrets.begin(); it != vault.secrets.end();) {
        auto next = std::next(it);
        if (std::find(keep.begin(), keep.end(), it->first) == keep.end()) removed.push_back(vault.secrets.extract(it));
        it = next;
    }
    if (removed.empty()) return std::size_t{0};
    if (auto sealed = seal_vault(vault); !sealed) {
        for (auto& node : removed) vault.secrets.insert(std::move(node));
        return sealed.failure();
    }
    return removed.size();  // their passwords are wiped as the nodes go
}

}  // namespace pellora::vault
