// The ground-floor text rules, as tables of cases: letter case, hex, UTF-8 and white space.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace {

using namespace pellora;
using Bytes = std::vector<std::uint8_t>;

TEST(AsciiCase, OnlyTheAsciiLettersChange) {
    struct Case {
        std::string text, lower;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Router.LAN", "router.lan"},
        {"AZaz@[`{09", "azaz@[`{09"},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "Été": É is not ASCII and stays
        {"\xC4\xB0I", "\xC4\xB0i"},                  // İ stays; I becomes i, never ı
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(text::ascii_lower(c.text), c.lower) << c.text;
}

TEST(AsciiCase, TheProcessLocaleChangesNothing) {
    // GTK sets the process locale from the desktop; a Turkish one lower-cases I to a dotless i in the C library.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"tr_TR.UTF-8", "tr_TR.ISO-8859-9", "C.UTF-8"}) {
        if (!std::setlocale(LC_ALL, name)) continue;
        EXPECT_EQ(text::ascii_lower("HTTPS://INDEX"), "https://index") << name;
        EXPECT_EQ(text::ascii_lower("\xC0\xDD\xDE"), "\xC0\xDD\xDE") << name;  // Latin-1/9 capitals stay bytes
    }
    std::setlocale(LC_ALL, before.c_str());
}

TEST(AsciiCase, ComparisonsIgnoreAsciiCaseOnly) {
    struct Case {
        std::string a, b;
        bool equal, starts;
    };
    const std::vector<Case> cases = {
        {"", "", true, true},
        {"HTTPS://x", "https://", false, true},
        {"Content-Type", "content-type", true, true},
        {"http", "https://", false, false},
        {"\xC3\x89", "\xC3\xA9", false, false},  // É and é differ: not ASCII
        {"abc", "abd", false, false},
        {"abc", "", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " | " << c.b;
        EXPECT_EQ(text::starts_with_ignoring_ascii_case(c.a, c.b), c.starts) << c.a << " | " << c.b;
    }
}

TEST(Hex, EncodesTwoDigitsPerByte) {
    struct Case {
        Bytes bytes;
        std::string lower, upper;
    };
    const std::vector<Case> cases = {
        {{}, "", ""},
        {{0x00, 0xff, 0x0a}, "00ff0a", "00FF0A"},
        {{0xab, 0x01}, "ab01", "AB01"},
        {{0x10, 0x9c, 0xde}, "109cde", "109CDE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::hex_encode(c.bytes), c.lower);
        EXPECT_EQ(text::hex_encode(c.bytes, text::HexCase::upper), c.upper);
        EXPECT_EQ(text::hex_encode(std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())),
                  c.lower);
        EXPECT_EQ(text::hex_decode(c.lower), c.bytes);
        EXPECT_EQ(text::hex_decode(c.upper), c.bytes);
    }
}

TEST(Hex, DecodesEitherCaseAndRefusesAnythingElse) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const std::vector<Case> cases = {
        {"", Bytes{}},         {"00FF0a", Bytes{0x00, 0xff, 0x0a}},
        {"AB", Bytes{171}},    {"ab", Bytes{171}},
        {"aB", Bytes{171}},    {"abc", std::nullopt},       // odd length
        {"0", std::nullopt},                                // odd length
        {"0g", std::nullopt},                               // not a digit
        {"g0", std::nullopt},  {"\xC3\xA9", std::nullopt},  // é: not a digit, even length
        {" 0", std::nullopt},                               // no blanks
        {"00 ", std::nullopt}, {"0x00", std::nullopt},      // no prefix
        {"-1", std::nullopt},  {std::string("0\0", 2), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::hex_decode(c.text), c.bytes) << c.text;
}

TEST(Hex, DigitsAndValues) {
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(text::hex_value(text::hex_digit(v)), static_cast<int>(v));
        EXPECT_EQ(text::hex_value(text::hex_digit(v, text::HexCase::upper)), static_cast<int>(v));
    }
    for (char c : std::string("gG/:@`xz \x80")) {
        EXPECT_FALSE(text::is_hex_digit(c)) << c;
        EXPECT_EQ(text::hex_value(c), -1) << c;
    }
}

struct Step {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool well_formed;
};

TEST(Utf8, StepsOverWellFormedCharacters) {
    const std::vector<Step> cases = {
        {"a", U'a', 1, true},
        {std::string(1, '\0'), 0, 1, true},
        {"\x7F", 0x7F, 1, true},
        {"\xC2\x80", 0x80, 2, true},   // the smallest two-byte form
        {"\xC3\xA9z", 0xE9, 2, true},  // é, followed by more text
        {"\xDF\xBF", 0x7FF, 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},   // the smallest three-byte form
        {"\xED\x9F\xBF", 0xD7FF, 3, true},  // just below the surrogates
        {"\xEE\x80\x80", 0xE000, 3, true},  // just above them
        {"\xEF\xBF\xBD", 0xFFFD, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},  // 😀
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
    };
    for (const auto& c : cases) {
        const auto step = text::step_utf8(c.bytes);
        EXPECT_EQ(step.code_point, c.code_point) << text::hex_encode(c.bytes);
        EXPECT_EQ(step.length, c.length) << text::hex_encode(c.bytes);
        EXPECT_TRUE(step.well_formed) << text::hex_encode(c.bytes);
        std::string again;
        text::append_utf8(again, c.code_point);
        EXPECT_EQ(again, c.bytes.substr(0, c.length));
    }
}

