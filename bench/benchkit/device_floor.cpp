/*
 * Starts the simulated device and opens plain blocking TLS connections to loopback for use as a
 * yardstick. Both clients share one connect routine and differ in a step run on the fresh SSL
 * object before the handshake, where the verifying client sets the expected address and, if asked,
 * loads the roots. Failures are thrown as exceptions, except for a device that does not start,
 * which gives a null pointer.
 */
#include "benchkit/device_floor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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

// The source is left with a null SSL and descriptor -1, which its destructor skips, so each handle
// is released once.
TlsConnection::TlsConnection(TlsConnection&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

TlsConnection::~TlsConnection() {
    if (ssl_) SSL_free(ssl_);
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves the socket open and it is
    // closed here.
    if (fd_ >= 0) ::close(fd_);
}

void TlsConnection::write(std::string_view bytes) {
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) throw std::runtime_error("write");
}

// Searches everything read so far, so a text split across two reads is still found. The result may
// run past the text, and a connection that ends first throws.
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

namespace {

// A TCP connection to 127.0.0.1 and a full handshake on it, the connection made ready by `prepare` before.
template <typename Prepare>
TlsConnection connect_with(SSL_CTX* ctx, std::uint16_t port, Prepare prepare) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    SSL* ssl = SSL_new(ctx);
    TlsConnection connection(ssl, fd);  // closes both should a step below fail
    prepare(ssl);
    // The product's connections send small requests at once; so does the floor.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    // The socket is already connected here, since SSL_connect starts the handshake on it at once.
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
    return connection;
}

}  // namespace

TlsConnection BareTls::connect(std::uint16_t port) {
    return connect_with(ctx_, port, [](SSL*) {});
}

VerifiedTls::VerifiedTls(std::string ca_file, Roots roots) : ca_file_(std::move(ca_file)), roots_(roots) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Roots loaded here sit in the shared context, so every later connection uses them without
    // touching the file; a file changed afterwards goes unnoticed.
    if (roots_ == Roots::read_once && SSL_CTX_load_verify_file(ctx_, ca_file_.c_str()) != 1) {
        throw std::runtime_error("roots");
    }
}

TlsConnection VerifiedTls::connect(std::uint16_t port) {
    return connect_with(ctx_, port, [&](SSL* ssl) {
        // Without an expected address OpenSSL would check only the chain and accept a certificate
        // issued for another host.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") != 1) throw std::runtime_error("name");
        if (roots_ == Roots::read_once) return;
        X509_STORE* roots = X509_STORE_new();
        const bool loaded =
            roots && X509_STORE_load_file(roots, ca_file_.c_str()) == 1 && SSL_set1_verify_cert_store(ssl, roots) == 1;
        // set1 takes a reference of its own, so this drops only the local one, and the store lives
        // on with the connection. After a failure it frees the store, and a null pointer is
        // allowed.
        X509_STORE_free(roots);
        if (!loaded) throw std::runtime_error("roots");
    });
}

}  // namespace benchkit
