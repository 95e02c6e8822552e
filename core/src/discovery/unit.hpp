#pragma once
// What one neighbour scan heard: a Unit per device, and the local adapters that were asked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trust/unit_binding.hpp"

namespace pellora::discovery {

struct Unit {
    std::string hostname;
    std::string model;
    std::string version;  // the device's firmware version
    std::string serial;
    std::string mac;                     // as the device wrote it, letter case kept
    std::string iface;                   // the device's own interface
    std::vector<std::string> addresses;  // as the device wrote them, unchecked
    std::uint64_t uptime_secs = 0;
    std::string pubkey;     // the device key, standard base64 as written
    std::string from;       // source address of the first reply heard, without port or zone
    std::string heard_on;   // the local IPv4 address whose broadcast was answered; empty when heard over IPv6 only
    std::string key_state;  // "first", "pinned" or "CHANGED" once the scan has judged it
    std::string device_class;
    std::string adapter;                // the local IPv4 adapter named by heard_on
    std::string link_local;             // the device's fe80::/10 address in canonical text, or empty
    std::optional<std::uint32_t> zone;  // the local adapter index that heard it over IPv6
    std::string adapter6;               // that adapter's name
    std::string tls_pin;                // the vouched HTTPS key pin as a fingerprint, or empty
    trust::Binding binding = trust::Binding::absent;
    std::string dial;  // "https://[link_local%zone]:17845" when heard over IPv6 with a link-local address
    std::optional<trust::SignedPin> signed_pin;  // kept in memory only, never written out

    bool operator==(const Unit&) const = default;
};

using NamedAddress = std::pair<std::string, std::string>;  // (adapter name, address text)

struct Neighbours {
    std::vector<Unit> units;            // sorted by host name, then serial
    std::vector<NamedAddress> locals;   // the IPv4 addresses asked
    std::vector<NamedAddress> locals6;  // the adapters asked over IPv6: "fe80::…%index"
    std::vector<std::string> no_v6;     // adapters with IPv4 but no IPv6 link-local address
    std::vector<std::string> held;      // adapters whose IPv6 request the send limit held back
    // The shares that could not listen (no socket to be had: the process's descriptors ran out, or the system
    // refused one), as locals and locals6 name them: their devices are missing for that, not for being silent.
    std::vector<NamedAddress> unheard;

    bool operator==(const Neighbours&) const = default;
};

// The compact JSON form the launcher page reads (the signed pin is never written). "unheard" follows the other
// lists only when a share could not listen, so that a scan that listened everywhere is written as ever.
std::string neighbours_json(const Neighbours& neighbours);
// The bytes one unit takes in that form.
std::size_t unit_json_size(const Unit& unit);

}  // namespace pellora::discovery
