#pragma once
// A simulated Kelvra OS device: a TLS server with a self-signed certificate, the login interface and a small
// web interface, with switches for the ways a real device fails. Tests start one on 127.0.0.1 port 0 and ask
// it what it saw; the devsim program runs the same class for a person to try the launcher with.
#include "identity.hpp"
#include "site.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// How the device answers a new connection.
enum class Mode {
    tls,         // HTTPS, as a device does
    silent,      // accepts the connection and never says anything
    plain_http,  // HTTP without TLS
    alpn_h2,     // TLS that insists on the application protocol "h2"
};

std::optional<Mode> mode_named(const std::string& name);
std::string name_of(Mode mode);

struct Listen {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system chooses
};

struct Options {
    std::vector<Listen> listen{Listen{}};
    KeyType key = KeyType::p256;
    std::shared_ptr<EVP_PKEY> kept_key;  // the key to start with (its own type); unset: a new key of type `key`
    bool expired_certificate = false;
    Mode mode = Mode::tls;
    std::string user = "admin";
    std::string password = "admin";
};

struct LoggedRequest {
    std::uint16_t port = 0;  // the device's port it came in on
    std::string method;
    std::string target;
    Headers headers;
    std::uint64_t body_size = 0;
};

// What a client offered in its TLS greeting, for checking exactly what the launcher offers.
struct ClientHello {
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> versions;  // supported_versions
    std::vector<std::uint16_t> groups;    // supported_groups
    std::vector<std::uint16_t> signature_schemes;
    std::vector<std::string> alpn;
    std::optional<std::string> server_name;
};

class Device {
public:
    explicit Device(Options options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Binds every listen address and starts serving on a thread of its own. Answers why it could not.
    std::optional<std::string> start();
    void stop();

    // The port bound for the i-th listen address (the chosen one when 0 was asked for).
    std::uint16_t port(std::size_t i = 0) const;

    std::vector<std::uint8_t> spki_der() const;
    std::vector<std::uint8_t> certificate_der() const;
    KeyType key_type() const;
    std::shared_ptr<EVP_PKEY> key() const;  // the HTTPS key it has now, private part included

    // Switches for the failure cases; each applies to connections accepted after it.
    void rotate_key(std::optional<KeyType> type = std::nullopt);  // a new key (a reset device)
    void renew_certificate();                                     // a new certificate over the same key
    void set_mode(Mode mode);
    void go_down();  // stops listening and drops every open connection
    void come_up();  // listens again on the same ports
    void kick();     // ends every session from the device's side
    void throttle(std::optional<unsigned> seconds);
    void override_login(std::optional<CannedAnswer> answer);
    void override_logout(std::optional<CannedAnswer> answer);
    void flood_cookies(std::size_t count, std::size_t size);  // see Site::flood_cookies

    // What the device saw.
    std::uint64_t accepted() const;    // TCP connections accepted
    std::uint64_t handshakes() const;  // TLS handshakes completed
    std::uint64_t requests() const;    // HTTP requests read
    std::vector<LoggedRequest> request_log() const;
    std::vector<ClientHello> client_hellos() const;  // one per TLS greeting, in arrival order
    std::size_t sessions() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
