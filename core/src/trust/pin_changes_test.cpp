// The pin changes of the trust, save, open, delete and forget paths, on the store's records.
#include "trust/pin_changes.hpp"

#include <gtest/gtest.h>

namespace pellora::trust {
namespace {

const std::string K1 = "K1", K2 = "K2", K3 = "K3";
const std::string at443 = "192.168.88.1:443";

// Builds an expected or stored pin. Tests give a certificate or since of their own where they
// check that it is kept or replaced.
pin::Pin pin(const std::string& spki, const std::string& cert = "C", std::uint64_t since = 100) {
    return {spki, cert, since};
}

// An address may hold several keys, so a different key is added here, where an entry would refuse
// it.
TEST(PinSeenKey, ForAnAddressKeepsSeveralKeysAndTheFirstSince) {
    pin::Pins pins;
    // For an address the port argument is not used: the port counts only as part of the address
    // key.
    ASSERT_TRUE(pin_seen_key(pins, std::nullopt, 17845, "192.168.88.1:17845", {K1, "C1"}, 500));
    EXPECT_EQ(pins.addresses["192.168.88.1:17845"], std::vector<pin::Pin>{pin(K1, "C1", 500)});
    // The same key again: still one pin, its since kept, its certificate the new one.
    ASSERT_TRUE(pin_seen_key(pins, std::nullopt, 17845, "192.168.88.1:17845", {K1, "C2"}, 900));
    EXPECT_EQ(pins.addresses["192.168.88.1:17845"], std::vector<pin::Pin>{pin(K1, "C2", 500)});
    // A second device at the same address, kept beside the first.
    ASSERT_TRUE(pin_seen_key(pins, std::nullopt, 17845, "192.168.88.1:17845", {K2, "C3"}, 901));
    EXPECT_EQ(pins.addresses["192.168.88.1:17845"].size(), 2u);
}

// A key pinned for an entry must not stay in the address's list as well.
TEST(PinSeenKey, ForAnEntryTakesTheKeyOutOfTheAddressList) {
    pin::Pins pins;
    pins.addresses[at443] = {pin(K1)};
    // The since becomes 700, the time of this call, not the 100 of the address's pin: pin_seen_key
    // does not carry it over, unlike pin_bind.
    ASSERT_TRUE(pin_seen_key(pins, std::string("E"), 443, at443, {K1, "C9"}, 700));
    EXPECT_EQ(pins.entries["E"][443], pin(K1, "C9", 700));
    EXPECT_FALSE(pins.addresses.count(at443)) << "the list held only that key";

    pins.addresses[at443] = {pin(K1), pin(K2)};
    // The entry already holds K1, so 700 stays although now is 800. K1 was put back in the list
    // beside K2, and only K1 is taken out.
    ASSERT_TRUE(pin_seen_key(pins, std::string("E"), 443, at443, {K1, "C10"}, 800));
    EXPECT_EQ(pins.entries["E"][443], pin(K1, "C10", 700)) << "the entry's since stays";
    EXPECT_EQ(pins.addresses[at443], std::vector<pin::Pin>{pin(K2)});
}

// That K2 is already trusted at the address does not help: the entry's own pin decides.
TEST(PinSeenKey, AnotherKeyAtTheEntrysPortIsRefusedUnchanged) {
    pin::Pins pins;
    pins.entries["E"][443] = pin(K1);
    pins.addresses[at443] = {pin(K2)};
    // A copy of all the pins, so that any change made before the refusal would show.
    const pin::Pins before = pins;
    auto refused = pin_seen_key(pins, std::string("E"), 443, at443, {K2, "C"}, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this device's key changed: forget its pin first, deliberately");
    EXPECT_EQ(pins, before);
}

// The bind names only a port and a key; the pin itself must come from the address's list.
TEST(PinBind, MovesATrustedKeyToANewEntryOnly) {
    pin::Pins pins;
    pins.addresses[at443] = {pin(K1, "C1", 11), pin(K2, "C2", 22)};
    EXPECT_TRUE(pin_bind(pins, "E", at443, Bind{443, K1}));
    // The certificate C1 and since 11 are those of the address's pin, moved unchanged.
    EXPECT_EQ(pins.entries["E"][443], pin(K1, "C1", 11));
    EXPECT_EQ(pins.addresses[at443], std::vector<pin::Pin>{pin(K2, "C2", 22)});

    // Already pinned at that port: nothing moves.
    EXPECT_FALSE(pin_bind(pins, "E", at443, Bind{443, K2}));
    EXPECT_EQ(pins.addresses[at443].size(), 1u);
    // Never trusted at that address: nothing is pinned.
    EXPECT_FALSE(pin_bind(pins, "F", at443, Bind{443, K3}));
    // Asked with count, because operator[] would create the entry it is looking for.
    EXPECT_FALSE(pins.entries.count("F"));
}

// Each pin has its own since, from 1 to 5, so a pin overwritten as a whole would be noticed.
TEST(RefreshPinCert, ChangesOnlyCertificatesOfTheSeenKey) {
    pin::Pins pins;
    pins.entries["E"][443] = pin(K1, "old", 1);
    pins.entries["F"][443] = pin(K2, "old", 2);
    pins.entries["G"][443] = pin(K1, "old", 3);
    pins.addresses[at443] = {pin(K1, "old", 4), pin(K3, "old", 5)};
    // The place names E and F in its list, G as its entry, and the address. F holds K2 and the
    // second pin of the address K3, so those two keep their old certificate.
    refresh_pin_cert(pins, pin::KeyPlace{at443, {"E", "F"}, std::string("G"), 443}, pin::Seen{K1, "new"});
    EXPECT_EQ(pins.entries["E"][443], pin(K1, "new", 1));
    EXPECT_EQ(pins.entries["F"][443], pin(K2, "old", 2));
    EXPECT_EQ(pins.entries["G"][443], pin(K1, "new", 3));
    EXPECT_EQ(pins.addresses[at443], (std::vector<pin::Pin>{pin(K1, "new", 4), pin(K3, "old", 5)}));
}

// K1 finds no list at its address and gets a new one; K2 finds itself already there.
TEST(ReleaseEntryPins, GivesTheKeysBackToTheSavedAddress) {
    pin::Pins pins;
    pins.entries["E"][443] = pin(K1, "C1", 1);
    pins.entries["E"][17845] = pin(K2, "C2", 2);
    pins.addresses["192.168.88.1:17845"] = {pin(K2, "other", 9)};
    // Port 8443 of the saved address appears in no result: the keys go to ports 443 and 17845,
    // where they were pinned.
    release_entry_pins(pins, "E", "192.168.88.1:8443");
    EXPECT_FALSE(pins.entries.count("E"));
    EXPECT_EQ(pins.addresses[at443], std::vector<pin::Pin>{pin(K1, "C1", 1)});
    EXPECT_EQ(pins.addresses["192.168.88.1:17845"], std::vector<pin::Pin>{pin(K2, "other", 9)}) << "already held";

    pins.entries["M"][443] = pin(K3);
    release_entry_pins(pins, "M", "aa:bb:cc:dd:ee:ff");
    EXPECT_FALSE(pins.entries.count("M"));
    // The two lists are those from the first half of the test; K3 was dropped with its entry.
    EXPECT_EQ(pins.addresses.size(), 2u) << "a MAC address names no address to give keys back to";
}

// Goes through both kinds of owner on the same pins, so the order of the calls matters: each
// relies on what the earlier ones left.
TEST(Forget, EntryAndAddressOwners) {
    pin::Pins pins;
    pins.entries["a"][443] = pin(K1);
    pins.entries["a"][17845] = pin(K2);
    // K1 is in the list twice on purpose, to show that one call removes every pin with the key.
    pins.addresses["10.0.0.1:443"] = {pin(K1), pin(K2), pin(K1)};
    pins.addresses["10.0.0.2:443"] = {};

    EXPECT_FALSE(forget(pins, EntryOwner{"a", 443}, K2)) << "another key at that port stays";
    EXPECT_TRUE(forget(pins, EntryOwner{"a", 443}, K1));
    EXPECT_TRUE(forget(pins, EntryOwner{"a", 17845}, K2));
    EXPECT_FALSE(pins.entries.count("a")) << "the entry's last pin takes its id along";
    EXPECT_FALSE(forget(pins, EntryOwner{"nobody", 443}, K1));

    EXPECT_TRUE(forget(pins, AddressOwner{"10.0.0.1:443"}, K1));
    EXPECT_EQ(pins.addresses["10.0.0.1:443"], std::vector<pin::Pin>{pin(K2)}) << "both pins with the key go";
    // The trailing space makes this a different address key, which is not found.
    EXPECT_FALSE(forget(pins, AddressOwner{"10.0.0.1:443 "}, K2)) << "keys are never normalised";
    EXPECT_FALSE(forget(pins, AddressOwner{"10.0.0.1:443"}, "k2")) << "fingerprints compare byte for byte";
    EXPECT_TRUE(forget(pins, AddressOwner{"10.0.0.1:443"}, K2));
    EXPECT_FALSE(pins.addresses.count("10.0.0.1:443"));

    // False because no key was removed, yet the call does change the pins: the empty list is gone
    // afterwards.
    EXPECT_FALSE(forget(pins, AddressOwner{"10.0.0.2:443"}, K1));
    EXPECT_FALSE(pins.addresses.count("10.0.0.2:443")) << "an empty list is removed by naming it";
}

}  // namespace
}  // namespace pellora::trust
