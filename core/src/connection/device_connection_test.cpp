// Connections to the simulated device over loopback: what each one learns, and the sentence of every way
// one can fail.
#include "connection/device_connection.hpp"

#include "addr/legacy_number.hpp"
#include "device.hpp"
#include "pin/fingerprint.hpp"
#include "testkit/awaitable.hpp"
#include "testkit/testkit.hpp"
#include "text/ascii.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace pellora::connection {
namespace {

namespace asio = boost::asio;

// Sockets and streams that a test gets back are tied to the context that made them, so the context
// outlives every test rather than each call.
asio::io_context& test_context() {
    static asio::io_context io;
    return io;
}

template <typename T>
T run(asio::awaitable<T> operation) {
    return testkit::run_to_end(test_context(), std::move(operation));
}

std::unique_ptr<devsim::Device> started(devsim::Options options = {}) {
    auto device = std::make_unique<devsim::Device>(std::move(options));
    auto failure = device->start();
    EXPECT_FALSE(failure) << *failure;
    return device;
}

pin::Seen seen_of(const devsim::Device& device) {
    return pin::Seen{pin::fingerprint_of(device.spki_der()), pin::fingerprint_of(device.certificate_der())};
}

std::string failure_text(const Connected<pin::Seen>& result) {
    if (auto* failure = std::get_if<ConnectFailure>(&result)) return failure->text();
    return "(connected)";
}

// A TCP listener on 127.0.0.1 at a port the system chooses; its address, port included.
int loopback_listener(int backlog, sockaddr_in& address) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, backlog);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return listener;
}

// A listener that never accepts, its queue filled, so that a further connection attempt hangs.
struct FullBacklog {
    int listener = -1;
    std::vector<int> queued;
    std::uint16_t port = 0;
    FullBacklog() {
        sockaddr_in address;
        listener = loopback_listener(0, address);
        port = ntohs(address.sin_port);
        for (int i = 0; i < 2; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            queued.push_back(fd);
        }
        // The queue is full once a connection has completed into it: the listener then takes no further
        // handshake. The wait ends as soon as one has; the bound is only for a machine where none ever does.
        if (!one_completed(std::chrono::seconds(60))) ADD_FAILURE() << "no connection completed into the queue";
    }
    bool one_completed(std::chrono::seconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> polled;
            for (int fd : queued) polled.push_back(pollfd{fd, POLLOUT, 0});
            if (poll(polled.data(), polled.size(), 100) <= 0) continue;
            for (const auto& p : polled) {
                int error = -1;
                socklen_t length = sizeof error;
                if ((p.revents & POLLOUT) && getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                    return true;
            }
        }
        return false;
    }
    ~FullBacklog() {
        for (int fd : queued) close(fd);
        close(listener);
    }
};

// How a server writes its certificate's outermost length.
enum class OuterLength {
    long_form,   // one byte longer than needed: readable, but not DER
    indefinite,  // 0x80 and an end-of-contents mark: BER only
};

// A TLS 1.2 server (whose Certificate message travels in the clear) that sends its certificate with the outer
// length written another way, as a device with another TLS library may. The server's own handshake record does
// not know of the change, so the handshake fails at its end; what the client saw of the certificate is what
// matters here.
class OtherOuterLengthServer {
public:
    explicit OtherOuterLengthServer(OuterLength form)
        : form_(form), identity_(devsim::make_identity(devsim::KeyType::p256, false)) {
        sockaddr_in address;
        listener_ = loopback_listener(1, address);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve_one(); });
    }
    ~OtherOuterLengthServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::uint8_t> spki_der() const { return identity_.spki_der(); }
    std::vector<std::uint8_t> certificate_der() const { return identity_.certificate_der(); }

    // The certificate in the form this server sends it.
    std::vector<std::uint8_t> sent_certificate() const { return rewritten(certificate_der()); }

