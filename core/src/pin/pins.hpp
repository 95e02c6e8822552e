#pragma once
// The pin store's records: which certificate key a device showed when the person accepted it, per saved
// address-book entry and port, and per address (host and port) for devices reached without a saved entry.
#include "pin/fingerprint.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pellora::pin {

struct Pin {
    Fingerprint spki;         // the key that is judged
    Fingerprint cert;         // the whole certificate, kept beside it
    std::uint64_t since = 0;  // seconds since 1970-01-01 UTC when the key was pinned
    bool operator==(const Pin&) const = default;
};

// std::map orders std::string keys byte for byte (as unsigned bytes), which is the order of the file.
using PortPins = std::map<std::uint16_t, Pin>;

struct Pins {
    std::uint32_t v = 2;                                // kept as read, never compared
    std::map<std::string, PortPins> entries;            // entry id -> port -> pin
    std::map<std::string, std::vector<Pin>> addresses;  // pin_key -> the keys accepted there
    bool operator==(const Pins&) const = default;

    // The pin of an entry at a port, or null.
    const Pin* entry_pin(const std::string& entry_id, std::uint16_t port) const;
    // The address pins under a key (empty when the key is absent).
    const std::vector<Pin>& address_pins(const std::string& key) const;
};

struct PinStore {
    std::filesystem::path path;         // pins-by-device.json in the data folder
    std::filesystem::path legacy_path;  // pins.json beside it, read only
    Pins pins;
};

}  // namespace pellora::pin
