// The discovery datagram by tables of real byte strings: the request, the TLV list and the decoding of replies.
#include "discovery/datagram.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellora::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The defaults make the smallest valid reply header, so a test that only cares about fields
// appends its TLVs to header(). Passing another version or type yields a header the parser must
// drop.
Bytes header(std::uint8_t version = 1, std::uint8_t type = 2) { return Bytes{'K', 'L', 'V', 'R', version, type, 0, 0}; }

// Type byte, then the length as two bytes with the high one first, then the value: 300 bytes would
// be announced as 1, 44. The casts keep the low 16 bits only, so the length is true for values up
// to 65535 bytes.
Bytes tlv(std::uint8_t type, const Bytes& value) {
    Bytes out{type, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
// Takes the text's bytes without a terminator, so "ab" gets length 2 and "" gets length 0.
Bytes tlv(std::uint8_t type, const std::string& text) { return tlv(type, Bytes(text.begin(), text.end())); }

// The left side is taken by value: a named operand stays unchanged and can be reused in later
// sums.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes between the leading ones and the last stay zero, so ipv6({0xFE, 0x80}, 1) is fe80::1. At
// most 16 leading bytes fit, and the last of 16 would be overwritten.
Bytes ipv6(std::initializer_list<std::uint8_t> leading, std::uint8_t last) {
    Bytes out(16, 0);
    std::copy(leading.begin(), leading.end(), out.begin());
    out[15] = last;
    return out;
}

std::optional<FindReply> parse(const Bytes& bytes) { return parse_discovery_reply(bytes); }

TEST(DiscoveryRequest, FiveHundredTwelveBytesOfHeaderAndZeros) {
    const auto request = build_discovery_request();
    ASSERT_EQ(request.size(), 512u);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{'K', 'L', 'V', 'R', 1, 1, 0, 0}));
    EXPECT_TRUE(std::all_of(request.begin() + 8, request.end(), [](std::uint8_t b) { return b == 0; }));
    // Magic and version match a reply's and the rest is zero padding, so the type byte, 1 instead
    // of 2, is what decides here.
    EXPECT_FALSE(parse_discovery_reply(request)) << "a request, our own broadcast heard back, is no reply";
}

