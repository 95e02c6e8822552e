#pragma once
// The router window as the tests play it: a plain TCP client that writes request bytes exactly as given and
// reads one answer at a time, on one kept connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proxytest {

struct Answer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as they arrived
    std::string body;
    bool closed_after = false;  // the proxy asked to close, or closed
    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
};

class WindowClient {
public:
    explicit WindowClient(std::uint16_t port);
    ~WindowClient();
    void send(const std::string& bytes);
    // As send, but a connection the proxy has closed or reset only makes it answer false.
    bool try_send(const std::string& bytes);
    // Says that nothing more will be sent (the window's half of the connection ends).
    void finish_sending();
    Answer read(bool head_request = false);
    // As read, but nothing when the proxy closes the connection before any answer.
    std::optional<Answer> read_or_closed(bool head_request = false);
    Answer exchange(const std::string& bytes, bool head_request = false) {
        send(bytes);
        return read(head_request);
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A request as a web view would send it: request line, the given header lines, CRLFs, body.
std::string request_bytes(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body = {});

}  // namespace proxytest
