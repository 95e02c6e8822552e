// A worker for the saves' multi-process tests: one process of the application over a data folder, with the
// user's credential store (the gnome-keyring that with-keyring starts, shared by every worker of a test as two
// launchers of one user share it), making calls through the real commands as the launcher page does: first
// vault_unlock, then each call given.
//
//   save_worker <data> <master> <pause> <resume> <command> <arguments> [<command> <arguments>]...
//     Prints "unlocked" once the vault is open (left locked, and nothing printed, with <master> "-"), then each call's
//     answer on a line of its own ("refused: " and the sentence when refused). <pause> is "none" or
//     "<read|write|remove|unlock>:<n>": the n-th call of that kind to the credential store first prints "paused" (at an
//     unlock: as a person who leaves its prompt unanswered), then waits until the file <resume> exists (for ever, when
//     it never does: the test may kill the process there). With <pause> "start", the calls wait until <resume>
//     exists, "waiting" printed first: a launcher open since before what the test does meanwhile. Ends with code 3
//     when the unlock is refused.
//     With <pause> "apart", the first call runs on a thread of its own (its answer, when it comes, is printed
//     as "first: " and the answer) and is left standing at whatever it waits on (a prompt nobody answers); once
//     the file <resume> exists the other calls are made one by one meanwhile, and once <resume>.close exists
//     the launcher is closed as its window's close closes it: "ended" and code 0 when nothing held it, else
//     "closing" and it ends when the last write job lets go.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cred/credential_store.hpp"
#include "json/writer.hpp"
#include "testkit/worker_process.hpp"

namespace {

using namespace pellora;

enum class Kind { read, write, remove, unlock };

// The user's credential store, holding the process at the n-th call of one kind.
class PausingStore final : public cred::CredentialStore {
public:
    PausingStore(std::optional<Kind> kind, int at, std::filesystem::path resume)
        : kept_(cred::make_secret_service_store()), kind_(kind), at_(at), resume_(std::move(resume)) {}

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        pause_at(Kind::write);
        return kept_->write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        pause_at(Kind::read);
        return kept_->read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override {
        pause_at(Kind::remove);
        return kept_->remove(target);
    }
    std::optional<cred::StoreFailure> unlock() override {
        pause_at(Kind::unlock);
        return kept_->unlock();
    }

private:
    void pause_at(Kind kind) {
        if (kind != kind_ || ++calls_ != at_) return;
        std::cout << "paused" << std::endl;
        while (!std::filesystem::exists(resume_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_ptr<cred::CredentialStore> kept_;
    std::optional<Kind> kind_;
    int at_;
    std::filesystem::path resume_;
    int calls_ = 0;
};

void wait_for_file(const std::filesystem::path& file) {
    while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::mutex saying;
void say(const std::string& line) {
    std::lock_guard held(saying);
    std::cout << line << std::endl;
}

// The "apart" run: the first call left standing, the others answered meanwhile, then the close.
[[noreturn]] void run_apart(testkit::WorkerProcess& p, const std::vector<std::string>& args,
                            const std::filesystem::path& resume) {
    std::thread([&p, command = args[4], arguments = args[5]] { say("first: " + p.call(command, arguments)); }).detach();
    wait_for_file(resume);
    for (std::size_t i = 6; i < args.size(); i += 2) say(p.call(args[i], args[i + 1]));
    wait_for_file(resume.string() + ".close");
    // As the launcher ends: at once when no write job is under way, else when the last one ends.
    if (p.state.write_jobs.end_when_idle([] {
            say("ended after its writes");
            std::_Exit(0);
        })) {
        say("ended");
        std::_Exit(0);
    }
    say("closing");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 4 || args.size() % 2 != 0) return 2;
    const std::filesystem::path data = args[0];
    std::optional<Kind> kind;
    int at = 0;
    if (args[2] != "none" && args[2] != "apart" && args[2] != "start") {
        const auto colon = args[2].find(':');
        if (colon == std::string::npos) return 2;
        const std::string word = args[2].substr(0, colon);
        kind = word == "read"     ? Kind::read
               : word == "write"  ? Kind::write
               : word == "unlock" ? Kind::unlock
                                  : Kind::remove;
        at = std::stoi(args[2].substr(colon + 1));
    }

    testkit::WorkerProcess p(data);
    p.state.credentials = std::make_unique<PausingStore>(kind, at, args[3]);
    if (args[1] != "-") {
        json::Writer unlock;
        unlock.begin_object().member("master", args[1]).end_object();
        if (auto unlocked = p.call("vault_unlock", unlock.take()); unlocked != "null")
            return testkit::refused("vault_unlock", unlocked);
        std::cout << "unlocked" << std::endl;
    }
    if (args[2] == "apart") {
        if (args.size() < 6) return 2;
        run_apart(p, args, args[3]);
    }
    if (args[2] == "start") {
        std::cout << "waiting" << std::endl;
        wait_for_file(args[3]);
    }
    for (std::size_t i = 4; i < args.size(); i += 2) std::cout << p.call(args[i], args[i + 1]) << std::endl;
    return 0;
}