private:
    std::vector<std::uint8_t> rewritten(const std::vector<std::uint8_t>& der) const {
        // A certificate of 256 bytes to 64 KiB starts 0x30 0x82 and two length bytes.
        EXPECT_EQ(der[1], 0x82);
        const std::vector<std::uint8_t> contents(der.begin() + 4, der.end());
        std::vector<std::uint8_t> out{0x30};
        if (form_ == OuterLength::long_form) {
            out.insert(out.end(), {0x83, 0x00, der[2], der[3]});
            out.insert(out.end(), contents.begin(), contents.end());
        } else {
            out.push_back(0x80);
            out.insert(out.end(), contents.begin(), contents.end());
            out.insert(out.end(), {0x00, 0x00});
        }
        return out;
    }

    static void put24(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value) {
        bytes[at] = static_cast<std::uint8_t>(value >> 16);
        bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
        bytes[at + 2] = static_cast<std::uint8_t>(value);
    }

    // One handshake record's payload with the Certificate message's first certificate replaced.
    std::vector<std::uint8_t> with_certificate_rewritten(const std::vector<std::uint8_t>& payload) const {
        std::vector<std::uint8_t> out;
        for (std::size_t at = 0; at + 4 <= payload.size();) {
            const std::size_t length =
                std::size_t{payload[at + 1]} << 16 | std::size_t{payload[at + 2]} << 8 | payload[at + 3];
            std::vector<std::uint8_t> message(payload.begin() + at, payload.begin() + at + 4 + length);
            at += 4 + length;
            if (message[0] == 11) {
                const std::size_t first = std::size_t{message[7]} << 16 | std::size_t{message[8]} << 8 | message[9];
                std::vector<std::uint8_t> original(message.begin() + 10, message.begin() + 10 + first);
                EXPECT_EQ(original, certificate_der());
                std::vector<std::uint8_t> replaced(message.begin(), message.begin() + 10);
                const auto sent = rewritten(original);
                replaced.insert(replaced.end(), sent.begin(), sent.end());
                replaced.insert(replaced.end(), message.begin() + 10 + first, message.end());
                put24(replaced, 7, sent.size());
                put24(replaced, 4, replaced.size() - 7);
                put24(replaced, 1, replaced.size() - 4);
                message = std::move(replaced);
            }
            out.insert(out.end(), message.begin(), message.end());
        }
        return out;
    }

    // Forwards the server's complete records to the client, the Certificate message rewritten.
    void flush(int client, BIO* from, std::vector<std::uint8_t>& pending) const {
        std::uint8_t chunk[16384];
        int got;
        while ((got = BIO_read(from, chunk, sizeof chunk)) > 0) pending.insert(pending.end(), chunk, chunk + got);
        while (pending.size() >= 5) {
            const std::size_t length = std::size_t{pending[3]} << 8 | pending[4];
            if (pending.size() < 5 + length) break;
            std::vector<std::uint8_t> payload(pending.begin() + 5, pending.begin() + 5 + length);
            if (pending[0] == 22) payload = with_certificate_rewritten(payload);
            std::vector<std::uint8_t> record(pending.begin(), pending.begin() + 3);
            record.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
            record.push_back(static_cast<std::uint8_t>(payload.size()));
            record.insert(record.end(), payload.begin(), payload.end());
            (void)!send(client, record.data(), record.size(), MSG_NOSIGNAL);
            pending.erase(pending.begin(), pending.begin() + 5 + length);
        }
    }

    void serve_one() {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx, identity_.certificate.get());
        SSL_CTX_use_PrivateKey(ctx, identity_.key.get());
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        std::vector<std::uint8_t> pending;
        for (;;) {
            const int done = SSL_do_handshake(ssl);
            flush(client, out, pending);
            if (done == 1 || SSL_get_error(ssl, done) != SSL_ERROR_WANT_READ) break;
            std::uint8_t chunk[16384];
            const ssize_t got = recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            BIO_write(in, chunk, static_cast<int>(got));
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(client);
    }

    OuterLength form_;
    devsim::Identity identity_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(ConnectFailure, SentencesOfTheFourKinds) {
    EXPECT_EQ(ConnectFailure::nothing_answered("no answer in 2500 ms").text(),
              "nothing answered (no answer in 2500 ms)");
    EXPECT_EQ(ConnectFailure::not_https("x").text(), "it answered, but not as HTTPS (x)");
    EXPECT_EQ(ConnectFailure::different_key().text(), "it presented a DIFFERENT key from the one pinned for it");
    EXPECT_EQ(ConnectFailure::name_unresolved("y").text(), "the name does not resolve (y)");
}

