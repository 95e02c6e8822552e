#include "trust/known_units.hpp"

#include <cstdint>
#include <optional>

#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"
#include "store/read_file.hpp"

namespace pellora {

namespace {

// The code point at the position and its length in bytes, or nothing when the bytes there are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return std::nullopt;
    char32_t code = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return std::pair{code, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t at = 0; at < line.size();) {
        auto [code, length] = *decode(line, at);
        if (is_white_space(code)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(line, at, length);
        }
        at += length;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool is_utf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode(text, at);
        if (!decoded) return false;
        at += decoded->second;
    }
    return true;
}

// The whole file as UTF-8 text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = store::read_store_file(path);
    if (!bytes || !*bytes || !is_utf8(**bytes)) return std::nullopt;
    return std::move(**bytes);
}

// Each line without its ending "\n" or "\r\n".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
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
    auto lock = store::lock_store_file(path);
    if (!lock) return lock.failure();
    const auto text = read_text(path);
    if (!text) return false;
    std::string kept;
    bool forgot = false;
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
    if (auto written = store::write_atomically(path, kept); !written) return written.failure();
    return true;
}

Result<UnitKeyAdded> add_known_unit(const std::filesystem::path& path, const std::string& serial,
                                    const std::string& key) {
    auto lock = store::lock_store_file(path);
    if (!lock) return lock.failure();
    auto bytes = store::read_store_file(path);
    if (!bytes) return bytes.failure();
    std::string text = bytes->value_or(std::string());
    if (!is_utf8(text)) return fail("cannot add a device key to " + path.string() + ": it is not UTF-8 text");

    for (const auto& [known_serial, known_key] : pairs_of(text)) {
        if (known_serial != serial) continue;
        if (known_key == key) return UnitKeyAdded{UnitKeyAdded::Kind::already_trusted, {}};
        return UnitKeyAdded{UnitKeyAdded::Kind::other_key, known_key};
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += serial + " " + key + "\n";
    if (auto written = store::write_atomically(path, text); !written) return written.failure();
    return UnitKeyAdded{UnitKeyAdded::Kind::added, {}};
}

}  // namespace pellora
