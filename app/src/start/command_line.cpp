#include "start/command_line.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace pellora::start {
namespace {

bool is_language(std::string_view value) { return value == "en" || value == "id"; }

bool is_entry_id(std::string_view value) {
    return !value.empty() && value.size() <= 64 && std::all_of(value.begin(), value.end(), text::is_ascii_alnum);
}

bool is_update_token(std::string_view value) {
    return value.size() >= 16 && value.size() <= 64 && std::all_of(value.begin(), value.end(), text::is_hex_digit);
}

// A word names a password option by its part before the first "=" or ":", in any letter case, so that
// "--Password=x" and "/P:x" are caught as surely as "-p".
bool names_password_option(std::string_view word) {
    static constexpr std::array<std::string_view, 6> refused{"--password", "--pass", "--pw", "-p", "/p", "/password"};
    const std::string head = text::ascii_lower(word.substr(0, word.find_first_of("=:")));
    return std::find(refused.begin(), refused.end(), head) != refused.end();
}

// An option's value replaces its earlier value when it passes, and clears it when it fails or is missing.
void apply_option(std::optional<std::string>& slot, const std::string* value, bool (*passes)(std::string_view)) {
    if (value && passes(*value)) {
        slot = *value;
    } else {
        slot.reset();
    }
}

}  // namespace

CommandLine read_command_line(std::span<const std::string_view> raw_words) {
    std::vector<std::string> words;
    words.reserve(raw_words.size());
    for (std::string_view word : raw_words) words.push_back(text::lossy_utf8(word));

    CommandLine line;
    std::vector<std::string> positional;
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (options_ended) {
            positional.push_back(word);
            continue;
        }
        // An option takes the next word as its value whatever that word is, "--" and other options included.
        const std::string* value = i + 1 < words.size() ? &words[i + 1] : nullptr;
        if (word == "--") {
            options_ended = true;
        } else if (word == "--new-session") {
            line.new_session = true;
        } else if (word == "--kept-on-stdin") {
            line.kept_on_stdin = true;
        } else if (word == "--lang") {
            apply_option(line.language, value, is_language);
            i += value ? 1 : 0;
        } else if (word == "--entry") {
            apply_option(line.entry_id, value, is_entry_id);
            i += value ? 1 : 0;
        } else if (word == "--update-token") {
            apply_option(line.update_token, value, is_update_token);
            i += value ? 1 : 0;
        } else if (word == "--sweep-session") {
            apply_option(line.sweep_folder, value, [](std::string_view) { return true; });
            i += value ? 1 : 0;
        } else if (names_password_option(word)) {
            line.cmdline_refused = true;
        } else if (word.starts_with("--")) {
            // An unknown option, or one written with its value in one word ("--lang=en"): dropped.
        } else {
            positional.push_back(word);
        }
    }

    if (positional.size() > 2) line.cmdline_refused = true;
    if (line.cmdline_refused) return line;
    if (!positional.empty() && !text::is_blank(positional[0])) line.address = positional[0];
    // A user without an address would prefill nothing the page could use.
    if (line.address && positional.size() > 1 && !text::is_blank(positional[1])) line.user = positional[1];
    return line;
}

state::Launch make_launch(const CommandLine& line) {
    state::Launch launch;
    if (line.address) launch.prefill = state::Prefill{*line.address, line.user.value_or("")};
    launch.entry = line.entry_id;
    launch.cmdline_refused = line.cmdline_refused;
    return launch;
}

}  // namespace pellora::start
