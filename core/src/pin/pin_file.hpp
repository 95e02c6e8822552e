#pragma once
// pins-by-device.json, read whole and written whole under its lock file, and the older pins.json (one pin
// per address), which is only ever read: while pins-by-device.json does not exist its pins are carried
// over, to the saved entries where that is unambiguous and to addresses otherwise.
#include "pin/pin_keys.hpp"
#include "pin/pins.hpp"
#include "result/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::pin {

struct ReadPins {
    Pins pins;
    bool migrated = false;  // carried over from pins.json
};

// The longest pin file read (pins-by-device.json, pins.json): far beyond any real one (the pins of ten thousand
// entries take a few MiB). A longer file is refused by its size before a byte of it is read.
inline constexpr std::uint64_t most_file_bytes = 64u << 20;

// Reads pins-by-device.json, or carries pins.json over when it does not exist, or answers an empty store
// when neither exists. Takes no lock: the caller holds the lock file of `path`. Failures: "cannot read
// {}: {}" and "{} is damaged ({}). Pins are not reset silently: move the file aside to start again."
Result<ReadPins> read_pins(const std::filesystem::path& path, const std::filesystem::path& legacy_path,
                           const std::vector<EntryAddress>& entries);

// The rules of each file over its text; the fault is the reader's, with its line and column.
Result<Pins> parse_pins_text(std::string_view text);
Result<std::map<std::string, Pin>> parse_legacy_pins_text(std::string_view text);

// The text of pins-by-device.json: indented by two blanks, members in the store's order, no final line feed.
std::string pins_file_text(const Pins& pins);

// Replaces the store's file atomically with its pins, never longer than most_file_bytes (refused past it, the file
// as it was); the caller holds the lock file.
Result<void> write_pins(const PinStore& store);

// The store of a data folder, read as it stands (never waiting for its lock file). With the entries of a loaded
// address book (even an empty one), a carry-over from pins.json is written to pins-by-device.json at once, under
// the lock file; without a book it stays in memory.
Result<PinStore> load_pins(const std::filesystem::path& data_folder,
                           const std::optional<std::vector<EntryAddress>>& entries);

}  // namespace pellora::pin
