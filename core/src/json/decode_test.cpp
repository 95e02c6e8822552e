// Record, map, list, variant and integer decoding with the reader's messages. The records here are shaped like
// the program's files (an address book entry, the settings with window places) so that the rules are shown on
// the forms they serve.
#include "json/decode.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace sample {

using pellora::Result;
namespace json = pellora::json;

enum class Store { none, credman, vault };

Result<void> read_value(const json::Value& v, Store& out) {
    auto index = json::read_variant(v, {"none", "credman", "vault"});
    if (!index) return index.failure();
    // The index is cast directly, so the names above must stand in the same order as the
    // enumerators: "vault" is index 2 and `Store::vault` is 2.
    out = static_cast<Store>(*index);
    return pellora::ok();
}

struct Entry {
    std::string id, name, address, user;
    Store store = Store::none;
    std::string group;
};

// The order of this list is the order of the array form. `group` is last and optional, so an array
// of five values is still a full entry, while one of four is refused.
Result<void> read_value(const json::Value& v, Entry& e) {
    return json::read_record(v, "struct Entry",
                             {json::field("id", e.id), json::field("name", e.name), json::field("address", e.address),
                              json::field("user", e.user), json::field("store", e.store),
                              json::optional_field("group", e.group)});
}

struct Book {
    std::vector<Entry> entries;
};

// Messages take the record's name from this text and not from the C++ type, so the two may differ.
Result<void> read_value(const json::Value& v, Book& b) {
    return json::read_record(v, "struct BookFile", {json::optional_field("entries", b.entries)});
}

// Signed and unsigned members side by side let one array try both the i32 and the u32 bounds.
struct Place {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
};

Result<void> read_value(const json::Value& v, Place& p) {
    return json::read_record(v, "struct Place",
                             {json::field("x", p.x), json::field("y", p.y), json::field("w", p.w),
                              json::field("h", p.h)});
}

struct Settings {
    Store default_store = Store::credman;
    std::map<std::string, std::uint16_t> last_ports;
    std::map<std::string, Place> windows;
    std::uint64_t update_checked = 0;
    bool check_at_start = true;
};

// Members absent from the text keep what `s` already holds. Nothing is reset here, so the defaults
// come from the member initializers of the fresh object that `decode` passes in.
Result<void> read_value(const json::Value& v, Settings& s) {
    return json::read_record(v, "struct Settings",
                             {json::optional_field("default_store", s.default_store),
                              json::optional_field("last_ports", s.last_ports),
                              json::optional_field("windows", s.windows),
                              json::optional_field("update_checked", s.update_checked),
                              json::optional_field("check_at_start", s.check_at_start)});
}

}  // namespace sample

namespace {

using namespace pellora;

// Parses and reads in one step, giving the parser's failure or the reader's. The unqualified
// `read_value` is looked up by argument type, which finds the overloads in `sample` as well as
// those in `pellora::json`.
template <class T>
Result<T> decode(const std::string& text, json::Source source = json::Source::file) {
    auto v = json::parse(text, source);
    if (!v) return v.failure();
    T out{};
    if (auto r = read_value(*v, out); !r) return r.failure();
    return out;
}

// The error text of a refused input. An accepted one gives "(accepted)", so a test that expects a
// refusal fails with a readable difference and does not ask a success for its error.
template <class T>
std::string refusal(const std::string& text, json::Source source = json::Source::file) {
    auto r = decode<T>(text, source);
    return r ? std::string("(accepted)") : r.error();
}

const std::string entry =
    R"({"id":"a1","name":"Home","address":"10.0.0.1","user":"admin","store":"vault","group":"g"})";

// The keys come in the reverse of the declared order, and the unknown `note` holds a nested list
// and a null, which shows that a skipped key takes its whole value with it, unread.
TEST(Record, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
    auto e = decode<sample::Entry>(
        R"({"store":"credman","note":{"deep":[1,{"x":null}]},"user":"u","address":"a","name":"n","id":"i"})");
    // The streamed part is evaluated only when the assertion fails, so `error()` is not called on
    // a success.
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->id, "i");
    EXPECT_EQ(e->store, sample::Store::credman);
    EXPECT_EQ(e->group, "");  // absent optional member: its default
    auto full = decode<sample::Entry>(entry);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->group, "g");
}