TEST(SplitTlvs, WellFormedAndMalformedLists) {
    struct Case {
        const char* what;
        Bytes bytes;
        // An empty list and nullopt are different results: the first is a well-formed list without
        // TLVs, the second a malformed one.
        std::optional<std::vector<Tlv>> expected;
    };
    // In the length past the end, 0, 5 asks for five bytes where two remain. A zero type byte
    // needs no length after it, which is why a lone zero is well formed while a lone 9 is not.
    const Case cases[] = {
        {"nothing", {}, std::vector<Tlv>{}},
        {"one TLV and no end mark", tlv(1, "ab"), std::vector<Tlv>{{1, {'a', 'b'}}}},
        {"a zero length", tlv(6, Bytes{}), std::vector<Tlv>{{6, {}}}},
        {"zero padding after the end mark", tlv(4, "S") + Bytes(20, 0), std::vector<Tlv>{{4, {'S'}}}},
        {"a lone zero", Bytes{0}, std::vector<Tlv>{}},
        {"a nonzero byte in the padding", tlv(4, "S") + Bytes{0, 0, 0, 7, 0}, std::nullopt},
        {"a length past the end", Bytes{1, 0, 5, 'a', 'b'}, std::nullopt},
        {"a type in the last byte", tlv(1, "a") + Bytes{9}, std::nullopt},
        {"a type in the last two bytes", tlv(1, "a") + Bytes{9, 0}, std::nullopt},
        {"a length of 65535 with no value", Bytes{1, 0xFF, 0xFF}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(split_tlvs(c.bytes), c.expected) << c.what;
}

TEST(ParseDiscoveryReply, HeaderDecidesWhatIsAReply) {
    EXPECT_EQ(parse(header()), FindReply{}) << "eight bytes: every start value";
    EXPECT_EQ(parse(Bytes{'K', 'L', 'V', 'R', 1, 2, 9, 9} + tlv(1, "h"))->hostname, "h") << "bytes 6-7 are not read";
    // In turn: six and seven bytes, one short of a header, a wrong magic, version 2, types 1 and
    // 3, and a good host name followed by a TLV claiming nine bytes that never come. The last
    // shows that a malformed tail drops the whole reply, not just the field it spoils.
    for (const Bytes& dropped :
         {Bytes{'K', 'L', 'V', 'R', 1, 2}, Bytes{'K', 'L', 'V', 'R', 1, 2, 0}, Bytes{'K', 'L', 'V', 'X', 1, 2, 0, 0},
          header(2, 2), header(1, 1), header(1, 3), header() + tlv(1, "ok") + Bytes{1, 0, 9}})
        EXPECT_FALSE(parse(dropped)) << std::string(dropped.begin(), dropped.end());
}

TEST(ParseDiscoveryReply, EveryFieldFromItsType) {
    Bytes link{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d};
    Bytes signed_value(96);
    // Each byte differs from the others, so a value copied from a wrong offset or in a wrong order
    // would not compare equal.
    for (std::size_t i = 0; i < 96; ++i) signed_value[i] = static_cast<std::uint8_t>(i);
    // Types 10 and 200 must leave no trace, though the latter's bytes are not even UTF-8, and the
    // closing zeros are padding. The three type 6 fields must all arrive, the empty one included.
    const Bytes reply = header() + tlv(1, "gw") + tlv(2, "KV-2400") + tlv(3, "7.4.2") + tlv(4, "SN1") +
                        tlv(5, "02:aB:00:00:00:01") + tlv(6, "192.0.2.1/24") + tlv(6, "") + tlv(6, "198.51.100.9/32") +
                        tlv(7, "86400") + tlv(8, "key=") + tlv(9, "br-lan") + tlv(10, "skip") + tlv(11, "router") +
                        tlv(12, link) + tlv(13, signed_value) + tlv(200, Bytes{0xFF, 0xFE}) + Bytes(30, 0);
    auto got = parse(reply);
    ASSERT_TRUE(got);
    FindReply expected;
    expected.hostname = "gw";
    expected.model = "KV-2400";
    expected.version = "7.4.2";
    expected.serial = "SN1";
    expected.mac = "02:aB:00:00:00:01";
    expected.addresses = {"192.0.2.1/24", "", "198.51.100.9/32"};
    expected.uptime_secs = 86400;
    expected.pubkey = "key=";
    expected.iface = "br-lan";
    expected.device_class = "router";
    addr::Ipv6Bytes address;
    std::copy(link.begin(), link.end(), address.begin());
    expected.link_local = address;
    trust::SignedPin pin;
    std::copy(signed_value.begin(), signed_value.end(), pin.begin());
    expected.signed_pin = pin;
    // Compares every member at once, so a value landing in the wrong field fails as well as a
    // missing one.
    EXPECT_EQ(*got, expected);
}

TEST(ParseDiscoveryReply, RepeatsInvalidTextAndLengthRules) {
    // 0xC3 opens a two-byte sequence that never gets its second byte.
    const Bytes bad_utf8{'h', 0xC3};
    // The three-byte form of U+D800, a surrogate, which UTF-8 does not allow.
    const Bytes surrogate{0xED, 0xA0, 0x80};
    // A slash, 0x2F, spread over two bytes where UTF-8 demands the shortest form.
    const Bytes overlong{0xC0, 0xAF};
    // For a repeated text field the last valid one wins; an invalid one is passed over and leaves
    // the earlier value standing.
    EXPECT_EQ(parse(header() + tlv(1, "first") + tlv(1, "second"))->hostname, "second");
    EXPECT_EQ(parse(header() + tlv(1, "first") + tlv(1, bad_utf8))->hostname, "first");
    EXPECT_EQ(parse(header() + tlv(4, "S") + tlv(4, surrogate))->serial, "S");
    EXPECT_EQ(parse(header() + tlv(5, "m") + tlv(5, overlong))->mac, "m");
    EXPECT_EQ(parse(header() + tlv(1, "\xe4\xb8\xad\xf0\x9f\x98\x80"))->hostname, "\xe4\xb8\xad\xf0\x9f\x98\x80");
    EXPECT_EQ(parse(header() + tlv(1, "keep") + tlv(1, ""))->hostname, "") << "an empty text is a text";
    EXPECT_EQ(parse(header() + tlv(6, "a") + tlv(6, bad_utf8) + tlv(6, "b"))->addresses,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse(header() + tlv(10, bad_utf8) + tlv(14, "x") + tlv(255, bad_utf8)), FindReply{})
        << "types nothing reads change nothing";

    struct Uptime {
        std::string text;
        std::uint64_t seconds;
    };
    // One leading plus and leading zeros are accepted; spaces, any minus and trailing characters
    // give 0. The last two rows are the largest 64-bit value and one more, which gives 0 rather
    // than wrapping or stopping at the maximum.
    for (const Uptime& u :
         {Uptime{"+42", 42}, Uptime{"42", 42}, Uptime{"0042", 42}, Uptime{"42 ", 0}, Uptime{" 42", 0}, Uptime{"-1", 0},
          Uptime{"-0", 0}, Uptime{"+", 0}, Uptime{"-", 0}, Uptime{"", 0}, Uptime{"++1", 0}, Uptime{"4x", 0},
          Uptime{"18446744073709551615", 18446744073709551615u}, Uptime{"18446744073709551616", 0}})
        EXPECT_EQ(parse(header() + tlv(7, u.text))->uptime_secs, u.seconds) << "\"" << u.text << "\"";
    EXPECT_EQ(parse(header() + tlv(7, "x") + tlv(7, "9"))->uptime_secs, 9u);
    EXPECT_EQ(parse(header() + tlv(7, "9") + tlv(7, bad_utf8))->uptime_secs, 9u);
    // Unlike invalid UTF-8, which counts as absent and keeps the 9, a valid text that is no number
    // overwrites it with 0.
    EXPECT_EQ(parse(header() + tlv(7, "9") + tlv(7, "nine"))->uptime_secs, 0u);

    // The prefix fixes the first ten bits, so the second byte masked with 0xC0 must be 0x80: 0x80
    // and 0xBF pass, 0xC0 does not.
    const Bytes fe80_1 = ipv6({0xFE, 0x80}, 1);
    const Bytes febf_1 = ipv6({0xFE, 0xBF}, 1);
    const Bytes doc = ipv6({0x20, 0x01, 0x0d, 0xb8}, 1);
    const Bytes fec0 = ipv6({0xFE, 0xC0}, 1);
    EXPECT_TRUE(parse(header() + tlv(12, fe80_1))->link_local);
    EXPECT_TRUE(parse(header() + tlv(12, febf_1))->link_local) << "the last of fe80::/10";
    EXPECT_FALSE(parse(header() + tlv(12, fe80_1) + tlv(12, doc))->link_local) << "outside fe80::/10 clears";
    EXPECT_FALSE(parse(header() + tlv(12, fec0))->link_local);
    EXPECT_TRUE(parse(header() + tlv(12, fe80_1) + tlv(12, Bytes{1, 2, 3, 4}))->link_local) << "other lengths ignored";
    EXPECT_FALSE(parse(header() + tlv(12, Bytes{}))->link_local);

    const Bytes signed96(96, 7);
    EXPECT_TRUE(parse(header() + tlv(13, signed96))->signed_pin);
    // The wrong lengths are nothing and one byte either side of 96. They are filled with 1 and the
    // good value with 7, so the first byte tells which one was kept.
    for (std::size_t wrong : {0u, 95u, 97u}) {
        EXPECT_FALSE(parse(header() + tlv(13, Bytes(wrong, 1)))->signed_pin) << wrong;
        auto kept = parse(header() + tlv(13, signed96) + tlv(13, Bytes(wrong, 1)));
        ASSERT_TRUE(kept->signed_pin) << wrong;
        EXPECT_EQ((*kept->signed_pin)[0], 7) << wrong;
    }
}

TEST(ParseDiscoveryReply, APaddedFiveHundredTwelveByteReply) {
    Bytes reply = header() + tlv(1, "gw") + tlv(4, "SN1");
    reply.resize(512, 0);
    ASSERT_TRUE(parse(reply));
    EXPECT_EQ(parse(reply)->serial, "SN1");
    // The header takes 8 bytes and the TLVs 5 and 6, so byte 19 is the zero type that ends the
    // list. These are the first, a middle and the last byte after it; a nonzero byte at 19 itself
    // would be read as a type instead.
    for (std::size_t at : {std::size_t{20}, std::size_t{300}, std::size_t{511}}) {
        Bytes spoiled = reply;
        spoiled[at] = 1;
        EXPECT_FALSE(parse(spoiled)) << at;
    }
}

// Every address a datagram carries is kept, in datagram order, however many it holds.
TEST(ParseDiscoveryReply, EveryAddressOfADatagramIsKept) {
    // With 240 addresses the reply is 1352 bytes: 14 before them, 720 of TLV headers, 610 digits
    // and 8 for the host name, which comes last to show that reading went on past them all.
    for (std::size_t count : {std::size_t{73}, std::size_t{240}}) {
        Bytes reply = header() + tlv(4, "SN1");
        for (std::size_t i = 0; i < count; ++i) reply = reply + tlv(6, std::to_string(i));
        reply = reply + tlv(1, "after");
        ASSERT_LE(reply.size(), largest_datagram);
        auto got = parse(reply);
        ASSERT_TRUE(got) << count;
        ASSERT_EQ(got->addresses.size(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(got->addresses[i], std::to_string(i));
        EXPECT_EQ(got->hostname, "after");
    }
}

// A text longer than any device sends counts as absent, as a text that is no UTF-8 does: the field keeps what an
// earlier one gave it, and the rest of the reply is read.
TEST(ParseDiscoveryReply, ATextLongerThanAnyDeviceSendsCountsAsAbsent) {
    struct Case {
        std::uint8_t type;
        std::string FindReply::*field;
    } cases[] = {{1, &FindReply::hostname}, {2, &FindReply::model},        {3, &FindReply::version},
                 {4, &FindReply::serial},   {5, &FindReply::mac},          {8, &FindReply::pubkey},
                 {9, &FindReply::iface},    {11, &FindReply::device_class}};
    for (const auto& c : cases) {
        // 255 bytes is still accepted and 256 is not; the different letters show which of the two
        // the field holds.
        const std::string longest(longest_text, 'x'), longer(longest_text + 1, 'y');
        // The field goes from "first" to the longest text and stays there when the longer one
        // comes. The uptime after it proves that the oversized TLV was stepped over and the list
        // read on.
        auto kept = parse(header() + tlv(c.type, "first") + tlv(c.type, longest) + tlv(c.type, longer) + tlv(7, "5"));
        ASSERT_TRUE(kept) << int(c.type);
        EXPECT_EQ((*kept).*c.field, longest) << int(c.type);
        EXPECT_EQ(kept->uptime_secs, 5u);
    }
    auto addresses = parse(header() + tlv(6, "a") + tlv(6, std::string(longest_text + 1, 'b')) + tlv(6, "c"));
    ASSERT_TRUE(addresses);
    EXPECT_EQ(addresses->addresses, (std::vector<std::string>{"a", "c"}));
    // 256 ones are valid UTF-8 but overflow the number, which would reset the uptime to 0. Keeping
    // 42 shows that the length rule comes before the number is read.
    auto uptime = parse(header() + tlv(7, "42") + tlv(7, std::string(longest_text + 1, '1')));
    ASSERT_TRUE(uptime);
    EXPECT_EQ(uptime->uptime_secs, 42u);
}

}  // namespace
}  // namespace pellora::discovery
