/*
 * Starts, forks, inspects and reaps child processes. Forked children answer their parent through a
 * pipe and leave with _exit, which skips the exit handlers and buffered output copied from the
 * parent. What processes hold is read from /proc rather than asked of them. A child stays listed
 * until it is waited for, so a test that starts a program has to reap it, as with wait_for, before
 * no_children_soon can be true.
 */
#include "testkit/processes.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>

#include "testkit/memory.hpp"

extern char** environ;

namespace testkit {

pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& errors, const std::optional<std::filesystem::path>& output) {
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which therefore must stay unchanged until the spawn
    // has returned.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output) posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + program.string());
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

std::string answer_within_memory(std::uint64_t room, const std::function<std::string()>& work) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    // Measured before the fork, so the child's limit is an absolute size: 300 MiB in use and a
    // room of 50 MiB give 350 MiB.
    const std::uint64_t limit = memory("VmSize") + room;
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(out[0]);
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(90);
        const std::string said = work();
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char chunk[4096];
    // Read to the end before waiting: a child with more text than the pipe holds would block in
    // its write and never exit. The end comes only because the parent closed its own write end
    // first.
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    const int status = wait_for(child);
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "ended with code " + std::to_string(WEXITSTATUS(status));
    return said;
}

pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

std::set<pid_t> children() {
    std::set<pid_t> pids;
    // The kernel lists children by the thread that started them, so the lists of all threads are
    // joined.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        pid_t pid;
        while (list >> pid) pids.insert(pid);
    }
    return pids;
}

bool waits_for_a_lock(pid_t pid) {
    // A waiter keeps the lock file open between its tries without holding it; a holder's descriptor lists its
    // lock in its fdinfo ("lock:\t1: FLOCK  ADVISORY  WRITE …").
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // The process may end or close descriptors during the walk; an error then ends the loop or
    // skips the entry instead of throwing.
    std::error_code error;
    for (std::filesystem::directory_iterator fd(fds, error); !error && fd != std::filesystem::directory_iterator();
         fd.increment(error)) {
        std::error_code unread;
        const std::string target = std::filesystem::read_symlink(fd->path(), unread).string();
        if (unread || !target.ends_with(".lock")) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd->path().filename().string());
        if (!info) continue;  // closed meanwhile
        bool holds = false;
        for (std::string line; std::getline(info, line);) holds = holds || line.starts_with("lock:");
        if (!holds) return true;
    }
    return false;
}

LockedByAnotherProcess::LockedByAnotherProcess(const std::filesystem::path& file) {
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
        // Only calls that are safe in the child of a process with threads. The parent's ends of the pipes are
        // closed here, so that the parent's let_go (its end closed) is this read's end of file.
        ::close(ready[0]);
        ::close(go[1]);
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // LOCK_NB makes a lock held elsewhere answer 'n' at once, so that the constructor's read
        // is not held up by it.
        const char got = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &got, 1);
        char wait;
        (void)!::read(go[0], &wait, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char got = 'n';
    holds_ = child_ > 0 && ::read(ready[0], &got, 1) == 1 && got == 'y';
    ::close(ready[0]);
}

void LockedByAnotherProcess::let_go() {
    // Closing comes before waitpid: the child sits in its read until this end of file. The reset
    // to -1 makes a second call, such as the destructor's after an explicit one, do nothing.
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
    holds_ = false;
}

bool no_children_soon() {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);;) {
        if (children().empty()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testkit
