// probe_mac and trust_mac through the real dispatcher, against the simulated device listening at its
// link-local address at the far end of an adapter pair of the test's own. The device is put in the last scan
// as a scan hears it (its reply's device key and signed pin made with the simulated device's own key), so that
// it is resolved without scanning; a text no device answers to runs a real scan in the private namespace.
#include "commands/mac_commands.hpp"

#include <nlohmann/json.hpp>

#include "testkit/store_commands_fixture.hpp"
#include "device.hpp"
#include "device_key.hpp"
#include "pin/fingerprint.hpp"
#include "testkit/link_device.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
using Json = nlohmann::json;

constexpr const char* serial = "SN0042";

const std::string key_changed_between =
    "The device's key changed between the check and the confirmation. Nothing was pinned; connect again.";
const std::string key_changed =
    "This device's key CHANGED since this PC pinned it. Nothing was sent: forget its key in Settings, under Device "
    "keys, only if you know it was reset or replaced.";
const std::string bad_signature =
    "The device's signature over its HTTPS key does not verify under its own device key. Nothing was sent.";
const std::string no_tls_pin =
    "This device does not vouch for its HTTPS key in its discovery reply, so the key at its link-local address "
    "cannot be checked. Nothing was sent.";
const std::string pin_different =
    "The HTTPS key at this link-local address is not the one the device vouches for: something else may be "
    "answering for it. Nothing was sent.";

class MacCommands : public ::testing::Test {
protected:
    testkit::LinkPair link;
    testkit::TempDir dir;
    devsim::DeviceKey device_key = devsim::DeviceKey::generate();
    std::unique_ptr<devsim::Device> device;
    Process p{dir.path()};

    void SetUp() override {
        device = testkit::device_at_far_end(link);
        ASSERT_FALSE(HasFailure());
    }

    std::string pubkey() const { return device_key.public_base64(); }
    std::string tls_pin() const { return pin::fingerprint_of(device->spki_der()); }
    std::string url() const { return testkit::far_end_url(link); }
    std::filesystem::path known_units() const { return dir / "known_units"; }

    // The device as a scan heard it over IPv6 through the near end (and an IPv4 adapter besides), its MAC in
    // the device's own spelling; the scan saw it as a first contact.
    discovery::Unit unit(devsim::SignedForm form = devsim::SignedForm::proper) const {
        discovery::Unit unit = testkit::unit_heard_from(link, *device, device_key, serial, form);
        unit.mac = "AA-BB-CC-00-00-42";
        unit.adapter = "eth9";
        return unit;
    }
    // The last scan as a scan leaves it; `held` marks it, so that a test can tell whether it was replaced.
    void heard(discovery::Unit unit) {
        auto last = p.state.last_scan.lock();
        (*last)->units = {std::move(unit)};
        (*last)->held = {"marker"};
    }
    bool last_scan_replaced() { return (*p.state.last_scan.lock())->held != std::vector<std::string>{"marker"}; }

    // The answer as JSON, or the refusal as a JSON string marked "refused: ".
    Json call(const std::string& command, const Json& arguments) {
        auto answer = p.call(command, arguments.dump());
        if (!answer.ok) return Json("refused: " + answer.text);
        return Json::parse(answer.text);
    }
    Json probe(const std::string& mac = "aa:bb:cc:00:00:42") { return call("probe_mac", {{"mac", mac}}); }
    Json trust(const std::string& key, const std::string& pin, const std::string& mac = "aa:bb:cc:00:00:42") {
        return call("trust_mac", {{"mac", mac}, {"pubkey", key}, {"tlsPin", pin}});
    }
    Json trust() { return trust(pubkey(), tls_pin()); }
};

