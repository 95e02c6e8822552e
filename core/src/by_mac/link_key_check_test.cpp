// The key check at a device's link-local address, against the simulated device listening at the far end of
// an adapter pair of the test's own, dialled through the near end as a device heard there is.
#include "by_mac/link_key_check.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "device.hpp"
#include "pin/fingerprint.hpp"
#include "testkit/awaitable.hpp"
#include "testkit/link_device.hpp"
#include "testkit/testkit.hpp"

namespace pellora::by_mac {
namespace {

// The whole advice for a router class device on lan1, as link_local_off_advice joins it: the off
// sentence, how to turn the service on, and the command with the interface name.
const std::string advice_for_lan1 =
    "Connect by MAC is off on this device: it answers over IPv6, but its app service refuses its link-local "
    "address. A device upgraded to this firmware keeps it off until it is turned on. Turn it on in its WebUI "
    "(Remote Services, App: Connect by MAC (IPv6 link-local) on) or in its CLI: set ip service app link-local "
    "[ lan1 ]";

trust::SignedPin signed_pin_over(const std::vector<std::uint8_t>& spki) {
    // The braces zero the whole pin; SHA256 then fills its first 32 bytes with the digest of the
    // key, and the rest stays zero.
    trust::SignedPin pin{};
    SHA256(spki.data(), spki.size(), pin.data());
    return pin;  // the signature half is not looked at here: the binding says how it was judged
}

class LinkKeyCheck : public ::testing::Test {
protected:
    testkit::LinkPair link;

    std::unique_ptr<devsim::Device> device_at_far_end(devsim::Mode mode = devsim::Mode::tls) {
        return testkit::device_at_far_end(link, mode);
    }

    // Builds the target a scan would have given for the simulated device. The pin and the binding
    // are set separately, so a test can pair them in ways that disagree, such as verified without
    // a pin.
    LinkTarget target_for(std::optional<trust::SignedPin> pin, trust::Binding binding) {
        LinkTarget target;
        target.mac = "02:00:00:00:00:01";
        target.unit.serial = "SN1";
        target.unit.iface = "lan1";
        target.unit.device_class = "router";
        target.address = *addr::parse_ipv6(link.far_address);
        // A link-local address means something only together with an adapter, so the zone is the
        // index of the near end, from which the far end is dialled.
        target.zone = link.near_index;
        target.unit.signed_pin = pin;
        target.unit.binding = binding;
        return target;
    }

