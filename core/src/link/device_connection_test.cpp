// Connections to the simulated device over loopback: what each one learns, and the sentence of every way
// one can fail.
#include "link/device_connection.hpp"

#include "addr/legacy_number.hpp"
#include "device.hpp"
#include "pin/fingerprint.hpp"
#include "testkit/awaitable.hpp"
#include "testkit/testkit.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellora {
namespace {

namespace asio = boost::asio;

// Sockets and streams that a test gets back are tied to the context that made them, so the context
// outlives every test rather than each call.
asio::io_context& test_context() {
    static asio::io_context io;
    return io;
}

// Runs a coroutine on the shared context and hands back its result as a plain value, so that the
// tests read as straight calls.
template <typename T>
T run(asio::awaitable<T> operation) {
    return testkit::run_to_end(test_context(), std::move(operation));
}

// Gives back a device on which start() has been called. A failed start is recorded with EXPECT
// because ASSERT needs a function that returns void, and *failure is read only when that check
// fails.
std::unique_ptr<devsim::Device> started(devsim::Options options = {}) {
    auto device = std::make_unique<devsim::Device>(std::move(options));
    auto failure = device->start();
    EXPECT_FALSE(failure) << *failure;
    return device;
}

// The fingerprints a connection should report, computed from the device's own key and certificate
// rather than from anything sent. Seen is filled by position: the key first, then the certificate.
Seen seen_of(const devsim::Device& device) {
    return Seen{fingerprint_of(device.spki_der()), fingerprint_of(device.certificate_der())};
}

// Gives one string for either outcome, so an unexpected success shows up in a report as
// "(connected)" instead of throwing.
std::string failure_text(const Connected<Seen>& result) {
    if (auto* failure = std::get_if<ConnectFailure>(&result)) return failure->text();
    return "(connected)";
}

// A listener that never accepts, its queue filled, so that a further connection attempt hangs.
struct FullBacklog {
    int listener = -1;
    std::vector<int> queued;
    std::uint16_t port = 0;
    FullBacklog() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one.
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // A backlog of 0 may still leave room for a connection, which is why the loop below makes
        // more than one attempt.
        listen(listener, 0);
        socklen_t length = sizeof address;
        // Overwrites address with the one really bound, port included; the attempts below connect
        // to it.
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, because an attempt that finds the queue full would otherwise hold up
            // the constructor.
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept open until the destructor, so that the attempts go on occupying the queue
            // during the test.
            queued.push_back(fd);
        }
        // Gives the system time to settle the attempts, so that the queue is full before a test
        // dials.
        usleep(100 * 1000);
    }
    // The descriptors are plain integers closed here, so an object must not be copied or they
    // would be closed twice.
    ~FullBacklog() {
        for (int fd : queued) close(fd);
        close(listener);
    }
};

TEST(ConnectFailure, SentencesOfTheFourKinds) {
    EXPECT_EQ(ConnectFailure::nothing_answered("no answer in 2500 ms").text(), "nothing answered (no answer in 2500 ms)");
    EXPECT_EQ(ConnectFailure::not_https("x").text(), "it answered, but not as HTTPS (x)");
    // The one kind made without a detail, and so the one sentence without brackets.
    EXPECT_EQ(ConnectFailure::different_key().text(), "it presented a DIFFERENT key from the one pinned for it");
    EXPECT_EQ(ConnectFailure::name_unresolved("y").text(), "the name does not resolve (y)");
}

TEST(SplitZone, NumericZonesOnly) {
    auto scoped = split_zone("fe80::1%7", 17845);
    // ASSERT ends the test here, before an empty result could be dereferenced.
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->address().to_v6().scope_id(), 7u);
    EXPECT_EQ(scoped->port(), 17845);
    ASSERT_TRUE(split_zone("fe80::1%+7", 1));
    EXPECT_EQ(split_zone("fe80::1%+7", 1)->address().to_v6().scope_id(), 7u);
    // 4294967295 is 2^32 - 1, the largest zone that fits in 32 bits; the list below refuses the
    // next number.
    EXPECT_TRUE(split_zone("fe80::1%4294967295", 1));
    // Refused in turn: an empty zone, an interface name, a minus sign, a number past 32 bits, no
    // zone at all, an address in brackets, an IPv4 address, and a plus sign without digits.
    for (const char* host : {"fe80::1%", "fe80::1%eth0", "fe80::1%-1", "fe80::1%4294967296", "fe80::1", "[fe80::1]%7",
                             "10.0.0.1%7", "fe80::1%+"})
        EXPECT_FALSE(split_zone(host, 1)) << host;
}

