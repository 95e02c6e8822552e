#pragma once
// Taking over a kept password that the starting process writes as one line on standard input.
//
// Start-up must not hang on a silent input: the line is read on a thread of its own while start-up waits for
// it a bounded time. The thread is never joined; it reads only until that time is over, and never more than
// a line's limit, so that a silent or endless input keeps neither it nor the bytes it read.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "os/spawn.hpp"
#include "state/handed_password.hpp"

namespace pellora::start {

inline constexpr std::chrono::milliseconds handover_wait = os::handover_wait;

// The most a handed line may hold, its line break included: far above any password a credential store or the
// vault keeps. The bytes of a longer line are wiped and nothing is kept.
inline constexpr std::size_t handed_line_limit = 64 * 1024;

// Reads one line (up to and including the first line break, or to the end of input) from the descriptor.
// A line that is not UTF-8, is longer than the limit, or is not complete within the wait, or a failed read,
// gives nothing; line breaks at its end are removed, and a line with nothing left gives nothing.
std::optional<state::HandedPassword> take_handed_password(const std::string& entry_id, int fd = 0,
                                                          std::chrono::milliseconds wait = handover_wait);

}  // namespace pellora::start
