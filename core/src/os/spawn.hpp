#pragma once
// Starting a program of our own as a child: only the standard handles go along (no lock file, socket or pipe
// of this process), and the child is reaped when it ends so that it never lingers as a zombie.
//
// A detached child is waited for by nobody but its reaper; its standard input is either one line handed over
// through a pipe or the empty device:
//   auto started = os::spawn_detached(executable, {"--new-session", "--lang", "en"}, std::nullopt);
//   if (!started) return fail("cannot start a session for " + name + ": " + started.error());
//
// A watched child is asked about by its starter, which ends it or lets it go; its standard streams are this
// process's own:
//   auto child = os::spawn_watched(executable, {"--update-token", token});
//   if (child && child->has_ended() == os::ChildState::running) child->terminate();
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace pellora::os {

// How long a handed-over input and its reader each wait for the other: the child reads its line within this
// time from its start, and the starter stops writing once it has passed.
inline constexpr std::chrono::milliseconds handover_wait{5000};

// Starts `program` with `arguments` (argv[0] is the program's path). With `input`, its bytes are written to
// the child's standard input and the pipe is closed; a failed write is ignored (the child then meets the end
// of its input early), and so is what the child has not taken within handover_wait (the write never blocks
// longer). The failure of the start itself is the system's error text. Gives the child's pid.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             std::optional<std::string_view> input);

enum class ChildState { running, ended, unknown };

// A child that its starter watches. Dropping it without terminate() lets the child go on running; it is then
// reaped by a thread of its own when it ends.
class WatchedChild {
public:
    WatchedChild(WatchedChild&& other) noexcept;
    WatchedChild& operator=(WatchedChild&&) = delete;
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;
    ~WatchedChild();

    pid_t pid() const { return pid_; }
    // Asks without waiting. Once it gives ended, the child is reaped and nothing else is asked of it.
    ChildState has_ended();
    // Ends the child at once and waits until it is gone; failures are ignored.
    void terminate();
    // Lets the child go on running on its own; it is reaped whenever it ends.
    void let_go();

private:
    friend Result<WatchedChild> spawn_watched(const std::filesystem::path&, const std::vector<std::string>&);
    explicit WatchedChild(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;  // -1 once reaped, ended or let go
};

// Starts `program` with `arguments` (argv[0] is the program's path); standard input, output and error, the
// working folder and the environment are this process's. The failure is the system's error text.
Result<WatchedChild> spawn_watched(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace pellora::os
