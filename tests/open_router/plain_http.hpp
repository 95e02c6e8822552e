#pragma once
// The router window as a test plays it: one HTTP/1.1 request over plain TCP to the local proxy on 127.0.0.1,
// answered whole (the connection is closed after it).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace opentest {

struct PlainAnswer {
    unsigned status = 0;  // 0 when nothing answered
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

PlainAnswer plain_get(std::uint16_t port, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers);

// The TCP ports this process listens on (IPv4), in /proc's order.
std::vector<std::uint16_t> listening_ports();

// Whether anything accepts a connection on 127.0.0.1 at the port.
bool port_open(std::uint16_t port);

}  // namespace opentest
