#pragma once
// Where the updater asks, and the rules an update source address must meet before anything is dialled:
// https to any host, plain http only to "127.0.0.1" and "localhost", user information never sent, a fragment
// never sent.
//
//   auto source = update::source_from_setting(settings.update_url);   // the person's choice, or the build's
//   auto address = update::parse_update_address(source);               // the first rule broken, as a sentence
//   address->host_value;   // "127.0.0.1:8443"
#include <cstdint>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace pellora::update {

// The largest manifest answer that is read: 256 KiB.
inline constexpr std::uint64_t manifest_limit = 262'144;

// The built-in update source: the build setting PELLORA_UPDATE_URL, empty when the build sets none.
std::string_view built_in_source();

// The person's update source without white space around it, or the built-in source when that leaves nothing.
std::string source_from_setting(std::string_view update_url);

// An update source address taken apart for one fetch.
struct UpdateAddress {
    std::string host;        // as written: letter case kept, an IPv6 literal in its brackets
    std::uint16_t port = 0;  // the one written, else 443 or 80
    bool secure = false;     // https
    std::string target;      // path and query as written, "/" when both are empty
    std::string host_value;  // the Host header: the host, and ":port" when the address names one

    // The host as it is dialled and named to TLS: an IPv6 literal without its brackets.
    std::string dial_host() const;
};

// Fails with "No update source is configured yet…", "{} is not a URL" (the address as given), "the update URL
// has no host" or "The update source must be an https:// URL.", in that order of checking.
Result<UpdateAddress> parse_update_address(std::string_view address);

}  // namespace pellora::update
