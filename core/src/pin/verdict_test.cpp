// The key verdict's whole decision table, and the texts made from a host and a port.
#include "pin/pin_keys.hpp"
#include "pin/verdict.hpp"

#include <gtest/gtest.h>

namespace pellora::pin {
namespace {

// Short stand-ins for fingerprints: the verdict compares them as strings, byte for byte.
const Fingerprint A = "AA:01", B = "BB:02", C = "CC:03";

// The default certificate is the same as in seen(), so a row that names none expects cert_differs
// to be false. The time has no effect on a verdict.
Pin pin(const Fingerprint& spki, const std::string& cert = "cert-1", std::uint64_t since = 100) {
    return Pin{spki, cert, since};
}

// Each call returns the builder by reference, so calls chain on a temporary. Reading .pins at the
// end copies the store into the row before that temporary is gone.
struct PinsBuilder {
    Pins pins;
    PinsBuilder& entry(const std::string& id, std::uint16_t port, Pin p) {
        // operator[] creates the entry and the port as needed; a second call for the same pair
        // replaces the pin.
        pins.entries[id][port] = std::move(p);
        return *this;
    }
    PinsBuilder& address(const std::string& key, std::vector<Pin> list) {
        // Sets the whole list at once. An empty list still leaves the key present, which the last
        // row of the table needs to tell it from an absent key.
        pins.addresses[key] = std::move(list);
        return *this;
    }
};

// Must equal the key that at() builds for its default port, or the address pins in the table would
// not be found.
const std::string key443 = "router.lan:443";

// The port goes into both the key and the place, so address pins and entry pins are looked up at
// the same port. The ids are given by hand rather than worked out from addresses, so a row can
// connect as an entry that is not listed at the host.
KeyPlace at(std::vector<std::string> entry_ids, std::optional<std::string> entry, std::uint16_t port = 443) {
    return KeyPlace{pin_key("router.lan", port), std::move(entry_ids), std::move(entry), port};
}

Seen seen(const Fingerprint& spki, const std::string& cert = "cert-1") { return Seen{spki, cert}; }

// Each row is one store, one place and one seen key, judged afresh. The expected value is a whole
// Verdict, so both a wrong alternative and a wrong field inside the right one fail the row.
TEST(JudgeKey, DecisionTable) {
    using namespace verdict;
    struct Case {
        const char* name;
        Pins pins;
        KeyPlace place;
        Seen shown;
        Verdict expected;
    };
    // Some rows fix an order that is easy to lose. With E, G, F in the book and a seen B pinned
    // for both G and F, the answer is G, though the map holds F before G: book order decides. With
    // E pinned only at 17845, its lookup at 443 finds nothing, so F's pin there gives OtherEntry.
    // With no entry given, G's pin at port 80 stays out of the known keys, which leaves C alone.
    const std::vector<Case> cases = {
        // an empty store
        {"empty store, no entry", {}, at({}, std::nullopt), seen(A), First{false}},
        {"empty store, with entry", {}, at({"E"}, "E"), seen(A), First{false}},
        // with an entry given
        {"entry pin matches", PinsBuilder{}.entry("E", 443, pin(A)).pins, at({"E"}, "E"), seen(A), Match{false, "E"}},
        {"entry pin matches, renewed certificate", PinsBuilder{}.entry("E", 443, pin(A, "cert-1")).pins, at({"E"}, "E"),
         seen(A, "cert-2"), Match{true, "E"}},
        {"entry not at the host still judged by id", PinsBuilder{}.entry("E", 443, pin(A)).pins, at({"F"}, "E"),
         seen(A), Match{false, "E"}},
        {"entry pinned at another port only", PinsBuilder{}.entry("E", 17845, pin(A)).pins, at({"E"}, "E"), seen(A),
         First{false}},
        {"entry pinned at another port, other entry holds the key here",
         PinsBuilder{}.entry("E", 17845, pin(A)).entry("F", 443, pin(A)).pins, at({"E", "F"}, "E"), seen(A),
         OtherEntry{"F"}},
        {"entry pinned with another key", PinsBuilder{}.entry("E", 443, pin(A)).pins, at({"E"}, "E"), seen(B),
         Changed{A, B}},
        {"entry pinned with another key that another entry holds",
         PinsBuilder{}.entry("E", 443, pin(A)).entry("F", 443, pin(B)).pins, at({"E", "F"}, "E"), seen(B),
         OtherEntry{"F"}},
        {"two other entries hold the key: the earlier in the book",
         PinsBuilder{}.entry("E", 443, pin(A)).entry("G", 443, pin(B)).entry("F", 443, pin(B)).pins,
         at({"E", "G", "F"}, "E"), seen(B), OtherEntry{"G"}},
        {"another entry at another port takes no part",
         PinsBuilder{}.entry("E", 443, pin(A)).entry("F", 80, pin(B)).pins, at({"E", "F"}, "E"), seen(B),
         Changed{A, B}},
        {"entry unpinned, the address holds the key", PinsBuilder{}.address(key443, {pin(C), pin(A)}).pins,
         at({"E"}, "E"), seen(A), First{true}},
        {"entry unpinned, the address holds other keys", PinsBuilder{}.address(key443, {pin(C)}).pins, at({"E"}, "E"),
         seen(A), First{false}},
        {"a given entry is never different", PinsBuilder{}.entry("E", 443, pin(A)).address(key443, {pin(C)}).pins,
         at({"E"}, "E"), seen(B), Changed{A, B}},
        {"lower-case fingerprint never matches", PinsBuilder{}.entry("E", 443, pin("AB:CD")).pins, at({"E"}, "E"),
         seen("ab:cd"), Changed{"AB:CD", "ab:cd"}},
        // without an entry
        {"one saved entry matches", PinsBuilder{}.entry("F", 443, pin(A)).pins, at({"F"}, std::nullopt), seen(A),
         Match{false, "F"}},
        {"two saved entries match: no entry, certificate of the first",
         PinsBuilder{}.entry("G", 443, pin(A, "cert-1")).entry("F", 443, pin(A, "cert-2")).pins,
         at({"F", "G"}, std::nullopt), seen(A, "cert-2"), Match{false, std::nullopt}},
        {"two saved entries match, first differs in certificate",
         PinsBuilder{}.entry("F", 443, pin(A, "cert-1")).entry("G", 443, pin(A, "cert-2")).pins,
         at({"F", "G"}, std::nullopt), seen(A, "cert-2"), Match{true, std::nullopt}},
        {"an entry not at the host is not looked at", PinsBuilder{}.entry("F", 443, pin(A)).pins, at({}, std::nullopt),
         seen(A), First{false}},
        {"address pin matches among others", PinsBuilder{}.address(key443, {pin(C), pin(A, "old")}).pins,
         at({}, std::nullopt), seen(A, "new"), Match{true, std::nullopt}},
        {"address pins at another port take no part", PinsBuilder{}.address("router.lan:80", {pin(A)}).pins,
         at({}, std::nullopt), seen(A), First{false}},
        {"different: address keys and entry keys, sorted, each once",
         PinsBuilder{}.address(key443, {pin(C), pin(A)}).entry("F", 443, pin(C)).pins, at({"F"}, std::nullopt), seen(B),
         Different{{A, C}, B}},
        {"different: an entry key alone", PinsBuilder{}.entry("F", 443, pin(C)).entry("G", 80, pin(A)).pins,
         at({"F", "G"}, std::nullopt), seen(B), Different{{C}, B}},
        {"different: an empty address list counts as none", PinsBuilder{}.address(key443, {}).pins,
         at({}, std::nullopt), seen(B), First{false}},
    };
    // EXPECT_EQ lets the later rows run after a failure, and the name tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(judge_key(c.pins, c.place, c.shown), c.expected) << c.name;
}

// Builds every alternative by type, so reordering either Verdict or the word array without the
// other fails here.
TEST(JudgeKey, Words) {
    EXPECT_EQ(verdict_word(Verdict{verdict::Match{}}), "match");
    EXPECT_EQ(verdict_word(Verdict{verdict::First{}}), "first");
    EXPECT_EQ(verdict_word(Verdict{verdict::Changed{}}), "changed");
    EXPECT_EQ(verdict_word(Verdict{verdict::OtherEntry{}}), "other_entry");
    EXPECT_EQ(verdict_word(Verdict{verdict::Different{}}), "different");
    // No verdict at all is handled before the index is read.
    EXPECT_EQ(verdict_word(std::nullopt), "none");
}

// Covers the key, which is lower-cased, the authority, which keeps its case, and the search for
// entries at a host.
TEST(PinKeys, KeysAuthoritiesAndEntriesAtAHost) {
    EXPECT_EQ(pin_key("router.lan", 443), "router.lan:443");
    EXPECT_EQ(pin_key("ROUTER.lan", 8443), "router.lan:8443");
    EXPECT_EQ(pin_key("2001:DB8::1", 443), "[2001:db8::1]:443");
    // An IPv4-mapped address parses as IPv6, so it is bracketed, and its dotted tail stays as
    // written.
    EXPECT_EQ(pin_key("::ffff:10.0.0.1", 443), "[::ffff:10.0.0.1]:443");
    // Port 443 is left out and the capital R stays, whereas pin_key would write both the port and
    // a small r.
    EXPECT_EQ(authority_of("Router.lan", 443), "Router.lan");
    EXPECT_EQ(authority_of("10.0.0.1", 17845), "10.0.0.1:17845");
    EXPECT_EQ(authority_of("2001:db8::1", 443), "[2001:db8::1]");
    EXPECT_EQ(authority_of("2001:DB8::1", 8443), "[2001:DB8::1]:8443");
    // None of these parses as a bare IPv6 address: an IPv4 address, a name, an address with a
    // zone, and one already in brackets, which therefore does not get a second pair.
    for (const char* unchanged : {"10.0.0.1", "router.lan", "fe80::1%3", "[::1]"})
        EXPECT_EQ(bracket_host(unchanged), unchanged);

    // The same host is saved in several forms: plain, with a port, with a path, and as a URL with
    // a trailing dot. The id "a" appears twice on purpose.
    const std::vector<EntryAddress> book = {{"a", "router.lan"},        {"m", "aa:bb:cc:dd:ee:ff"},
                                            {"b", "Router.Lan:8443"},   {"x", "other.lan"},
                                            {"c", "router.lan/status"}, {"a", "https://ROUTER.LAN."}};
    // Both sides are compared without regard to case, and the saved port 8443 does not keep "b"
    // out. Ids come in list order and repeats stay, so "a" is both first and last.
    EXPECT_EQ(entry_ids_at_host(book, "ROUTER.lan"), (std::vector<std::string>{"a", "b", "c", "a"}));
    // A saved MAC does not name a host, even when the host text is spelled exactly like it.
    EXPECT_TRUE(entry_ids_at_host(book, "aa:bb:cc:dd:ee:ff").empty());
}

}  // namespace
}  // namespace pellora::pin
