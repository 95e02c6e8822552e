#include "update/source.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "addr/ip_text.hpp"
#include "said/said.hpp"
#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/white_space.hpp"

namespace pellora::update {

std::string source_from_setting(std::string_view update_url) {
    const auto chosen = text::trim_white_space(update_url);
    return std::string(chosen.empty() ? built_in_source() : chosen);
}

std::string UpdateAddress::dial_host() const {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

namespace {

constexpr std::size_t longest_address = 65'534;

// Bytes no address may hold anywhere: controls, the blank, DEL, bytes past ASCII, and the characters that
// RFC 3986 leaves out of every part.
bool allowed_in_address(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

bool is_scheme(std::string_view text) {
    if (text.empty() || !text::is_ascii_letter(text.front())) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

// A registered name: unreserved characters, sub-delimiters and percent escapes.
bool is_reg_name(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !text::is_hex_digit(text[i + 1]) || !text::is_hex_digit(text[i + 2])) {
                return false;
            }
            i += 2;
            continue;
        }
        if (text::is_ascii_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

struct Authority {
    std::string host;
    std::optional<std::uint16_t> port;
};

// user information "@" host [":" port]; the user information is dropped, the host kept as written.
std::optional<Authority> read_authority(std::string_view text) {
    const auto at = text.rfind('@');
    if (at != std::string_view::npos) text.remove_prefix(at + 1);
    Authority authority;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || !addr::parse_ipv6(text.substr(1, close - 1))) return std::nullopt;
        authority.host = std::string(text.substr(0, close + 1));
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const auto colon = text.rfind(':');
        authority.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (authority.host.empty() || !is_reg_name(authority.host)) return std::nullopt;
    }
    if (!port.empty()) {
        std::uint16_t number = 0;
        if (!std::all_of(port.begin(), port.end(), text::is_ascii_digit)) return std::nullopt;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (error != std::errc{} || end != port.data() + port.size()) return std::nullopt;
        authority.port = number;
    }
    return authority;
}

}  // namespace

Result<UpdateAddress> parse_update_address(std::string_view given) {
    const std::string_view text = text::trim_white_space(given);
    if (text.empty()) return fail(said::no_update_source);
    const auto not_a_url = [&] { return fail(std::string(given) + " is not a URL"); };
    if (text.size() > longest_address || !std::all_of(text.begin(), text.end(), allowed_in_address)) return not_a_url();

    // Three forms: scheme "://" authority [path] [query]; a bare authority; a path from "/".
    if (text.front() == '/') return fail("the update URL has no host");
    std::string_view scheme;
    std::string_view rest = text;
    if (const auto separator = text.find("://"); separator != std::string_view::npos) {
        scheme = text.substr(0, separator);
        if (!is_scheme(scheme)) return not_a_url();
        rest = text.substr(separator + 3);
    }
    const auto authority_end = rest.find_first_of("/?#");
    if (scheme.empty() && authority_end != std::string_view::npos) return not_a_url();
    auto authority = read_authority(rest.substr(0, authority_end));
    if (!authority) return not_a_url();
    std::string_view path_and_query = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    path_and_query = path_and_query.substr(0, path_and_query.find('#'));

    UpdateAddress address;
    address.host = std::move(authority->host);
    if (text::equals_ignoring_ascii_case(scheme, "https")) {
        address.secure = true;
    } else if (!(text::equals_ignoring_ascii_case(scheme, "http") &&
                 (address.host == "127.0.0.1" || address.host == "localhost"))) {
        return fail(said::update_https);
    }
    address.port = authority->port.value_or(address.secure ? 443 : 80);
    address.target = path_and_query.empty()          ? "/"
                     : path_and_query.front() == '?' ? "/" + std::string(path_and_query)
                                                     : std::string(path_and_query);
    address.host_value = address.host;
    if (authority->port) address.host_value += ":" + std::to_string(*authority->port);
    return address;
}

}  // namespace pellora::update
