#pragma once
// What the key a device showed means on this machine: the key pinned for it, a first contact, the saved
// device with another key, another saved device, or a stranger at an address where other keys are known.
#include "pin/pins.hpp"
#include "pin/seen.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellora::pin {

// Where a key was seen.
struct KeyPlace {
    std::string key;                     // pin_key of host and port
    std::vector<std::string> entry_ids;  // the saved entries whose address names the host, in book order
    std::optional<std::string> entry;    // the entry the person connects as; absent for an address alone
    std::uint16_t port = 0;
};

namespace verdict {

// The seen key is pinned here.
struct Match {
    bool cert_differs = false;         // the deciding pin holds another certificate over the same key
    std::optional<std::string> entry;  // the entry whose pin matched, when one alone did
    bool operator==(const Match&) const = default;
};
// Nothing is pinned for this device yet.
struct First {
    bool known_here = false;  // with an entry given: the address's own pins already hold the key
    bool operator==(const First&) const = default;
};
// The given entry has another key pinned at this port.
struct Changed {
    Fingerprint pinned;
    Fingerprint seen;
    bool operator==(const Changed&) const = default;
};
// The seen key is pinned for another saved entry at this host and port.
struct OtherEntry {
    std::string entry;
    bool operator==(const OtherEntry&) const = default;
};
// No entry given and no pin here holds the key, but other keys are pinned at this address and port.
struct Different {
    std::vector<Fingerprint> known;  // sorted, each once
    Fingerprint seen;
    bool operator==(const Different&) const = default;
};

}  // namespace verdict

using Verdict = std::variant<verdict::Match, verdict::First, verdict::Changed, verdict::OtherEntry, verdict::Different>;

// The word the probe answers for a verdict: "match", "first", "changed", "other_entry", "different", or
// "none" when no port answered and so there is no verdict.
std::string_view verdict_word(const std::optional<Verdict>& verdict);

// Judges the seen key against the pins; changes nothing and cannot fail.
Verdict judge_key(const Pins& pins, const KeyPlace& place, const Seen& seen);

// The first id of the list whose pin at the port holds the key.
std::optional<std::string> other_entry_with_key(const std::vector<std::string>& ids, const Pins& pins,
                                                std::uint16_t port, const Fingerprint& spki);

}  // namespace pellora::pin
