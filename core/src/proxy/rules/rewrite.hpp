#pragma once
// What crosses back from the device to the window: redirects pointed at the proxy, the device's cookies kept
// in the session's jar instead of the window, hop-by-hop headers and strict-transport-security left out.
#include <string>
#include <string_view>

#include "proxy/rules/header_list.hpp"

namespace pellora::proxy {

// The device's cookies, one value per name, in the order they were last set. Values are never empty.
using Jar = std::vector<std::pair<std::string, std::string>>;

// The jar is bounded as browsers bound theirs. A cookie whose name and value together are longer than the
// first limit is refused whole, leaving the jar as it was. The jar's cookie text (as jar_cookie_text gives
// it) is never longer than the second: the cookies set longest ago go first to make room for a new one. The
// one header line that carries the jar to the device so stays within what web servers take in one line.
inline constexpr std::size_t cookie_size_limit = 4096;
inline constexpr std::size_t jar_text_limit = 16 * 1024;

void store_set_cookie(Jar& jar, std::string_view set_cookie_value);
// "name=value" pairs joined by "; ", or empty for an empty jar.
std::string jar_cookie_text(const Jar& jar);

std::string rewrite_location(std::string_view value, std::string_view proxy_authority,
                             std::string_view router_authority);

// The caller holds the jar's lock for the whole call.
HeaderList rewrite_response(std::string_view proxy_authority, std::string_view router_authority,
                            const HeaderList& answer_headers, Jar& jar);

}  // namespace pellora::proxy
