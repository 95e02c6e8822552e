// probe, trust, pins_list and forget_pin through the real dispatcher, against the simulated device over
// loopback. Every test uses a loopback address of its own, so that tests running at once in one network
// namespace can all listen on ports 17845 and 443.
#include "commands/trust_commands.hpp"

#include <nlohmann/json.hpp>

#include "book/book_file.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "device.hpp"
#include "pin/fingerprint.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
using Json = nlohmann::json;

// The listen list in the options is replaced by one listener per port on the given address, so a
// caller sets only what else differs, such as the key type or the mode.
std::unique_ptr<devsim::Device> device_at(const std::string& address, std::vector<std::uint16_t> ports,
                                          devsim::Options options = {}) {
    options.listen.clear();
    for (auto port : ports) options.listen.push_back(devsim::Listen{address, port});
    auto device = std::make_unique<devsim::Device>(std::move(options));
    auto failure = device->start();
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a device that
    // failed to start is returned all the same. The failure is dereferenced only when the
    // expectation fails, so an empty one is not read.
    EXPECT_FALSE(failure) << *failure;
    return device;
}

// Both fingerprints are computed from what the device holds at the time of the call. After
// rotate_key they give the new key, so a test that needs the old one must store it first.
std::string spki_of(const devsim::Device& device) { return pin::fingerprint_of(device.spki_der()); }
std::string cert_of(const devsim::Device& device) { return pin::fingerprint_of(device.certificate_der()); }

Json args_probe(const std::string& address, std::optional<std::string> entry = std::nullopt) {
    Json a = {{"address", address}};
    // Without an entry the key is left out altogether, not sent as null.
    if (entry) a["entryId"] = *entry;
    return a;
}

Json args_trust(const std::string& address, std::uint16_t port, const std::string& spki,
                std::optional<std::string> entry = std::nullopt) {
    Json a = {{"address", address}, {"port", port}, {"spki", spki}};
    if (entry) a["entryId"] = *entry;
    return a;
}

// Each test gets a new fixture and with it an empty data folder, so no pin, book or setting passes
// from one test to the next.
class TrustCommands : public ::testing::Test {
protected:
    testkit::TempDir dir;

    void plant_book(const std::vector<book::Entry>& entries) {
        testkit::write_file(dir / "addressbook.json", book::book_text(entries, {}));
    }
    // The answer as JSON, or the refusal as a JSON string marked "refused: ".
    Json call(Process& p, const std::string& command, const Json& arguments) {
        auto answer = p.call(command, arguments.dump());
        if (!answer.ok) return Json("refused: " + answer.text);
        // An answer marked ok that is not JSON makes parse throw, which fails the test.
        return Json::parse(answer.text);
    }
};

