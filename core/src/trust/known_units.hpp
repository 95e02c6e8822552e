#pragma once
// known_units: the device keys trusted by serial, one line per device ("serial key"). Read here for the list
// of everything this machine trusts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "result/result.hpp"

namespace pellora::trust {

using KnownUnits = std::vector<std::pair<std::string, std::string>>;  // (serial, device key), in file order

// The longest known_units read: far beyond any real one (a line of about a hundred bytes for each device ever
// trusted). A longer file is refused by its size before a byte of it is read, and gives no pairs.
inline constexpr std::uint64_t most_file_bytes = 16u << 20;

// The pairs of the file: per line its first two words (split at Unicode white space; further words are
// ignored, a line of fewer is skipped). A file that is missing, unreadable or not UTF-8 gives no pairs.
KnownUnits read_known_units(const std::filesystem::path& path);

// Removes every line whose first word is exactly the serial, keeping the others as they were and in their order,
// and replaces the file atomically (ending it with "\n" unless nothing is left). True when the file was
// rewritten; false, and nothing written, when no line names the serial or the file gives no text (missing,
// unreadable, not UTF-8). Made under the file's lock file (known_units.lock), so that a change made at the
// same time by another process sharing the data folder is not lost.
Result<bool> forget_known_unit(const std::filesystem::path& path, const std::string& serial);

// What trusting a device key found in known_units.
struct UnitKeyAdded {
    enum class Kind { added, already_trusted, other_key };
    Kind kind = Kind::added;
    std::string other_key;  // other_key: the key the first line of the serial holds
    bool operator==(const UnitKeyAdded&) const = default;
};

// Trusts the device key for the serial on first contact: under the file's lock file, reads it again and, when
// no line names the serial, adds the line "serial key" (on a line of its own: a last line without its line end
// gets one first) and replaces the file atomically. Writes nothing when a line names the serial already. A file
// that exists but cannot be read, or is not UTF-8 text, is refused rather than replaced: its lines would be lost.
// A line that would make the file longer than most_file_bytes is refused, the file as it was.
Result<UnitKeyAdded> add_known_unit(const std::filesystem::path& path, const std::string& serial,
                                    const std::string& key);

}  // namespace pellora::trust
