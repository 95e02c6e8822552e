#pragma once
// What the proxy reads from a window's request before anything of it goes further: the entry token, the
// Host, the gate cookie and the Origin, and how its body is to travel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/header_list.hpp"

namespace pellora::proxy {

inline constexpr std::string_view entry_path = "/__app/enter";
inline constexpr std::uint64_t stream_above = 1'048'576;   // bodies with a length above this are streamed
inline constexpr std::uint64_t buffer_limit = 67'108'864;  // no body is held above this

// The request target reduced to path and query ("/" when it has none or is not usable as a target).
std::string origin_form(std::string_view target);
std::string_view path_of(std::string_view origin_form);
std::string_view query_of(std::string_view origin_form);

bool is_api_path(std::string_view path);
bool wants_html(const HeaderList& headers);

// Equal texts, compared in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The value of the first "t=" piece of the query, without any decoding.
std::string_view entry_token(std::string_view query);
bool entry_host_matches(const HeaderList& headers, std::string_view proxy_authority);

bool host_matches(const HeaderList& headers, std::string_view proxy_authority);
bool gate_cookie_present(const HeaderList& headers, std::string_view cookie_name, std::string_view token);

enum class BodyMode { none, buffered, streamed };
std::optional<std::uint64_t> content_length_of(const HeaderList& headers);
BodyMode body_mode_of(const HeaderList& headers);
// Where, in a request head as it arrived (lines ending in CRLF), a Content-Length value begins with a plus
// sign before its digits: the length is the number all the same, though HTTP parsers refuse the sign.
std::vector<std::size_t> plus_signed_lengths(std::string_view head);

struct Forwarded {
    bool cross_origin = false;  // the request came from another origin and must not be sent
    HeaderList headers;
};
// Host first, the window's own cookies and hop-by-hop headers left out, Referer and Origin moved to the
// device's origin, the jar's cookies last.
Forwarded forward_headers(const HeaderList& headers, std::string_view proxy_authority,
                          std::string_view router_authority, std::string_view cookie_text);

}  // namespace pellora::proxy