TEST_F(TrustCommands, FirstContactTrustedThenMatchedListedAndForgotten) {
    auto device = device_at("127.0.1.1", {17845});
    Process p(dir.path());

    Json first = call(p, "probe", args_probe("127.0.1.1"));
    // The authority carries port 17845 here, while the test on 443 below expects the bare host.
    EXPECT_EQ(first, (Json{{"host", "127.0.1.1"},
                           {"port", 17845},
                           {"authority", "127.0.1.1:17845"},
                           {"failed", Json::array()},
                           {"verdict", "first"},
                           {"seen", {{"spki", spki_of(*device)}, {"cert", cert_of(*device)}}},
                           {"pinned", nullptr},
                           {"entry", nullptr},
                           {"known_here", false},
                           {"known", Json::array()},
                           {"is_name", false}}));
    // Json sorts its object keys, so the comparison above cannot see their order. The raw text
    // can: position 1 is right after the opening brace, where sorted keys would have put
    // "authority".
    EXPECT_EQ(p.call("probe", args_probe("127.0.1.1").dump()).text.find("\"host\""), 1u) << "keys in their order";
    EXPECT_EQ(device->requests(), 0u) << "a probe sends no request";

    // With no entry named, the pin is kept under the address and port, as the owner listed below
    // shows.
    EXPECT_EQ(call(p, "trust", args_trust("127.0.1.1", 17845, spki_of(*device))), Json(nullptr));
    EXPECT_EQ(call(p, "probe", args_probe("127.0.1.1"))["verdict"], "match");

    Json listed = call(p, "pins_list", Json::object());
    // The lines below index into the list, so the test must stop here if it is empty. Each row is
    // a pair: the owner, then the pin.
    ASSERT_EQ(listed["pins"].size(), 1u);
    EXPECT_EQ(listed["pins"][0][0], (Json{{"kind", "address"}, {"key", "127.0.1.1:17845"}}));
    EXPECT_EQ(listed["pins"][0][1]["spki"], spki_of(*device));
    EXPECT_EQ(listed["units"], Json::array());

    Json owner = listed["pins"][0][0];
    // A pin goes only when both owner and fingerprint fit. The wrong fingerprint is tried first,
    // while the pin still exists, so false means that it was spared; the listed owner is sent back
    // unchanged.
    EXPECT_EQ(call(p, "forget_pin", {{"owner", owner}, {"spki", "AA"}}), Json(false));
    EXPECT_EQ(call(p, "forget_pin", {{"owner", owner}, {"spki", spki_of(*device)}}), Json(true));
    EXPECT_EQ(call(p, "pins_list", Json::object())["pins"], Json::array());
    EXPECT_EQ(call(p, "probe", args_probe("127.0.1.1"))["verdict"], "first");
}

TEST_F(TrustCommands, PortsInOrderRememberedFirstTypedAlone) {
    auto device = device_at("127.0.1.2", {443});
    Process p(dir.path());

    Json record = call(p, "probe", args_probe("127.0.1.2"));
    EXPECT_EQ(record["port"], 443);
    EXPECT_EQ(record["authority"], "127.0.1.2");
    ASSERT_EQ(record["failed"].size(), 1u);
    EXPECT_EQ(record["failed"][0], (Json{{"port", 17845}, {"error", "nothing answered (Connection refused)"}}));
    EXPECT_EQ(device->accepted(), 1u);

    // The file is written under a running process, and the next probe already follows it.
    testkit::write_file(dir / "settings.json", R"({"last_ports":{"127.0.1.2":443}})");
    record = call(p, "probe", args_probe("127.0.1.2"));
    EXPECT_EQ(record["failed"], Json::array()) << "443 is tried first once remembered";

    // The device still listens on 443 and the settings still remember it, so a verdict of "none"
    // shows that a typed port falls back to neither. The record then has port 0 and an authority
    // without the typed port.
    record = call(p, "probe", args_probe("127.0.1.2:17845"));
    EXPECT_EQ(record["verdict"], "none");
    EXPECT_EQ(record["port"], 0);
    EXPECT_EQ(record["authority"], "127.0.1.2");
    EXPECT_EQ(record["seen"], nullptr);
    EXPECT_EQ(record["failed"].size(), 1u) << "a typed port alone is tried";
}

TEST_F(TrustCommands, TheFirstPortThatAnswersEndsTheSearch) {
    auto both = device_at("127.0.1.3", {17845, 443});
    Process p(dir.path());
    Json record = call(p, "probe", args_probe("127.0.1.3"));
    EXPECT_EQ(record["port"], 17845);
    // Both ports would answer, so one accepted connection shows that 443 was not even tried after
    // 17845.
    EXPECT_EQ(both->accepted(), 1u);
}

TEST_F(TrustCommands, NothingAnsweredOnEitherPort) {
    Process p(dir.path());
    Json record = call(p, "probe", args_probe("127.0.1.4"));
    EXPECT_EQ(record["verdict"], "none");
    // The outer braces make an array of two objects, in the order in which the ports were tried.
    EXPECT_EQ(record["failed"], (Json{{{"port", 17845}, {"error", "nothing answered (Connection refused)"}},
                                      {{"port", 443}, {"error", "nothing answered (Connection refused)"}}}));
}

