#pragma once
// What the application state keeps for each open router window: who the session is for, where its window was
// placed, how many further windows it has, and the handle of its local proxy. Dropping a record drops the
// handle, and with it the proxy's listener.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "proxy/gate.hpp"
#include "proxy/session.hpp"
#include "said/language.hpp"
#include "settings/settings.hpp"

namespace pellora::ports {

struct RouterSession {
    std::string label;      // the display name
    std::string address;    // as the request named it, without surrounding white space
    std::string port_note;  // as the page composed it
    std::string authority;  // the router's, as the Host header names it
    proxy::ProxyHandle proxy;
    std::string user;           // the user the sign-in used; empty when there was none
    std::string placement_key;  // "key:" and the key's fingerprint, or "serial:" and the device's serial
    said::Language language = said::Language::english;
    std::string signin_error;
    std::optional<std::string> entry_id;
    std::optional<settings::Place> place;  // the window's outer frame, once restored, moved or resized
    std::uint32_t extra_windows = 0;
    std::uint16_t port = 0;

    static constexpr std::string_view signin = "saved";
};

// Ordered by window label.
using RouterSessions = std::map<std::string, RouterSession>;

// The session's health as the page reads it: up, down_for_secs, last_error, pin_mismatch, signed_in,
// auto_logins, ended, in that order, absent values as null.
void write_session_status(json::Writer& out, const proxy::SessionStatus& status);

}  // namespace pellora::ports
