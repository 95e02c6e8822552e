/*
 * Checks a window's request and prepares it for the device with functions that keep nothing
 * between calls. origin_form yields the text that path_of and query_of divide, and entry_token
 * reads its token from the query part. The number from content_length_of settles the choice in
 * body_mode_of, while forward_headers either builds the list to send or reports another origin.
 */
#include "proxy/rules/request_checks.hpp"

#include "text/ascii.hpp"

#include <algorithm>
#include <charconv>

namespace pellora::proxy {

namespace {

bool is_target_char(char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F;
}

}  // namespace

std::string origin_form(std::string_view target) {
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (!target.starts_with('/')) {
        // An absolute-form target: keep what follows its authority.
        auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos) return "/";
        auto rest = target.substr(scheme_end + 3);
        auto slash = rest.find_first_of("/?");
        if (slash == std::string_view::npos) return "/";
        target = rest.substr(slash);
        if (target.starts_with('?')) return "/" + std::string(target);
    }
    if (target.empty() || !std::all_of(target.begin(), target.end(), is_target_char)) return "/";
    return std::string(target);
}

std::string_view path_of(std::string_view form) { return form.substr(0, form.find('?')); }

// The test for npos is needed: npos + 1 wraps to 0, which would return the whole text as its
// query. The result is a view into form, which must outlive it.
std::string_view query_of(std::string_view form) {
    auto q = form.find('?');
    return q == std::string_view::npos ? std::string_view() : form.substr(q + 1);
}

bool is_api_path(std::string_view path) { return path.starts_with("/api"); }

bool wants_html(const HeaderList& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const Header& h) {
        return text::equals_ignoring_ascii_case(h.first, "accept") && h.second.find("text/html") != std::string::npos;
    });
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences gather in diff and are looked at only after the last byte; volatile keeps the
    // compiler from ending the loop early.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// For "a=1&t=ab&t=cd" this gives "ab". A bare "t=" gives the same empty view as a query without
// the piece.
std::string_view entry_token(std::string_view query) {
    for (auto piece : split(query, '&'))
        if (piece.size() >= 2 && piece.starts_with("t=")) return piece.substr(2);
    return {};
}

bool entry_host_matches(const HeaderList& headers, std::string_view proxy_authority) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) {
        return text::equals_ignoring_ascii_case(h.first, "host") &&
               text::equals_ignoring_ascii_case(h.second, proxy_authority);
    });
}

// Exactly one Host is required: none fails, and so does a second one, even if it repeats the
// first.
bool host_matches(const HeaderList& headers, std::string_view proxy_authority) {
    const Header* host = nullptr;
    for (const auto& h : headers) {
        if (!text::equals_ignoring_ascii_case(h.first, "host")) continue;
        if (host) return false;
        host = &h;
    }
    return host && text::equals_ignoring_ascii_case(trim_blank_tab(host->second), proxy_authority);
}

bool gate_cookie_present(const HeaderList& headers, std::string_view cookie_name, std::string_view token) {
    for (const auto& h : headers) {
        if (!text::equals_ignoring_ascii_case(h.first, "cookie")) continue;
        for (auto piece : split(h.second, ';')) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            if (trim_blank_tab(piece.substr(0, eq)) != cookie_name) continue;
            // A wrong value does not end the search, as another cookie of the same name may still
            // hold the token.
            if (constant_time_equal(trim_blank_tab(piece.substr(eq + 1)), token)) return true;
        }
    }
    return false;
}

// The first Content-Length decides alone. One leading plus is passed over, so "+5" reads as 5,
// while "", "++5", "5 " and a number beyond 64 bits, such as 18446744073709551616, give no length.
std::optional<std::uint64_t> content_length_of(const HeaderList& headers) {
    for (const auto& h : headers) {
        if (!text::equals_ignoring_ascii_case(h.first, "content-length")) continue;
        std::string_view v = h.second;
        if (v.starts_with('+')) v.remove_prefix(1);
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

BodyMode body_mode_of(const HeaderList& headers) {
    bool coded = std::any_of(headers.begin(), headers.end(), [](const Header& h) {
        return text::equals_ignoring_ascii_case(h.first, "transfer-encoding");
    });
    // Transfer-Encoding is asked first and wins over any length, since a coded body's size is not
    // known beforehand.
    if (coded) return BodyMode::buffered;
    auto length = content_length_of(headers);
    if (!length) return BodyMode::none;
    // A length of exactly 1048576 is still buffered; 1048577 is the first to be streamed.
    return *length > stream_above ? BodyMode::streamed : BodyMode::buffered;
}

Forwarded forward_headers(const HeaderList& headers, std::string_view proxy_authority,
                          std::string_view router_authority, std::string_view cookie_text) {
    const std::string window_origin = "http://" + std::string(proxy_authority);
    const std::string device_origin = "https://" + std::string(router_authority);
    // Taken from the whole list before the loop, because a Connection header may come after the
    // headers it names.
    auto extra_names = strip_hop_headers(headers);
    Forwarded out;
    out.headers.emplace_back("host", std::string(router_authority));
    for (const auto& [name, value] : headers) {
        auto lname = text::ascii_lower(name);
        if (is_hop_header(lname, extra_names) || lname == "cookie" || lname == "host") continue;
        if (lname == "referer") {
            auto v = trim_blank_tab(value);
            if (!text::starts_with_ignoring_ascii_case(v, window_origin)) continue;
            auto rest = v.substr(window_origin.size());
            if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') continue;
            out.headers.emplace_back(lname, device_origin + std::string(rest));
        } else if (lname == "origin") {
            if (!text::equals_ignoring_ascii_case(trim_blank_tab(value), window_origin)) {
                // An Origin that differs, "null" included, stops the work with an empty list, so
                // cross_origin has to be read before the headers are used.
                out.cross_origin = true;
                out.headers.clear();
                return out;
            }
            out.headers.emplace_back(lname, device_origin);
        } else {
            out.headers.emplace_back(lname, value);
        }
    }
    if (!cookie_text.empty()) out.headers.emplace_back("cookie", std::string(cookie_text));
    return out;
}

std::vector<std::size_t> plus_signed_lengths(std::string_view head) {
    std::vector<std::size_t> signs;
    std::size_t start = 0;
    while (start < head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string_view::npos) end = head.size();
        auto line = head.substr(start, end - start);
        auto colon = line.find(':');
        if (colon != std::string_view::npos &&
            text::equals_ignoring_ascii_case(line.substr(0, colon), "content-length")) {
            // Offsets count from the start of head, not of the line: in "GET / HTTP/1.1", CRLF,
            // "Content-Length: +5" the line starts at 16 and the sign is at 32.
            auto at = colon + 1;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            if (at + 1 < line.size() && line[at] == '+' && line[at + 1] >= '0' && line[at + 1] <= '9')
                signs.push_back(start + at);
        }
        start = end + 2;
    }
    return signs;
}

}  // namespace pellora::proxy