TEST_F(MacCommands, AFirstContactIsProbedTrustedOnceAndThenVerified) {
    heard(unit());
    auto answer = p.call("probe_mac", R"({"mac":"AA-BB-CC-00-00-42"})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"mac":"aa:bb:cc:00:00:42","serial":"SN0042","hostname":"lab-router","iface":"br-lan",)"
                           R"("adapter":")" +
                               link.near_name + R"(","url":")" + url() + R"(","binding":"first","pubkey":")" +
                               pubkey() + R"(","tls_pin":")" + tls_pin() + R"(","seen":{"spki":")" + tls_pin() +
                               R"(","cert":")" + pin::fingerprint_of(device->certificate_der()) + R"("}})");
    EXPECT_EQ(device->requests(), 0u) << "only a handshake reaches the device";

    EXPECT_EQ(trust(), Json(nullptr));
    EXPECT_EQ(testkit::read_file(known_units()), std::string(serial) + " " + pubkey() + "\n");
    EXPECT_EQ(device->requests(), 0u);

    // The last scan still says first contact; known_units says verified now.
    EXPECT_EQ(probe()["binding"], "verified");
    // Accepted before the client's handshake can finish, so counted by now.
    EXPECT_EQ(device->accepted(), 3u);
    const auto written = std::filesystem::last_write_time(known_units());
    EXPECT_EQ(trust(), Json(nullptr)) << "a verified device needs nothing";
    EXPECT_EQ(device->accepted(), 3u) << "and is not connected to";
    EXPECT_EQ(std::filesystem::last_write_time(known_units()), written);
    EXPECT_EQ(testkit::read_file(known_units()), std::string(serial) + " " + pubkey() + "\n");
}

