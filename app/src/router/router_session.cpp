#include "router/router_session.hpp"

namespace pellora::router {
namespace {

void optional_text(json::Writer& out, std::string_view key, const std::optional<std::string>& text) {
    out.key(key);
    if (text) {
        out.string(*text);
    } else {
        out.null();
    }
}

}  // namespace

void write_session_status(json::Writer& out, const proxy::SessionStatus& status) {
    out.begin_object();
    out.member("up", status.up);
    out.key("down_for_secs");
    if (status.down_for_secs) {
        out.number(*status.down_for_secs);
    } else {
        out.null();
    }
    optional_text(out, "last_error", status.last_error);
    out.member("pin_mismatch", status.pin_mismatch);
    out.member("signed_in", status.signed_in);
    out.member("auto_logins", status.auto_logins);
    optional_text(out, "ended", status.ended);
    out.end_object();
}

}  // namespace pellora::router
