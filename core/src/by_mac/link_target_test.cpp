// Finding a typed MAC or link-local address among the devices a scan heard, the sentence of every miss, and
// the proxy target of a verified device. The scans are built by hand: these operations only read them.
#include "by_mac/link_target.hpp"

#include <gtest/gtest.h>

#include "addr/quoted.hpp"
#include "said/said.hpp"

namespace pellora::by_mac {
namespace {

using Kind = LinkMiss::Kind;

// The tests compare whole sentences, so a change of wording fails here. A switch gets this
// sentence alone; other devices get turn_on_sentence and a command after it.
const std::string off_sentence =
    "Connect by MAC is off on this device: it answers over IPv6, but its app service refuses its link-local "
    "address. A device upgraded to this firmware keeps it off until it is turned on.";
const std::string turn_on_sentence =
    "Turn it on in its WebUI (Remote Services, App: Connect by MAC (IPv6 link-local) on) or in its CLI:";

// With every byte alike, the key text expected from a pin is easy to write down: 0xAB gives "AB"
// repeated with colons between.
trust::SignedPin pin_of(std::uint8_t fill) {
    trust::SignedPin pin{};
    pin.fill(fill);
    return pin;
}

// A device heard over IPv6 on adapter 7 ("lan7") and over IPv4 on "eth0".
discovery::Unit heard(std::string mac, std::string serial, std::string link_local = "fe80::2") {
    discovery::Unit unit;
    // Read the parameter before the next line moves it away; from there on the serial is taken
    // from unit.serial, as the pubkey line does.
    unit.hostname = "router-" + serial;
    unit.serial = std::move(serial);
    unit.mac = std::move(mac);
    unit.iface = "br-lan";
    unit.device_class = "router";
    unit.pubkey = "pubkey-of-" + unit.serial;
    unit.key_state = "first";
    // This is the name the without_ipv6 list is matched against; adapter6 plays no part in that
    // check.
    unit.adapter = "eth0";
    unit.link_local = std::move(link_local);
    unit.zone = 7;
    unit.adapter6 = "lan7";
    unit.signed_pin = pin_of(0xAB);
    unit.binding = trust::Binding::first;
    return unit;
}

// Takes away the zone and adapter6 but leaves link_local alone, so a device can still have
// announced an address that was never heard over IPv6. The tests need both variants, as each gets
// another sentence.
discovery::Unit heard_over_ipv4_only(discovery::Unit unit) {
    unit.zone.reset();
    unit.adapter6.clear();
    return unit;
}

// Folds both outcomes into one string so that a table needs a single expected column. The "miss: "
// prefix keeps a refusal from passing for a serial.
std::string serial_found(const std::variant<LinkTarget, LinkMiss>& found) {
    if (const auto* target = std::get_if<LinkTarget>(&found)) return target->unit.serial;
    return "miss: " + std::get<LinkMiss>(found).text();
}

TEST(FindLinkTarget, FindsTheFirstDeviceWithTheTypedMacOrLinkLocalAddress) {
    // Stands first in the scan, so a MAC that does not parse must be passed over without ending
    // the search.
    auto odd_mac = heard("not-a-mac", "S0");
    auto upper = heard("AA-BB-CC-DD-EE-FF", "S1", "fe80::2");
    auto twin = heard("aa:bb:cc:dd:ee:ff", "S2", "fe80::3");
    auto lower = heard("02:00:00:00:00:09", "S3", "fe80::9");
    auto other_zone = heard("02:00:00:00:00:0a", "S4", "fe80::a");
    // Puts zone 8 in the scan. The typed "fe80::9%8" then has its address in one unit and its zone
    // in another, and must still miss: both have to match in the same unit.
    other_zone.zone = 8;
    // The order matters: upper comes before twin, which has the same MAC in another spelling, so
    // S1 is the answer and S2 never is.
    const std::vector units{odd_mac, upper, twin, lower, other_zone};

    // The sentence follows the form of what was typed: an address with a zone misses as a
    // link-local address, anything else as a MAC, even "fe80::9" or an empty text.
    const std::string mac_not_found = "miss: " + std::string(said::mac_not_found);
    const std::string ll_not_found = "miss: " + std::string(said::ll_not_found);
    struct Case {
        std::string typed;
        std::string found;
    } cases[] = {
        {"aa:bb:cc:dd:ee:ff", "S1"},  // the first of two devices with one MAC, whatever case and separator
        {"AA-BB-CC-DD-EE-FF", "S1"},
        {"  aa-bb-cc-dd-ee-ff ", "S1"},
        {"02-00-00-00-00-09", "S3"},
        {"fe80::9%7", "S3"},
        {"[FE80:0:0:0:0:0:0:9%7]", "S3"},  // any text form of the address
        {"fe80::a%8", "S4"},
        {"fe80::9%8", ll_not_found},  // heard through another adapter than the zone typed
        {"fe80::77%7", ll_not_found},
        {"02:00:00:00:00:01", mac_not_found},
        {"router-S1", mac_not_found},  // a host name
        {"fe80::9", mac_not_found},    // an IPv6 address without its zone
        {"not-a-mac", mac_not_found},  // a unit's own text that is no MAC is never matched
        {"", mac_not_found},
    };
    for (const auto& c : cases) EXPECT_EQ(serial_found(find_link_target(c.typed, units, {})), c.found) << c.typed;
}

TEST(FindLinkTarget, TheTargetCarriesTheUnitAsHeard) {
    // Both spellings differ from the expected ones: the target carries the MAC in lower case with
    // colons and the address as fe80::2, while its unit keeps the text as heard.
    auto unit = heard("AA-BB-CC-DD-EE-FF", "SN77", "fe80::0:2");
    unit.key_state = "pinned";
    unit.binding = trust::Binding::verified;
    auto found = find_link_target("aa:bb:cc:dd:ee:ff", std::vector{unit}, {});
    ASSERT_TRUE(std::holds_alternative<LinkTarget>(found));
    const auto& target = std::get<LinkTarget>(found);
    LinkTarget expected;
    expected.unit = unit;
    expected.mac = "aa:bb:cc:dd:ee:ff";
    expected.address = *addr::parse_ipv6("fe80::2");
    expected.zone = 7;
    // heard() sets no port, yet the target must carry this one.
    expected.port = 17845;
    // Compares everything at once; the checks after it name the single field that differs when
    // this one fails.
    EXPECT_EQ(target, expected);
    EXPECT_EQ(target.unit.serial, "SN77");
    EXPECT_EQ(target.unit.hostname, "router-SN77");
    EXPECT_EQ(target.unit.iface, "br-lan");
    EXPECT_EQ(target.unit.device_class, "router");
    EXPECT_EQ(target.unit.pubkey, "pubkey-of-SN77");
    EXPECT_EQ(target.unit.key_state, "pinned");
    EXPECT_EQ(target.unit.adapter6, "lan7");
    EXPECT_EQ(target.unit.signed_pin, pin_of(0xAB));
    EXPECT_EQ(target.unit.binding, trust::Binding::verified);

    // The host and the URL keep the zone, which picks the adapter to dial through. The authority
    // drops it, since a zone means something only on this machine.
    EXPECT_EQ(link_local_host(target), "fe80::2%7");
    EXPECT_EQ(link_local_url(target), "https://[fe80::2%7]:17845");
    EXPECT_EQ(link_local_authority(target), "[fe80::2]:17845");
    EXPECT_EQ(trust::vouched_key(*target.unit.signed_pin),
              "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:"
              "AB:AB:AB:AB:AB:AB:AB");
}

// The reasons have an order. A device heard over IPv6 is found whatever else holds; otherwise an
// adapter without IPv6 is named first, then an announced address means IPv4 only, and no announced
// address means the feature is off.
TEST(FindLinkTarget, SaysWhyAHeardDeviceCannotBeDialled) {
    const std::vector<std::string> without_ipv6{"eth0"};
    auto announced_v4_only = heard_over_ipv4_only(heard("02:00:00:00:00:01", "S1", "fe80::1"));
    // An empty link_local stands for a device that announced none. The three units after it are
    // copies with one field changed, so each answer can be traced to that field.
    auto silent_v4_only = heard_over_ipv4_only(heard("02:00:00:00:00:01", "S1", ""));
    auto unnamed = silent_v4_only;
    unnamed.iface.clear();
    auto a_switch = silent_v4_only;
    a_switch.device_class = "switch";
    auto on_lan3 = silent_v4_only;
    on_lan3.iface = "lan3";
    // Keeps zone 7, so it is found although its IPv4 adapter, eth0, is on the list of those
    // without IPv6.
    auto heard_v6_on_v4_only_adapter = heard("02:00:00:00:00:01", "S1");

    const std::string adapter_sentence =
        "This adapter has no IPv6 (eth0). Connect by MAC needs IPv6 on the adapter the device is heard on: turn it "
        "on in the adapter's properties in Windows.";
    const std::string ipv4_only_sentence =
        "The device is not heard over IPv6. It answered over IPv4 only, so its link-local address cannot be "
        "dialled from here: connect to it by its IPv4 address.";
    struct Case {
        const char* what;
        discovery::Unit unit;
        std::vector<std::string> without_ipv6;
        std::string answer;
    } cases[] = {
        {"announced, heard over IPv4 on an adapter without IPv6", announced_v4_only, without_ipv6,
         "miss: " + adapter_sentence},
        {"announced none, heard on an adapter without IPv6", silent_v4_only, without_ipv6, "miss: " + adapter_sentence},
        {"announced, heard over IPv4 only", announced_v4_only, {}, "miss: " + ipv4_only_sentence},
        {"announced none",
         silent_v4_only,
         {"eth1"},
         "miss: " + off_sentence + " " + turn_on_sentence + " set ip service app link-local [ br-lan ]"},
        {"announced none and named its interface",
         on_lan3,
         {},
         "miss: " + off_sentence + " " + turn_on_sentence + " set ip service app link-local [ lan3 ]"},
        {"announced none and named no interface",
         unnamed,
         {},
         "miss: " + off_sentence + " " + turn_on_sentence + " set ip service app link-local [ br-lan ]"},
        {"a switch that announced none", a_switch, {}, "miss: " + off_sentence},
        {"heard over IPv6, whatever its IPv4 adapter", heard_v6_on_v4_only_adapter, without_ipv6, "S1"},
    };
    // Each scan holds one unit, so the answer can only come from that unit.
    for (const auto& c : cases)
        EXPECT_EQ(serial_found(find_link_target("02:00:00:00:00:01", std::vector{c.unit}, c.without_ipv6)), c.answer)
            << c.what;

    // The text alone does not show how a miss is stored: the adapter's name goes in the second
    // field and the other two stay empty.
    EXPECT_EQ(std::get<LinkMiss>(find_link_target("02:00:00:00:00:01", std::vector{announced_v4_only}, without_ipv6)),
              (LinkMiss{Kind::adapter_no_ipv6, "eth0", {}, {}}));
}

TEST(LinkLocalOffAdvice, NamesTheDeviceInterfaceOnlyWhenItLooksLikeOne) {
    // The name comes from any host's discovery reply and ends up in a command the person types.
    const std::string advice = off_sentence + " " + turn_on_sentence + " set ip service app link-local [ ";
    // A name passes with letters, digits, dots, dashes and underscores, up to 15 characters; the
    // 16 of "abcdefghijklmnop" are too many. A bad name is replaced as a whole, not trimmed: "lan3
    // ]; reboot" gives br-lan, not lan3. The explicit length of 5 keeps the zero byte inside the
    // last name.
    struct Case {
        std::string iface;
        std::string named;
    } cases[] = {
        {"lan3", "lan3"},
        {"eth0.100", "eth0.100"},
        {"wlan-guest_2G", "wlan-guest_2G"},
        {"abcdefghijklmno", "abcdefghijklmno"},
        {"abcdefghijklmnop", "br-lan"},
        {"", "br-lan"},
        {"lan3 ]; reboot", "br-lan"},
        {"lan3\n", "br-lan"},
        {"lan$(id)", "br-lan"},
        {"lan/1", "br-lan"},
        {"l\xC3\xA4n", "br-lan"},
        {std::string("lan\0x", 5), "br-lan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_local_off_advice(c.iface, "router"), advice + c.named + " ]") << quoted(c.iface);
    // A switch is given no command, so its interface name does not appear at all.
    EXPECT_EQ(link_local_off_advice("lan3 ]; reboot", "switch"), off_sentence);
}

TEST(LinkLocalTarget, OnlyAVerifiedDeviceGetsAProxyTarget) {
    // The unit's binding is still first here: finding a device does not ask for a verified key,
    // only making the proxy target does.
    auto found = find_link_target("02:00:00:00:00:05", std::vector{heard("02:00:00:00:00:05", "S5", "fe80::5")}, {});
    auto target = std::get<LinkTarget>(found);
    // Builds a new login for each call, so no call depends on what an earlier one did with the
    // password.
    const auto login = [] { return proxy::Login{"admin", cred::Secret("secret")}; };

    struct Case {
        trust::Binding binding;
        std::string refusal;
    } refused[] = {
        {trust::Binding::first,
         "This device's key is not pinned on this PC yet, so its link-local address is not verified: trust it "
         "first. No password goes to a device that is not verified."},
        {trust::Binding::changed,
         "This device's key CHANGED since this PC pinned it. Nothing was sent: forget its key in Settings, under "
         "Device keys, only if you know it was reset or replaced."},
        {trust::Binding::bad,
         "The device's signature over its HTTPS key does not verify under its own device key. Nothing was sent."},
        {trust::Binding::absent,
         "This device does not vouch for its HTTPS key in its discovery reply, so the key at its link-local "
         "address cannot be checked. Nothing was sent."},
    };
    // Only the binding changes between rounds; the signed pin stays in place, so the refusal comes
    // from the binding alone.
    for (const auto& c : refused) {
        target.unit.binding = c.binding;
        auto answer = link_local_target(target, login(), "Name", said::Language::english);
        ASSERT_FALSE(answer) << static_cast<int>(c.binding);
        EXPECT_EQ(answer.error(), c.refusal);
    }

    target.unit.binding = trust::Binding::verified;
    // Label and language differ from those of the refused calls, which shows that they are passed
    // through.
    auto answer = link_local_target(target, login(), "Office", said::Language::indonesian);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->host, "fe80::5%7");
    EXPECT_EQ(answer->authority, "[fe80::5]:17845");
    // The key the connection is held to comes from the pin the device signed.
    EXPECT_EQ(answer->expected_key, trust::vouched_key(pin_of(0xAB)));
    EXPECT_EQ(answer->label, "Office");
    ASSERT_TRUE(answer->credentials);
    EXPECT_EQ(answer->credentials->user, "admin");
    EXPECT_EQ(answer->credentials->password.text(), "secret");
    EXPECT_EQ(answer->port, 17845);
    EXPECT_EQ(answer->language, said::Language::indonesian);

    // Verified, yet nothing signed to hold the connection to.
    target.unit.signed_pin.reset();
    // Gives the same answer as an absent binding, the fourth row of refused, so reordering that
    // table breaks this line.
    EXPECT_EQ(link_local_target(target, login(), "Office", said::Language::english).error(), refused[3].refusal);
}

}  // namespace
}  // namespace pellora::by_mac
