#pragma once
// What a person types as a device's address, turned into a host and an optional port. This parser is the
// one place where the form of an address is decided; every refusal is one sentence for the person.
#include "result/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::addr {

struct HostPort {
    // Never empty. An IPv6 address in its canonical text without brackets or zone; an IPv4 address or a
    // host name in ASCII lower case without trailing dots.
    std::string host;
    std::optional<std::uint16_t> port;  // 1-65535; absent when the text named none
    bool operator==(const HostPort&) const = default;
};

// Refuses with a sentence that quotes the person's own text, or with one of the fixed sentences
// said::link_target_not_address, said::type_address and said::no_user_in_address.
Result<HostPort> parse_address(std::string_view text);

// An optional "+" and decimal digits (leading zeros allowed) of value 1-65535.
Result<std::uint16_t> parse_port(std::string_view text);

// At most 253 bytes of dot-separated labels of 1-63 ASCII letters, digits and "-", no label beginning or
// ending with "-". A dotted run of numbers passes, whether or not it is a valid IPv4 address.
bool is_host_name(std::string_view text);

// Whether the address text parses and names the host (given in ASCII lower case); the port plays no part.
bool address_names_host(std::string_view host, std::string_view address);

}  // namespace pellora::addr
