// A worker for the import's multi-process tests: one process of the application over a data folder, with a
// credential store kept in a file beside it, importing an export file through the real commands as the
// launcher page does: vault_unlock, book_import_preview, then book_import_apply with the choices in the
// environment's IMPORT_CHOICES (none when it is not set).
//
//   import_worker <data> <master> <export file> <passphrase> <pause> [keyring]
//     With <master> "-" the vault is left locked.
//     Prints "applying" just before the apply and the apply's answer ("refused: " and the sentence when
//     refused) once it ends. With <pause> n above 0, the n-th call that keeps a password in the credential
//     store first prints "paused" and then waits for ever, for the test to kill the process there; with -1, the
//     first call that removes one (once the book is in place, the copy of an entry moved away). With the
//     environment's IMPORT_RESUME naming a file, the paused call goes on once that file is there. With the
//     environment's IMPORT_PAUSE_AFTER naming a file name (vault.json, addressbook.json), the apply's first rename
//     onto a file of that name (its IMPORT_PAUSE_NTH-th, when set) is made and then paused at, alike. With the
//     environment's IMPORT_HOLD_OPEN naming a file, the apply's opening of the credential store (after its plan,
//     before it takes any lock) prints "opening" and goes on once that file is there. Ends with
//     code 3 when the unlock or the preview is refused (printed on stderr). With "keyring", the credential
//     store is the Secret Service of the session (a real gnome-keyring under tests/keyring/with-keyring).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_store.hpp"
#include "json/writer.hpp"
#include "store/read_file.hpp"
#include "testkit/worker_process.hpp"

namespace {

// Whether the apply runs: the renames before it (an unlock's, a preview's) are not the ones paused at.
bool applying = false;

void pause_here() {
    std::cout << "paused" << std::endl;
    for (;;) ::pause();
}

}  // namespace

// Every rename of the program's own writes comes here: the real one made, then held where the test asks, so that a
// kill lands right after a file went in place.
extern "C" int rename(const char* from, const char* to) noexcept {
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const int done = real(from, to);
    const char* after = std::getenv("IMPORT_PAUSE_AFTER");
    if (done != 0 || !applying || !after || std::filesystem::path(to).filename() != after) return done;
    // The n-th rename onto it (IMPORT_PAUSE_NTH, the first when unset): a later batch's commit.
    static int seen = 0;
    const char* nth = std::getenv("IMPORT_PAUSE_NTH");
    if (++seen == (nth ? std::atoi(nth) : 1)) pause_here();
    return done;
}

namespace {

using namespace pellora;

// A credential store, holding the process at its n-th write.
class PausingStore final : public cred::CredentialStore {
public:
    PausingStore(std::unique_ptr<cred::CredentialStore> kept, int pause_at)
        : kept_(std::move(kept)), pause_at_(pause_at) {}

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        if (++writes_ == pause_at_) pause();
        return kept_->write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return kept_->read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override {
        if (pause_at_ == -1) pause();
        return kept_->remove(target);
    }
    std::optional<cred::StoreFailure> unlock() override {
        const char* hold = std::getenv("IMPORT_HOLD_OPEN");
        if (applying && hold && !std::exchange(held_at_open_, true)) {
            std::cout << "opening" << std::endl;
            while (::access(hold, F_OK) != 0) ::usleep(1000);
        }
        return kept_->unlock();
    }

private:
    // Once let go on, the worker is held nowhere else.
    void pause() {
        std::cout << "paused" << std::endl;
        const char* resume = std::getenv("IMPORT_RESUME");
        if (!resume)
            for (;;) ::pause();
        while (::access(resume, F_OK) != 0) ::usleep(1000);
        pause_at_ = 0;
    }

    std::unique_ptr<cred::CredentialStore> kept_;
    int pause_at_;
    int writes_ = 0;
    bool held_at_open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 5 && !(args.size() == 6 && args[5] == "keyring")) return 2;
    const std::filesystem::path data = args[0];
    testkit::WorkerProcess p(data);
    std::unique_ptr<cred::CredentialStore> kept;
    if (args.size() == 6)
        kept = cred::make_secret_service_store();
    else
        kept = std::make_unique<import_test::FileStore>((data.parent_path() / "credentials").string());
    p.state.credentials = std::make_unique<PausingStore>(std::move(kept), std::stoi(args[4]));

    if (args[1] != "-") {
        json::Writer unlock;
        unlock.begin_object().member("master", args[1]).end_object();
        if (auto unlocked = p.call("vault_unlock", unlock.take()); unlocked != "null")
            return testkit::refused("vault_unlock", unlocked);
    }
    auto text = store::read_store_file(args[2]);
    if (!text || !*text) return testkit::refused("reading the export", text ? "no file" : text.error());
    json::Writer preview;
    preview.begin_object().member("text", **text).member("passphrase", args[3]).end_object();
    if (auto plan = p.call("book_import_preview", preview.take()); plan.rfind("{\"items\"", 0) != 0)
        return testkit::refused("book_import_preview", plan);

    std::cout << "applying" << std::endl;
    applying = true;
    const char* choices = std::getenv("IMPORT_CHOICES");
    std::cout << p.call("book_import_apply", std::string(R"({"choices":)") + (choices ? choices : "{}") + "}")
              << std::endl;
    return 0;
}
