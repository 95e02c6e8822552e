// open_router by MAC through the dispatcher, against the simulated device listening at its link-local address
// at the far end of an adapter pair of the test's own, heard (as the last scan holds it) through the near end.
// Nothing but the handshake of the key check reaches the device before the checks pass.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testkit/unlocked_vault.hpp"
#include "commands/dispatcher.hpp"
#include "testkit/fake_store.hpp"
#include "device.hpp"
#include "device_key.hpp"
#include "pin/fingerprint.hpp"
#include "plain_http.hpp"
#include "runtime/runtime.hpp"
#include "said/said.hpp"
#include "state/app_state.hpp"
#include "testkit/link_device.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "testkit/testkit.hpp"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using commands::Answer;

// The heard unit, the line in known_units and the signed pin all carry this serial; the device
// counts as verified only while they agree.
constexpr const char* serial = "SN0042";
constexpr const char* entry_a = "00000000000000aa";

// Each test starts from a device that passes every check: heard in the last scan with a signed
// pin, its key on file. Tests then spoil one part. Members are destroyed in reverse order, so the
// dispatcher goes before the state, windows and runtime it was given.
struct MacRoad : testing::Test {
    testkit::LinkPair link;
    testkit::TempDir data;
    devsim::DeviceKey device_key = devsim::DeviceKey::generate();
    std::unique_ptr<devsim::Device> device;
    // The runtime outlives the state: the sessions' proxies are stopped on it.
    runtime::Runtime runtime{4, 4};
    commands::testing::RecordedWindows windows;
    state::AppState state{commands::testing::facts_for(data.path())};
    commands::Dispatcher dispatcher{state, windows, runtime};
    std::unique_ptr<pellora::vault::TestVault> vault;

    void SetUp() override {
        device = testkit::device_at_far_end(link);
        // A failed assertion inside a helper returns only from that helper, so SetUp asks for it
        // here and stops before the device is used.
        ASSERT_FALSE(HasFailure());
        vault = commands::testing::give_empty_stores(state, data.path());
        heard(unit());
        trust_device_key();
    }

    std::string url() const { return testkit::far_end_url(link); }

    // Built afresh on each call, so a test can alter its copy and hand it to heard() without
    // touching the next one.
    discovery::Unit unit() const { return testkit::unit_heard_from(link, *device, device_key, serial); }
    // Replaces the whole list, so the last scan holds exactly this one unit.
    void heard(discovery::Unit unit) { (*state.last_scan.lock())->units = {std::move(unit)}; }
    // Writes one line, the serial, a space and the public key, as in "SN0042 <base64>".
    void trust_device_key() {
        testkit::write_file(data / "known_units", std::string(serial) + " " + device_key.public_base64() + "\n");
    }

    // The extra fields come as bare JSON members without braces. With "user":"admin" the request
    // ends in ,"user":"admin"}; with an empty string no comma is added, which keeps the JSON
    // valid.
    Answer call(const std::string& more, const std::string& window = "main") {
        const std::string req = R"({"address":"aa:bb:cc:00:00:42","port":17845,"mac":"aa:bb:cc:00:00:42")" +
                                (more.empty() ? "" : "," + more) + "}";
        return commands::testing::call_and_wait(dispatcher, "open_router", R"({"req":)" + req + "}", window);
    }
};

void expect_refused(const Answer& answer, std::string_view sentence) {
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, sentence);
}

TEST_F(MacRoad, AVerifiedDeviceIsOpenedThroughTheProxyAtItsLinkLocalAddress) {
    const std::string port_note = url();
    Answer answer = call(R"("user":"admin","password":"admin","port_note":")" + port_note + "\"");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The whole answer is compared. No label was sent, so the host name is used; no entry was
    // named, so entry_id is null; the port note comes back as it was given.
    EXPECT_EQ(answer.text,
              R"({"id":"router-1","label":"lab-router","address":"aa:bb:cc:00:00:42","port":17845,)"
              R"("port_note":")" +
                  port_note +
                  R"(","authority":"[fe80::2]:17845","signin":"saved",)"
                  R"("signin_error":"","entry_id":null,"status":{"up":true,"down_for_secs":null,)"
                  R"("last_error":null,"pin_mismatch":false,"signed_in":true,"auto_logins":0,"ended":null}})");

    // The key check's handshake, then the sign-in through the proxy: nothing reached the device before it.
    const auto log = device->request_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().method, "POST");
    EXPECT_EQ(log.front().target, "/api/login");
    // One handshake for the key check and at least one for the sign-in; a lower bound, since the
    // proxy may open more connections.
    EXPECT_GE(device->handshakes(), 2u);

    {
        // The block gives the sessions' lock back before the test sends requests through the
        // proxy.
        auto sessions = state.router_sessions.lock();
        const ports::RouterSession& record = (*sessions)->at("router-1");
        // The placement is keyed by the serial, not by the MAC or the address.
        EXPECT_EQ(record.placement_key, std::string("serial:") + serial);
        EXPECT_EQ(record.authority, "[fe80::2]:17845");
        EXPECT_EQ(record.user, "admin");
    }
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json")) << "nothing of the MAC road is remembered";

    // The window's requests reach the device at its link-local address, named by its authority.
    ASSERT_EQ(windows.opened.size(), 1u);
    const auto& window = windows.opened[0];
    EXPECT_EQ(window.title, "lab-router - [fe80::2]:17845 - Kelvra Pellora");
    const std::string prefix = "http://127.0.0.1:" + std::to_string(window.proxy_port) + "/__app/enter?t=";
    ASSERT_TRUE(window.entry_address.starts_with(prefix)) << window.entry_address;
    const std::string host = "127.0.0.1:" + std::to_string(window.proxy_port);
    auto entered = opentest::plain_get(window.proxy_port, window.entry_address.substr(("http://" + host).size()),
                                       {{"Host", host}});
    ASSERT_EQ(entered.status, 302u);
    // Only the name=value pair goes back in the Cookie header; the attributes after the first
    // semicolon are dropped.
    const std::string cookie = entered.header("set-cookie").value_or("");
    auto whoami = opentest::plain_get(window.proxy_port, "/api/whoami",
                                      {{"Host", host}, {"Cookie", cookie.substr(0, cookie.find(';'))}});
    EXPECT_EQ(whoami.status, 200u);
    // The request carried only the proxy's cookie and no login, yet the device answers as admin:
    // the sign-in made by open_router is in use.
    EXPECT_EQ(whoami.body, R"({"ok":true,"user":"admin"})");
    const auto last = device->request_log().back();
    EXPECT_EQ(last.target, "/api/whoami");
    std::string named;
    for (const auto& [name, value] : last.headers)
        if (name == "Host" || name == "host") named = value;
    EXPECT_EQ(named, "[fe80::2]:17845") << "the device is named without the zone";
}

