#include "os/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "os/error.hpp"

extern char** environ;

namespace pellora::os {
namespace {

// Writes the whole input, repeating after an interruption, for at most the hand-over's wait: a child that
// reads less than it is given (or nothing) leaves the rest in the pipe, and the write must not wait for it.
// A child that is already gone must not take this process down with SIGPIPE: the signal is blocked for this
// thread during the write and a pending one is consumed afterwards.
void hand_over(int fd, std::string_view input) {
    const auto deadline = std::chrono::steady_clock::now() + handover_wait;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;  // the child meets the end at once
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool broken = false;
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t wrote = ::write(fd, input.data() + done, input.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            continue;
        }
        if (wrote <= 0) {
            broken = errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (broken) {
        timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The child is waited for by a thread of its own, so its exit status is collected whenever it ends.
void reap_when_done(pid_t child) {
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

// Starts the program with the actions given; every descriptor beyond the standard three stays behind,
// close-on-exec or not.
Result<pid_t> start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string path = program.native();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(path.data());
    std::vector<std::string> words = arguments;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = -1;
    int code = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    if (code != 0) return fail(error_text(code));
    return child;
}

}  // namespace

Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             std::optional<std::string_view> input) {
    int pipe_ends[2] = {-1, -1};
    if (input && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(error_text(errno));

    posix_spawn_file_actions_t actions;
    if (int code = posix_spawn_file_actions_init(&actions); code != 0) {
        if (input) {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        }
        return fail(error_text(code));
    }
    if (input)
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    auto child = start(program, arguments, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (input) ::close(pipe_ends[0]);
    if (!child) {
        if (input) ::close(pipe_ends[1]);
        return child.failure();
    }
    reap_when_done(*child);
    if (input) {
        hand_over(pipe_ends[1], *input);
        ::close(pipe_ends[1]);
    }
    return *child;
}

Result<WatchedChild> spawn_watched(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    if (int code = posix_spawn_file_actions_init(&actions); code != 0) return fail(error_text(code));
    auto child = start(program, arguments, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (!child) return child.failure();
    return WatchedChild(*child);
}

WatchedChild::WatchedChild(WatchedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

WatchedChild::~WatchedChild() { let_go(); }

ChildState WatchedChild::has_ended() {
    if (pid_ < 0) return ChildState::ended;
    int status = 0;
    pid_t answer;
    do answer = ::waitpid(pid_, &status, WNOHANG);
    while (answer < 0 && errno == EINTR);
    if (answer == 0) return ChildState::running;
    if (answer == pid_) {
        pid_ = -1;
        return ChildState::ended;
    }
    return ChildState::unknown;
}

void WatchedChild::terminate() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

void WatchedChild::let_go() {
    if (pid_ < 0) return;
    reap_when_done(std::exchange(pid_, -1));
}

}  // namespace pellora::os