TEST_F(TrustCommands, ANameThatDoesNotResolveIsRefusedAtOnce) {
    Process p(dir.path());
    Json answer = call(p, "probe", args_probe("no-such-router.invalid"));
    ASSERT_TRUE(answer.is_string());
    // The name ends in the reserved domain "invalid", which never resolves. The text in
    // parentheses may differ between systems, so only the start is compared. This is a refusal of
    // the command, not a record with the verdict "none".
    EXPECT_EQ(answer.get<std::string>().rfind("refused: the name does not resolve (", 0), 0u) << answer;
    EXPECT_EQ(call(p, "probe", args_probe("admin@10.0.0.1")),
              Json("refused: An address does not carry a user name here: put the user in its own field."));
}

TEST_F(TrustCommands, ChangedOtherEntryAndDifferent) {
    auto device = device_at("127.0.1.5", {17845});
    // Both entries share one host, and F's address names port 8443 although the device answers on
    // 17845. The pin follows the port given to trust, not the one in the book.
    plant_book({book::Entry{"e", "E", "127.0.1.5", "u", book::Store::none, ""},
                book::Entry{"f", "F", "127.0.1.5:8443", "u", book::Store::none, ""}});
    Process p(dir.path());
    // Kept before the key is rotated below, when spki_of starts to give the new one.
    const std::string k1 = spki_of(*device);

    // Pinned for F; E connecting sees F's key: another saved device.
    ASSERT_EQ(call(p, "trust", args_trust("127.0.1.5", 17845, k1, "f")), Json(nullptr));
    Json other = call(p, "probe", args_probe("127.0.1.5", "e"));
    EXPECT_EQ(other["verdict"], "other_entry");
    EXPECT_EQ(other["entry"], "f");
    Json match = call(p, "probe", args_probe("127.0.1.5"));
    EXPECT_EQ(match["verdict"], "match");
    EXPECT_EQ(match["entry"], "f");

    // The device is reset: F's key changed.
    device->rotate_key();
    // The same new key is judged twice: against F's own pin it is "changed", with the old key as
    // "pinned"; with no entry named it is "different", with the old key under "known".
    Json changed = call(p, "probe", args_probe("127.0.1.5", "f"));
    EXPECT_EQ(changed["verdict"], "changed");
    EXPECT_EQ(changed["pinned"], k1);
    EXPECT_EQ(changed["seen"]["spki"], spki_of(*device));
    Json different = call(p, "probe", args_probe("127.0.1.5"));
    EXPECT_EQ(different["verdict"], "different");
    EXPECT_EQ(different["known"], Json::array({k1}));

    // Trusting the new key for F is refused until the old one is forgotten, and nothing is written.
    const std::string before = testkit::read_file(dir / "pins-by-device.json");
    EXPECT_EQ(call(p, "trust", args_trust("127.0.1.5", 17845, spki_of(*device), "f")),
              Json("refused: this device's key changed: forget its pin first, deliberately"));
    EXPECT_EQ(testkit::read_file(dir / "pins-by-device.json"), before);
    // The owner of an entry's pin is its id and the port it was pinned on, here 17845.
    EXPECT_EQ(call(p, "forget_pin", {{"owner", {{"kind", "entry"}, {"id", "f"}, {"port", 17845}}}, {"spki", k1}}),
              Json(true));
    EXPECT_EQ(call(p, "trust", args_trust("127.0.1.5", 17845, spki_of(*device), "f")), Json(nullptr));
    EXPECT_EQ(call(p, "probe", args_probe("127.0.1.5", "f"))["verdict"], "match");
}

