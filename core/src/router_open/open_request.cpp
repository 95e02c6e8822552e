/*
 * Turns the decoded JSON argument into an Open by binding each member name to a field, then tells
 * from the result whether the MAC road applies.
 */
#include "router_open/open_request.hpp"

#include "json/decode.hpp"
#include "text/white_space.hpp"

namespace pellora::router_open {

Result<void> read_value(const json::Value& value, Open& out) {
    // Clears what an earlier read left, so that members absent from this value hold their
    // defaults.
    out = Open{};
    return json::read_record(value, "struct Open",
                             {json::field("address", out.address), json::field("port", out.port),
                              json::optional_field("user", out.user),
                              json::optional_field("password", out.password, json::TextInto{}),
                              json::optional_field("lang", out.lang), json::optional_field("label", out.label),
                              json::optional_field("entry_id", out.entry_id),
                              json::optional_field("port_note", out.port_note), json::optional_field("mac", out.mac)});
}

// Trims only for the test; `open.mac` itself keeps its blanks.
bool wants_mac_road(const Open& open) { return open.mac && !text::trim_white_space(*open.mac).empty(); }

}  // namespace pellora::router_open