TEST(TakeSeen, RecordsTheKeyOfEveryAcceptedKeyType) {
    for (auto type : {devsim::KeyType::p256, devsim::KeyType::p384, devsim::KeyType::ed25519, devsim::KeyType::rsa2048}) {
        auto device = started(devsim::Options{.key = type});
        auto result = take_seen_blocking("127.0.0.1", device->port());
        // Must be an ASSERT, as std::get below would throw if the result held a failure.
        ASSERT_TRUE(std::holds_alternative<Seen>(result)) << devsim::name_of(type) << ": " << failure_text(result);
        EXPECT_EQ(std::get<Seen>(result), seen_of(*device)) << devsim::name_of(type);
        EXPECT_EQ(device->requests(), 0u) << "nothing is sent over a probing connection";
    }
}

TEST(TakeSeen, AnExpiredCertificateStillShowsItsKey) {
    auto device = started(devsim::Options{.expired_certificate = true});
    // If the expiry made the connection fail, std::get would throw and the test would fail with
    // it.
    EXPECT_EQ(std::get<Seen>(take_seen_blocking("127.0.0.1", device->port())), seen_of(*device));
}

TEST(TakeSeen, OverIpv6LoopbackAndByName) {
    // The port is given as 0 and the one in use is asked from the device afterwards, so no fixed
    // port can clash with another program.
    auto device = started(devsim::Options{.listen = {{"::1", 0}}});
    EXPECT_EQ(std::get<Seen>(take_seen_blocking("::1", device->port())), seen_of(*device));
    // localhost names both loopback addresses; whichever does not answer is passed over.
    auto v4 = started(devsim::Options{.listen = {{"127.0.0.1", 0}}});
    EXPECT_EQ(std::get<Seen>(take_seen_blocking("localhost", v4->port())), seen_of(*v4));
}

TEST(ConnectTls, OffersExactlyTheDeviceProfile) {
    auto device = started();
    ASSERT_TRUE(std::holds_alternative<Seen>(take_seen_blocking("127.0.0.1", device->port())));
    auto hellos = device->client_hellos();
    // Exactly one hello also shows that the probe did not connect a second time.
    ASSERT_EQ(hellos.size(), 1u);
    const auto& hello = hellos[0];
    // Comparing vectors fixes the order as well as the content. A TLS client lists what it prefers
    // first, so a reordered list changes what gets negotiated and fails here.
    EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
    // TLS 1.3 suites, then the ECDHE suites of TLS 1.2 (the signalling suite for renegotiation may follow).
    std::vector<std::uint16_t> suites(hello.cipher_suites.begin(), hello.cipher_suites.begin() + 9);
    EXPECT_EQ(suites, (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8}));
    // Does not run at all when the list ends after nine suites, so the extra one is allowed but
    // not required.
    for (std::size_t i = 9; i < hello.cipher_suites.size(); ++i) EXPECT_EQ(hello.cipher_suites[i], 0x00ff);
    EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
    EXPECT_EQ(hello.signature_schemes,
              (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}));
    EXPECT_EQ(hello.alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_FALSE(hello.server_name) << "no server name for an address";
}

// The counterpart of the test above: the host is a name here, so the hello must carry it.
TEST(ConnectTls, SendsTheServerNameOnlyForNames) {
    auto device = started();
    ASSERT_TRUE(std::holds_alternative<Seen>(take_seen_blocking("localhost", device->port())));
    auto hellos = device->client_hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, "localhost");
}

TEST(ConnectTls, HeldToThePinnedKey) {
    auto device = started();
    auto other = started();
    auto verifier = new_pin_verifier(seen_of(*device).spki);
    // Each call passes the same verifier, held to the first device's original key, so anything
    // wrongly carried over from one connection to the next would show in the results below.
    auto connect = [&](const devsim::Device& to) { return run(connect_tls("127.0.0.1", to.port(), verifier)); };

    // The stream stays alive in this variable to the end of the test, so the later connections are
    // made beside an open one.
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
    auto its_own = run(connect_tls("127.0.0.1", other->port(), new_pin_verifier(seen_of(*other).spki)));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TlsStream>>(its_own));
    EXPECT_EQ(std::get<ConnectFailure>(connect(*other)), ConnectFailure::different_key());

    // A renewed certificate over the same key is still the pinned device.
    device->renew_certificate();
    // The verifier was given only the key's fingerprint, so the changed fingerprint of the
    // certificate plays no part.
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TlsStream>>(connect(*device)));
    // A rotated key is not.
    device->rotate_key();
    EXPECT_EQ(std::get<ConnectFailure>(connect(*device)).text(),
              "it presented a DIFFERENT key from the one pinned for it");
}

// Builds the stream by hand instead of through connect_tls, so that no verifier is attached. The
// client configuration has to refuse the handshake by itself.
TEST(ConnectTls, AConnectionHeldToNoVerifierIsRefused) {
    auto device = started();
    asio::io_context io;
    // Declared after the context, so it is destroyed before it.
    TlsStream stream(io, pin_client_config());
    boost::system::error_code error;
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), device->port()}, error);
    // The TCP connection has to succeed, or the error expected below would say nothing about the
    // handshake.
    ASSERT_FALSE(error) << error.message();
    stream.handshake(asio::ssl::stream_base::client, error);
    EXPECT_TRUE(error);
    EXPECT_EQ(device->handshakes(), 0u);
}

