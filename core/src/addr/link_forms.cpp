/*
 * Turns typed text into a MAC or a link-local address with its zone, answering nullopt at the
 * first deviation. Both address readers drop outer white space first; parse_zone_index does not,
 * so a space next to the digits refuses the zone. A link-local text is split at its first "%", and
 * both halves must parse.
 */
#include "addr/link_forms.hpp"

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/white_space.hpp"

namespace pellora::addr {

std::optional<std::string> parse_mac(std::string_view text) {
    text = text::trim_white_space(text);
    // Six pairs of hex digits and five separators: any other length is no MAC, and nothing is built for it (every
    // address typed is tried as a MAC first).
    if (text.size() != 17) return std::nullopt;
    const bool colons = text.find(':') != std::string_view::npos;
    const bool dashes = text.find('-') != std::string_view::npos;
    if (colons && dashes) return std::nullopt;
    // Text with neither separator gets '-' here, and the loop then refuses it at the second pair.
    const char separator = colons ? ':' : '-';

    std::string mac;
    for (int part = 0; part < 6; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != separator) return std::nullopt;
            text.remove_prefix(1);
            mac.push_back(':');
        }
        if (text.size() < 2 || !text::is_hex_digit(text[0]) || !text::is_hex_digit(text[1])) return std::nullopt;
        mac += text::ascii_lower(text.substr(0, 2));
        text.remove_prefix(2);
    }
    if (!text.empty()) return std::nullopt;
    return mac;
}

std::optional<std::uint32_t> parse_zone_index(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296
        // is refused.
        if (value > 0xFFFFFFFF) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<LinkLocal> parse_link_local(std::string_view text) {
    text = text::trim_white_space(text);
    if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const auto percent = text.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    const auto address = parse_ipv6(text.substr(0, percent));
    const auto zone = parse_zone_index(text.substr(percent + 1));
    if (!address || !zone) return std::nullopt;
    // The prefix is ten bits long, so the second byte may be 0x80 to 0xBF: febf::1%3 passes,
    // fec0::1%3 does not.
    if ((*address)[0] != 0xFE || ((*address)[1] & 0xC0) != 0x80) return std::nullopt;
    return LinkLocal{*address, *zone};
}

}  // namespace pellora::addr
