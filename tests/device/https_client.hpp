#pragma once
// A plain HTTPS client for tests that talk to the simulated device directly: it trusts whatever key the
// device shows and speaks HTTP/1.1 one request at a time over one kept connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devtest {

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
};

class HttpsClient {
public:
    // Connects and completes the TLS handshake (offering ALPN "http/1.1"); throws on failure.
    HttpsClient(const std::string& address, std::uint16_t port, bool tls = true);
    ~HttpsClient();

    Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {});
    // The application protocol the server chose.
    std::string alpn() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devtest
