// The address grammar as one table: every rule, every refusal sentence character for character, the
// canonical IPv6 text and the numbers the system resolver would read in its legacy ways.
#include "addr/address.hpp"
#include "addr/ip_text.hpp"
#include "addr/legacy_number.hpp"
#include "addr/link_forms.hpp"
#include "addr/quoted.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::addr {
namespace {

// "host" or "host port" for an accepted text, "! sentence" for a refused one.
std::string outcome(std::string_view text) {
    const auto parsed = parse_address(text);
    // No accepted host contains "!" or a space, so a refusal can never equal an accepted outcome.
    if (!parsed) return "! " + parsed.error();
    // A space rather than a colon sets the port off, which keeps IPv6 results readable:
    // "2001:db8::1 443" is a host and a port, not a longer address.
    return parsed->host + (parsed->port ? " " + std::to_string(*parsed->port) : "");
}

// Spelled out rather than read from said::, so a change of wording there fails the rows that use
// it.
const std::string not_address =
    "! That is a MAC or a link-local address, not an IP address: the app connects to "
    "it by MAC, through Neighbours.";
const std::string type_address = "! Type an address, for example 192.168.88.1";
// The search for "@" comes before the bracketed form is read, so "[::1@]" gets this sentence and
// not the one about a bad IPv6 address.
const std::string no_user = "! An address does not carry a user name here: put the user in its own field.";

// Rows are grouped by the step of parse_address that decides them. Where a text has two faults,
// the row fixes which one is reported: "bad host:0" is refused for its port, because the port is
// read before the host is checked. Reordering the steps in the parser therefore fails rows here
// even if the same texts are still refused.
TEST(ParseAddress, Grammar) {
    // Both fields are std::string because one row carries a NUL byte inside its text, which a
    // plain C string would end at, and others are built with insert.
    struct Case {
        std::string text;
        std::string expected;
    };
    // The long names are built by inserting dots. 250 letters with dots at 63, 127 and 191 make
    // labels of 63, 63, 63 and 61 letters, 253 bytes in all, which is the longest name allowed.
    // One letter more makes the last label 62, still a valid label, so that row fails on the total
    // length alone. The rows with 64 and 63 letters test the limit of a single label in the same
    // way.
    const std::vector<Case> cases = {
        // plain forms, white space, schemes, paths
        {"192.168.88.1", "192.168.88.1"},
        {"  192.168.88.1\t", "192.168.88.1"},
        {"\u00a0\u3000192.168.88.1\u2029", "192.168.88.1"},
        {"HTTPS://Router.LAN.:8443/login?x=1", "router.lan 8443"},
        {"http://router.lan#top", "router.lan"},
        {"https://http://router.lan", "router.lan"},
        {"http://https://router.lan", "! \"\" is not a port (1-65535)"},
        {"router.lan?x", "router.lan"},
        {"Router.Lan:443", "router.lan 443"},
        {"router...", "router"},
        {"300.1.1.1", "300.1.1.1"},
        {"010.1.1.1", "010.1.1.1"},
        {"a-b.c1", "a-b.c1"},
        // step 1: MAC and scoped link-local forms
        {"aa:bb:cc:dd:ee:ff", not_address},
        {"AA-BB-CC-DD-EE-FF", not_address},
        {" aa:bb:cc:dd:ee:ff ", not_address},
        {"fe80::1%12", not_address},
        {"[fe80::1%12]", not_address},
        {"fe80::1%+0", not_address},
        {"aa:bb-cc:dd:ee:ff",
         "! \"aa:bb-cc:dd:ee:ff\" is not an address. An IPv6 address with a port is written "
         "[address]:port"},
        {"fe80::1%eth0",
         "! \"fe80::1%eth0\" is not an address. An IPv6 address with a port is written "
         "[address]:port"},
        {"fe80::1%4294967296",
         "! \"fe80::1%4294967296\" is not an address. An IPv6 address with a port is "
         "written [address]:port"},
        {"fe80::1", "fe80::1"},
        {"2001:db8::1%3",
         "! \"2001:db8::1%3\" is not an address. An IPv6 address with a port is written "
         "[address]:port"},
        // step 5: nothing left
        {"", type_address},
        {"   ", type_address},
        {"https://", type_address},
        {"/status", type_address},
        {"HTTP://?q", type_address},
        // step 6: a user name
        {"admin@192.168.88.1", no_user},
        {"192.168.88.1/@x", "192.168.88.1"},
        {"[::1@]", no_user},
        // step 7: the bracketed form
        {"[2001:DB8:0:0:0:0:0:1]:443", "2001:db8::1 443"},
        {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1"},
        {"[::1]", "::1"},
        {" [::1]:+08443/x", "::1 8443"},
        {"[::1", "! \"[::1\": an IPv6 address opened with [ must close with ]"},
        {" [::1 ", "! \" [::1 \": an IPv6 address opened with [ must close with ]"},
        {"[::1]x", "! \"[::1]x\": expected :port after ]"},
        {"[::1]]", "! \"[::1]]\": expected :port after ]"},
        {"[::1]:", "! \"\" is not a port (1-65535)"},
        {"[::1]:0", "! \"0\" is not a port (1-65535)"},
        {"[]", "! \"\" is not an IPv6 address"},
        {"[1.2.3.4]", "! \"1.2.3.4\" is not an IPv6 address"},
        {"[fe80::1%eth0]", "! \"fe80::1%eth0\" is not an IPv6 address"},
        {"[router]:80", "! \"router\" is not an IPv6 address"},
        // step 8: two or more colons
        {"2001:DB8::0:1", "2001:db8::1"},
        {"::", "::"},
        {"1:2:3:4:5:6:7:8:80",
         "! \"1:2:3:4:5:6:7:8:80\" is not an address. An IPv6 address with a port is "
         "written [address]:port"},
        {"  https://::1:2:3::4/x",
         "! \"::1:2:3::4\" is not an address. An IPv6 address with a port is written "
         "[address]:port"},
        // step 9: ports
        {"router:+443", "router 443"},
        {"router:00443", "router 443"},
        {"router:65535", "router 65535"},
        {"router:0", "! \"0\" is not a port (1-65535)"},
        {"router:65536", "! \"65536\" is not a port (1-65535)"},
        {"router:99999999999999999999", "! \"99999999999999999999\" is not a port (1-65535)"},
        {"router:", "! \"\" is not a port (1-65535)"},
        {"router:-1", "! \"-1\" is not a port (1-65535)"},
        {"router:+", "! \"+\" is not a port (1-65535)"},
        {"router:-", "! \"-\" is not a port (1-65535)"},
        {"router:4 43", "! \"4 43\" is not a port (1-65535)"},
        {"bad host:0", "! \"0\" is not a port (1-65535)"},
        // step 10: no host
        {":8443", "! \":8443\" has a port but no address"},
        {" ...:80 ", "! \" ...:80 \" has a port but no address"},
        {"...", "! \"...\" has a port but no address"},
        // step 11: neither an IP address nor a host name
        {"my router", "! \"my router\" is neither an IP address nor a host name"},
        {"-router.lan", "! \"-router.lan\" is neither an IP address nor a host name"},
        {"router-.lan", "! \"router-.lan\" is neither an IP address nor a host name"},
        {"a..b", "! \"a..b\" is neither an IP address nor a host name"},
        {".router", "! \".router\" is neither an IP address nor a host name"},
        {"my_router", "! \"my_router\" is neither an IP address nor a host name"},
        {"r\u00f6uter", "! \"r\u00f6uter\" is neither an IP address nor a host name"},
        {std::string(64, 'a'), "! \"" + std::string(64, 'a') + "\" is neither an IP address nor a host name"},
        {std::string(63, 'a'), std::string(63, 'a')},
        {std::string(250, 'a').insert(63, ".").insert(127, ".").insert(191, "."),
         std::string(250, 'a').insert(63, ".").insert(127, ".").insert(191, ".")},  // 253 bytes
        {std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, "."),
         "! \"" + std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, ".") +
             "\" is neither an IP address nor a host name"},  // 254 bytes
        // the quoted form of what was typed
        {"a\"b\\c\td", "! \"a\\\"b\\\\c\\td\" is neither an IP address nor a host name"},
        {std::string("x\0y", 3), "! \"x\\0y\" is neither an IP address nor a host name"},
        {"it's\x01\x7f", "! \"it's\\u{1}\\u{7f}\" is neither an IP address nor a host name"},
        {"x\u200by\u00adz\ue000", "! \"x\\u{200b}y\\u{ad}z\\u{e000}\" is neither an IP address nor a host name"},
        {"[x\r\n", "! \"[x\\r\\n\": an IPv6 address opened with [ must close with ]"},
        {"caf\u00e9\u00a0bar", "! \"caf\u00e9\\u{a0}bar\" is neither an IP address nor a host name"},
        {"cafe\u0301 bar", "! \"cafe\u0301 bar\" is neither an IP address nor a host name"},  // a mark as typed
        {"\U0001F600", "! \"\U0001F600\" is neither an IP address nor a host name"},
        {"\xff\xfe", "! \"\ufffd\ufffd\" is neither an IP address nor a host name"},
    };
    // The typed text is printed through quoted, so that control characters and broken UTF-8 show
    // up legibly in a failure message.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "typed: " << quoted(c.text);
}

