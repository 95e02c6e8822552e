// The strict reader: what it accepts, what it refuses and how it says where.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace {

using namespace pellora;
using json::Kind;

// One refused text with the complete message expected for it. The suite below feeds each to the
// parser and compares the whole message, so changing a word or a column in the reader breaks a
// case here. Columns count bytes, not characters.
struct Refused {
    std::string text;
    std::string message;
};

// A short name for a case in test listings: its letters and digits, the rest as "_".
std::string label(std::string_view text) {
    std::string out;
    // Going through unsigned char matters: std::isalnum is undefined for negative values, which
    // bytes above 0x7F can be as plain char.
    for (unsigned char c : text.substr(0, 60)) out += std::isalnum(c) ? static_cast<char>(c) : '_';
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refused. The message alone does not tell cases apart: "[x]", "[+1]" and "[NaN]" share one, so
// the first 16 bytes of the text follow in hex, "[x]" as 5b785d.
void PrintTo(const Refused& c, std::ostream* os) {
    static constexpr char hex[] = "0123456789abcdef";
    *os << label(c.message) << "__";
    for (unsigned char ch : c.text.substr(0, 16)) *os << hex[ch >> 4] << hex[ch & 15];
}

class ReaderRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ReaderRefuses, WithTheFaultAndItsPlace) {
    auto parsed = json::parse(GetParam().text);
    // Ends the test on an accepted text, so error() is read just from a refusal.
    ASSERT_FALSE(parsed) << "accepted: " << GetParam().text;
    EXPECT_EQ(parsed.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderRefuses,
    testing::Values(
        Refused{"", "EOF while parsing a value at line 1 column 0"},
        Refused{" \n\t\r ", "EOF while parsing a value at line 2 column 3"},
        Refused{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Refused{"{} {}", "trailing characters at line 1 column 4"},
        Refused{"{}\nx", "trailing characters at line 2 column 1"},
        Refused{"1 2", "trailing characters at line 1 column 3"},
        Refused{"{\"a\":1,}", "key must be a string at line 1 column 8"},
        Refused{"[1,]", "trailing comma at line 1 column 4"},
        Refused{"[1", "EOF while parsing a list at line 1 column 2"},
        Refused{"{\"a\":", "EOF while parsing an object at line 1 column 5"},
        Refused{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Refused{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Refused{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Refused{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
        Refused{"tru", "EOF while parsing a value at line 1 column 3"},
        Refused{"[truth]", "expected ident at line 1 column 5"}, Refused{"[x]", "expected value at line 1 column 2"},
        Refused{"{\"a\": nul,\"b\":1}", "expected ident at line 1 column 10"},
        Refused{"[1, fals]", "expected ident at line 1 column 9"},
        Refused{"// c\n{}", "expected value at line 1 column 1"},
        Refused{"[01]", "expected `,` or `]` at line 1 column 3"}, Refused{"[+1]", "expected value at line 1 column 2"},
        Refused{"[1.]", "invalid number at line 1 column 4"},
        Refused{"[1e999]", "number out of range at line 1 column 6"},
        Refused{"[NaN]", "expected value at line 1 column 2"}, Refused{"\"a\\x\"", "invalid escape at line 1 column 4"},
        Refused{"\"\\u12\"", "invalid escape at line 1 column 6"},
        Refused{"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        Refused{"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        Refused{std::string("\"a\x01\""),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Refused{"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
        Refused{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
        Refused{"\"\xFF\"", "invalid unicode code point at line 1 column 2"}));

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Reader, NestingUpTo128LevelsAndNoDeeper) {
    EXPECT_TRUE(json::parse(nested(128)));
    // The 129th bracket arrives with 128 containers already open, and at one byte per level it
    // stands in column 129.
    auto deep = json::parse(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");

    std::string objects;
    // Each level takes five bytes, so the 129th brace is byte 5 * 128 + 1 = 641.
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    auto deep_objects = json::parse(objects);
    ASSERT_FALSE(deep_objects);
    // rfind from index 0 can match just at the start, making this a prefix test that leaves the
    // column unchecked.
    EXPECT_EQ(deep_objects.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep_objects.error();
}

TEST(Reader, KeepsMembersInOrderWithDuplicatesAndPositions) {
    auto v = json::parse("{\n  \"b\": 1,\n  \"a\": [true, null],\n  \"b\": \"x\"\n}");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->kind, Kind::object);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_EQ(v->members[2].key, "b");
    // A position names the last byte of its token, here the closing quote of the key. A
    // one-character value therefore starts and ends in the same column.
    EXPECT_EQ(v->members[0].key_end, (json::Position{2, 5}));
    EXPECT_EQ(v->members[0].value.start, (json::Position{2, 8}));
    EXPECT_EQ(v->members[0].value.end, (json::Position{2, 8}));
    const json::Value& list = v->members[1].value;
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.start, (json::Position{3, 8}));
    EXPECT_EQ(list.items[0].start, (json::Position{3, 9}));
    EXPECT_EQ(list.items[0].end, (json::Position{3, 12}));
    EXPECT_EQ(list.items[1].start, (json::Position{3, 15}));
    EXPECT_EQ(list.end, (json::Position{3, 19}));
    EXPECT_EQ(v->members[2].value.text, "x");
    EXPECT_EQ(v->end, (json::Position{5, 1}));
    EXPECT_EQ(v->find("b")->text, "x");  // the last one
}

TEST(Reader, NumbersKeepTheirExactValue) {
    // The values sit at the edges of the integer kinds: the largest unsigned 64-bit number, the
    // smallest signed one, and one past the unsigned range, which becomes a floating-point number
    // that keeps its written digits.
    auto v = json::parse("[0, -0, 18446744073709551615, -9223372036854775808, 18446744073709551616, 1.5, 2e3]");
    ASSERT_TRUE(v) << v.error();
    const auto& n = v->items;
    EXPECT_EQ(n[0].kind, Kind::integer);
    EXPECT_EQ(n[1].kind, Kind::integer);
    EXPECT_EQ(n[1].magnitude, 0u);
    EXPECT_EQ(n[2].magnitude, 18446744073709551615u);
    EXPECT_FALSE(n[2].negative);
    EXPECT_TRUE(n[3].negative);
    // The magnitude is 2^63, one more than a signed 64-bit integer holds, so the sign is kept
    // apart from it.
    EXPECT_EQ(n[3].magnitude, 9223372036854775808u);
    EXPECT_EQ(n[4].kind, Kind::number);
    EXPECT_TRUE(n[4].integer_text);
    EXPECT_EQ(n[4].text, "18446744073709551616");
    EXPECT_EQ(n[5].kind, Kind::number);
    EXPECT_EQ(n[5].number, 1.5);
    EXPECT_FALSE(n[5].integer_text);
    EXPECT_EQ(n[6].number, 2000.0);
    // The 3 of 2e3 is byte 82. The parser has by then also read the bracket at byte 83, which the
    // reader must step back over.
    EXPECT_EQ(n[6].end, (json::Position{1, 82}));
}

TEST(Reader, EscapesBecomeTheirCharacters) {
    // The raw literal passes the backslashes through, leaving the decoding to the parser.
    auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u0000x", "\ud83d\ude00", "é"])");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->items[0].text, "\"\\/\b\f\n\r\t");
    // The explicit length keeps the zero byte, where a plain C string would end. Written as an
    // escape, a zero is valid inside a string.
    EXPECT_EQ(v->items[1].text, std::string("\xC3\xA9\0x", 4));
    EXPECT_EQ(v->items[2].text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(v->items[3].text, "\xC3\xA9");
}

TEST(Reader, BlanksAroundTheValueAreAllowedAndNothingElse) {
    EXPECT_TRUE(json::parse(" \t\r\n{}\r\n \t"));
    EXPECT_TRUE(json::parse("null"));
    EXPECT_TRUE(json::parse("\"\""));
    EXPECT_FALSE(json::parse("{}\f"));
    EXPECT_FALSE(json::parse("\v{}"));
    // The length puts a real zero byte after the braces. The parser takes it for the end and
    // accepts "{}", so the reader itself must refuse the text, pointing at byte 3.
    auto zero = json::parse(std::string("{}\0", 3));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "trailing characters at line 1 column 3");
    EXPECT_FALSE(json::parse(std::string("[1,\0]", 5)));
    EXPECT_FALSE(json::parse(std::string("\0", 1)));
}

TEST(Reader, ArgumentsCarryNoPositions) {
    auto v = json::parse("{\"a\": [1]}", json::Source::arguments);
    ASSERT_TRUE(v);
    // Checked on the root, a key and a nested item, since keys, containers and plain values each
    // record their positions separately.
    EXPECT_FALSE(v->start.known());
    EXPECT_FALSE(v->members[0].key_end.known());
    EXPECT_FALSE(v->members[0].value.items[0].end.known());
}

}  // namespace
