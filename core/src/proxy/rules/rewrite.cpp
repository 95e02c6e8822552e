/*
 * Turns the device's answer headers into those the window gets. rewrite_response passes over the
 * list once, sending each Location through rewrite_location and each Set-Cookie into the caller's
 * jar, and keeps the remaining headers in their order.
 */
#include "proxy/rules/rewrite.hpp"

#include "text/ascii.hpp"

namespace pellora::proxy {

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
            // Cookies are stored in the order they came, so a later one can replace an earlier one
            // of the same name.
            store_set_cookie(jar, value);
        } else {
            out.emplace_back(name, value);
        }
    }
    return out;
}

}  // namespace pellora::proxy
