// Connect by MAC asks the device again before it refuses what an earlier scan saw. A simulated device lives in a
// network namespace of its own behind an adapter pair: its discovery responder vouches, with its device key, for
// the HTTPS key its server presents at its link-local address. The launcher hears it in one scan, trusts it, and
// then the device changes; probe_mac and trust_mac, through the real dispatcher, meet the earlier sighting first.
#include "commands/resolve_mac.hpp"

#include <net/if.h>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "device_key.hpp"
#include "pin/fingerprint.hpp"
#include "responder.hpp"
#include "testkit/network.hpp"
#include "testkit/store_commands_fixture.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
using Json = nlohmann::json;

constexpr const char* serial = "SN0060";
constexpr const char* mac = "aa:bb:cc:00:00:60";
const std::string pin_different =
    "The HTTPS key at this link-local address is not the one the device vouches for: something else may be "
    "answering for it. Nothing was sent.";

class MacAskedAgain : public ::testing::Test {
protected:
    // The network comes first: the state's runtime threads are started in it.
    MacAskedAgain() {
        testkit::enter_private_network();
        host = std::make_unique<testkit::LinkedHost>("vouch0", "vouch1");
        testkit::sh("ip address add fe80::1/64 dev vouch0 nodad");
        host->sh("ip address add fe80::2/64 dev vouch1 nodad");
        host->inside([&] {
            devsim::Options options;
            options.listen = {devsim::Listen{"fe80::2%vouch1", 17845}};
            device = std::make_unique<devsim::Device>(std::move(options));
            if (auto failed = device->start()) throw std::runtime_error(*failed);
            devsim::ResponderOptions said;
            said.ipv4 = false;
            said.key = device_key;
            said.said.serial = serial;
            said.said.mac = "AA-BB-CC-00-00-60";
            said.said.link_local_override =
                std::array<std::uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
            responder = std::make_unique<devsim::Responder>(said, [this] { return device->spki_der(); });
            if (auto failed = responder->start()) throw std::runtime_error(*failed);
        });
        process = std::make_unique<Process>(dir.path());
    }

    Json call(const std::string& command, const Json& arguments) {
        auto answer = process->call(command, arguments.dump());
        if (!answer.ok) return Json("refused: " + answer.text);
        return Json::parse(answer.text);
    }
    Json probe() { return call("probe_mac", {{"mac", mac}}); }
    Json trust(const Json& probed) {
        return call("trust_mac", {{"mac", mac}, {"pubkey", probed["pubkey"]}, {"tlsPin", probed["tls_pin"]}});
    }
    std::string spki() const { return pin::fingerprint_of(device->spki_der()); }

    // The device heard in a scan and trusted; the last scan, marked, is from now on an earlier sighting.
    void trusted() {
        Json first = probe();
        ASSERT_EQ(first["binding"], "first") << first;
        ASSERT_EQ(trust(first), Json(nullptr));
        ASSERT_EQ(probe()["binding"], "verified");
        (*process->state.last_scan.lock())->held = {"marker"};
    }
    bool scanned_again() { return (*process->state.last_scan.lock())->held != std::vector<std::string>{"marker"}; }

    testkit::TempDir dir;
    devsim::DeviceKey device_key = devsim::DeviceKey::generate();
    std::unique_ptr<testkit::LinkedHost> host;
    std::unique_ptr<devsim::Device> device;
    std::unique_ptr<devsim::Responder> responder;
    std::unique_ptr<Process> process;
};

TEST_F(MacAskedAgain, ADeviceAsTheScanSawItCostsNoScan) {
    trusted();
    Json answer = probe();
    EXPECT_EQ(answer["binding"], "verified");
    EXPECT_EQ(answer["seen"]["spki"], spki());
    EXPECT_FALSE(scanned_again());
}

TEST_F(MacAskedAgain, ANewHttpsKeyTheDeviceVouchesForIsTakenFromAFreshScan) {
    trusted();
    const std::string old = spki();
    device->rotate_key();
    ASSERT_NE(spki(), old);

    Json answer = probe();
    EXPECT_EQ(answer["binding"], "verified") << answer;
    EXPECT_EQ(answer["tls_pin"], spki());
    EXPECT_EQ(answer["seen"]["spki"], spki());
    EXPECT_TRUE(scanned_again()) << "the fresh scan is the last scan";
    // The next command finds the fresh sighting and needs no scan; a verified device needs no trust.
    (*process->state.last_scan.lock())->held = {"marker"};
    EXPECT_EQ(trust(answer), Json(nullptr));
    EXPECT_FALSE(scanned_again());
    EXPECT_EQ(testkit::read_file(dir / "known_units"), std::string(serial) + " " + device_key.public_base64() + "\n");
}

TEST_F(MacAskedAgain, AResetDeviceIsShownWithItsChangedDeviceKey) {
    trusted();
    const auto reset = devsim::DeviceKey::generate();
    responder->set_key(reset);
    device->rotate_key();

    Json answer = probe();
    EXPECT_EQ(answer["binding"], "changed") << answer;
    EXPECT_EQ(answer["pubkey"], reset.public_base64());
    EXPECT_EQ(answer["seen"], Json(nullptr));
    EXPECT_TRUE(scanned_again());
}

TEST_F(MacAskedAgain, AKeyTheFreshVouchDoesNotNameIsRefused) {
    trusted();
    const auto vouched = devsim::sha256(device->spki_der());
    responder->change([&](devsim::Announcement& a) { a.pin_override = vouched; });
    device->rotate_key();
    const std::uint64_t accepted = device->accepted();

    EXPECT_EQ(probe(), Json("refused: " + pin_different));
    EXPECT_TRUE(scanned_again());
    // Once against the earlier sighting, once against the fresh one; nothing but the handshakes.
    EXPECT_EQ(device->accepted(), accepted + 2);
    EXPECT_EQ(device->requests(), 0u);
}

TEST_F(MacAskedAgain, ADeviceNoLongerHeardKeepsTheCheckRefusal) {
    trusted();
    responder->stop();
    device->rotate_key();

    EXPECT_EQ(probe(), Json("refused: " + pin_different));
    EXPECT_TRUE(scanned_again());
    EXPECT_TRUE((*process->state.last_scan.lock())->units.empty());
}

}  // namespace
}  // namespace pellora::commands
