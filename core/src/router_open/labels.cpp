/*
 * Builds and splits window labels purely as text, without checking their form, so a label that has
 * no mark is taken as its own session's label.
 */
#include "router_open/labels.hpp"

namespace pellora::router_open {

std::string_view session_label_of(std::string_view label) {
    // The first mark decides: "router-1_w2_w3" gives "router-1".
    const auto mark = label.find("_w");
    return mark == std::string_view::npos ? label : label.substr(0, mark);
}

std::string extra_window_label(std::string_view session_label, std::uint32_t number) {
    return std::string(session_label) + "_w" + std::to_string(number);
}

std::string router_window_label(std::uint32_t number) {
    return std::string(router_label_prefix) + std::to_string(number);
}

}  // namespace pellora::router_open
