#include "os/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/error.hpp"

extern char** environ;

namespace pellora::os {
namespace {

// Writes the whole input, repeating after an interruption. A child that is already gone must not take this
// process down with SIGPIPE: the signal is blocked for this thread during the write and a pending one is
// consumed afterwards.
void hand_over(int fd, std::string_view input) {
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
        if (wrote <= 0) {
            broken = errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (broken) {
        timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The child is waited for by a thread of its own, so its exit status is collected whenever it ends.
void reap_when_done(pid_t child) {
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             std::optional<std::string_view> input) {
    int pipe_ends[2] = {-1, -1};
    if (input && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(error_text(errno));

    posix_spawn_file_actions_t actions;
    if (int code = posix_spawn_file_actions_init(&actions); code != 0) {
        if (input) { ::close(pipe_ends[0]); ::close(pipe_ends[1]); }
        return fail(error_text(code));
    }
    if (input)
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Every descriptor beyond the standard three stays behind, close-on-exec or not.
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
    posix_spawn_file_actions_destroy(&actions);
    if (input) ::close(pipe_ends[0]);
    if (code != 0) {
        if (input) ::close(pipe_ends[1]);
        return fail(error_text(code));
    }
    reap_when_done(child);
    if (input) {
        hand_over(pipe_ends[1], *input);
        ::close(pipe_ends[1]);
    }
    return child;
}

}  // namespace pellora::os
