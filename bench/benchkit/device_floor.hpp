#pragma once
// The simulated device for the benchmarks that talk to one, and the floor they are measured against: TLS
// connections to it as a bare OpenSSL client makes them, with no check of the device's key and every
// handshake a full one. For a server that must be trusted by its chain, VerifiedTls is the floor: the same
// bare client with the chain and the address checked against the roots of one CA file.
//
//   auto device = benchkit::start_device();
//   if (!device) return 1;
//   benchkit::BareTls tls;
//   auto bare = benchkit::measure([&] { tls.connect(device->port()); });
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace benchkit {

// The device listening on loopback; nothing when it could not start (the reason went to standard error).
std::unique_ptr<devsim::Device> start_device(devsim::Options options = {});

// One connection; closed when it goes.
class TlsConnection {
public:
    TlsConnection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
    TlsConnection(TlsConnection&& other) noexcept;
    TlsConnection& operator=(TlsConnection&&) = delete;
    ~TlsConnection();

    void write(std::string_view bytes);
    // Reads until the text has arrived; gives everything read.
    std::string read_until(std::string_view text);

private:
    SSL* ssl_;
    int fd_;
};

class BareTls {
public:
    BareTls();
    ~BareTls();
    BareTls(const BareTls&) = delete;
    BareTls& operator=(const BareTls&) = delete;

    // A TCP connection to 127.0.0.1 and a full handshake on it; throws when either fails.
    TlsConnection connect(std::uint16_t port);

protected:
    SSL_CTX* ctx_;
};

// BareTls that verifies: the server's chain must lead to a root of the CA file and its certificate must name
// 127.0.0.1. The roots are read from the file either for every handshake (OpenSSL's own file loader, as a
// client that must see a changed root at once reads them) or once, when the floor is made.
class VerifiedTls : private BareTls {
public:
    enum class Roots { read_per_handshake, read_once };
    VerifiedTls(std::string ca_file, Roots roots);

    // As BareTls::connect; throws when the chain or the name does not verify.
    TlsConnection connect(std::uint16_t port);

private:
    std::string ca_file_;
    Roots roots_;
};

}  // namespace benchkit
