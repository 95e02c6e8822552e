// The device key's state against known_units and the check of a device's signature over its HTTPS key pin,
// with real Ed25519 keys and signatures made the way the simulated device makes them.
#include "trust/unit_binding.hpp"

#include <gtest/gtest.h>

#include "device_key.hpp"

namespace pellora::trust {
namespace {

SignedPin as_signed(const std::array<std::uint8_t, 96>& bytes) {
    SignedPin value;
    std::copy(bytes.begin(), bytes.end(), value.begin());
    return value;
}

// Hashes any text to get 32 bytes in the shape of a pin. No real HTTPS key is needed, since the
// check deals with the digest and never with the key behind it.
std::array<std::uint8_t, 32> pin_of(std::string_view text) {
    return devsim::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(UnitKeyState, TheFirstLineOfTheSerialDecidesByteForByte) {
    // SN1 stands here twice, with K9 in the later line. K9 must therefore come out as "CHANGED",
    // although the list does contain that pair.
    const KnownUnits known{{"SN1", "K1="}, {"SN2", "K2"}, {"SN1", "K9"}};
    struct Case {
        const char* serial;
        const char* key;
        const char* state;
    };
    // Serials are compared with their case, so "sn1" is unknown, and an empty serial matches no
    // line.
    for (const Case& c : {Case{"SN1", "K1=", "pinned"}, Case{"SN1", "K9", "CHANGED"},
                          Case{"SN1", "K1", "CHANGED"},  // the same key without its "=" is another text
                          Case{"sn1", "K1=", "first"}, Case{"SN3", "K1=", "first"}, Case{"", "", "first"}}) {
        EXPECT_EQ(unit_key_state(known, c.serial, c.key), c.state) << c.serial << " " << c.key;
    }
    EXPECT_EQ(unit_key_state({}, "SN1", "K1="), "first");
}

TEST(BindingText, FiveNames) {
    EXPECT_EQ(binding_text(Binding::verified), "verified");
    EXPECT_EQ(binding_text(Binding::first), "first");
    EXPECT_EQ(binding_text(Binding::changed), "changed");
    EXPECT_EQ(binding_text(Binding::bad), "bad");
    EXPECT_EQ(binding_text(Binding::absent), "absent");
}

TEST(CheckUnitBinding, AGoodSignatureGivesTheKeyStatesVerdict) {
    // The key is new on each run, so no expected signature is written down; the test signs and
    // checks with the same pair.
    const auto key = devsim::DeviceKey::generate();
    const auto signed_pin = as_signed(devsim::sign_pin(key, "SN1", pin_of("https key")));
    const std::string pubkey = key.public_base64();
    // 32 bytes make 43 base64 characters and one "=". The substr(0, 43) below relies on that to
    // cut off exactly the padding.
    ASSERT_EQ(pubkey.size(), 44u);
    EXPECT_EQ(check_unit_binding("pinned", pubkey, "SN1", signed_pin), Binding::verified);
    EXPECT_EQ(check_unit_binding("CHANGED", pubkey, "SN1", signed_pin), Binding::changed);
    EXPECT_EQ(check_unit_binding("first", pubkey, "SN1", signed_pin), Binding::first);
    // An empty state word is judged like "first".
    EXPECT_EQ(check_unit_binding("", pubkey, "SN1", signed_pin), Binding::first);

    // The device key decodes with any number of trailing "=", or none.
    const std::string bare = pubkey.substr(0, 43);
    for (const std::string& written : {bare, bare + "=", bare + "==", bare + "====="})
        EXPECT_EQ(check_unit_binding("pinned", written, "SN1", signed_pin), Binding::verified) << written;
}

// Goes through the ways a signed pin is turned down, and ends with a serial at the length limit
// that is accepted.
TEST(CheckUnitBinding, WhatMakesItBadOrAbsent) {
    const auto key = devsim::DeviceKey::generate();
    const auto other = devsim::DeviceKey::generate();
    const auto pin = pin_of("https key");
    const std::string pubkey = key.public_base64();
    // One character over the limit of 32, next to a serial of exactly 32.
    const std::string long_serial(33, 'A');
    const std::string max_serial(32, 'z');

    // Without a signed pin nothing else is looked at.
    EXPECT_EQ(check_unit_binding("pinned", "not base64 at all!", "bad serial-", std::nullopt), Binding::absent);

    struct Case {
        const char* what;
        std::string pubkey;
        std::string serial;  // the serial the reply carries
        SignedPin value;
        Binding expected;
    };
    const auto good = as_signed(devsim::sign_pin(key, "SN1", pin));
    // Both changed values are copies of the good one with a single bit flipped: byte 0 lies in the
    // pin half, byte 95 is the last of the signature half.
    SignedPin tampered_pin = good;
    tampered_pin[0] ^= 1;
    SignedPin tampered_signature = good;
    tampered_signature[95] ^= 1;
    // The rows with an empty, overlong or oddly spelled serial are signed correctly for that very
    // serial, so the refusal must come from the serial rule and not from a mismatch. Among the
    // keys, 43 characters and an "A" carry 264 bits, which is 33 bytes and one too many, while
    // "====" has nothing left once the padding is gone. The last row shows that 32 letters still
    // pass.
    const Case cases[] = {
        {"the older form without the zero byte", pubkey, "SN1",
         as_signed(devsim::sign_pin(key, "SN1", pin, devsim::SignedForm::without_zero_byte)), Binding::bad},
        {"signed for another serial", pubkey, "SN2", good, Binding::bad},
        {"signed by another key", other.public_base64(), "SN1", good, Binding::bad},
        {"the pin changed after signing", pubkey, "SN1", tampered_pin, Binding::bad},
        {"the signature changed", pubkey, "SN1", tampered_signature, Binding::bad},
        {"a blank inside the key", pubkey.substr(0, 10) + " " + pubkey.substr(10), "SN1", good, Binding::bad},
        {"an \"=\" before the end", pubkey.substr(0, 10) + "=" + pubkey.substr(11), "SN1", good, Binding::bad},
        {"44 characters without \"=\" are 33 bytes", pubkey.substr(0, 43) + "A", "SN1", good, Binding::bad},
        {"a key of 31 bytes", devsim::base64(std::vector<std::uint8_t>(31, 7)), "SN1", good, Binding::bad},
        {"nothing but \"=\"", "====", "SN1", good, Binding::bad},
        {"an empty key", "", "SN1", good, Binding::bad},
        {"URL-safe base64", "-_" + pubkey.substr(2), "SN1", good, Binding::bad},
        {"an empty serial", pubkey, "", as_signed(devsim::sign_pin(key, "", pin)), Binding::bad},
        {"a serial of 33 characters", pubkey, long_serial, as_signed(devsim::sign_pin(key, long_serial, pin)),
         Binding::bad},
        {"a serial with a dash", pubkey, "SN-1", as_signed(devsim::sign_pin(key, "SN-1", pin)), Binding::bad},
        {"a serial with a non-ASCII letter", pubkey, "SN\xc3\xa9", as_signed(devsim::sign_pin(key, "SN\xc3\xa9", pin)),
         Binding::bad},
        {"a serial of 32 letters", pubkey, max_serial, as_signed(devsim::sign_pin(key, max_serial, pin)),
         Binding::first},
    };
    // The key state is "first" in each row, so a `bad` can come from the signature side alone, and
    // the row that passes ends as `first`. `what` names the row when it fails.
    for (const Case& c : cases)
        EXPECT_EQ(check_unit_binding("first", c.pubkey, c.serial, c.value), c.expected) << c.what;
}

}  // namespace
}  // namespace pellora::trust
