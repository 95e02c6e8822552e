#pragma once
// A TLS peer whose every answer a test writes itself, byte for byte, and which keeps every request's exact
// bytes: for what the simulated device cannot show (the sign-in's wire form, a kept connection that the
// device gave up without saying so, redirects).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

class ScriptedDevice {
public:
    // Given a request's bytes and its number on its connection (0 for the first), answers the bytes to send,
    // or nothing to close the connection without answering.
    using Script = std::function<std::optional<std::string>(const std::string& request, int on_connection)>;

    explicit ScriptedDevice(Script script);
    ~ScriptedDevice();

    std::uint16_t port() const { return port_; }
    std::string fingerprint() const { return fingerprint_; }
    std::vector<std::string> requests() const;
    int handshakes() const { return handshakes_; }

private:
    void serve(int fd);
    struct Tls;
    std::unique_ptr<Tls> tls_;
    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::atomic<int> handshakes_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

std::string ok_answer(const std::string& body, const std::string& extra_headers = {});

}  // namespace proxytest
