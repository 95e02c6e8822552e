/*
 * Cuts the typed text down in a fixed order: link-layer forms are turned away first, then white
 * space, the scheme and everything from the first "/", "?" or "#" go, and the colons that remain
 * tell bracketed IPv6, bare IPv6 and host with port apart. Each step passes a shorter view of the
 * same text on, so the order also decides which refusal a text with several faults gets. The views
 * point into the caller's text; the HostPort holds its own string.
 */
#include "addr/address.hpp"

#include "addr/ip_text.hpp"
#include "addr/link_forms.hpp"
#include "addr/quoted.hpp"
#include "said/said.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

#include <algorithm>

namespace pellora::addr {
namespace {

Failure refusal(std::string_view shown, std::string_view rest) { return fail(quoted(shown) + std::string(rest)); }

bool is_label_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A bracketed IPv6 address with an optional port: "[2001:db8::1]:443".
Result<HostPort> parse_bracketed(std::string_view typed, std::string_view text) {
    // The caller has seen that text begins with "[", so the inner part can start at offset 1.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return refusal(typed, ": an IPv6 address opened with [ must close with ]");
    const std::string_view inner = text.substr(1, close - 1);
    const auto address = parse_ipv6(inner);
    if (!address) return refusal(inner, " is not an IPv6 address");

    HostPort result{format_ipv6(*address), std::nullopt};
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return result;
    if (after.front() != ':') return refusal(typed, ": expected :port after ]");
    const auto port = parse_port(after.substr(1));
    if (!port) return port.failure();
    result.port = *port;
    return result;
}

}  // namespace

Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    bool fits = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9') {
            fits = false;
            break;
        }
        // Capped at every digit so that a long number cannot wrap round into the port range: 99999
        // becomes 65536, and one more digit gives at most 655369, which is capped again.
        value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
    }
    if (!fits || value == 0 || value > 65535) return refusal(text, " is not a port (1-65535)");
    return static_cast<std::uint16_t>(value);
}

bool is_host_name(std::string_view text) {
    if (text.size() > 253) return false;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        // Two dots in a row or a dot at either end leave an empty label, so a caller has to strip
        // trailing dots first, as parse_address does.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), is_label_character)) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

Result<HostPort> parse_address(std::string_view typed) {
    if (parse_mac(typed) || parse_link_local(typed)) return fail(said::link_target_not_address);

    std::string_view text = text::trim_white_space(typed);
    if (text::starts_with_ignoring_ascii_case(text, "https://")) text.remove_prefix(8);
    if (text::starts_with_ignoring_ascii_case(text, "http://")) text.remove_prefix(7);
    // Cut before the search for "@", so that one in a path does no harm.
    text = text.substr(0, text.find_first_of("/?#"));

    if (text.empty()) return fail(said::type_address);
    if (text.find('@') != std::string_view::npos) return fail(said::no_user_in_address);
    if (text.front() == '[') return parse_bracketed(typed, text);

    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons >= 2) {
        const auto address = parse_ipv6(text);
        if (!address) return refusal(text, " is not an address. An IPv6 address with a port is written [address]:port");
        return HostPort{format_ipv6(*address), std::nullopt};
    }

    std::string_view host = text;
    std::optional<std::uint16_t> port;
    if (colons == 1) {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        const auto parsed = parse_port(text.substr(colon + 1));
        if (!parsed) return parsed.failure();
        port = *parsed;
    }

    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return refusal(typed, " has a port but no address");
    if (!parse_ipv4(host) && !is_host_name(host)) return refusal(host, " is neither an IP address nor a host name");
    return HostPort{text::ascii_lower(host), port};
}

bool address_names_host(std::string_view host, std::string_view address) {
    const auto parsed = parse_address(address);
    // Only the parsed side is lowered, so a host given with capitals matches nothing.
    return parsed && text::ascii_lower(parsed->host) == host;
}

}  // namespace pellora::addr
