#pragma once
// known_units: the device keys trusted by serial, one line per device ("serial key"). Read here for the list
// of everything this machine trusts.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pellora {

using KnownUnits = std::vector<std::pair<std::string, std::string>>;  // (serial, device key), in file order

// The pairs of the file: per line its first two words (split at Unicode white space; further words are
// ignored, a line of fewer is skipped). A file that is missing, unreadable or not UTF-8 gives no pairs.
KnownUnits read_known_units(const std::filesystem::path& path);

}  // namespace pellora