struct Case {
    std::string text;
    std::string message;
};

// A short name for a case in test listings: its letters and digits, the rest as "_".
std::string label(std::string_view text) {
    std::string out;
    // `std::isalnum` needs a value in the range of unsigned char, hence the loop variable's type.
    // `substr` cuts at 60 characters and takes a shorter text whole.
    for (unsigned char c : text.substr(0, 60)) out += std::isalnum(c) ? static_cast<char>(c) : '_';
    return out;
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to live in the same
// namespace as `Case`.
void PrintTo(const Case& c, std::ostream* os) { *os << label(c.message); }

class EntryRefused : public testing::TestWithParam<Case> {};
TEST_P(EntryRefused, WithTheRecordRulesMessage) {
    EXPECT_EQ(refusal<sample::Entry>(GetParam().text), GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(
    Rules, EntryRefused,
    testing::Values(
        Case{R"({"id":"a","id":"b","name":"n","address":"a","user":"u","store":"none"})",
             "duplicate field `id` at line 1 column 14"},
        Case{R"({"id":"a","name":"n","address":"a","user":"u"})", "missing field `store` at line 1 column 46"},
        Case{"{\n}", "missing field `id` at line 2 column 1"},
        Case{R"({"id":"a","name":"n","address":"a","user":"u","store":"none","group":null})",
             "invalid type: null, expected a string at line 1 column 73"},
        Case{R"({"id":1,"name":"n"})", "invalid type: integer `1`, expected a string at line 1 column 7"},
        Case{R"({"id":"a","name":"n","address":"a","user":"u","store":"Vault"})",
             "unknown variant `Vault`, expected one of `none`, `credman`, `vault` at line 1 column 61"},
        Case{R"({"id":"a","name":"n","address":"a","user":"u","store":5})",
             "invalid type: integer `5`, expected string or map at line 1 column 55"},
        Case{R"({"id":"a","name":"n","address":"a","user":"u","store":{"vault":1}})",
             "invalid type: integer `1`, expected unit variant at line 1 column 64"},
        Case{R"({"id":"a","name":"n","address":"a","user":"u","store":{}})",
             "invalid value: map, expected map with a single key at line 1 column 56"},
        Case{R"(["a","n","addr","u"])", "invalid length 4, expected struct Entry with 6 elements at line 1 column 20"},
        Case{R"(["a","n","addr","u","none","g",7])", "trailing characters at line 1 column 32"},
        Case{"\"entry\"", "invalid type: string \"entry\", expected struct Entry at line 1 column 7"},
        Case{"null", "invalid type: null, expected struct Entry at line 1 column 4"}));

// With five values the sixth field's reader is not called, so `group` stays empty.
TEST(Record, ArrayFormReadsLikeTheObjectForm) {
    auto six = decode<sample::Entry>(R"(["a","n","addr","u","vault","g"])");
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(six->address, "addr");
    EXPECT_EQ(six->store, sample::Store::vault);
    EXPECT_EQ(six->group, "g");
    auto five = decode<sample::Entry>(R"(["a","n","addr","u","none"])");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->group, "");
}

// The same seven-value array that ends in "trailing characters" when read as a file is counted
// here, because argument values have no known start position. The other messages differ from the
// file form only in lacking the line and column.
TEST(Record, ArgumentsCarryNoPositionAndCountTooLongArrays) {
    using json::Source;
    EXPECT_EQ(refusal<sample::Entry>(R"({"id":"a"})", Source::arguments), "missing field `name`");
    EXPECT_EQ(refusal<sample::Entry>(R"(["a","n","addr","u","none","g",7])", Source::arguments),
              "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(refusal<sample::Place>("[1,2]", Source::arguments),
              "invalid length 2, expected struct Place with 4 elements");
    EXPECT_EQ(refusal<sample::Place>("true", Source::arguments), "invalid type: boolean `true`, expected struct Place");
}

// In the object form the failure points at the end of the key, column 62; the same wrong name
// given as a plain string ends at column 61.
TEST(Record, StoreVariantFromItsObjectForm) {
    auto e = decode<sample::Entry>(R"({"id":"a","name":"n","address":"a","user":"u","store":{"vault":null}})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->store, sample::Store::vault);
    EXPECT_EQ(refusal<sample::Entry>(R"({"id":"a","name":"n","address":"a","user":"u","store":{"Vault":null}})"),
              "unknown variant `Vault`, expected one of `none`, `credman`, `vault` at line 1 column 62");
}

// A null member counts as present and goes to the field's own reader, which refuses it. Leaving
// the key out is the way to get the default, as the empty object shows.
TEST(Record, NullIsNeverADefault) {
    EXPECT_EQ(refusal<sample::Book>(R"({"entries":null})"),
              "invalid type: null, expected a sequence at line 1 column 15");
    EXPECT_EQ(refusal<sample::Settings>(R"({"check_at_start":null})"),
              "invalid type: null, expected a boolean at line 1 column 22");
    auto empty = decode<sample::Book>("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

// The parsed tree keeps both equal keys, and the reader decides what they mean: a map overwrites,
// a record refuses. The second `k` is in array form, so x is 5 and h is 8, with nothing left over
// from the first.
TEST(Map, KeepsTheLaterOfTwoEqualKeysButRecordsRefuseThem) {
    auto s = decode<sample::Settings>(
        R"({"last_ports":{"b":1,"a":2,"b":3},"windows":{"k":{"x":-1,"y":2,"w":3,"h":4},"k":[5,6,7,8]}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->last_ports.size(), 2u);
    EXPECT_EQ(s->last_ports.at("b"), 3);
    EXPECT_EQ(s->windows.at("k").x, 5);
    EXPECT_EQ(s->windows.at("k").h, 8u);

    EXPECT_EQ(refusal<sample::Settings>(R"({"windows":{},"windows":{}})"),
              "duplicate field `windows` at line 1 column 23");
    // Both `y` and `h` are absent; `y` is named because it comes first in the field list. Column
    // 29 is the closing brace of the inner object, not of the whole text.
    EXPECT_EQ(refusal<sample::Settings>(R"({"windows":{"k":{"x":1,"w":3}}})"), "missing field `y` at line 1 column 29");
    EXPECT_EQ(refusal<sample::Settings>(R"({"windows":{"k":[1,2]}})"),
              "invalid length 2, expected struct Place with 4 elements at line 1 column 21");
    EXPECT_EQ(refusal<sample::Settings>(R"({"windows":{"k":[1,2,3,4,5]}})"), "trailing characters at line 1 column 26");
    EXPECT_EQ(refusal<sample::Settings>(R"({"last_ports":[]})"),
              "invalid type: sequence, expected a map at line 1 column 16");
}

// One value for five optional fields: the first is read and the other four are left at their
// initializers.
TEST(Record, ArrayFormWithOnlyOptionalMembersTakesDefaults) {
    auto s = decode<sample::Settings>(R"(["vault"])");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->default_store, sample::Store::vault);
    EXPECT_TRUE(s->check_at_start);
}

struct IntegerCase {
    std::string text;     // a settings file
    std::string message;  // empty: accepted
};

// Labelled by the input, since the message is empty for accepted cases and would leave them
// without a name.
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << label(c.text); }

class Integers : public testing::TestWithParam<IntegerCase> {};
TEST_P(Integers, AreCheckedAgainstTheirTypesRange) {
    auto r = decode<sample::Settings>(GetParam().text);
    if (GetParam().message.empty())
        EXPECT_TRUE(r) << r.error();
    else
        EXPECT_EQ(r ? std::string("(accepted)") : r.error(), GetParam().message);
}
// Each bound is tried at the limit and one past it: 65535 and 65536 for u16, both ends of i32, and
// the top of u64. 18446744073709551616 does not fit in 64 bits, yet is still reported as an
// integer out of range. `443.0` and `1e3` are whole in value but written as floating point, so
// they are refused by type.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Integers,
    testing::Values(
        IntegerCase{R"({"last_ports":{"h":0}})", ""}, IntegerCase{R"({"last_ports":{"h":65535}})", ""},
        IntegerCase{R"({"last_ports":{"h":65536}})",
                    "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        IntegerCase{R"({"last_ports":{"h":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        IntegerCase{R"({"last_ports":{"h":443.0}})",
                    "invalid type: floating point `443.0`, expected u16 at line 1 column 24"},
        IntegerCase{R"({"last_ports":{"h":"443"}})", "invalid type: string \"443\", expected u16 at line 1 column 24"},
        IntegerCase{R"({"windows":{"k":[-2147483648,2147483647,4294967295,0]}})", ""},
        IntegerCase{R"({"windows":{"k":[2147483648,0,0,0]}})",
                    "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
        IntegerCase{R"({"windows":{"k":[-2147483649,0,0,0]}})",
                    "invalid value: integer `-2147483649`, expected i32 at line 1 column 28"},
        IntegerCase{R"({"windows":{"k":[0,0,-1,0]}})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        IntegerCase{R"({"windows":{"k":[0,0,4294967296,0]}})",
                    "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        IntegerCase{R"({"update_checked":18446744073709551615})", ""},
        IntegerCase{R"({"update_checked":18446744073709551616})",
                    "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 38"},
        IntegerCase{R"({"update_checked":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        IntegerCase{R"({"update_checked":1.5})",
                    "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
        IntegerCase{R"({"update_checked":1e3})",
                    "invalid type: floating point `1e3`, expected u64 at line 1 column 21"},
        IntegerCase{R"({"check_at_start":"true"})",
                    "invalid type: string \"true\", expected a boolean at line 1 column 24"}));

// Negating the magnitude 9223372036854775808 directly would overflow, so the reader subtracts in
// two steps: 0 - 9223372036854775807 - 1. For -128 the same path gives 0 - 127 - 1, while -129 is
// stopped earlier, its magnitude being above the bound of 128.
TEST(Integers, SignedExtremesComeThroughExactly) {
    std::int64_t low = 0;
    auto v = json::parse("-9223372036854775808");
    ASSERT_TRUE(v);
    ASSERT_TRUE(json::read_value(*v, low));
    EXPECT_EQ(low, INT64_MIN);
    std::int8_t small = 0;
    auto minus = json::parse("-128");
    ASSERT_TRUE(json::read_value(*minus, small));
    EXPECT_EQ(small, -128);
    auto past = json::parse("-129");
    EXPECT_EQ(json::read_value(*past, small).error(), "invalid value: integer `-129`, expected i8 at line 1 column 4");
}

// Names are compared with case, so "Replace" does not match "replace". The object form gives the
// position in the list, here 1 for the second name.
TEST(Variant, TwoNamesAreOfferedWithOr) {
    auto v = json::parse("\"Replace\"", json::Source::arguments);
    auto index = json::read_variant(*v, {"keep", "replace"});
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), "unknown variant `Replace`, expected `keep` or `replace`");
    auto object_form = json::parse(R"({"replace":null})");
    auto chosen = json::read_variant(*object_form, {"keep", "replace"});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, 1u);
}

TEST(Optional, NullIsNoValueAndOtherTypesAreRefused) {
    // Starts with a value so that the null read below is seen to clear it.
    std::optional<std::string> text = "before";
    ASSERT_TRUE(json::read_value(*json::parse("null"), text));
    EXPECT_FALSE(text.has_value());
    ASSERT_TRUE(json::read_value(*json::parse("\"x\""), text));
    EXPECT_EQ(text, "x");
    auto number = json::parse("5", json::Source::arguments);
    // The refusal comes from the inner string reader, so the message does not mention that null
    // would be accepted too.
    EXPECT_EQ(json::read_value(*number, text).error(), "invalid type: integer `5`, expected a string");
}

TEST(Messages, QuoteStringsWithTheirEscapes) {
    auto v = json::parse(R"("a\"b\\c\n\u0001")", json::Source::arguments);
    // A string read into a bool is refused, which is the shortest way to a message that quotes the
    // string.
    bool flag = false;
    EXPECT_EQ(json::read_value(*v, flag).error(), R"(invalid type: string "a\"b\\c\n\u{1}", expected a boolean)");
}

}  // namespace
