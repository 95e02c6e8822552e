#include "navpolicy/router_navigation.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "text/ascii.hpp"

namespace pellora::navpolicy {

namespace {

// The parts of an address the policy looks at, read the way a web browser reads them: scheme and host in
// lower case, a port equal to the scheme's default taken as no port at all.
struct Parts {
    std::string scheme;  // empty when the text has none
    std::string host;
    std::optional<unsigned long> port;
};

std::string_view scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    if (!text::is_ascii_letter(url[0])) return {};
    for (char c : url.substr(0, colon)) {
        if (!text::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return url.substr(0, colon);
}

Parts parts_of(std::string_view url) {
    Parts parts;
    parts.scheme = text::ascii_lower(scheme_of(url));
    if (parts.scheme != "http" && parts.scheme != "https") return parts;
    std::string_view rest = url.substr(parts.scheme.size() + 1);
    // Browsers take any run of slashes and backslashes after a web scheme as the start of the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host may hold colons of its own; the port follows the closing bracket.
    const auto host_end = !authority.empty() && authority.front() == '[' ? authority.find(']') : 0;
    const auto colon = host_end == std::string_view::npos ? std::string_view::npos : authority.find(':', host_end);
    parts.host = text::ascii_lower(authority.substr(0, colon));
    std::string_view port_text;
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!port_text.empty() && port_text.size() <= 5 &&
        std::all_of(port_text.begin(), port_text.end(), text::is_ascii_digit)) {
        const unsigned long port = std::stoul(std::string(port_text));
        const unsigned long default_port = parts.scheme == "http" ? 80 : 443;
        if (port != default_port) parts.port = port;
    }
    return parts;
}

bool on_own_proxy(const Parts& parts, std::uint16_t proxy_port) {
    return parts.scheme == "http" && parts.host == "127.0.0.1" && parts.port && *parts.port == proxy_port;
}

Verdict judge(std::uint16_t proxy_port, std::string_view url) {
    const Parts parts = parts_of(url);
    if (parts.scheme.empty()) return Verdict::refuse;
    if (on_own_proxy(parts, proxy_port)) return Verdict::allow;
    if (parts.scheme == "http" || parts.scheme == "https") return Verdict::open_externally;
    return Verdict::refuse;
}

}  // namespace

Verdict on_navigation(std::uint16_t proxy_port, std::string_view url) {
    if (url == "about:blank") return Verdict::allow;
    return judge(proxy_port, url);
}

Verdict on_new_window(std::uint16_t proxy_port, std::string_view url) { return judge(proxy_port, url); }

}  // namespace pellora::navpolicy
