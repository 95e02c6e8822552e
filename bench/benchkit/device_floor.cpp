#include "benchkit/device_floor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <utility>

namespace benchkit {

std::unique_ptr<devsim::Device> start_device(devsim::Options options) {
    auto device = std::make_unique<devsim::Device>(std::move(options));
    if (auto failure = device->start()) {
        std::cerr << "the simulated device did not start: " << *failure << "\n";
        return nullptr;
    }
    return device;
}

TlsConnection::TlsConnection(TlsConnection&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

TlsConnection::~TlsConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

void TlsConnection::write(std::string_view bytes) {
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) throw std::runtime_error("write");
}

std::string TlsConnection::read_until(std::string_view text) {
    std::string read;
    char buffer[4096];
    while (read.find(text) == std::string::npos) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("read");
        read.append(buffer, static_cast<std::size_t>(n));
    }
    return read;
}

BareTls::BareTls() : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
}

BareTls::~BareTls() { SSL_CTX_free(ctx_); }

TlsConnection BareTls::connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    SSL* ssl = SSL_new(ctx_);
    TlsConnection connection(ssl, fd);  // closes both should a step below fail
    // The product's connections send small requests at once; so does the floor.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
    return connection;
}

}  // namespace benchkit