TEST(SplitZone, NumericZonesOnly) {
    auto scoped = split_zone("fe80::1%7", 17845);
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->address().to_v6().scope_id(), 7u);
    EXPECT_EQ(scoped->port(), 17845);
    ASSERT_TRUE(split_zone("fe80::1%+7", 1));
    EXPECT_EQ(split_zone("fe80::1%+7", 1)->address().to_v6().scope_id(), 7u);
    EXPECT_TRUE(split_zone("fe80::1%4294967295", 1));
    for (const char* host : {"fe80::1%", "fe80::1%eth0", "fe80::1%-1", "fe80::1%4294967296", "fe80::1", "[fe80::1]%7",
                             "10.0.0.1%7", "fe80::1%+"})
        EXPECT_FALSE(split_zone(host, 1)) << host;
}

TEST(TakeSeen, RecordsTheKeyOfEveryAcceptedKeyType) {
    for (auto type :
         {devsim::KeyType::p256, devsim::KeyType::p384, devsim::KeyType::ed25519, devsim::KeyType::rsa2048}) {
        auto device = started(devsim::Options{.key = type});
        auto result = take_seen_blocking("127.0.0.1", device->port());
        ASSERT_TRUE(std::holds_alternative<pin::Seen>(result)) << devsim::name_of(type) << ": " << failure_text(result);
        EXPECT_EQ(std::get<pin::Seen>(result), seen_of(*device)) << devsim::name_of(type);
        EXPECT_EQ(device->requests(), 0u) << "nothing is sent over a probing connection";
    }
}

TEST(TakeSeen, AnExpiredCertificateStillShowsItsKey) {
    auto device = started(devsim::Options{.expired_certificate = true});
    EXPECT_EQ(std::get<pin::Seen>(take_seen_blocking("127.0.0.1", device->port())), seen_of(*device));
}

TEST(TakeSeen, OverIpv6LoopbackAndByName) {
    auto device = started(devsim::Options{.listen = {{"::1", 0}}});
    EXPECT_EQ(std::get<pin::Seen>(take_seen_blocking("::1", device->port())), seen_of(*device));
    // localhost names both loopback addresses; whichever does not answer is passed over.
    auto v4 = started(devsim::Options{.listen = {{"127.0.0.1", 0}}});
    EXPECT_EQ(std::get<pin::Seen>(take_seen_blocking("localhost", v4->port())), seen_of(*v4));
}

TEST(ConnectTls, OffersExactlyTheDeviceProfile) {
    auto device = started();
    ASSERT_TRUE(std::holds_alternative<pin::Seen>(take_seen_blocking("127.0.0.1", device->port())));
    auto hellos = device->client_hellos();
    ASSERT_EQ(hellos.size(), 1u);
    const auto& hello = hellos[0];
    EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
    // TLS 1.3 suites, then the ECDHE suites of TLS 1.2 (the signalling suite for renegotiation may follow).
    std::vector<std::uint16_t> suites(hello.cipher_suites.begin(), hello.cipher_suites.begin() + 9);
    EXPECT_EQ(suites,
              (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8}));
    for (std::size_t i = 9; i < hello.cipher_suites.size(); ++i) EXPECT_EQ(hello.cipher_suites[i], 0x00ff);
    EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
    EXPECT_EQ(hello.signature_schemes,
              (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}));
    EXPECT_EQ(hello.alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_FALSE(hello.server_name) << "no server name for an address";
}

TEST(ConnectTls, SendsTheServerNameOnlyForNames) {
    auto device = started();
    ASSERT_TRUE(std::holds_alternative<pin::Seen>(take_seen_blocking("localhost", device->port())));
    auto hellos = device->client_hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, "localhost");
}

