// The writers: the store files' pretty form byte for byte, the compact form of answers, string escaping, and
// text that is not UTF-8.
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "testkit/testkit.hpp"

namespace {

using namespace pellora;

// Writes one entry object into whatever array is open in w. The order of the member calls is the
// order the golden file must show.
void write_entry(json::Writer& w, const char* id, const char* name, const char* address, const char* user,
                 const char* store, const char* group) {
    w.begin_object()
        .member("id", id)
        .member("name", name)
        .member("address", address)
        .member("user", user)
        .member("store", store)
        .member("group", group)
        .end_object();
}

// Reads the file from the source tree on each call, so a changed golden file takes effect without
// touching the tests.
std::string golden() { return testkit::read_file(testkit::source_dir() / "core/src/json/testdata/pretty.golden.json"); }

TEST(Writer, PrettyFormMatchesTheGoldenFileByteForByte) {
    json::Writer w(json::Layout::pretty);
    w.begin_object();
    w.key("entries").begin_array();
    write_entry(w, "0123456789abcdef", "10.0.0.1", "10.0.0.1", "admin", "credman", "");
    // This entry sends the hard characters through the escaper: quotation marks, a backslash,
    // characters of two and four bytes, control characters with and without a short escape, and
    // 0x7f, which is not escaped.
    write_entry(w, "fedcba9876543210", "Kantor \"Pusat\" \\ \xC3\xA9 \xF0\x9F\x99\x82", "[fe80::1%eth0]:443",
                "tab\there\x01\x1f\b\f\r\n/\x7f", "vault", "lab");
    w.end_array();
    w.key("workspaces").begin_array();
    w.begin_object().member("id", "89abcdef01234567").member("name", "Home").key("entries").begin_array();
    w.string("0123456789abcdef").string("fedcba9876543210").end_array().end_object();
    w.begin_object().member("id", "0000000000000000").member("name", "Empty").key("entries").begin_array().end_array();
    w.end_object();
    w.end_array();
    w.key("settings").begin_object();
    w.member("default_store", "credman").member("update_url", "");
    w.key("last_ports").begin_object().end_object();
    w.key("windows").begin_object().key("key:AB:CD").begin_object();
    // The argument's type picks the path: int32_t and int go through the signed writer, uint32_t
    // through the unsigned one, so UINT32_MAX must not come out as -1.
    w.member("x", std::int32_t{-1920}).member("y", 0).member("w", std::uint32_t{980}).member("h", UINT32_MAX);
    w.end_object().end_object();
    w.member("update_checked", UINT64_MAX).member("check_at_start", true);
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.text(), golden());
}

// Takes the other way to the same bytes, through the reader and Writer::value. It holds only while
// the reader keeps the order of members and the writer restores each escape and number.
TEST(Writer, ReadingAndWritingBackGivesTheSameBytes) {
    auto parsed = json::parse(golden());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(json::to_pretty(*parsed), golden());
}

// Eight lines are the two braces and six members; the empty objects stay on the line of their key.
TEST(Writer, SettingsDefaultsAreTheEightLines) {
    json::Writer w(json::Layout::pretty);
    w.begin_object().member("default_store", "credman").member("update_url", "");
    w.key("last_ports").begin_object().end_object().key("windows").begin_object().end_object();
    w.member("update_checked", std::uint64_t{0}).member("check_at_start", true).end_object();
    EXPECT_EQ(
        w.text(),
        "{\n  \"default_store\": \"credman\",\n  \"update_url\": \"\",\n  \"last_ports\": {},\n  \"windows\": {},\n"
        "  \"update_checked\": 0,\n  \"check_at_start\": true\n}");
    // 138 bytes include the seven line feeds between the eight lines and none after the last.
    EXPECT_EQ(w.text().size(), 138u);
}

