#pragma once
// Taking over a kept password that the starting process writes as one line on standard input.
//
// Start-up must not hang on a silent input: the line is read on a thread of its own, which is never joined
// and may stay blocked in its read for the life of the process, while start-up waits for it a bounded time.
#include <chrono>
#include <optional>
#include <string>

#include "state/handed_password.hpp"

namespace pellora::start {

inline constexpr std::chrono::milliseconds handover_wait{5000};

// Reads one line (up to and including the first line break, or to the end of input) from the descriptor.
// A line that is not UTF-8, or a failed read, gives nothing; line breaks at its end are removed, and a line
// with nothing left gives nothing.
std::optional<state::HandedPassword> take_handed_password(const std::string& entry_id, int fd = 0,
                                                          std::chrono::milliseconds wait = handover_wait);

}  // namespace pellora::start
