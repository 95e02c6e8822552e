/*
 * Builds and inspects the header lists that the proxy's rules work on. make_header_list lowers and
 * groups names and drops unlistable values. strip_hop_headers then collects the names announced by
 * Connection headers without removing anything, and its result is passed to is_hop_header, which
 * adds those names to the fixed ones. The trims and split return views into the caller's text,
 * which must outlive them.
 */
#include "proxy/rules/header_list.hpp"

#include "text/ascii.hpp"

#include <algorithm>
#include <array>

namespace pellora::proxy {

namespace {
// These must stay in lower case, because is_hop_header lowers the name it is given and then
// compares exactly.
constexpr std::array<std::string_view, 9> hop_names =
    {"connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
     "trailer",    "transfer-encoding", "upgrade"};
}  // namespace

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    while (true) {
        auto at = text.find(sep);
        // Without a separator, at is npos and substr takes the whole rest. For "a,,b" the pieces
        // are "a", "" and "b".
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::string_view trim_blank_tab(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view trim_space(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_listable_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // A plain char may be signed, so a byte such as 0xC3 could be negative; the unsigned value
        // makes the range test work on either kind.
        auto b = static_cast<unsigned char>(c);
        return b == 0x09 || (b >= 0x20 && b <= 0x7E);
    });
}

bool is_token_name(std::string_view name) {
    // all_of is true for an empty range, so an empty name needs its own refusal.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

HeaderList make_header_list(const std::vector<std::pair<std::string, std::string>>& arrived) {
    HeaderList list;
    std::vector<std::string> order;  // lower-case names in order of first appearance
    for (const auto& [name, value] : arrived) {
        auto lname = text::ascii_lower(name);
        // The name takes its place even if this value is unlistable, so a later listable value of
        // the same name still appears at the earlier position.
        if (std::find(order.begin(), order.end(), lname) == order.end()) order.push_back(lname);
    }
    for (const auto& lname : order)
        for (const auto& [name, value] : arrived)
            if (text::equals_ignoring_ascii_case(name, lname) && is_listable_value(value))
                list.emplace_back(lname, value);
    return list;
}

std::vector<std::string> strip_hop_headers(const HeaderList& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        if (!text::equals_ignoring_ascii_case(name, "connection")) continue;
        std::string_view rest = value;
        while (true) {
            auto comma = rest.find(',');
            auto piece = trim_space(rest.substr(0, comma));
            // Empty pieces are skipped, so "a, ,b" yields two names; duplicates are kept, which
            // does no harm to a lookup.
            if (!piece.empty()) names.push_back(text::ascii_lower(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return names;
}

// The name may be in any case, but extra_names must already be lower case, as strip_hop_headers
// returns them.
bool is_hop_header(std::string_view name, const std::vector<std::string>& extra_names) {
    auto lname = text::ascii_lower(name);
    if (std::find(hop_names.begin(), hop_names.end(), lname) != hop_names.end()) return true;
    return std::find(extra_names.begin(), extra_names.end(), lname) != extra_names.end();
}

}  // namespace pellora::proxy
