#pragma once
// The labels of a router session's windows: "router-" and a number for the session's own window, which is
// also the session's label; the session's label, "_w" and a number for each further window.
//
//   router_window_label(3)              router-3
//   extra_window_label("router-3", 1)   router-3_w1
//   session_label_of("router-3_w2")     router-3
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::router_open {

inline constexpr std::string_view router_label_prefix = "router-";

// The part of a window label before its first "_w": the session a further window belongs to.
std::string_view session_label_of(std::string_view label);

std::string extra_window_label(std::string_view session_label, std::uint32_t number);

// "router-" and the number: the label of a session's own window.
std::string router_window_label(std::uint32_t number);

}  // namespace pellora::router_open
