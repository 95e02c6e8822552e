#include "addr/legacy_number.hpp"

#include "addr/ip_text.hpp"
#include "text/hex.hpp"

#include <array>
#include <cstdint>

namespace pellora::addr {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_in_base(char c, unsigned base) {
    const int value = text::hex_value(c);
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// The C library's inet_aton, held to the whole text as its resolver applies it: each part begins with a
// digit and is read like a C integer constant; up to three parts of one byte each may precede the last,
// which fills the bytes that are left.
bool inet_aton_reads_whole(std::string_view text) {
    static constexpr std::array<std::uint64_t, 4> last_part_limit = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
    std::size_t parts_before_last = 0;
    while (true) {
        if (text.empty() || !is_digit(text.front())) return false;
        unsigned base = 10;
        if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
            digit_in_base(text[2], 16) >= 0) {
            base = 16;
            text.remove_prefix(2);
        } else if (text[0] == '0') {
            base = 8;
        }
        std::uint64_t value = 0;
        while (!text.empty()) {
            const int digit = digit_in_base(text.front(), base);
            if (digit < 0) break;
            value = value * base + static_cast<unsigned>(digit);
            if (value > 0xFFFFFFFF) return false;
            text.remove_prefix(1);
        }
        if (text.empty()) return value <= last_part_limit[parts_before_last];
        if (text.front() != '.' || parts_before_last == 3 || value > 0xFF) return false;
        ++parts_before_last;
        text.remove_prefix(1);
    }
}

}  // namespace

bool resolver_reads_as_number(std::string_view host) {
    if (parse_ipv4(host) || parse_ipv6(host)) return false;
    return inet_aton_reads_whole(host);
}

}  // namespace pellora::addr