TEST(ConnectTls, ALowerCaseFingerprintNeverMatches) {
    auto device = started();
    std::string lower = seen_of(*device).spki;
    // The cast is needed because tolower is undefined for a negative char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto result = run(connect_tls("127.0.0.1", device->port(), new_pin_verifier(lower)));
    EXPECT_EQ(std::get<ConnectFailure>(result), ConnectFailure::different_key());
}

TEST(ConnectTls, FailuresThatAreNotHttps) {
    struct Case {
        const char* name;
        devsim::Options options;
        // Only a part of the detail is compared, so the words around it may differ.
        std::string detail_part;
    };
    const Case cases[] = {
        {"RSA-1024 verifies nothing", devsim::Options{.key = devsim::KeyType::rsa1024}, "EE certificate key too weak"},
        {"a server insisting on h2", devsim::Options{.mode = devsim::Mode::alpn_h2}, ""},
        {"plain HTTP", devsim::Options{.mode = devsim::Mode::plain_http}, ""},
    };
    for (const auto& c : cases) {
        // A new device for each case, so that the count of handshakes belongs to that case alone.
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

TEST(ConnectTls, AWeakKeyIsRefusedEvenWhenItIsTheExpectedOne) {
    auto device = started(devsim::Options{.key = devsim::KeyType::rsa1024});
    // The verifier is held to the weak key's own fingerprint. The pin matches, so only the
    // strength of the key can cause the refusal, and the kind must be not_https rather than
    // different_key.
    auto verifier = new_pin_verifier(seen_of(*device).spki);
    auto result = run(connect_tls("127.0.0.1", device->port(), verifier));
    ASSERT_TRUE(std::holds_alternative<ConnectFailure>(result));
    EXPECT_EQ(std::get<ConnectFailure>(result).kind, ConnectFailure::Kind::not_https);
    // What the device presented is recorded even though the connection was refused.
    EXPECT_EQ(verifier->seen(), seen_of(*device));
}

TEST(ConnectTls, AHandshakeThatNeverFinishesEndsAfterTenSeconds) {
    auto device = started(devsim::Options{.mode = devsim::Mode::silent});
    auto began = std::chrono::steady_clock::now();
    auto result = take_seen_blocking("127.0.0.1", device->port());
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(failure_text(result), "it answered, but not as HTTPS (the handshake did not finish)");
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(took, std::chrono::seconds(10));
    // The device did accept the connection, so the wait was for the handshake and not for TCP.
    EXPECT_EQ(device->accepted(), 1u);
}

TEST(DialTcp, NothingAnsweredOnAClosedPort) {
    // A closed port refuses at once, so the detail is the system's own message and not the time
    // limit of the next test.
    auto text = failure_text(take_seen_blocking("127.0.0.1", testkit::closed_loopback_port()));
    EXPECT_EQ(text, "nothing answered (Connection refused)");
}

TEST(DialTcp, AConnectionThatHangsEndsAfter2500Ms) {
    // Must outlive the dialling below: its destructor closes the listener, after which the port
    // would no longer leave an attempt hanging.
    FullBacklog full;
    auto began = std::chrono::steady_clock::now();
    auto text = failure_text(take_seen_blocking("127.0.0.1", full.port));
    EXPECT_EQ(text, "nothing answered (no answer in 2500 ms)");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
}

TEST(DialTcp, NamesThatDoNotResolve) {
    auto text = failure_text(take_seen_blocking("no-such-device.invalid", 17845));
    // The name lies under .invalid, which is reserved so that it never resolves. The resolver's
    // wording can vary, so only the beginning is compared: rfind with position 0 finds a match
    // nowhere else.
    EXPECT_EQ(text.rfind("the name does not resolve (", 0), 0u) << text;
}

TEST(DialTcp, LegacyNumbersAreNeverDialled) {
    auto device = started(devsim::Options{.listen = {{"127.0.0.1", 0}}});
    for (const char* host : {"127.1", "2130706433", "0177.0.0.1", "0x7f.0.0.1"}) {
        auto result = take_seen_blocking(host, device->port());
        ASSERT_TRUE(std::holds_alternative<ConnectFailure>(result)) << host;
        EXPECT_EQ(std::get<ConnectFailure>(result),
                  ConnectFailure::name_unresolved(std::string(legacy_number_detail)))
            << host;
    }
    EXPECT_EQ(device->accepted(), 0u);
}

TEST(DialTcp, NagleIsOff) {
    auto device = started();
    // dial_tcp stops before TLS and gives the bare socket, whose options can be read directly.
    auto socket = run(dial_tcp("127.0.0.1", device->port()));
    ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::socket>(socket));
    // Starts out as false, so a true value below can only have come from the socket.
    asio::ip::tcp::no_delay option;
    std::get<asio::ip::tcp::socket>(socket).get_option(option);
    EXPECT_TRUE(option.value());
}

}  // namespace
}  // namespace pellora
