#pragma once
// Finding the port on which a device answers over TLS, and the record the probe answers: what the device
// presented, the ports that failed on the way, and what the key means on this machine.
#include "connection/device_port.hpp"
#include "connection/connect_failure.hpp"
#include "pin/seen.hpp"
#include "pin/verdict.hpp"
#include "result/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellora::trust {

inline constexpr std::uint16_t https_port = 443;

// The typed port alone; else 17845 then 443, with the remembered port first when it is one of them.
std::vector<std::uint16_t> ports_to_try(std::optional<std::uint16_t> typed, std::optional<std::uint16_t> remembered);

struct PortFailure {
    std::uint16_t port = 0;
    std::string error;  // the failure's sentence
    bool operator==(const PortFailure&) const = default;
};

struct PortAnswer {
    std::uint16_t port = 0;
    pin::Seen seen;
};

struct PortSearch {
    std::vector<PortFailure> failed;   // in the order tried
    std::optional<PortAnswer> answer;  // absent when no port answered
};

// Tries the ports one after another and stops at the first that answers. A name that does not resolve ends
// the search at once with that failure's sentence.
boost::asio::awaitable<Result<PortSearch>> search_ports(std::string host, std::vector<std::uint16_t> ports);

// True when the host is not an IPv4 or IPv6 address in text (a name a resolver turns into an address).
bool host_is_name(const std::string& host);

// The probe's answer as compact JSON, keys in their order. Without an answer the verdict is "none".
std::string probe_record_json(const std::string& host, const PortSearch& search,
                              const std::optional<pin::Verdict>& verdict);

}  // namespace pellora::trust