TEST(ConnectTls, HeldToThePinnedKey) {
    auto device = started();
    auto other = started();
    auto verifier = tls::new_pin_verifier(seen_of(*device).spki);
    auto connect = [&](const devsim::Device& to) { return run(connect_tls("127.0.0.1", to.port(), verifier)); };

    auto good = connect(*device);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TlsStream>>(good));

    // The same verifier on a connection to another device: that connection alone is a key mismatch, and the
    // verifier holds what the other device presented.
    auto wrong = connect(*other);
    ASSERT_TRUE(std::holds_alternative<ConnectFailure>(wrong));
    EXPECT_EQ(std::get<ConnectFailure>(wrong), ConnectFailure::different_key());
    EXPECT_EQ(verifier->seen(), seen_of(*other));

    // Every connection of the program is made from one configuration: a connection held to the other
    // device's key is judged by that key alone, and the connections held to the first key stay held to it.
    auto its_own = run(connect_tls("127.0.0.1", other->port(), tls::new_pin_verifier(seen_of(*other).spki)));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TlsStream>>(its_own));
    EXPECT_EQ(std::get<ConnectFailure>(connect(*other)), ConnectFailure::different_key());

    // A renewed certificate over the same key is still the pinned device.
    device->renew_certificate();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TlsStream>>(connect(*device)));
    // A rotated key is not.
    device->rotate_key();
    EXPECT_EQ(std::get<ConnectFailure>(connect(*device)).text(),
              "it presented a DIFFERENT key from the one pinned for it");
}

TEST(ConnectTls, AConnectionHeldToNoVerifierIsRefused) {
    auto device = started();
    asio::io_context io;
    TlsStream stream(io, tls::pin_client_config());
    boost::system::error_code error;
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), device->port()}, error);
    ASSERT_FALSE(error) << error.message();
    stream.handshake(asio::ssl::stream_base::client, error);
    EXPECT_TRUE(error);
    EXPECT_EQ(device->handshakes(), 0u);
}

TEST(ConnectTls, ALowerCaseFingerprintNeverMatches) {
    auto device = started();
    const std::string lower = text::ascii_lower(seen_of(*device).spki);
    auto result = run(connect_tls("127.0.0.1", device->port(), tls::new_pin_verifier(lower)));
    EXPECT_EQ(std::get<ConnectFailure>(result), ConnectFailure::different_key());
}

TEST(ConnectTls, FailuresThatAreNotHttps) {
    struct Case {
        const char* name;
        devsim::Options options;
        std::string detail_part;
    };
    const Case cases[] = {
        {"RSA-1024 verifies nothing", devsim::Options{.key = devsim::KeyType::rsa1024}, "EE certificate key too weak"},
        {"a server insisting on h2", devsim::Options{.mode = devsim::Mode::alpn_h2}, "bad extension"},
        {"plain HTTP", devsim::Options{.mode = devsim::Mode::plain_http}, "wrong version number"},
    };
    for (const auto& c : cases) {
        auto device = started(c.options);
        auto result = take_seen_blocking("127.0.0.1", device->port());
        ASSERT_TRUE(std::holds_alternative<ConnectFailure>(result)) << c.name;
        const auto& failure = std::get<ConnectFailure>(result);
        EXPECT_EQ(failure.kind, ConnectFailure::Kind::not_https) << c.name << ": " << failure.text();
        EXPECT_NE(failure.detail.find(c.detail_part), std::string::npos) << c.name << ": " << failure.text();
        EXPECT_FALSE(failure.detail.empty()) << c.name;
        EXPECT_EQ(device->handshakes(), 0u) << c.name;
    }
}