TEST(Utf8, RefusesIllFormedSequencesOneMaximalPartAtATime) {
    // The length is the number of bytes that one U+FFFD replaces.
    const std::vector<Step> cases = {
        {"\x80", 0xFFFD, 1, false},  // a lone continuation byte
        {"\xBF\x80", 0xFFFD, 1, false},
        {"\xC0\xAF", 0xFFFD, 1, false},  // overlong "/": C0 and C1 never start anything
        {"\xC1\xBF", 0xFFFD, 1, false},
        {"\xE0\x80\xAF", 0xFFFD, 1, false},  // overlong three-byte form
        {"\xE0\x9F\xBF", 0xFFFD, 1, false},
        {"\xF0\x80\x80\xAF", 0xFFFD, 1, false},  // overlong four-byte form
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // U+D800, a surrogate
        {"\xED\xBF\xBF", 0xFFFD, 1, false},      // U+DFFF
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // U+110000
        {"\xF5\x80\x80\x80", 0xFFFD, 1, false},  // F5-FF never start anything
        {"\xFF", 0xFFFD, 1, false},
        {"\xC3", 0xFFFD, 1, false},  // cut short at the end
        {"\xE2\x82", 0xFFFD, 2, false},
        {"\xF0\x9F\x98", 0xFFFD, 3, false},
        {"\xC3(", 0xFFFD, 1, false},  // cut short by an ASCII byte
        {"\xE2\x82(", 0xFFFD, 2, false},
        {"\xF0\x9F\x98\xC3\xA9", 0xFFFD, 3, false},
    };
    for (const auto& c : cases) {
        const auto step = text::step_utf8(c.bytes);
        EXPECT_EQ(step.code_point, c.code_point) << text::hex_encode(c.bytes);
        EXPECT_EQ(step.length, c.length) << text::hex_encode(c.bytes);
        EXPECT_FALSE(step.well_formed) << text::hex_encode(c.bytes);
    }
}

TEST(Utf8, ValidatesWholeTexts) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain ASCII", true, "plain ASCII"},
        {"a\xC3\xA9\xF0\x9F\x98\x80z", true, "a\xC3\xA9\xF0\x9F\x98\x80z"},
        {"a\x80z", false, "a\xEF\xBF\xBDz"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // each byte of an overlong form
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // each byte of a surrogate
        {"ok\xE2\x82", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},              // cut short at the end
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_utf8(c.bytes), c.valid) << text::hex_encode(c.bytes);
        const Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(text::is_utf8(std::span<const std::uint8_t>(bytes)), c.valid) << text::hex_encode(c.bytes);
        EXPECT_EQ(text::lossy_utf8(c.bytes), c.lossy) << text::hex_encode(c.bytes);
        EXPECT_TRUE(text::is_utf8(text::lossy_utf8(c.bytes)));
    }
}

TEST(Utf8, EncodesEveryScalarValueAndReadsItBack) {
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x10000 ? 1 : 0x3F)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string bytes;
        text::append_utf8(bytes, c);
        const auto step = text::step_utf8(bytes);
        ASSERT_TRUE(step.well_formed) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_EQ(step.code_point, c);
        ASSERT_EQ(step.length, bytes.size());
    }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string text, trimmed;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\f x y \n", "x y"},
        {"\xC2\xA0"
         "a"
         "\xC2\xA0",
         "a"},  // no-break space
        {"\xE3\x80\x80"
         "a"
         "\xE2\x80\x83",
         "a"},  // ideographic space, em space
        {"\xE2\x80\xA8"
         "a"
         "\xE2\x80\xA9",
         "a"},  // line and paragraph separators
        {"\xC2\x85"
         "a",
         "a"},  // NEL
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // zero-width space is not white space
        {" \xC2"
         " ",
         "\xC2"},            // an ill-formed byte is text
        {" \xA0 ", "\xA0"},  // a lone continuation byte is text, not NBSP
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
        {"a\xC2\xA0", "a"},
        {"\xC2\xA0\xC2\xA0", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_white_space(c.text), c.trimmed) << text::hex_encode(c.text);
        EXPECT_EQ(text::is_blank(c.text), c.trimmed.empty()) << text::hex_encode(c.text);
    }
}

TEST(WhiteSpace, TheWhiteSpaceProperty) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001})
        EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