TEST(Writer, CompactFormHasNoWhitespace) {
    json::Writer w;
    w.begin_array();
    write_entry(w, "a", "n", "addr", "u", "none", "");
    // Empty containers count as elements, so each gets its comma. The literal -5 takes the integer
    // overload and 1.5 the one for double.
    w.begin_object().end_object().begin_array().end_array().null().boolean(false).number(-5).number(1.5);
    w.end_array();
    EXPECT_EQ(
        w.text(),
        R"([{"id":"a","name":"n","address":"addr","user":"u","store":"none","group":""},{},[],null,false,-5,1.5])");

    // A scalar at the top level has no open container, so it is written with no separator.
    json::Writer scalar;
    scalar.string("only");
    EXPECT_EQ(scalar.text(), "\"only\"");
}

// What counts is whether the optional holds something, not what it holds, so a present false is
// written as false. value_or_null asks for bool before the integers because bool is an integral
// type too.
TEST(Writer, AMissingValueIsNull) {
    json::Writer w;
    w.begin_object()
        .member("text", std::optional<std::string>("x"))
        .member("no_text", std::optional<std::string>())
        .member("view", std::optional<std::string_view>("v"))
        .member("zone", std::optional<std::uint32_t>(7))
        .member("no_zone", std::optional<std::uint32_t>())
        .member("flag", std::optional<bool>(false))
        .key("list")
        .begin_array()
        .value_or_null(std::optional<std::int64_t>(-3))
        .value_or_null(std::optional<std::int64_t>())
        .end_array()
        .end_object();
    EXPECT_EQ(w.text(),
              R"({"text":"x","no_text":null,"view":"v","zone":7,"no_zone":null,"flag":false,"list":[-3,null]})");
}

struct Lossy {
    std::string in;
    std::string out;  // the JSON string written, quotes included
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a case. Hex digits keep
// ill-formed bytes out of the report, so C3 28 is printed as c328.
void PrintTo(const Lossy& c, std::ostream* os) {
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char ch : c.in) *os << hex[ch >> 4] << hex[ch & 15];
}

class InvalidUtf8 : public testing::TestWithParam<Lossy> {};
TEST_P(InvalidUtf8, BecomesReplacementCharactersAndNeverFails) {
    json::Writer w;
    w.string(GetParam().in);
    EXPECT_EQ(w.text(), GetParam().out);
    // Reading the text back shows that the replaced bytes leave a string the strict reader
    // accepts.
    EXPECT_TRUE(json::parse(w.text())) << "the output must read back";
}
// The UTF-8 bytes of U+FFFD, the mark expected for each ill-formed sequence.
const std::string fffd = "\xEF\xBF\xBD";
// The first literal is split after \xFF because the b would be taken as one more hex digit. The
// number of marks follows the longest valid start: E2 82 could still have become a character and
// gives one mark, while in ED A0 80 the A0 cannot follow ED, so each of the three bytes gets its
// own.
INSTANTIATE_TEST_SUITE_P(
    Replacement, InvalidUtf8,
    testing::Values(Lossy{"a\xFF"
                          "b",
                          "\"a" + fffd + "b\""},                              // a byte that never starts a character
                    Lossy{"\xC3", "\"" + fffd + "\""},                        // cut short at the end
                    Lossy{"\xC3(", "\"" + fffd + "(\""},                      // cut short by another character
                    Lossy{"\xE2\x82", "\"" + fffd + "\""},                    // two of three bytes: one mark
                    Lossy{"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong form
                    Lossy{"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // a surrogate
                    Lossy{"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // past U+10FFFF
                    Lossy{"\x80\x80", "\"" + fffd + fffd + "\""},                        // lone continuation bytes
                    Lossy{"ok \xF0\x9F\x99\x82", "\"ok \xF0\x9F\x99\x82\""}));           // valid text is untouched

// Keys pass through the same append_string as texts, so a quotation mark or line feed in a key
// cannot end it early.
TEST(Writer, ObjectKeysAreEscapedLikeValues) {
    json::Writer w;
    w.begin_object().member("a\"b\n", 1).end_object();
    EXPECT_EQ(w.text(), R"({"a\"b\n":1})");
}

}  // namespace