TEST_F(MacRoad, OnlyAVerifiedDeviceWhoseKeyIsTheVouchedOneGetsTheLogin) {
    const std::string login = R"("user":"admin","password":"admin")";
    struct Case {
        const char* name;
        std::function<void(MacRoad&)> arrange;
        std::string_view sentence;
        // Whether the refusal comes only after the device was dialled. Four cases fail on what the
        // scan and known_units hold; only the last needs the key presented at the address.
        bool handshake;
    };
    const std::vector<Case> cases{
        {"first contact", [](MacRoad& t) { std::filesystem::remove(t.data / "known_units"); }, said::mac_not_verified,
         false},
        {"changed device key",
         [](MacRoad& t) { testkit::write_file(t.data / "known_units", std::string(serial) + " OtherKey=\n"); },
         said::mac_key_changed, false},
        {"signed in the old form",
         [](MacRoad& t) {
             auto unit = t.unit();
             // The right key signs the right pin; only the form of the signed bytes differs, and
             // that alone must be refused.
             unit.signed_pin = devsim::sign_pin(t.device_key, serial, devsim::sha256(t.device->spki_der()),
                                                devsim::SignedForm::without_zero_byte);
             t.heard(unit);
         },
         said::mac_pin_bad_signature, false},
        {"no signed pin",
         [](MacRoad& t) {
             auto unit = t.unit();
             unit.signed_pin.reset();
             t.heard(unit);
         },
         said::mac_no_tls_pin, false},
        {"another key at the address",
         [](MacRoad& t) {
             auto unit = t.unit();
             // The signature is good, but the hash is taken over the whole certificate instead of
             // its public key. Nothing on file shows that, so the mismatch appears only in the
             // handshake.
             unit.signed_pin = devsim::sign_pin(t.device_key, serial, devsim::sha256(t.device->certificate_der()));
             t.heard(unit);
         },
         said::mac_pin_different, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the good state back first, since an arrangement lasts: the first case removes
        // known_units, and without this the later ones would be refused for that reason.
        heard(unit());
        trust_device_key();
        c.arrange(*this);
        // The count runs on over all cases, so each is compared with its own start.
        const auto accepted = device->accepted();
        expect_refused(call(login), c.sentence);
        EXPECT_EQ(device->accepted() > accepted, c.handshake);
    }
    // Covers all the cases, the dialled one too: it got a handshake but no request, so the login
    // never left.
    EXPECT_EQ(device->requests(), 0u);
    EXPECT_TRUE(windows.opened.empty());
}

TEST_F(MacRoad, LoginsNamesAndWindows) {
    // No login at all: refused after the binding, before the device is dialled.
    expect_refused(call(""), said::type_login_first);
    // A user name of blanks counts as no login.
    expect_refused(call(R"("user":"  ","password":"admin")"), said::type_login_first);
    EXPECT_EQ(device->accepted(), 0u);
    // The login is right here; the call is refused for the window it comes from.
    expect_refused(call(R"("user":"admin","password":"admin")", "router-1"), "not from this window");

    // A kept password goes to a verified device for the entry named, whatever key the address has.
    (**state.book.lock())
        ->entries.push_back(book::Entry{entry_a, "Lab", "aa:bb:cc:00:00:42", "admin", book::Store::vault, ""});
    vault->unlock();
    // The call below sends only the entry's id, so the user name has to come from the book and the
    // password from the vault.
    vault->keep(entry_a, "admin");
    // A device with no host name is named by its MAC.
    auto nameless = unit();
    nameless.hostname.clear();
    heard(nameless);
    Answer answer = call(R"("entry_id":")" + std::string(entry_a) + "\"");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_NE(answer.text.find(R"("label":"aa:bb:cc:00:00:42")"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find(R"("entry_id":"00000000000000aa")"), std::string::npos) << answer.text;

    // A wrong password opens nothing.
    expect_refused(call(R"("user":"admin","password":"wrong","label":" Lab ")"),
                   "The password was refused (wrong user name or password).");
    // The one window is that of the kept password above; the refused sign-in added none.
    EXPECT_EQ(windows.opened.size(), 1u);
}

}  // namespace
}  // namespace pellora
