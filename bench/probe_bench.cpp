// The probe's cost against the simulated device, beside a bare OpenSSL handshake to the same device in the
// same run: the probe should stay within 1.2 times the bare handshake.
#include "device.hpp"
#include "pin/verdict.hpp"
#include "trust/probe.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

devsim::Device& device() {
    static devsim::Device* running = [] {
        auto* d = new devsim::Device();
        if (auto failure = d->start()) throw std::runtime_error(*failure);
        return d;
    }();
    return *running;
}

// A TLS 1.3 handshake with OpenSSL's defaults and no certificate check, then the connection closed.
void BM_BareOpenSslHandshake(benchmark::State& state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(device().port());
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) state.SkipWithError("connect");
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) state.SkipWithError("handshake");
        benchmark::DoNotOptimize(SSL_get0_peer_certificate(ssl));
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_BareOpenSslHandshake)->UseRealTime();

// The probe's network part and its judgement: the port search over one answering port, then judge_key.
void BM_Probe(benchmark::State& state) {
    const std::uint16_t port = device().port();
    const std::vector<std::uint16_t> ports{port};
    const std::string host = "127.0.0.1";
    pellora::Pins pins;
    for (auto _ : state) {
        boost::asio::io_context io;
        std::optional<pellora::Result<pellora::PortSearch>> found;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> { found.emplace(co_await pellora::search_ports(host, ports)); },
            boost::asio::detached);
        io.run();
        if (!*found || !(*found)->answer) state.SkipWithError("no answer");
        auto verdict = pellora::judge_key(pins, pellora::KeyPlace{"127.0.0.1:" + std::to_string(port), {}, std::nullopt, port},
                                          (*found)->answer->seen);
        benchmark::DoNotOptimize(pellora::probe_record_json("127.0.0.1", **found, verdict));
    }
}
BENCHMARK(BM_Probe)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
