/*
 * Checks how command-line words become start-up facts, and how the facts become a launch request.
 * One table drives most of it: a row's words go through read_command_line and all nine facts are
 * compared with the row, so a fact the row leaves out must come back at its default. Two separate
 * tests cover bytes that are not UTF-8 and make_launch.
 */
#include "start/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace pellora::start {
namespace {

// Rows are filled by position, so the members with defaults come last; a new member belongs at the
// end, or the values in existing rows shift. The words are views and own nothing.
struct Row {
    const char* name;
    std::vector<std::string_view> words;
    std::optional<std::string> address;
    std::optional<std::string> user;
    bool refused = false;
    std::optional<std::string> language{};
    bool new_session = false;
    std::optional<std::string> entry_id{};
    std::optional<std::string> update_token{};
    std::optional<std::string> sweep_folder{};
    bool kept_on_stdin = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Defined above the table because its views point into these strings, and such objects are
// initialised in order of definition within a file. The lengths sit on the limits: 64 letters pass
// and 65 fail for an entry, 16 digits pass and 65 fail for a token.
const std::string letters64(64, 'a');
const std::string letters65(65, 'a');
const std::string hex16 = "0123456789abcdef";
const std::string hex65(65, 'f');
const std::string upper_hex = "0123456789ABCDEF";

// Upper case matters differently by option: --PW and /P: still refuse the line, while --LANG is
// dropped as unknown and its "en" becomes the address. An option takes the next word whatever it
// looks like: in --lang --new-session the flag is consumed as a language, fails, and leaves both
// facts at their defaults. A refusal also empties an address and user that came before the
// offending word.
const std::vector<Row> rows = {
    {"address_and_user", {"192.168.88.1", "admin"}, "192.168.88.1", "admin"},
    {"address_alone", {"192.168.88.1"}, "192.168.88.1", std::nullopt},
    {"third_word_refused", {"192.168.88.1", "admin", "secret"}, std::nullopt, std::nullopt, true},
    {"password_joined_to_value", {"192.168.88.1", "admin", "--password=secret"}, std::nullopt, std::nullopt, true},
    {"short_option_value_counts_as_positional", {"192.168.88.1", "-p", "secret"}, std::nullopt, std::nullopt, true},
    {"slash_option_lower_cased", {"192.168.88.1", "/P:secret"}, std::nullopt, std::nullopt, true},
    {"long_option_upper_case", {"192.168.88.1", "--PW"}, std::nullopt, std::nullopt, true},
    {"pass_option", {"--pass", "x"}, std::nullopt, std::nullopt, true},
    {"slash_password_option", {"/password"}, std::nullopt, std::nullopt, true},
    {"unknown_passwd_dropped", {"--passwd", "192.168.88.1"}, "192.168.88.1", std::nullopt},
    {"unknown_pwd_dropped", {"--pwd"}, std::nullopt, std::nullopt},
    {"blank_address_drops_user", {"  ", "admin"}, std::nullopt, std::nullopt},
    {"nothing_tested_after_double_dash", {"--", "--password"}, "--password", std::nullopt},
    {"language_upper_case_refused", {"--lang", "EN"}, std::nullopt, std::nullopt},
    {"language_word_refused", {"--lang", "english"}, std::nullopt, std::nullopt},
    {"option_names_exact_case", {"--LANG", "en"}, "en", std::nullopt},
    {"failing_value_clears_earlier", {"--lang", "id", "--lang", "xx"}, std::nullopt, std::nullopt},
    {"option_takes_flag_as_value", {"--lang", "--new-session"}, std::nullopt, std::nullopt},
    {"value_in_same_word_dropped", {"--lang=en"}, std::nullopt, std::nullopt},
    {"language_kept", {"--lang", "id"}, std::nullopt, std::nullopt, false, "id"},
    {"entry_64_kept", {"--entry", letters64}, std::nullopt, std::nullopt, false, {}, false, letters64},
    {"entry_65_not_kept", {"--entry", letters65}, std::nullopt, std::nullopt},
    {"entry_underscore_not_kept", {"--entry", "ab_c"}, std::nullopt, std::nullopt},
    {"entry_hyphen_not_kept", {"--entry", "ab-c"}, std::nullopt, std::nullopt},
    {"token_16_kept", {"--update-token", hex16}, std::nullopt, std::nullopt, false, {}, false, {}, hex16},
    {"token_upper_case_kept",
     {"--update-token", upper_hex},
     std::nullopt,
     std::nullopt,
     false,
     {},
     false,
     {},
     upper_hex},
    {"token_15_not_kept", {"--update-token", "0123456789abcde"}, std::nullopt, std::nullopt},
    {"token_65_not_kept", {"--update-token", hex65}, std::nullopt, std::nullopt},
    {"sweep_as_last_word", {"--sweep-session"}, std::nullopt, std::nullopt},
    {"sweep_folder_unchecked", {"--sweep-session", "--x"}, std::nullopt, std::nullopt, false, {}, false, {}, {}, "--x"},
    {"single_dash_and_slash_positional", {"-x", "/x"}, "-x", "/x"},
    {"workspace_session_start",
     {"--new-session", "--lang", "en", "--entry", "abc123", "--kept-on-stdin", "--", "10.0.0.1", "root"},
     "10.0.0.1",
     "root",
     false,
     "en",
     true,
     "abc123",
     {},
     {},
     true},
};

class CommandLineTable : public testing::TestWithParam<Row> {};

TEST_P(CommandLineTable, ReadsAsTheTableSays) {
    const Row& row = GetParam();
    const CommandLine line = read_command_line(row.words);
    EXPECT_EQ(line.address, row.address);
    EXPECT_EQ(line.user, row.user);
    EXPECT_EQ(line.cmdline_refused, row.refused);
    EXPECT_EQ(line.language, row.language);
    EXPECT_EQ(line.new_session, row.new_session);
    EXPECT_EQ(line.entry_id, row.entry_id);
    EXPECT_EQ(line.update_token, row.update_token);
    EXPECT_EQ(line.sweep_folder, row.sweep_folder);
    EXPECT_EQ(line.kept_on_stdin, row.kept_on_stdin);
}

// Row names become test names, which GoogleTest limits to letters, digits and underscores and
// requires to be unique.
INSTANTIATE_TEST_SUITE_P(Words, CommandLineTable, testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

// 0xFF occurs in no UTF-8 text, and 0xC3 opens a two-byte sequence that is cut off here; each
// becomes one U+FFFD, which is EF BF BD in UTF-8.
TEST(CommandLine, BadBytesBecomeReplacementCharacters) {
    const std::vector<std::string_view> words{"host\xff", "us\xc3"};
    const CommandLine line = read_command_line(words);
    EXPECT_EQ(line.address, "host\xEF\xBF\xBD");
    EXPECT_EQ(line.user, "us\xEF\xBF\xBD");
}

TEST(Launch, FilledFromTheFacts) {
    CommandLine line;
    // Default facts give no prefill at all; an address alone gives one, with the missing user as
    // an empty string.
    EXPECT_FALSE(make_launch(line).prefill.has_value());

    line.address = "192.168.88.1";
    line.entry_id = "abc";
    state::Launch launch = make_launch(line);
    ASSERT_TRUE(launch.prefill.has_value());
    EXPECT_EQ(launch.prefill->address, "192.168.88.1");
    EXPECT_EQ(launch.prefill->user, "");
    EXPECT_EQ(launch.entry, "abc");

    CommandLine refused;
    refused.cmdline_refused = true;
    EXPECT_TRUE(make_launch(refused).cmdline_refused);
}

}  // namespace
}  // namespace pellora::start
