#pragma once
// The shared state of one router session's local proxy: what every request, the sign-in and the session's
// watcher read and change. Its locks are held only for a few field reads or writes, never across a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cred/secret.hpp"
#include "proxy/rules/own_answers.hpp"
#include "proxy/rules/rewrite.hpp"
#include "tls/pin_verifier.hpp"

namespace pellora::proxy {

using Clock = std::chrono::steady_clock;

struct Login {
    std::string user;
    cred::Secret password;
};

// The device a session is opened for, handed over whole by whoever opens it.
struct RouterTarget {
    std::string host;          // what upstream connections dial (a link-local address carries its zone)
    std::string authority;     // as the Host header names the device, never with a zone
    std::string expected_key;  // fingerprint of the pinned key
    std::string label;
    std::optional<Login> credentials;
    std::uint16_t port = 0;
    said::Language language = said::Language::english;
};

struct GateState {
    std::optional<std::string> last_error;
    std::optional<Clock::time_point> down_since;
    std::optional<Clock::time_point> last_auto_login;
    std::optional<std::string> ended;  // "signed_out", "router" or "pin_changed"; the first one set stays
    std::uint32_t auto_logins = 0;
    bool pin_mismatch = false;
    bool signed_out = false;
    bool auto_login_running = false;
};

struct SessionStatus {
    bool up = true;
    std::optional<std::uint64_t> down_for_secs;
    std::optional<std::string> last_error;
    bool pin_mismatch = false;
    bool signed_in = false;
    std::uint32_t auto_logins = 0;
    std::optional<std::string> ended;
};

struct GateIo;  // the network side: executor, connection pool, sign-in lock (kept out of this header)

struct Gate {
    RouterTarget target;
    std::string proxy_authority;
    std::string router_authority;
    std::string display_name;
    std::string cookie_name;
    std::string token;
    std::atomic<bool> token_used{false};
    // Every connection of the session is held to the key it was opened with, and records here what it saw.
    std::shared_ptr<tls::PinVerifier> verifier;

    mutable std::mutex state_lock;
    GateState state;
    mutable std::mutex jar_lock;  // taken after the state lock, never before it
    Jar jar;

    std::unique_ptr<GateIo> io;

    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
};

// Records a failure to reach the device: a changed key ends the session for good.
void mark_pin_changed(Gate& gate, bool key_mismatch, const std::string& failure_text);
// Forgets the failure mark; answers whether the device had been marked as not answering.
bool clear_upstream_failure(Gate& gate);
void set_ended_once(GateState& state, const char* reason);

SessionStatus session_snapshot(const Gate& gate);
PageFacts page_facts(const Gate& gate);

}  // namespace pellora::proxy
