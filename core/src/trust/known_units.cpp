/*
 * Reads and edits a text file of serial and key pairs. The text is taken whole, cut into lines and
 * each line into words, and a line's first two words make a pair. The two edits share one path:
 * take the lock, read the file under it, build the complete new text in memory, then replace the
 * file in one atomic write. The lock lives until the function returns, so no other holder of it
 * can change the file between that read and that write.
 */
#include "trust/known_units.hpp"

#include <cstdint>
#include <optional>

#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"
#include "store/read_file.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace pellora::trust {

namespace {

// Every write of the file: never longer than it is read.
Result<void> write_known_units(const std::filesystem::path& path, std::string_view text) {
    // A file past this limit would read as no pairs at all, so the write fails instead.
    return store::write_atomically(path, text, {.most_bytes = most_file_bytes});
}

// Steps by whole code points, so white space of several bytes splits too; the callers pass text
// already checked as UTF-8. "  S2\tkey2 extra" gives "S2", "key2" and "extra": a run of white
// space adds no empty word.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t at = 0; at < line.size();) {
        const auto step = text::step_utf8(std::string_view(line).substr(at));
        if (text::is_white_space(step.code_point)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it is emptied before the next word
            // grows in it.
            word.clear();
        } else {
            word.append(line, at, step.length);
        }
        at += step.length;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The whole file as UTF-8 text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = store::read_store_file(path, most_file_bytes);
    if (!bytes || !*bytes || !text::is_utf8(**bytes)) return std::nullopt;
    return std::move(**bytes);
}

// Each line without its ending "\n" or "\r\n".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text ending in "\n" gives no extra empty line: "a\n" is one line, "a\n\n" is two.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

KnownUnits pairs_of(const std::string& text) {
    KnownUnits units;
    for (const std::string& line : lines_of(text)) {
        auto words = words_of(line);
        // Repeated serials stay, in file order; add_known_unit relies on meeting the first one
        // first.
        if (words.size() >= 2) units.emplace_back(std::move(words[0]), std::move(words[1]));
    }
    return units;
}

}  // namespace

KnownUnits read_known_units(const std::filesystem::path& path) {
    const auto text = read_text(path);
    if (!text) return {};
    return pairs_of(*text);
}

Result<bool> forget_known_unit(const std::filesystem::path& path, const std::string& serial) {
    auto lock = store::lock_store_file(path, said::keys_busy);
    if (!lock) return lock.failure();
    const auto text = read_text(path);
    if (!text) return false;
    std::string kept;
    bool forgot = false;
    // An empty `kept` cannot tell "no line yet" from "one empty line": forgetting S2 in "S2
    // K1\n\nB K2\n" must give "\nB K2\n", not "B K2\n".
    bool first_kept = true;
    for (const std::string& line : lines_of(*text)) {
        const auto words = words_of(line);
        if (!words.empty() && words.front() == serial) {
            forgot = true;
            continue;
        }
        // Joined by line breaks: a kept empty line is a line too, wherever it stands.
        if (!first_kept) kept += '\n';
        first_kept = false;
        kept += line;
    }
    if (!forgot) return false;
    if (!kept.empty()) kept += '\n';
    if (auto written = write_known_units(path, kept); !written) return written.failure();
    return true;
}

Result<UnitKeyAdded> add_known_unit(const std::filesystem::path& path, const std::string& serial,
                                    const std::string& key) {
    auto lock = store::lock_store_file(path, said::keys_busy);
    if (!lock) return lock.failure();
    auto bytes = store::read_store_file(path, most_file_bytes);
    if (!bytes) return bytes.failure();
    // A missing file holds no value and counts as empty text, so the first key creates the file.
    std::string text = bytes->value_or(std::string());
    if (!text::is_utf8(text)) return fail("cannot add a device key to " + path.string() + ": it is not UTF-8 text");

    // Returns at the first line of the serial, so later lines of it are not looked at.
    for (const auto& [known_serial, known_key] : pairs_of(text)) {
        if (known_serial != serial) continue;
        if (known_key == key) return UnitKeyAdded{UnitKeyAdded::Kind::already_trusted, {}};
        return UnitKeyAdded{UnitKeyAdded::Kind::other_key, known_key};
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += serial + " " + key + "\n";
    if (auto written = write_known_units(path, text); !written) return written.failure();
    return UnitKeyAdded{UnitKeyAdded::Kind::added, {}};
}

}  // namespace pellora::trust
