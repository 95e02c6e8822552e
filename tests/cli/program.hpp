#pragma once
// Running a program as a child process with an environment of the test's choosing, standard input held open
// or closed, and its standard error collected.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct Finished {
    int exit_code = -1;  // -1 when it did not end by itself in time (it was then killed)
    std::string standard_error;
};

class Program {
public:
    Program(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits for the end; kills the process when it has not ended within the limit, by default a wide bound that a
    // loaded machine's slow start never reaches.
    Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // True while the process has not ended.
    bool running();

private:
    pid_t pid_ = -1;
    int error_fd_ = -1;
    int input_fd_ = -1;  // our end of its standard input, held open so that the input stays silent
    std::optional<int> status_;
};

// The built executable (the release one unless another is named) copied into `folder`; gives the copy's path.
std::filesystem::path install_copy(const std::filesystem::path& folder,
                                   const std::filesystem::path& executable = PELLORA_EXECUTABLE);

// True inside a network namespace of our own (only the loopback adapter is there).
bool in_private_network();

}  // namespace cli
