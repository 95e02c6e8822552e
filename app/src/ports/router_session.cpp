#include "ports/router_session.hpp"

namespace pellora::ports {
void write_session_status(json::Writer& out, const proxy::SessionStatus& status) {
    out.begin_object();
    out.member("up", status.up);
    out.member("down_for_secs", status.down_for_secs);
    out.member("last_error", status.last_error);
    out.member("pin_mismatch", status.pin_mismatch);
    out.member("signed_in", status.signed_in);
    out.member("auto_logins", status.auto_logins);
    out.member("ended", status.ended);
    out.end_object();
}

}  // namespace pellora::ports
