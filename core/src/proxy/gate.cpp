/*
 * Keeps the session's record of failures and copies it out for status and page display. Failures
 * set marks that a later success clears, except those of a changed key, which stay. Access to the
 * state goes through state_lock; set_ended_once takes no lock itself, so its caller must hold it.
 */
#include "proxy/gate.hpp"

namespace pellora::proxy {

void set_ended_once(GateState& state, const char* reason) {
    if (!state.ended) state.ended = reason;
}

void mark_pin_changed(Gate& gate, bool key_mismatch, const std::string& failure_text) {
    std::lock_guard lock(gate.state_lock);
    if (key_mismatch) {
        gate.state.pin_mismatch = true;
        set_ended_once(gate.state, "pin_changed");
    }
    // Only the first failure of a row sets the time, so the outage is counted from its start,
    // while the error text is always the latest.
    if (!gate.state.down_since) gate.state.down_since = Clock::now();
    gate.state.last_error = failure_text;
}

// Leaves pin_mismatch and ended alone, so after a key mismatch session_snapshot still reports the
// session as not up.
bool clear_upstream_failure(Gate& gate) {
    std::lock_guard lock(gate.state_lock);
    bool was_down = gate.state.down_since.has_value();
    gate.state.last_error.reset();
    gate.state.down_since.reset();
    return was_down;
}

static std::uint64_t whole_seconds_since(Clock::time_point since) {
    auto elapsed = Clock::now() - since;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

SessionStatus session_snapshot(const Gate& gate) {
    SessionStatus status;
    std::lock_guard state_lock(gate.state_lock);
    const auto& s = gate.state;
    status.up = !s.down_since && !s.pin_mismatch;
    if (s.down_since) status.down_for_secs = whole_seconds_since(*s.down_since);
    status.last_error = s.last_error;
    status.pin_mismatch = s.pin_mismatch;
    {
        // Taken while state_lock is still held; code that nested the two the other way round could
        // deadlock with this.
        std::lock_guard jar_lock(gate.jar_lock);
        status.signed_in = !gate.jar.empty();
    }
    status.auto_logins = s.auto_logins;
    status.ended = s.ended;
    return status;
}

PageFacts page_facts(const Gate& gate) {
    PageFacts facts;
    facts.router_authority = gate.router_authority;
    facts.display_name = gate.display_name;
    facts.language = gate.target.language;
    facts.has_saved_login = gate.target.credentials.has_value();
    std::lock_guard lock(gate.state_lock);
    if (gate.state.down_since) facts.seconds_down = whole_seconds_since(*gate.state.down_since);
    return facts;
}

}  // namespace pellora::proxy
