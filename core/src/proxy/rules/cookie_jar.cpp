/*
 * Applies Set-Cookie values to a caller-owned jar and writes that jar out as Cookie header text.
 * The first piece before a ';' gives the name and value, and the later pieces decide whether it is
 * a deletion. Size checks run before the jar changes, so a refused cookie leaves it untouched. The
 * vector's order is also the order of the written text.
 */
#include "proxy/rules/cookie_jar.hpp"

#include <algorithm>
#include <charconv>

#include "proxy/rules/header_list.hpp"
#include "text/ascii.hpp"

namespace pellora::proxy {
namespace {

// A signed 64-bit decimal with an optional sign; anything else is no number.
bool read_signed(std::string_view text, long long& out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    constexpr unsigned long long max_positive = 9223372036854775807ULL;
    // A negative number may be one larger: "-9223372036854775808" has a magnitude of max_positive
    // + 1 and is accepted, while the same digits without the minus are refused.
    if (magnitude > max_positive + (negative ? 1 : 0)) return false;
    // The subtraction is done unsigned, where it wraps; negating the smallest value as a signed
    // number would overflow.
    out = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    return true;
}

bool is_deletion_attribute(std::string_view piece) {
    auto eq = piece.find('=');
    auto name = trim_space(piece.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (text::equals_ignoring_ascii_case(name, "max-age")) {
        long long seconds = 0;
        return read_signed(trim_space(value), seconds) && seconds <= 0;
    }
    if (text::equals_ignoring_ascii_case(name, "expires")) return value.find("1970") != std::string_view::npos;
    return false;
}

// What a cookie adds to the jar's text: its "name=value" and the "; " that joins it to the next.
std::size_t text_cost(std::size_t name_size, std::size_t value_size) { return name_size + 1 + value_size + 2; }

}  // namespace

void store_set_cookie(Jar& jar, std::string_view set_cookie_value) {
    auto pieces = split(set_cookie_value, ';');
    // split returns at least one piece even for an empty text, so pieces[0] exists.
    auto eq = pieces[0].find('=');
    if (eq == std::string_view::npos) return;
    auto name = std::string(trim_space(pieces[0].substr(0, eq)));
    auto value = std::string(trim_space(pieces[0].substr(eq + 1)));
    if (name.empty() || name.size() + value.size() > cookie_size_limit) return;
    const bool deletion = std::any_of(pieces.begin() + 1, pieces.end(), is_deletion_attribute);
    const auto held = std::find_if(jar.begin(), jar.end(), [&](const auto& pair) { return pair.first == name; });
    // Deletion comes before the room check, so a full jar can still be emptied.
    if (deletion || value.empty()) {
        if (held != jar.end()) jar.erase(held);
        return;
    }
    // The text with the cookie at the end: every other cookie and its "; ", then its own "name=value".
    std::size_t others = 0;
    for (auto it = jar.begin(); it != jar.end(); ++it)
        if (it != held) others += text_cost(it->first.size(), it->second.size());
    // The last cookie has no "; " after it, hence the 2 taken off.
    if (others + text_cost(name.size(), value.size()) - 2 > jar_text_limit) return;
    // The iterator from the search is still valid here because nothing has changed the jar since.
    // Erasing and appending moves a refreshed name to the end.
    if (held != jar.end()) jar.erase(held);
    jar.emplace_back(std::move(name), std::move(value));
}

std::string jar_cookie_text(const Jar& jar) {
    std::string text;
    for (const auto& [name, value] : jar) {
        if (!text.empty()) text += "; ";
        text += name;
        text += '=';
        text += value;
    }
    return text;
}

}  // namespace pellora::proxy
