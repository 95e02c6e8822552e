#pragma once
// Real child processes for the tests that run several programs against one data folder.
//
//   pid_t worker = testkit::start_program(WORKER, {"add", file}, dir / "errors", dir / "out");
//   ::kill(worker, SIGKILL);
//   int status = testkit::wait_for(worker);
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testkit {

// Starts the program with these arguments; its standard error (and its standard output, when a file is given)
// go to those files, created or emptied first.
pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& errors,
                    const std::optional<std::filesystem::path>& output = std::nullopt);

// Waits for the child to end and gives its status as waitpid gives it.
int wait_for(pid_t pid);

// Runs `work` in a forked child of this process whose address space may grow by at most `room` bytes beyond
// what it has at the fork, and gives the text `work` answered; "ended by signal N" or "ended with code N"
// when the child did not get that far (an allocation past the room ends it). `work` must not need the threads
// of this process, which the child does not have.
std::string answer_within_memory(std::uint64_t room, const std::function<std::string()>& work);

// Every child of this process, running or ended but not yet reaped.
std::set<pid_t> children();
// True while a thread of the process waits for a lock file that another holds: it keeps the lock file open
// between its tries without holding its lock.
bool waits_for_a_lock(pid_t pid);

// The id of a process that has ended and been reaped, so that no process runs under it (until the system hands
// the id out again, which does not happen within a test).
pid_t ended_process();

// Another process that holds a flock on the file, as a writer holds its temporary file from before its first byte,
// until let_go() (or until it goes): a real process, whose id proves nothing about the file.
class LockedByAnotherProcess {
public:
    explicit LockedByAnotherProcess(const std::filesystem::path& file);
    ~LockedByAnotherProcess() { let_go(); }
    LockedByAnotherProcess(const LockedByAnotherProcess&) = delete;
    LockedByAnotherProcess& operator=(const LockedByAnotherProcess&) = delete;
    // True when the other process got the lock.
    bool holds() const { return holds_; }
    void let_go();

private:
    pid_t child_ = -1;
    int go_ = -1;
    bool holds_ = false;
};

// True once this process has no child left, waiting a minute at most for children that are being reaped (a busy
// machine may take that long to end a killed one).
bool no_children_soon();

}  // namespace testkit