TEST_F(MacCommands, TrustTakesOnlyTheKeysThatWereShown) {
    heard(unit());
    std::string one_character = pubkey();
    one_character[0] = one_character[0] == 'A' ? 'B' : 'A';
    std::string lower_case_pin = tls_pin();
    for (char& c : lower_case_pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(trust(one_character, tls_pin()), Json("refused: " + key_changed_between));
    EXPECT_EQ(trust(pubkey(), lower_case_pin), Json("refused: " + key_changed_between));
    EXPECT_EQ(trust(pubkey(), ""), Json("refused: " + key_changed_between));
    EXPECT_FALSE(std::filesystem::exists(known_units()));
    EXPECT_EQ(device->accepted(), 0u);
}

TEST_F(MacCommands, AChangedDeviceKeyIsShownWithoutConnectingAndNotTrusted) {
    const std::string pinned = std::string(serial) + " SomeOtherKeyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    testkit::write_file(known_units(), pinned);
    heard(unit());
    Json answer = probe();
    EXPECT_EQ(answer["binding"], "changed");
    EXPECT_EQ(answer["serial"], serial);
    EXPECT_EQ(answer["pubkey"], pubkey());
    EXPECT_EQ(answer["seen"], Json(nullptr));
    EXPECT_EQ(trust(), Json("refused: " + key_changed));
    EXPECT_EQ(device->accepted(), 0u);
    EXPECT_EQ(testkit::read_file(known_units()), pinned);
}

TEST_F(MacCommands, DevicesThatCannotBeCheckedAreRefusedWithoutConnecting) {
    auto badly_signed = unit(devsim::SignedForm::without_zero_byte);
    auto unsigned_pin = unit();
    unsigned_pin.signed_pin.reset();
    heard(badly_signed);
    EXPECT_EQ(probe(), Json("refused: " + bad_signature));
    EXPECT_EQ(trust(), Json("refused: " + bad_signature));
    heard(unsigned_pin);
    EXPECT_EQ(probe(), Json("refused: " + no_tls_pin));
    // Whatever pin the page sends, a device that now vouches for none is not the one that was shown.
    EXPECT_EQ(trust(pubkey(), tls_pin()), Json("refused: " + key_changed_between));
    EXPECT_EQ(trust(pubkey(), ""), Json("refused: " + key_changed_between));
    EXPECT_EQ(device->accepted(), 0u);
    EXPECT_FALSE(std::filesystem::exists(known_units()));
}

TEST_F(MacCommands, AnotherKeyOrSilenceAtTheLinkLocalAddressIsRefused) {
    auto vouching_for_another = unit();
    auto other = devsim::sha256(device->certificate_der());
    vouching_for_another.signed_pin = devsim::sign_pin(device_key, serial, other);
    // Each refusal of what the last scan saw comes after a fresh scan, which hears no device here: the check's
    // refusal stands, and the empty fresh scan is the last scan.
    heard(vouching_for_another);
    EXPECT_EQ(probe(), Json("refused: " + pin_different));
    EXPECT_TRUE(last_scan_replaced());
    heard(vouching_for_another);
    EXPECT_EQ(trust(pubkey(), pin::colon_hex(other)), Json("refused: " + pin_different));
    EXPECT_TRUE(last_scan_replaced());

    device->stop();
    const std::string advice =
        "Connect by MAC is off on this device: it answers over IPv6, but its app service refuses its link-local "
        "address. A device upgraded to this firmware keeps it off until it is turned on. Turn it on in its WebUI "
        "(Remote Services, App: Connect by MAC (IPv6 link-local) on) or in its CLI: set ip service app link-local "
        "[ br-lan ] (Connection refused)";
    heard(unit());
    EXPECT_EQ(probe(), Json("refused: " + advice));
    heard(unit());
    EXPECT_EQ(trust(), Json("refused: " + advice));
    EXPECT_TRUE(last_scan_replaced());
    EXPECT_FALSE(std::filesystem::exists(known_units()));
    EXPECT_EQ(device->requests(), 0u);
}

TEST_F(MacCommands, AnUnreadableKnownUnitsIsNeverReplaced) {
    heard(unit());
    std::filesystem::create_directory(known_units());
    Json refused = trust();
    ASSERT_TRUE(refused.is_string());
    EXPECT_TRUE(refused.get<std::string>().starts_with("refused: cannot read " + known_units().string())) << refused;
    EXPECT_TRUE(std::filesystem::is_directory(known_units()));
}

TEST_F(MacCommands, TextsNoHeardDeviceAnswersToScanAgainAndReplaceTheLastScan) {
    const std::string mac_not_found =
        "No device with this MAC was found on the local network. Click Refresh in Neighbours, or make sure this PC "
        "is on the same network as the device.";
    const std::string ll_not_found =
        "No device with this link-local address was found on the local network. Click Refresh in Neighbours, or "
        "make sure this PC is on the same network as the device.";
    struct Case {
        std::string typed;
        std::string refusal;
    } cases[] = {
        {"02:00:00:00:00:01", mac_not_found},
        {"lab-router", mac_not_found},
        {"fe80::2", mac_not_found},
        {"fe80::2%" + std::to_string(link.far_index), ll_not_found},
    };
    for (const auto& c : cases) {
        heard(unit());
        EXPECT_EQ(probe(c.typed), Json("refused: " + c.refusal)) << c.typed;
        // The fresh scan heard nothing here (no responder), and it is the last scan now.
        EXPECT_TRUE(last_scan_replaced()) << c.typed;
        EXPECT_TRUE((*p.state.last_scan.lock())->units.empty()) << c.typed;
    }
    heard(unit());
    EXPECT_EQ(trust(pubkey(), tls_pin(), "02:00:00:00:00:01"), Json("refused: " + mac_not_found));
    EXPECT_FALSE(std::filesystem::exists(known_units()));
    heard(unit());
    EXPECT_EQ(probe("fe80::2%" + std::to_string(link.near_index))["serial"], serial);
    EXPECT_FALSE(last_scan_replaced()) << "a device found in the last scan costs no scan";
}

TEST_F(MacCommands, RefusedFromOtherWindowsAndWhenTheLastScanIsLeftBroken) {
    heard(unit());
    EXPECT_EQ(p.call("probe_mac", R"({"mac":"aa:bb:cc:00:00:42"})", "router-1").text, "not from this window");
    EXPECT_EQ(p.call("trust_mac",
                     Json{{"mac", "aa:bb:cc:00:00:42"}, {"pubkey", pubkey()}, {"tlsPin", tls_pin()}}.dump(), "router-1")
                  .text,
              "not from this window");
    testkit::fail_while_holding(p.state.last_scan);
    EXPECT_EQ(probe(), Json("refused: busy"));
    EXPECT_EQ(trust(), Json("refused: busy"));
    EXPECT_EQ(device->accepted(), 0u);
    EXPECT_FALSE(std::filesystem::exists(known_units()));
}

}  // namespace
}  // namespace pellora::commands
