#pragma once
// The discovery datagram on UDP port 5959: the request this program broadcasts, and the decoding of a device's
// reply (a header, then type-length-value fields) into a FindReply. Everything on the wire is big-endian.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "addr/ip_text.hpp"
#include "trust/unit_binding.hpp"

namespace pellora::discovery {

inline constexpr std::uint16_t discovery_port = 5959;
// The most a reply may be; a longer datagram is dropped whole, never read from its first part.
inline constexpr std::size_t largest_datagram = 1500;

// The longest text a reply field may hold: longer than any host name (255 bytes at most) or any other text a
// device sends. A longer one counts as absent, as a text that is no UTF-8 does, so that replies of the most text
// a datagram carries cannot swell a scan.
inline constexpr std::size_t longest_text = 255;

// One decoded reply. A field whose TLV never came keeps its start value; texts are kept exactly as sent, every
// address in datagram order.
struct FindReply {
    std::string hostname;
    std::string model;
    std::string version;
    std::string serial;
    std::string mac;
    std::string iface;
    std::vector<std::string> addresses;
    std::string pubkey;
    std::string device_class;
    std::uint64_t uptime_secs = 0;
    std::optional<addr::Ipv6Bytes> link_local;  // only ever inside fe80::/10
    std::optional<trust::SignedPin> signed_pin;

    bool operator==(const FindReply&) const = default;
};

using Tlv = std::pair<std::uint8_t, std::vector<std::uint8_t>>;

// The 512 bytes of the request: "KLVR", version 1, type 1, then zeros.
std::array<std::uint8_t, 512> build_discovery_request();

// The TLVs after a reply's header, in datagram order; nothing when the list is malformed (a length running past
// the end, a type byte with no room for its length, or anything but zeros after a zero type byte).
std::optional<std::vector<Tlv>> split_tlvs(std::span<const std::uint8_t> bytes);

// The reply a received datagram carries; nothing when it is no reply (too short, another magic, version or
// type, a request included) or its TLV list is malformed.
std::optional<FindReply> parse_discovery_reply(std::span<const std::uint8_t> datagram);

}  // namespace pellora::discovery
