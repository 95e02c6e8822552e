#pragma once
// What crosses back from the device to the window: redirects pointed at the proxy, the device's cookies kept
// in the session's jar (cookie_jar.hpp) instead of the window, hop-by-hop headers and strict-transport-security
// left out.
#include <string>
#include <string_view>

#include "proxy/rules/cookie_jar.hpp"
#include "proxy/rules/header_list.hpp"

namespace pellora::proxy {

std::string rewrite_location(std::string_view value, std::string_view proxy_authority,
                             std::string_view router_authority);

// The caller holds the jar's lock for the whole call.
HeaderList rewrite_response(std::string_view proxy_authority, std::string_view router_authority,
                            const HeaderList& answer_headers, Jar& jar);

}  // namespace pellora::proxy