// Checks reading and writing together, with the C library as a second opinion on the reading:
// texts accepted here must give the bytes inet_pton gives, and texts refused here must be refused
// there too. The written form is compared with a fixed text in each row.
TEST(ParseAddress, CanonicalIpv6) {
    // Plain C strings, since inet_pton needs text that ends in a NUL.
    struct Case {
        const char* text;
        const char* canonical;
    };
    // In "1:0:0:2:0:0:0:3" the zero runs start at group 1 with length 2 and at group 4 with length
    // 3, so the second is shortened. In "1:2:3:4:5:6:7::" the gap stands for a single group, and
    // the canonical text writes that as 0 instead of keeping the gap.
    const std::vector<Case> cases = {
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"::102:304", "::102:304"},  // the C library writes this "::1.2.3.4"
        {"::1.2.3.4", "::102:304"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"::FFFF:a00:1", "::ffff:10.0.0.1"},
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},  // IPv4-translated is not mapped
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},         // the longest run wins
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},       // the first of equal runs wins
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},    // a single zero group stays
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1::", "1::"},
        {"fe80::0:00:000:1", "fe80::1"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    };
    for (const auto& c : cases) {
        const auto bytes = parse_ipv6(c.text);
        // ASSERT, because the following lines dereference bytes. A failure ends the whole test, so
        // the rows after it are not run.
        ASSERT_TRUE(bytes.has_value()) << c.text;
        EXPECT_EQ(format_ipv6(*bytes), c.canonical) << c.text;
        // The same text in brackets with a port has to come out of parse_address in the canonical
        // form, which ties the host kept there to format_ipv6.
        EXPECT_EQ(outcome(std::string("[") + c.text + "]:1"), std::string(c.canonical) + " 1") << c.text;
        // The bytes agree with the C library's strict reader.
        Ipv6Bytes reference{};
        // inet_pton writes the 16 bytes in network order. parse_ipv6 also puts the high byte of
        // each group first, so the two arrays can be compared as they are.
        ASSERT_EQ(inet_pton(AF_INET6, c.text, reference.data()), 1) << c.text;
        EXPECT_EQ(*bytes, reference) << c.text;
    }
    for (const char* bad : {"",
                            ":",
                            ":::",
                            "1:::2",
                            "1::2::3",
                            "1:2:3:4:5:6:7:8:9",
                            "1:2:3:4:5:6:7",
                            "12345::",
                            "1:2:3:4:5:6:7:8::",
                            "::1:2:3:4:5:6:7:8",
                            "g::",
                            ":1::",
                            "1::2:",
                            "1.2.3.4::",
                            "::1.2.3",
                            "::1.2.3.04",
                            "::256.1.1.1",
                            "1:2:3:4:5:6:7:1.2.3.4",
                            "::1%1",
                            "[::1]",
                            " ::1",
                            "::1.2.3.4:5"}) {
        EXPECT_FALSE(parse_ipv6(bad).has_value()) << bad;
        Ipv6Bytes reference{};
        // inet_pton gives 0 for a text that is no address and -1 for an unknown family, so success
        // is 1 alone.
        EXPECT_NE(inet_pton(AF_INET6, bad, reference.data()), 1) << bad;
    }
}

