/*
 * Makes the store's key and the shown authority from a host and a port, both through bracket_host,
 * so an IPv6 address's colons stay apart from the port's.
 */
#include "pin/pin_keys.hpp"

#include "addr/ip_text.hpp"
#include "text/ascii.hpp"

namespace pellora::pin {

std::string bracket_host(std::string_view host) {
    if (addr::parse_ipv6(host)) return "[" + std::string(host) + "]";
    return std::string(host);
}

std::string pin_key(std::string_view host, std::uint16_t port) {
    // Lower-casing the whole text covers IPv6 hex digits too: 2001:DB8::1 at 443 gives
    // [2001:db8::1]:443.
    return text::ascii_lower(bracket_host(host) + ":" + std::to_string(port));
}

std::string authority_of(std::string_view host, std::uint16_t port) {
    if (port == 443) return bracket_host(host);
    return bracket_host(host) + ":" + std::to_string(port);
}

}  // namespace pellora::pin
