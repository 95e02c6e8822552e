#pragma once
// Why a connection to a device failed, in the four ways the person is told about.
#include "said/said.hpp"

#include <string>
#include <string_view>

namespace pellora::connection {

// The details this layer words itself; every other detail is the system's or the TLS library's text.
inline const std::string no_answer_in_2500_ms = std::string(said::no_answer_in) + " 2500 ms";
inline constexpr std::string_view no_address_detail = "no address";
inline constexpr std::string_view handshake_unfinished_detail = "the handshake did not finish";
inline constexpr std::string_view no_certificate_detail = "no certificate was presented";

struct ConnectFailure {
    enum class Kind { nothing_answered, not_https, different_key, name_unresolved };
    Kind kind = Kind::nothing_answered;
    std::string detail;  // empty for different_key

    static ConnectFailure nothing_answered(std::string detail) { return {Kind::nothing_answered, std::move(detail)}; }
    static ConnectFailure not_https(std::string detail) { return {Kind::not_https, std::move(detail)}; }
    static ConnectFailure different_key() { return {Kind::different_key, {}}; }
    static ConnectFailure name_unresolved(std::string detail) { return {Kind::name_unresolved, std::move(detail)}; }

    // "{fixed words} ({detail})", or the different-key sentence alone.
    std::string text() const;
    bool operator==(const ConnectFailure&) const = default;
};

}  // namespace pellora::connection
