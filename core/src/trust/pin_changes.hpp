#pragma once
// The changes that commands make to the pins: pinning a key the person accepted, moving an address's key to
// a saved entry, refreshing certificates over an unchanged key, giving a deleted entry's keys back to its
// address, and forgetting. Each works on the Pins it is given; the file and its lock are update_pins_held's.
#include "pin/pins.hpp"
#include "pin/seen.hpp"
#include "pin/verdict.hpp"
#include "result/result.hpp"
#include "said/said.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellora::trust {

// Whose a pinned key is: a saved entry at one port, or an address with no saved entry.
struct EntryOwner {
    std::string id;
    std::uint16_t port = 0;
    bool operator==(const EntryOwner&) const = default;
};
struct AddressOwner {
    std::string key;  // used exactly as given, never normalised again
    bool operator==(const AddressOwner&) const = default;
};
using Owner = std::variant<EntryOwner, AddressOwner>;

// The key a device showed when last opened by address, to be pinned for the entry being saved.
struct Bind {
    std::uint16_t port = 0;
    pin::Fingerprint spki;
    bool operator==(const Bind&) const = default;
};

// Pins the seen key for the entry at the port (taking it out of the address's list), or for the address
// beside the keys already there. Refuses, changing nothing, when the entry holds another key at the port.
Result<void> pin_seen_key(pin::Pins& pins, const std::optional<std::string>& entry, std::uint16_t port,
                          const std::string& address_key, const pin::Seen& seen, std::uint64_t now);

// Moves the bound key from the address's list to the entry, when the entry has no pin at that port and the
// key was trusted at the address. True when a key moved.
bool pin_bind(pin::Pins& pins, const std::string& entry, const std::string& address_key, const Bind& bind);

// The certificate of every pin of the place holding the seen key becomes the seen certificate.
void refresh_pin_cert(pin::Pins& pins, const pin::KeyPlace& place, const pin::Seen& seen);

// Removes the entry's pins and gives each back to its saved address at that port (dropped when the address
// does not parse, or when that address already holds the key).
void release_entry_pins(pin::Pins& pins, const std::string& entry, std::string_view saved_address);

// Removes every pin of the address key holding the spki. True when one was removed; an empty list is
// removed and answers false.
bool remove_key_from_address(pin::Pins& pins, const std::string& address_key, const std::string& spki);

// Removes the owner's pins holding the spki; true when at least one was removed.
bool forget(pin::Pins& pins, const Owner& owner, const std::string& spki);

}  // namespace pellora::trust