    Result<pin::Seen> check(LinkTarget target) {
        // Each check runs on an io_context of its own, so checks made one after another in a test
        // share no pending work.
        boost::asio::io_context io;
        return testkit::run_to_end(io, check_link_local_key(std::move(target)));
    }
};

TEST_F(LinkKeyCheck, TheVouchedKeyAtTheLinkLocalAddressIsTakenWithNothingSent) {
    auto device = device_at_far_end();
    // Both bindings that check_link_local_key lets go on are tried; each makes one handshake,
    // which gives the count of two below.
    for (trust::Binding binding : {trust::Binding::verified, trust::Binding::first}) {
        auto seen = check(target_for(signed_pin_over(device->spki_der()), binding));
        ASSERT_TRUE(seen) << seen.error();
        EXPECT_EQ(seen->spki, pin::fingerprint_of(device->spki_der()));
        EXPECT_EQ(seen->cert, pin::fingerprint_of(device->certificate_der()));
    }
    // The device counts its side of a handshake just after the client is done with it.
    testkit::eventually([&] { return device->handshakes() >= 2; });
    // The wait above ends at two or more, or gives up; this line is what fails on a missing
    // handshake or on one too many.
    EXPECT_EQ(device->handshakes(), 2u);
    EXPECT_EQ(device->requests(), 0u);
}

TEST_F(LinkKeyCheck, AnotherKeyThereIsRefusedEvenForAVerifiedDevice) {
    auto device = device_at_far_end();
    auto vouched = signed_pin_over(device->spki_der());
    // Byte 31 is the last of the 32 digest bytes. One flipped bit there must be enough for a
    // refusal, so a comparison that stopped short of the end would be caught, and the verified
    // binding must not outweigh it.
    vouched[31] ^= 1;
    auto seen = check(target_for(vouched, trust::Binding::verified));
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error(),
              "The HTTPS key at this link-local address is not the one the device vouches for: something else may be "
              "answering for it. Nothing was sent.");
    EXPECT_EQ(device->requests(), 0u);
}

TEST_F(LinkKeyCheck, BindingsThatCannotBeCheckedAreRefusedWithoutConnecting) {
    auto device = device_at_far_end();
    const auto pin = signed_pin_over(device->spki_der());
    // The first two cases carry a good pin, so their refusal must come from the binding. The last
    // one passes the binding and is stopped by the check for a pin, with the same sentence as an
    // absent binding.
    struct Case {
        std::optional<trust::SignedPin> pin;
        trust::Binding binding;
        std::string refusal;
    } cases[] = {
        {pin, trust::Binding::changed,
         "This device's key CHANGED since this PC pinned it. Nothing was sent: forget its key in Settings, under "
         "Device keys, only if you know it was reset or replaced."},
        {pin, trust::Binding::bad,
         "The device's signature over its HTTPS key does not verify under its own device key. Nothing was sent."},
        {std::nullopt, trust::Binding::absent,
         "This device does not vouch for its HTTPS key in its discovery reply, so the key at its link-local "
         "address cannot be checked. Nothing was sent."},
        {std::nullopt, trust::Binding::verified,
         "This device does not vouch for its HTTPS key in its discovery reply, so the key at its link-local "
         "address cannot be checked. Nothing was sent."},
    };
    for (const auto& c : cases) {
        auto seen = check(target_for(c.pin, c.binding));
        ASSERT_FALSE(seen);
        EXPECT_EQ(seen.error(), c.refusal);
    }
    // The device is listening all the while, so zero accepted connections shows that each refusal
    // came before dialling.
    EXPECT_EQ(device->accepted(), 0u);
}

TEST_F(LinkKeyCheck, SilenceThereIsTheAdviceToTurnTheServiceOnWithTheDetail) {
    auto device = device_at_far_end();
    // The key is read while the device still runs; the pin itself is right, so only the silence
    // can cause the refusal below.
    const auto pin = signed_pin_over(device->spki_der());
    device->stop();
    auto refused = check(target_for(pin, trust::Binding::verified));
    ASSERT_FALSE(refused);
    // The far address still exists after the stop, so the connection is refused at once. That
    // counts as nothing_answered, and the system's reason follows the advice in parentheses.
    EXPECT_EQ(refused.error(), advice_for_lan1 + " (Connection refused)");

    auto switch_target = target_for(pin, trust::Binding::first);
    // The interface is still lan1, yet a switch gets the off sentence alone, with no command. The
    // binding is first this time, which also goes as far as the connection.
    switch_target.unit.device_class = "switch";
    EXPECT_EQ(check(switch_target).error(),
              "Connect by MAC is off on this device: it answers over IPv6, but its app service refuses its link-local "
              "address. A device upgraded to this firmware keeps it off until it is turned on. (Connection refused)");
}

TEST_F(LinkKeyCheck, AnAnswerThatIsNotHttpsIsSaidAsSuch) {
    auto device = device_at_far_end(devsim::Mode::plain_http);
    auto refused = check(target_for(signed_pin_over(device->spki_der()), trust::Binding::verified));
    ASSERT_FALSE(refused);
    // rfind with position 0 tests for a prefix: the detail after the parenthesis is left open. The
    // prefix also shows that an answer of the wrong kind does not get the advice to turn the
    // service on.
    EXPECT_EQ(refused.error().rfind("it answered, but not as HTTPS (", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace pellora::by_mac
