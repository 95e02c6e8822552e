// How long an import holds addressbook.json.lock, the lock every other launcher's change of the book waits for: an
// import replacing 400 entries whose passwords the credential store keeps, through the real dispatcher as the page
// applies it (the credential store's calls are made with the lock let go). The credential store answers each call
// after a millisecond, as a keyring over the session bus does at best: a call made under the lock would add 400 of
// them to its take. Every take of the lock during one apply is timed from the moment flock grants it to the moment
// its descriptor lets it go; the longest take of each apply is what a waiting launcher may meet. Goal: its median
// over the applies <= 100 ms (the worst one is shown beside it: a flush to a disk other programs keep busy lands
// in a take now and then).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"
#include "book/book_file.hpp"
#include "book/passwords.hpp"
#include "commands/reload_stores.hpp"
#include "store/atomic_write.hpp"
#include "testkit/fake_store.hpp"
#include "transfer/pending_import.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The descriptors that hold addressbook.json.lock now, with when each got it, and the takes ended so far.
std::mutex timing;
std::map<int, Clock::time_point> holding;
std::vector<double> takes;  // seconds each

bool names_book_lock(int fd) {
    char link[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string path(link, static_cast<std::size_t>(n));
    return path.ends_with("/addressbook.json.lock");
}

void let_go(int fd) {
    std::lock_guard held(timing);
    auto at = holding.find(fd);
    if (at == holding.end()) return;
    takes.push_back(std::chrono::duration<double>(Clock::now() - at->second).count());
    holding.erase(at);
}

}  // namespace

// The program's lock files are taken and let go through these: each is the system's call, timed when it is the
// book's lock.
extern "C" int flock(int fd, int operation) noexcept {
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    if (operation & LOCK_UN) let_go(fd);
    const int done = real(fd, operation);
    if (done == 0 && (operation & LOCK_EX) && names_book_lock(fd)) {
        std::lock_guard held(timing);
        holding.emplace(fd, Clock::now());
    }
    return done;
}
extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const auto real = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
    let_go(fd);
    return real(fd);
}

namespace {

using namespace pellora;

constexpr int count = 400;

// The in-memory credential store, a millisecond late at every call.
class SlowStore final : public cred::CredentialStore {
public:
    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        late();
        return kept_.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        late();
        return kept_.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override {
        late();
        return kept_.remove(target);
    }

private:
    static void late() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    cred::FakeStore kept_;
};

book::Entry device_entry(int i, const std::string& name) {
    return book::Entry{std::to_string(1000000000000000 + i),
                       name + std::to_string(i),
                       "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                       "admin",
                       book::Store::credman,
                       ""};
}

}  // namespace

int main() {
    benchkit::DataFolder folder;
    std::vector<book::Entry> entries;
    for (int i = 0; i < count; ++i) entries.push_back(device_entry(i, "Router "));
    const std::string book_text = book::book_text(entries, {});
    benchkit::CommandLayer layer(folder.facts());

    std::string choices = R"({"choices":{)";
    for (int i = 0; i < count; ++i) choices += (i ? ",\"" : "\"") + entries[i].id + "\":\"replace\"";
    choices += "}}";

    // Untimed before every apply: the book of 400 entries, each with its password in a fresh credential store, and
    // the import of the same ids with new names and passwords waiting as a preview leaves it.
    auto settle = [&] {
        if (!store::write_atomically(folder / "addressbook.json", book_text, {.most_bytes = store::not_read_back}))
            std::abort();
        commands::reload_stores(layer.state);
        layer.state.credentials = std::make_unique<SlowStore>();
        for (int i = 0; i < count; ++i)
            if (!book::put_entry_password(layer.state.keepers(), entries[i],
                                          cred::Secret("password " + std::to_string(i))))
                std::abort();
        transfer::Payload payload;
        for (int i = 0; i < count; ++i) {
            payload.entries.push_back(device_entry(i, "Replaced "));
            payload.passwords.emplace(payload.entries.back().id, cred::Secret("new password " + std::to_string(i)));
        }
        (*layer.state.pending_import.lock())->replace(transfer::PendingImport(std::move(payload)));
        std::lock_guard held(timing);
        takes.clear();
    };

    std::vector<double> longest, total, applies;
    std::string answer;
    for (int run = 0; run < 15; ++run) {
        settle();
        const auto began = Clock::now();
        answer = layer.call("book_import_apply", choices).text;
        applies.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        std::lock_guard held(timing);
        if (takes.empty()) std::abort();
        longest.push_back(*std::max_element(takes.begin(), takes.end()));
        double sum = 0;
        for (double one : takes) sum += one;
        total.push_back(sum);
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    auto most = [](const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); };

    benchkit::Report report("import apply replacing 400 entries kept in the credential store: addressbook.json.lock");
    report.value("answer", answer);
    report.value("book_import_apply, whole (median)", std::to_string(median(applies) * 1000) + " ms");
    report.value("the longest take of the lock (median of applies)", std::to_string(median(longest) * 1000) + " ms");
    report.value("the longest take of the lock (worst apply)", std::to_string(most(longest) * 1000) + " ms");
    report.value("all takes of the lock in one apply (median)", std::to_string(median(total) * 1000) + " ms");
    report.value("goal", median(longest) <= 0.1 ? "longest take <= 100 ms: met" : "longest take <= 100 ms: MISSED");
    report.print();
    return 0;
}
