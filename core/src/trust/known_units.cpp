#include "trust/known_units.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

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

}  // namespace

KnownUnits read_known_units(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::ostringstream whole;
    whole << file.rdbuf();
    if (file.bad()) return {};
    const std::string text = whole.str();
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode(text, at);
        if (!decoded) return {};
        at += decoded->second;
    }
    KnownUnits units;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.pop_back();
        auto words = words_of(line);
        if (words.size() >= 2) units.emplace_back(std::move(words[0]), std::move(words[1]));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return units;
}

}  // namespace pellora
