#pragma once
// IP addresses in text: strict dotted-decimal IPv4, the RFC 4291 forms of IPv6 (no zone, no brackets),
// and the one canonical IPv6 text (RFC 5952) in which hosts are kept and compared.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::addr {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Four decimal parts of 0-255, without leading zeros ("010.1.1.1" is not one).
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);

// Hexadecimal groups of one to four digits, at most one "::" standing for at least one group, and a
// dotted IPv4 part allowed as the last 32 bits only.
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);

// Lower-case hexadecimal without leading zeros, the longest run of two or more zero groups (the first of
// equal runs) written "::", and an IPv4-mapped address as "::ffff:" and its dotted form. Unlike the C
// library, "::102:304" stays "::102:304" and is never written "::1.2.3.4".
std::string format_ipv6(const Ipv6Bytes& address);

std::string format_ipv4(const Ipv4Bytes& address);

}  // namespace pellora::addr
