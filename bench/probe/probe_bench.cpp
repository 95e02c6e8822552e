// The probe against the simulated device, beside a bare OpenSSL handshake to the same device in the same run:
// the probe should take at most 1.2 times as long.
#include "device.hpp"
#include "pin/pin_keys.hpp"
#include "pin/verdict.hpp"
#include "trust/probe.hpp"

#include <benchkit/benchkit.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

namespace {

// A handshake with OpenSSL's defaults and no certificate check, then the connection closed.
void bare_handshake(SSL_CTX* ctx, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
    SSL_free(ssl);
    close(fd);
}

// The probe's network part and its judgement: the port search over one answering port, judge_key and the
// record.
void probe(const std::string& host, const std::vector<std::uint16_t>& ports, const pellora::Pins& pins) {
    boost::asio::io_context io;
    std::optional<pellora::Result<pellora::PortSearch>> found;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { found.emplace(co_await pellora::search_ports(host, ports)); },
        boost::asio::detached);
    io.run();
    if (!*found || !(*found)->answer) throw std::runtime_error("no answer");
    const std::uint16_t port = (*found)->answer->port;
    auto verdict = pellora::judge_key(pins, pellora::KeyPlace{pellora::pin_key(host, port), {}, std::nullopt, port},
                                      (*found)->answer->seen);
    if (pellora::probe_record_json(host, **found, verdict).empty()) throw std::runtime_error("no record");
}

}  // namespace

int main() {
    devsim::Device device;
    if (auto failure = device.start()) {
        std::cerr << *failure << "\n";
        return 1;
    }
    const std::vector<std::uint16_t> ports{device.port()};
    const std::string host = "127.0.0.1";
    const pellora::Pins pins;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    auto bare = benchkit::measure([&] { bare_handshake(ctx, device.port()); }, 200, 1.0, 5000);
    auto ours = benchkit::measure([&] { probe(host, ports, pins); }, 200, 1.0, 5000);
    SSL_CTX_free(ctx);

    benchkit::Report report("probe against the simulated device (loopback)");
    report.time("bare OpenSSL handshake (median)", bare);
    report.time("probe: port search, key judged, record (median)", ours);
    report.ratio("probe / bare handshake", ours, bare, "goal <= 1.2");
    report.print();
    return 0;
}
