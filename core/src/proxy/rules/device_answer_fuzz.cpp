// What a device answers reaches the proxy's parsers: the sign-in answer's status and body, and the response
// headers that are rewritten for the window (redirects pointed at the proxy, cookies kept in the session's
// jar). The input is an answer as text: a status line holding the number, header lines "Name: value", an
// empty line, then the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/rules/header_list.hpp"
#include "proxy/rules/rewrite.hpp"
#include "proxy/rules/sign_in_text.hpp"
#include "text/ascii.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view proxy_authority = "127.0.0.1:40000";
constexpr std::string_view router_authority = "192.0.2.1:17845";

std::string_view next_line(std::string_view& text) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

unsigned status_of(std::string_view line) {
    unsigned status = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        status = status * 10 + static_cast<unsigned>(c - '0');
        if (status > 999) break;
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::proxy;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    const unsigned status = status_of(next_line(text));
    std::vector<std::pair<std::string, std::string>> arrived;
    while (!text.empty()) {
        const std::string_view line = next_line(text);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        arrived.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blank_tab(line.substr(colon + 1))));
    }
    const std::string_view body = text;

    // The sign-in answer: only a 200 signs in; every refusal is a sentence.
    if (login_accepted(status, body)) check(status == 200);
    const std::string refusal = refusal_text(static_cast<std::uint16_t>(status), body);
    check(!refusal.empty());
    const auto said = sign_in_texts(Refused{refusal});
    check(said.has_value() && !said->empty());

    // The headers for the window: no cookie, hop-by-hop header or transport-security rule of the device's reaches
    // it, and its jar keeps one non-empty value per name.
    const HeaderList headers = make_header_list(arrived);
    Jar jar;
    const HeaderList out = rewrite_response(proxy_authority, router_authority, headers, jar);
    const auto hop = strip_hop_headers(headers);
    check(out.size() <= headers.size());
    for (const auto& [name, value] : out) {
        const std::string lower = pellora::text::ascii_lower(name);
        check(lower != "set-cookie" && lower != "strict-transport-security" && !is_hop_header(lower, hop));
        if (lower == "location" && value.starts_with("http://")) {
            check(!pellora::text::starts_with_ignoring_ascii_case(value, std::string("http://") +
                                                                             std::string(router_authority) + "/"));
        }
    }
    for (std::size_t i = 0; i < jar.size(); ++i) {
        check(!jar[i].first.empty() && !jar[i].second.empty());
        for (std::size_t j = i + 1; j < jar.size(); ++j) check(jar[i].first != jar[j].first);
    }
    const std::string cookie = jar_cookie_text(jar);
    check(jar.empty() == cookie.empty());
    return 0;
}
