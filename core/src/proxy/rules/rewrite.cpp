#include "proxy/rules/rewrite.hpp"

#include "text/ascii.hpp"

#include <algorithm>
#include <charconv>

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
    if (magnitude > max_positive + (negative ? 1 : 0)) return false;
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

// Drops the cookies set longest ago until a cookie whose "name=value" is `size` bytes long fits behind the
// others within the jar's text limit. Each cookie kept costs its own text and the "; " that follows it.
void make_room(Jar& jar, std::size_t size) {
    std::size_t held = 0;
    for (const auto& [name, value] : jar) held += name.size() + 1 + value.size() + 2;
    auto first_kept = jar.begin();
    for (; first_kept != jar.end() && held + size > jar_text_limit; ++first_kept)
        held -= first_kept->first.size() + 1 + first_kept->second.size() + 2;
    jar.erase(jar.begin(), first_kept);
}

}  // namespace

void store_set_cookie(Jar& jar, std::string_view set_cookie_value) {
    auto pieces = split(set_cookie_value, ';');
    auto eq = pieces[0].find('=');
    if (eq == std::string_view::npos) return;
    auto name = std::string(trim_space(pieces[0].substr(0, eq)));
    auto value = std::string(trim_space(pieces[0].substr(eq + 1)));
    if (name.empty() || name.size() + value.size() > cookie_size_limit) return;
    bool deletion = std::any_of(pieces.begin() + 1, pieces.end(), is_deletion_attribute);
    std::erase_if(jar, [&](const auto& pair) { return pair.first == name; });
    if (deletion || value.empty()) return;
    make_room(jar, name.size() + 1 + value.size());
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

std::string rewrite_location(std::string_view value, std::string_view proxy_authority,
                             std::string_view router_authority) {
    auto trimmed = trim_space(value);
    for (std::string_view scheme : {"https://", "http://"}) {
        std::string device_base = std::string(scheme) + std::string(router_authority);
        if (!text::starts_with_ignoring_ascii_case(trimmed, device_base)) continue;
        auto rest = trimmed.substr(device_base.size());
        if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') continue;
        return "http://" + std::string(proxy_authority) + (rest.empty() ? std::string("/") : std::string(rest));
    }
    return std::string(trimmed);
}

HeaderList rewrite_response(std::string_view proxy_authority, std::string_view router_authority,
                            const HeaderList& answer_headers, Jar& jar) {
    auto extra_names = strip_hop_headers(answer_headers);
    HeaderList out;
    for (const auto& [name, value] : answer_headers) {
        auto lname = text::ascii_lower(name);
        if (is_hop_header(lname, extra_names) || lname == "strict-transport-security") continue;
        if (lname == "location") {
            out.emplace_back(name, rewrite_location(value, proxy_authority, router_authority));
        } else if (lname == "set-cookie") {
            store_set_cookie(jar, value);
        } else {
            out.emplace_back(name, value);
        }
    }
    return out;
}

}  // namespace pellora::proxy
