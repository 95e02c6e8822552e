// Owners and binds as the page sends them, and the pin list as it is answered.
#include "trust/pin_json.hpp"

#include "json/decode.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

namespace pellora::trust {
namespace {

// Parses the text and reads it into a T, handing back the failure of whichever step refused. The
// unqualified read_value call lets T pick the overload, so the same helper serves Owner and
// std::optional<Bind>.
template <class T>
Result<T> decode(const std::string& text) {
    auto value = json::parse(text, json::Source::arguments);
    if (!value) return value.failure();
    T out{};
    if (auto read = read_value(*value, out); !read) return read.failure();
    return out;
}

TEST(OwnerJson, BothVariantsInAnyKeyOrder) {
    EXPECT_EQ(*decode<Owner>(R"({"kind":"entry","id":"a1","port":443})"), Owner(EntryOwner{"a1", 443}));
    // Port 0 is accepted as a value, and the unknown `extra` is skipped.
    EXPECT_EQ(*decode<Owner>(R"({"port":0,"extra":1,"id":"a1","kind":"entry"})"), Owner(EntryOwner{"a1", 0}));
    // Capitals and the trailing blank survive, which shows that decoding does not normalise an
    // address key.
    EXPECT_EQ(*decode<Owner>(R"({"key":"Router.LAN:443 ","kind":"address"})"), Owner(AddressOwner{"Router.LAN:443 "}));
}

TEST(OwnerJson, UndecodableOwners) {
    // Each text is paired with the whole message it must give, so a change of wording fails here
    // too. 65536 is one past the largest u16 and has to be refused, not wrapped round to 0.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"a","port":1})", "missing field `kind`"},
        {R"({"kind":"device","id":"a"})", "unknown variant `device`, expected `entry` or `address`"},
        {R"({"kind":"entry","port":1})", "missing field `id`"},
        {R"({"kind":"entry","id":"a"})", "missing field `port`"},
        {R"({"kind":"address"})", "missing field `key`"},
        {R"({"kind":"entry","id":"a","id":"b","port":1})", "duplicate field `id`"},
        {R"({"kind":"entry","kind":"entry","id":"a","port":1})", "duplicate field `kind`"},
        {R"({"kind":"entry","id":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"kind":"entry","id":7,"port":1})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& [text, reason] : cases) {
        auto decoded = decode<Owner>(text);
        // ASSERT ends the test at a text that decodes, because there would be no error to compare
        // on the next line.
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), reason) << text;
    }
    // An owner has no null form and no array form, unlike a bind; the wording of these two
    // refusals is left open.
    EXPECT_FALSE(decode<Owner>("null"));
    EXPECT_FALSE(decode<Owner>(R"(["entry","a",1])"));
}

TEST(BindJson, ObjectArrayAndNull) {
    // The read succeeds and holds an empty optional; the outer Result is what would carry a
    // failure.
    EXPECT_EQ(*decode<std::optional<Bind>>("null"), std::nullopt);
    EXPECT_EQ(*decode<std::optional<Bind>>(R"({"spki":"K","port":443,"x":1})"), (Bind{443, "K"}));
    EXPECT_EQ(*decode<std::optional<Bind>>(R"([17845,"K"])"), (Bind{17845, "K"}));
    EXPECT_EQ(decode<std::optional<Bind>>(R"({"spki":"K"})").error(), "missing field `port`");
    // Both fields are missing, and the first one in the field list is the one named.
    EXPECT_EQ(decode<std::optional<Bind>>(R"({})").error(), "missing field `port`");
    EXPECT_EQ(decode<std::optional<Bind>>(R"({"port":1,"port":2,"spki":"K"})").error(), "duplicate field `port`");
    EXPECT_EQ(decode<std::optional<Bind>>(R"([443])").error(),
              "invalid length 1, expected struct Bind with 2 elements");
    // An array that is too long is refused like one that is too short, so extra elements are not
    // ignored the way extra object keys are.
    EXPECT_FALSE(decode<std::optional<Bind>>(R"([443,"K",1])"));
    EXPECT_FALSE(decode<std::optional<Bind>>(R"("K")"));
}

TEST(PinsListJson, EntriesByIdAndPortThenAddresses) {
    // Filled out of order on purpose: "b" before "a", and 17845 before 443. The expected text has
    // them sorted, so the order must come from the containers and not from insertion.
    pin::Pins pins;
    pins.entries["b"][443] = pin::Pin{"B", "cb", 3};
    pins.entries["a"][17845] = pin::Pin{"A2", "ca2", 2};
    pins.entries["a"][443] = pin::Pin{"A1", "ca1", 1};
    // Two pins under one address check that list order is kept, and the quote in the second spki
    // checks that strings are escaped.
    pins.addresses["10.0.0.1:443"] = {pin::Pin{"X", "cx", 4}, pin::Pin{"Y\"", "cy", 5}};
    EXPECT_EQ(pins_list_json(&pins, {{"S1", "k1"}, {"S1", "k2"}}),
              R"J({"pins":[[{"kind":"entry","id":"a","port":443},{"spki":"A1","cert":"ca1","since":1}],)J"
              R"J([{"kind":"entry","id":"a","port":17845},{"spki":"A2","cert":"ca2","since":2}],)J"
              R"J([{"kind":"entry","id":"b","port":443},{"spki":"B","cert":"cb","since":3}],)J"
              R"J([{"kind":"address","key":"10.0.0.1:443"},{"spki":"X","cert":"cx","since":4}],)J"
              R"J([{"kind":"address","key":"10.0.0.1:443"},{"spki":"Y\"","cert":"cy","since":5}]],)J"
              R"J("units":[["S1","k1"],["S1","k2"]]})J");
    // A null store keeps the shape of the record, with both arrays present and empty.
    EXPECT_EQ(pins_list_json(nullptr, {}), R"({"pins":[],"units":[]})");
}

}  // namespace
}  // namespace pellora::trust
