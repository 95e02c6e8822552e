/*
 * Builds the discovery request and decodes the replies to it. A reply must pass the header checks,
 * then split_tlvs cuts the rest into type and value pairs, and apply writes them into one
 * FindReply in wire order. A broken list rejects the whole reply, whereas a single value of the
 * wrong size or encoding is skipped and the others still count. No state is kept between calls.
 */
#include "discovery/datagram.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "text/utf8.hpp"

namespace pellora::discovery {
namespace {

constexpr std::array<std::uint8_t, 4> magic{'K', 'L', 'V', 'R'};
constexpr std::uint8_t version_one = 1;
constexpr std::uint8_t type_request = 1;
constexpr std::uint8_t type_reply = 2;

enum Field : std::uint8_t {
    hostname = 1,
    model = 2,
    firmware = 3,
    serial = 4,
    mac = 5,
    address = 6,
    uptime = 7,
    device_key = 8,
    iface = 9,
    device_class = 11,
    link_local = 12,
    signed_pin = 13,
};

// An unsigned 64-bit decimal with one optional leading "+"; anything else (blanks, a sign alone, a minus,
// an overflow) is no number.
std::optional<std::uint64_t> read_uptime(std::string_view text) {
    // std::from_chars does not accept a plus sign, so it is removed first. Only one goes: "+42"
    // reads as 42, but "++42" fails the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit maximum and
    // sets an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// When a type repeats, a later valid value replaces the earlier one, except that addresses
// accumulate. A value rejected for its size or encoding leaves the earlier one in place.
void apply(FindReply& reply, std::uint8_t type, const std::vector<std::uint8_t>& value) {
    if (type == Field::link_local) {
        if (value.size() != 16) return;
        addr::Ipv6Bytes address;
        // The mask keeps the top two bits of the second byte, so FE 80 through FE BF pass and FE
        // C0 does not.
        std::copy(value.begin(), value.end(), address.begin());
        // Only an address of the link may be dialled with the adapter's scope; any other clears what came before.
        if (address[0] == 0xFE && (address[1] & 0xC0) == 0x80)
            reply.link_local = address;
        else
            reply.link_local.reset();
        return;
    }
    if (type == Field::signed_pin) {
        if (value.size() != 96) return;
        trust::SignedPin pin;
        std::copy(value.begin(), value.end(), pin.begin());
        reply.signed_pin = pin;
        return;
    }
    // The two binary fields have returned by now, since their raw bytes need not be UTF-8.
    // Everything from here on is text.
    if (value.size() > longest_text || !text::is_utf8(value)) return;
    std::string text(value.begin(), value.end());
    switch (type) {
        case Field::hostname: reply.hostname = std::move(text); break;
        case Field::model: reply.model = std::move(text); break;
        case Field::firmware: reply.version = std::move(text); break;
        case Field::serial: reply.serial = std::move(text); break;
        case Field::mac: reply.mac = std::move(text); break;
        case Field::address: reply.addresses.push_back(std::move(text)); break;
        // Text that is no number stores 0, even over an uptime read earlier.
        case Field::uptime: reply.uptime_secs = read_uptime(text).value_or(0); break;
        case Field::device_key: reply.pubkey = std::move(text); break;
        case Field::iface: reply.iface = std::move(text); break;
        case Field::device_class: reply.device_class = std::move(text); break;
        default: break;  // types the reply may carry but nothing here reads
    }
}

}  // namespace

std::array<std::uint8_t, 512> build_discovery_request() {
    std::array<std::uint8_t, 512> request{};
    std::copy(magic.begin(), magic.end(), request.begin());
    request[4] = version_one;
    request[5] = type_request;
    return request;
}

// Each entry is a type byte, a two-byte length with the high byte first, then the value. Empty
// input gives an empty list, and a list that ends exactly at the last byte needs no zero mark.
std::optional<std::vector<Tlv>> split_tlvs(std::span<const std::uint8_t> bytes) {
    std::vector<Tlv> list;
    const std::size_t n = bytes.size();
    std::size_t p = 0;
    while (p < n) {
        const std::uint8_t type = bytes[p];
        if (type == 0) {
            // Padding after the end mark must be all zeros; anything else means the list was cut or forged.
            if (std::any_of(bytes.begin() + p, bytes.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
            break;
        }
        if (n - p < 3) return std::nullopt;
        const std::size_t length = (std::size_t{bytes[p + 1]} << 8) | bytes[p + 2];
        // Comparing with the bytes left keeps the copy below inside the input. With n = 10 and p =
        // 2, five bytes follow the entry's header, so a length of 6 is refused.
        if (length > n - p - 3) return std::nullopt;
        list.emplace_back(type, std::vector<std::uint8_t>(bytes.begin() + p + 3, bytes.begin() + p + 3 + length));
        p += 3 + length;
    }
    return list;
}

std::optional<FindReply> parse_discovery_reply(std::span<const std::uint8_t> datagram) {
    // The header takes eight bytes, of which the first six are checked. A datagram of just those
    // eight yields a reply with no fields applied.
    if (datagram.size() < 8) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), datagram.begin())) return std::nullopt;
    if (datagram[4] != version_one || datagram[5] != type_reply) return std::nullopt;
    auto tlvs = split_tlvs(datagram.subspan(8));
    if (!tlvs) return std::nullopt;
    FindReply reply;
    for (const auto& [type, value] : *tlvs) apply(reply, type, value);
    return reply;
}

}  // namespace pellora::discovery
