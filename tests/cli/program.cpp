#include "program.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace cli {
namespace fs = std::filesystem;

Program::Program(const fs::path& executable, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment) {
    int error_pipe[2];
    int input_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0 || ::pipe2(input_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);

    std::vector<std::string> words{executable.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings;
    for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);

    const int spawned = posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(error_pipe[1]);
    ::close(input_pipe[0]);
    error_fd_ = error_pipe[0];
    input_fd_ = input_pipe[1];
    if (spawned != 0) throw std::runtime_error("spawn failed");
}

Program::~Program() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (error_fd_ >= 0) ::close(error_fd_);
    if (input_fd_ >= 0) ::close(input_fd_);
}

bool Program::running() {
    if (status_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
}

Finished Program::wait(std::chrono::milliseconds limit) {
    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Standard error is read to its end (the child and any child of its own closed it), then the exit is read.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watch{error_fd_, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t got = ::read(error_fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        finished.standard_error.append(buffer, static_cast<std::size_t>(got));
    }
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running()) return finished;
    if (WIFEXITED(*status_)) finished.exit_code = WEXITSTATUS(*status_);
    return finished;
}

fs::path install_copy(const fs::path& folder, const fs::path& executable) {
    fs::create_directories(folder);
    const fs::path copy = folder / "pellora";
    std::error_code linked;
    fs::create_hard_link(executable, copy, linked);
    if (linked) fs::copy_file(executable, copy, fs::copy_options::overwrite_existing);
    return copy;
}

bool in_private_network() {
    // The adapters of this process's own network namespace (/sys may still show the machine's).
    struct if_nameindex* adapters = ::if_nameindex();
    if (!adapters) return false;
    bool only_loopback = true;
    for (const struct if_nameindex* adapter = adapters; adapter->if_index != 0; ++adapter) {
        if (std::string(adapter->if_name) != "lo") only_loopback = false;
    }
    ::if_freenameindex(adapters);
    return only_loopback;
}

}  // namespace cli
