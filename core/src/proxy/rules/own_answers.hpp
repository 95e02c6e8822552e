#pragma once
// The answers the proxy makes itself: short fixed texts, and the two pages shown instead of the device's
// own when it does not answer or presents another key. Every one of them forbids caching.
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/rules/header_list.hpp"
#include "said/language.hpp"

namespace pellora::proxy {

struct OwnAnswer {
    unsigned status = 200;
    HeaderList headers;  // Content-Type, Cache-Control, and whatever the caller adds
    std::string body;
};

inline constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";
inline constexpr std::string_view text_used_once = "This address has been used once already.\n";
inline constexpr std::string_view text_own_window = "This address is for the app's own window.\n";
inline constexpr std::string_view text_not_this_name = "Not this proxy's name.\n";
inline constexpr std::string_view text_too_large = "Too large to send without a length.\n";
inline constexpr std::string_view cross_origin_body =
    R"({"ok":false,"error":{"code":"CROSS_ORIGIN","message":"refused by the app: another origin"}})";

OwnAnswer plain_response(unsigned status, std::string_view content_type, std::string_view body);
OwnAnswer page_response(unsigned status, std::string_view content_type, std::string body);
OwnAnswer cross_origin_answer();

// What the two pages show of a session.
struct PageFacts {
    std::string router_authority;
    std::string display_name;
    said::Language language = said::Language::english;
    bool has_saved_login = false;
    std::uint64_t seconds_down = 0;
};

OwnAnswer unreachable_page(const PageFacts& facts, bool is_api, bool wants_html, std::string_view failure_text);
OwnAnswer pin_mismatch_page(const PageFacts& facts, bool is_api);

std::string replace_char(std::string_view text, char c, std::string_view replacement);
std::string html_escape(std::string_view text);

}  // namespace pellora::proxy