TEST_F(TrustCommands, TrustRefusesWithoutWriting) {
    auto device = device_at("127.0.1.6", {17845});
    Process p(dir.path());
    // Stands for what the person saw; the rotation that follows makes it stale, and trust finds
    // this out by looking at the device again.
    const std::string seen_at_probe = spki_of(*device);
    device->rotate_key();
    EXPECT_EQ(call(p, "trust", args_trust("127.0.1.6", 17845, seen_at_probe)),
              Json("refused: The device's key changed between the check and the confirmation. Nothing was pinned; "
                   "connect again."));
    // The fingerprint is the current one from here on, so each refusal has a single cause: first
    // the unknown entry, then a port with no listener.
    EXPECT_EQ(call(p, "trust", args_trust("127.0.1.6", 17845, spki_of(*device), "nobody")),
              Json("refused: that address book entry is gone"));
    EXPECT_EQ(call(p, "trust", args_trust("127.0.1.6", 443, spki_of(*device))),
              Json("refused: nothing answered (Connection refused)"));
    // The folder began empty, so a missing file proves that none of the three refusals wrote a
    // pin.
    EXPECT_FALSE(std::filesystem::exists(dir / "pins-by-device.json"));
}

TEST_F(TrustCommands, EachFailureKeepsItsSentenceInTheProbe) {
    // Two devices share the address, one per port, so a single probe meets two different handshake
    // failures. The failure on 17845 does not end the search, and both are kept in order.
    auto weak = device_at("127.0.1.7", {17845}, devsim::Options{.key = devsim::KeyType::rsa1024});
    auto h2 = device_at("127.0.1.7", {443}, devsim::Options{.mode = devsim::Mode::alpn_h2});
    Process p(dir.path());
    Json record = call(p, "probe", args_probe("127.0.1.7"));
    EXPECT_EQ(record["verdict"], "none");
    ASSERT_EQ(record["failed"].size(), 2u);
    EXPECT_EQ(record["failed"][0]["error"], "it answered, but not as HTTPS (EE certificate key too weak)");
    EXPECT_EQ(record["failed"][1]["error"].get<std::string>().rfind("it answered, but not as HTTPS (", 0), 0u);
}

TEST_F(TrustCommands, PinsListOrderAndUnits) {
    testkit::write_file(dir / "pins-by-device.json",
                        R"({"v":2,"entries":{"b":{"443":{"spki":"B","cert":"c","since":3}},)"
                        R"("a":{"443":{"spki":"A1","cert":"c","since":1},"17845":{"spki":"A2","cert":"c","since":2}}},)"
                        R"("addresses":{"10.0.0.1:443":[{"spki":"X","cert":"c","since":4}]}})");
    // One unit per line, serial then key; the answer gives each as a pair in the file's order.
    testkit::write_file(dir / "known_units", "SER1 KEY1\nSER2 KEY2\n");
    Process p(dir.path());
    Json listed = call(p, "pins_list", Json::object());
    std::vector<std::string> order;
    for (const auto& row : listed["pins"])
        order.push_back(row[0]["kind"] == "entry" ? row[0]["id"].get<std::string>() + "/" + row[0]["port"].dump()
                                                  : row[0]["key"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"a/443", "a/17845", "b/443", "10.0.0.1:443"}));
    EXPECT_EQ(listed["units"], Json::array({Json::array({"SER1", "KEY1"}), Json::array({"SER2", "KEY2"})}));
}

TEST_F(TrustCommands, OnlyTheLauncherMayCall) {
    Process p(dir.path());
    for (const char* command : {"probe", "trust", "pins_list", "forget_pin"}) {
        // One object carries the arguments of all four commands, so none can be refused for a
        // missing argument instead of for its window.
        Json arguments = {{"address", "127.0.0.1"},
                          {"port", 1},
                          {"spki", "x"},
                          {"owner", {{"kind", "address"}, {"key", "k"}}}};
        // The third argument is the label of the calling window; the other tests leave it out and
        // are let through.
        auto answer = p.call(command, arguments.dump(), "router-1");
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.text, "not from this window") << command;
    }
}

TEST_F(TrustCommands, ForgetPinDecodesItsOwner) {
    Process p(dir.path());
    // Called directly, not through the helper, so the text is compared without the "refused: "
    // mark.
    auto answer = p.call("forget_pin", R"({"owner":{"kind":"device"},"spki":"x"})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text,
              "invalid args `owner` for command `forget_pin`: unknown variant `device`, expected `entry` or `address`");
}

}  // namespace
}  // namespace pellora::commands