TEST(ParseAddress, LegacyNumbersAreNotDialled) {
    struct Case {
        const char* host;
        bool legacy;
    };
    const std::vector<Case> cases = {
        {"010.1.1.1", true},
        {"3232235777", true},
        {"127.1", true},
        {"0x7f.1", true},
        {"0X7F000001", true},
        {"1.2.3", true},
        {"0", true},
        {"017777777777", true},
        {"255.255.65535", true},
        {"1.2.3.4", false},
        {"0.0.0.0", false},
        {"::1", false},
        {"2001:db8::1", false},
        {"300.1.1.1", false},
        {"1.2.3.256", false},
        {"4294967296", false},
        {"08.1.1.1", false},
        {"0x", false},
        {"0xg", false},
        {"1.2.3.4.5", false},
        {"1..2", false},
        {"1.", false},
        {"router.lan", false},
        {"1e3", false},
        {"", false},
        {"1.2.3.4 ", false},
        {"+1", false},
        {"1.256.1", false},
        {"1.2.256.1", false},
        {"0x100.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolver_reads_as_number(c.host), c.legacy) << c.host;
        // The C library's own reading agrees wherever the text is no strict literal.
        in_addr reference{};
        const bool c_library_reads =
            inet_aton(c.host, &reference) == 1 && std::string_view(c.host).find(' ') == std::string_view::npos;
        if (!parse_ipv4(c.host) && !parse_ipv6(c.host)) { EXPECT_EQ(c_library_reads, c.legacy) << c.host; }
    }
}

// Tests the two readers behind the first step of parse_address. Both have to cope with surrounding
// white space themselves, because parse_address calls them before it trims; a reader that stopped
// doing so would let " aa:bb:cc:dd:ee:ff " through to the later steps and change its refusal.
TEST(LinkForms, MacAndScopedLinkLocal) {
    struct MacCase {
        const char* text;
        const char* mac;  // nullptr: no MAC
    };
    // Six pairs of exactly two hexadecimal digits are wanted, with the same separator throughout.
    // Whichever separator was typed, the result has colons and lower case, so equal MACs give
    // equal text.
    for (const auto& c : std::vector<MacCase>{{"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
                                              {"AA-BB-CC-DD-EE-0F", "aa:bb:cc:dd:ee:0f"},
                                              {"\u2003aA:bB:cC:dD:eE:fF\n", "aa:bb:cc:dd:ee:ff"},
                                              {"aa:bb-cc:dd:ee:ff", nullptr},
                                              {"aa:bb:cc:dd:ee", nullptr},
                                              {"aa:bb:cc:dd:ee:ff:00", nullptr},
                                              {"aa:bb:cc:dd:ee:f", nullptr},
                                              {"aa:bb:cc:dd:ee:fff", nullptr},
                                              {"aabb.ccdd.eeff", nullptr},
                                              {"gg:bb:cc:dd:ee:ff", nullptr},
                                              {"aa::cc:dd:ee:ff", nullptr},
                                              {"", nullptr}}) {
        const auto mac = parse_mac(c.text);
        // The null pointer is turned into nullopt first, since a std::string must not be built
        // from one.
        EXPECT_EQ(mac, c.mac ? std::optional<std::string>(c.mac) : std::nullopt) << c.text;
    }

    struct LinkCase {
        const char* text;
        // Optional rather than 0 for "none", because zone 0 is itself accepted, as in "fe80::1%0".
        std::optional<std::uint32_t> zone;  // absent: no link-local address
    };
    // Link-local addresses are fe80::/10, whose first group runs from fe80 to febf, so
    // "febf:ffff::1" passes while fe7f and fec0 just miss. The zone is a decimal number of 32
    // bits: 4294967295 is the largest, and an interface name such as eth0 is refused. Brackets
    // have to enclose the zone as well, which "[fe80::1]%1" does not do.
    for (const auto& c : std::vector<LinkCase>{{"fe80::1%12", 12},
                                               {" [fe80::1%7] ", 7},
                                               {"fe80::1%+7", 7},
                                               {"fe80::1%0", 0},
                                               {"fe80::1%007", 7},
                                               {"febf:ffff::1%4294967295", 4294967295u},
                                               {"fe80::1%4294967296", std::nullopt},
                                               {"fe80::1%", std::nullopt},
                                               {"fe80::1%+", std::nullopt},
                                               {"fe80::1%-1", std::nullopt},
                                               {"fe80::1%eth0", std::nullopt},
                                               {"fe80::1", std::nullopt},
                                               {"fec0::1%1", std::nullopt},
                                               {"fe7f::1%1", std::nullopt},
                                               {"2001:db8::1%1", std::nullopt},
                                               {"[fe80::1%1", std::nullopt},
                                               {"[fe80::1]%1", std::nullopt},
                                               {"fe80::1%1%2", std::nullopt}}) {
        const auto link = parse_link_local(c.text);
        // Stops when only one of the two is present, so that c.zone surely holds a value where the
        // next line reads it.
        ASSERT_EQ(link.has_value(), c.zone.has_value()) << c.text;
        if (link) { EXPECT_EQ(link->zone, *c.zone) << c.text; }
    }
    // The address comes back as bytes with the zone held apart, so writing it gives lower case and
    // no "%3".
    EXPECT_EQ(format_ipv6(parse_link_local("FE80::A%3")->address), "fe80::a");
}

// The second argument goes through the whole of parse_address, so the scheme, path, port, capitals
// and a trailing dot make no difference to the match.
TEST(AddressNamesHost, ParsedHostInLowerCase) {
    EXPECT_TRUE(address_names_host("router.lan", "Router.lan:8443"));
    EXPECT_TRUE(address_names_host("router.lan", "https://ROUTER.LAN./status"));
    // IPv6 is compared in canonical text: the address in brackets is written as "2001:db8::1"
    // first, so another spelling of the same address still matches.
    EXPECT_TRUE(address_names_host("2001:db8::1", "[2001:DB8::0:1]:443"));
    EXPECT_FALSE(address_names_host("router.lan", "router.lan2"));
    // Equal texts are not enough. parse_address refuses a MAC, and a refused address names no
    // host; the scoped address in the next line fails for the same reason.
    EXPECT_FALSE(address_names_host("aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"));
    EXPECT_FALSE(address_names_host("fe80::1", "fe80::1%3"));
    EXPECT_FALSE(address_names_host("Router.lan", "router.lan"));  // the caller gives the host in lower case
}

}  // namespace
}  // namespace pellora::addr
