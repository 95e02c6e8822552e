#pragma once
// known_units: the device keys trusted by serial, one line per device ("serial key"). Read here for the list
// of everything this machine trusts.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "said/result.hpp"

namespace pellora {

using KnownUnits = std::vector<std::pair<std::string, std::string>>;  // (serial, device key), in file order

// The pairs of the file: per line its first two words (split at Unicode white space; further words are
// ignored, a line of fewer is skipped). A file that is missing, unreadable or not UTF-8 gives no pairs.
KnownUnits read_known_units(const std::filesystem::path& path);

// Removes every line whose first word is exactly the serial, keeping the others as they were and in their order,
// and replaces the file atomically (ending it with "\n" unless nothing is left). True when the file was
// rewritten; false, and nothing written, when no line names the serial or the file gives no text (missing,
// unreadable, not UTF-8). Takes no lock file: each write replaces the whole file, and the later one stands.
Result<bool> forget_known_unit(const std::filesystem::path& path, const std::string& serial);

}  // namespace pellora