TEST(ConnectTls, TheCertificateIsJudgedAsTheServerSentIt) {
    // A longer outer length than needed is readable: the fingerprint is over the bytes received, not over
    // OpenSSL's own encoding of what it parsed.
    {
        OtherOuterLengthServer server(OuterLength::long_form);
        auto verifier = tls::new_pin_verifier(pin::fingerprint_of(server.spki_der()));
        run(connect_tls("127.0.0.1", server.port(), verifier));
        ASSERT_TRUE(verifier->seen());
        EXPECT_EQ(verifier->seen()->spki, pin::fingerprint_of(server.spki_der()));
        EXPECT_EQ(verifier->seen()->cert, pin::fingerprint_of(server.sent_certificate()));
        EXPECT_NE(verifier->seen()->cert, pin::fingerprint_of(server.certificate_der()));
    }
    // An indefinite length is not DER: refused as badly encoded, so nothing is recorded.
    {
        OtherOuterLengthServer server(OuterLength::indefinite);
        auto verifier = tls::new_pin_verifier(std::nullopt);
        auto result = run(connect_tls("127.0.0.1", server.port(), verifier));
        ASSERT_TRUE(std::holds_alternative<ConnectFailure>(result));
        EXPECT_EQ(std::get<ConnectFailure>(result).kind, ConnectFailure::Kind::not_https);
        EXPECT_FALSE(verifier->seen());
    }
}

TEST(ConnectTls, AWeakKeyIsRefusedEvenWhenItIsTheExpectedOne) {
    auto device = started(devsim::Options{.key = devsim::KeyType::rsa1024});
    auto verifier = tls::new_pin_verifier(seen_of(*device).spki);
    auto result = run(connect_tls("127.0.0.1", device->port(), verifier));
    ASSERT_TRUE(std::holds_alternative<ConnectFailure>(result));
    EXPECT_EQ(std::get<ConnectFailure>(result).kind, ConnectFailure::Kind::not_https);
    EXPECT_EQ(verifier->seen(), seen_of(*device));
}

TEST(ConnectTls, AHandshakeThatNeverFinishesEndsAfterTenSeconds) {
    auto device = started(devsim::Options{.mode = devsim::Mode::silent});
    auto began = std::chrono::steady_clock::now();
    auto result = take_seen_blocking("127.0.0.1", device->port());
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(failure_text(result), "it answered, but not as HTTPS (the handshake did not finish)");
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_EQ(device->accepted(), 1u);
}

TEST(DialTcp, NothingAnsweredOnAClosedPort) {
    auto text = failure_text(take_seen_blocking("127.0.0.1", testkit::closed_loopback_port()));
    EXPECT_EQ(text, "nothing answered (Connection refused)");
}

TEST(DialTcp, AConnectionThatHangsEndsAfter2500Ms) {
    FullBacklog full;
    auto began = std::chrono::steady_clock::now();
    auto text = failure_text(take_seen_blocking("127.0.0.1", full.port));
    EXPECT_EQ(text, "nothing answered (no answer in 2500 ms)");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
}

TEST(DialTcp, NamesThatDoNotResolve) {
    auto text = failure_text(take_seen_blocking("no-such-device.invalid", 17845));
    EXPECT_EQ(text.rfind("the name does not resolve (", 0), 0u) << text;
}

TEST(DialTcp, LegacyNumbersAreNeverDialled) {
    auto device = started(devsim::Options{.listen = {{"127.0.0.1", 0}}});
    for (const char* host : {"127.1", "2130706433", "0177.0.0.1", "0x7f.0.0.1"}) {
        auto result = take_seen_blocking(host, device->port());
        ASSERT_TRUE(std::holds_alternative<ConnectFailure>(result)) << host;
        EXPECT_EQ(std::get<ConnectFailure>(result),
                  ConnectFailure::name_unresolved(std::string(addr::legacy_number_detail)))
            << host;
    }
    EXPECT_EQ(device->accepted(), 0u);
}

TEST(DialTcp, NagleIsOff) {
    auto device = started();
    auto socket = run(dial_tcp("127.0.0.1", device->port()));
    ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::socket>(socket));
    asio::ip::tcp::no_delay option;
    std::get<asio::ip::tcp::socket>(socket).get_option(option);
    EXPECT_TRUE(option.value());
}

}  // namespace
}  // namespace pellora::connection
