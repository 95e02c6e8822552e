#pragma once
// What a person types as a device's address, turned into a host and an optional port. This parser is the
// one place where the form of an address is decided; every refusal is one sentence for the person.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellora {

struct HostPort {
    // Never empty. An IPv6 address in its canonical text without brackets or zone; an IPv4 address or a
    // host name in ASCII lower case without trailing dots.
    std::string host;
    std::optional<std::uint16_t> port;  // 1-65535; absent when the text named none
    bool operator==(const HostPort&) const = default;
};

// Either the value or the sentence that refuses it.
template <typename T>
using Parsed = std::variant<T, std::string>;

inline constexpr std::string_view link_target_not_address_sentence =
    "That is a MAC or a link-local address, not an IP address: the app connects to it by MAC, through "
    "Neighbours.";
inline constexpr std::string_view type_address_sentence = "Type an address, for example 192.168.88.1";
inline constexpr std::string_view no_user_in_address_sentence =
    "An address does not carry a user name here: put the user in its own field.";

Parsed<HostPort> parse_address(std::string_view text);

// An optional "+" and decimal digits (leading zeros allowed) of value 1-65535.
Parsed<std::uint16_t> parse_port(std::string_view text);

// At most 253 bytes of dot-separated labels of 1-63 ASCII letters, digits and "-", no label beginning or
// ending with "-". A dotted run of numbers passes, whether or not it is a valid IPv4 address.
bool is_host_name(std::string_view text);

// Whether the address text parses and names the host (given in ASCII lower case); the port plays no part.
bool address_names_host(std::string_view host, std::string_view address);

}  // namespace pellora
