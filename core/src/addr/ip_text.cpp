/*
 * Turns IPv4 and IPv6 text into bytes in network order and back. Reading is strict: the whole text
 * has to match, so white space, brackets, ports and zones are refused. parse_ipv6 splits at "::",
 * has parse_groups read each side into 16-bit groups, and lays the left side from the front and
 * the right side against the end; a dotted tail goes through parse_ipv4. format_ipv6 writes one
 * text for each address, which is what lets addresses be compared as text.
 */
#include "addr/ip_text.hpp"

#include <vector>

#include "text/hex.hpp"

namespace pellora::addr {
namespace {

// The groups of one side of a "::" (or of a whole address without one); empty text has none. Only the
// side that ends the address may end with a dotted IPv4 part, which counts as two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool ipv4_tail_allowed) {
    std::vector<std::uint16_t> groups;
    if (text.empty()) return groups;
    while (true) {
        const auto colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        const bool last = colon == std::string_view::npos;
        if (last && ipv4_tail_allowed && part.find('.') != std::string_view::npos) {
            const auto ipv4 = parse_ipv4(part);
            if (!ipv4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>((*ipv4)[0] << 8 | (*ipv4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*ipv4)[2] << 8 | (*ipv4)[3]));
            return groups;
        }
        // An empty part comes from a stray colon, as at the end of "1::2:". Four digits at most
        // keep the value within 16 bits.
        if (part.empty() || part.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            const int digit = text::hex_value(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (groups.size() > 8) return std::nullopt;
        if (last) return groups;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
    Ipv4Bytes bytes{};
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Takes up to four digits, one more than allowed, so that a longer run is noticed below
        // while value stays small.
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        // A leading zero is refused because the C library's looser reader takes it as octal: "010"
        // could mean 10 or 8.
        if (digits > 1 && text[0] == '0') return std::nullopt;
        bytes[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return bytes;
}

std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        auto groups = parse_groups(text, true);
        if (!groups || groups->size() != 8) return std::nullopt;
        head = std::move(*groups);
    } else {
        const std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        auto before_groups = parse_groups(text.substr(0, gap), false);
        auto after_groups = parse_groups(after, true);
        if (!before_groups || !after_groups) return std::nullopt;
        // A text like ":::" leaves a stray colon at the edge of the gap.
        if (!after.empty() && after.front() == ':') return std::nullopt;
        // Seven and not eight, because the gap has to stand for at least one zero group.
        if (before_groups->size() + after_groups->size() > 7) return std::nullopt;
        head = std::move(*before_groups);
        tail = std::move(*after_groups);
    }
    Ipv6Bytes bytes{};
    for (std::size_t i = 0; i < head.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
    }
    // The tail is aligned to the end and the bytes between stay zero from the initialisation. For
    // "fe80::1" the head fills bytes 0 and 1, tail_start is 7, and the tail fills bytes 14 and 15.
    const std::size_t tail_start = 8 - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i) {
        bytes[2 * (tail_start + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
        bytes[2 * (tail_start + i) + 1] = static_cast<std::uint8_t>(tail[i]);
    }
    return bytes;
}

std::string format_ipv4(const Ipv4Bytes& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

std::string format_ipv6(const Ipv6Bytes& address) {
    bool mapped = address[10] == 0xFF && address[11] == 0xFF;
    for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = address[i] == 0;
    if (mapped) return "::ffff:" + format_ipv4({address[12], address[13], address[14], address[15]});

    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(address[2 * i] << 8 | address[2 * i + 1]);

    // A start of 8 means no run, since the writing loop never reaches that index.
    std::size_t best_start = 8, best_length = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && groups[end] == 0) ++end;
        // Strictly longer, so the first of equal runs is kept: in 1:0:0:2:0:0:3:4 the run at group
        // 1 wins over the one at group 4.
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }
    if (best_length < 2) best_start = 8;  // a single zero group is written as 0

    auto group_text = [](unsigned value) {
        std::string text;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xF;
            // Leading zeros are skipped, but the last digit is written in any case, so 0x0db8
            // gives "db8" and 0 gives "0".
            if (digit != 0 || !text.empty() || shift == 0) text.push_back(text::hex_digit(digit));
        }
        return text;
    };
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // One less than the run, because the loop adds the last step itself.
            i += best_length - 1;
            continue;
        }
        // No colon goes at the start or straight after "::", which already ends in one.
        if (!text.empty() && text.back() != ':') text.push_back(':');
        text += group_text(groups[i]);
    }
    return text;
}

}  // namespace pellora::addr
