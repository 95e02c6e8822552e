/*
 * Runs a small HTTP/1.1 server on a thread of its own, over TLS or in the clear as the mode says,
 * and records what its clients send. Each listener has an accept loop that starts one coroutine
 * per connection; that coroutine reads the mode and TLS context once, then hands its requests one
 * by one to Site for the answers. The public methods run on the caller's thread: a mutex guards
 * what they share with the connections, while sockets and acceptors are touched by posting work to
 * the device's thread and waiting for it. The bound ports outlast going down, so clients find the
 * device again where it was.
 */
#include "device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace devsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so each loop below decides by a branch whether to go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t request_head_limit = 1 << 20;

// Agrees on http/1.1 when the client offers it. Otherwise the handshake goes on with no protocol
// chosen, and the output pointer stays untouched because the result lands in a local first.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
    // ALPN's wire form puts a length byte before each name: 8, then the eight letters. The array
    // has 10 bytes with its closing zero, hence the 9 passed below.
    static const unsigned char ours[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Chooses "h2" whatever the client offered, as a server that speaks only HTTP/2 would.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned, void*) {
    // Static because OpenSSL reads the name after the callback has returned. Unlike the list
    // above, the chosen name carries no length byte.
    static const unsigned char h2[] = "h2";
    *out = h2;
    *outlen = 2;
    return SSL_TLSEXT_ERR_OK;
}

// Reads big-endian 16-bit values: the bytes 0x13 0x01 give 0x1301. An odd byte at the end is
// dropped, and a length of zero gives an empty list.
std::vector<std::uint16_t> pairs(const unsigned char* data, std::size_t length) {
    std::vector<std::uint16_t> values;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        values.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    return values;
}

// The list inside an extension whose body starts with a length of `prefix` bytes.
std::vector<std::uint16_t> extension_pairs(SSL* ssl, unsigned type, std::size_t prefix) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    // An absent extension and one too short for its prefix both give an empty list. The prefix is
    // skipped, not compared with the bytes that follow.
    if (!SSL_client_hello_get0_ext(ssl, type, &data, &length) || length < prefix) return {};
    return pairs(data + prefix, length - prefix);
}

// Works only inside the client-hello callback, where OpenSSL gives access to the raw message. The
// data pointers lead into that message, so everything is copied into the result.
ClientHello read_client_hello(SSL* ssl) {
    ClientHello hello;
    const unsigned char* data = nullptr;
    std::size_t length = SSL_client_hello_get0_ciphers(ssl, &data);
    hello.cipher_suites = pairs(data, length);
    // The list of versions has a length of one byte, the two lists after it a length of two.
    hello.versions = extension_pairs(ssl, TLSEXT_TYPE_supported_versions, 1);
    hello.groups = extension_pairs(ssl, TLSEXT_TYPE_supported_groups, 2);
    hello.signature_schemes = extension_pairs(ssl, TLSEXT_TYPE_signature_algorithms, 2);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) &&
        length >= 2) {
        // After the list's two length bytes, each entry is one length byte and a name. With h2 and
        // http/1.1 offered the body has 14 bytes: i goes from 2 to 5 to 14 and the loop ends. An
        // entry that would run past the end stops it, and the names before it stay.
        for (std::size_t i = 2; i < length;) {
            std::size_t n = data[i];
            if (i + 1 + n > length) break;
            hello.alpn.emplace_back(reinterpret_cast<const char*>(data + i + 1), n);
            i += 1 + n;
        }
    }
    // server_name: list length (2), then entries of type (1), length (2), name.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) && length >= 5) {
        // Only the first entry is read: its length is in bytes 3 and 4, its name starts at byte 5.
        // A name that would pass the end leaves server_name unset.
        std::size_t n = static_cast<std::size_t>(data[3] << 8 | data[4]);
        if (5 + n <= length) hello.server_name = std::string(reinterpret_cast<const char*>(data + 5), n);
    }
    return hello;
}

// Has a mutex of its own because handshakes append on the device's thread while client_hellos()
// copies from the caller's.
struct HelloLog {
    std::mutex mutex;
    std::vector<ClientHello> hellos;
};

// Runs as a handshake begins, so a hello is recorded even when the handshake then fails. The
// message is parsed before the lock is taken, which keeps the lock short.
int note_client_hello(SSL* ssl, int*, void* arg) {
    auto* log = static_cast<HelloLog*>(arg);
    ClientHello hello = read_client_hello(ssl);
    std::lock_guard lock(log->mutex);
    log->hellos.push_back(std::move(hello));
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The context keeps hellos as a raw pointer, so the log must outlive every handshake made with it.
std::shared_ptr<asio::ssl::context> server_context(const Identity& identity, bool h2, HelloLog* hellos) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    // The lowest level, so that the device can still present the weak keys the launcher must refuse.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // OpenSSL takes its own references to the certificate and the key, so the context stays usable
    // after the identity it came from is replaced.
    SSL_CTX_use_certificate(ctx, identity.certificate.get());
    SSL_CTX_use_PrivateKey(ctx, identity.key.get());
    SSL_CTX_set_alpn_select_cb(ctx, h2 ? select_h2 : select_http11, nullptr);
    SSL_CTX_set_client_hello_cb(ctx, note_client_hello, hellos);
    return context;
}

// A buffer of the download pattern whose length is a multiple of its period, so every chunk starts in phase.
const std::vector<std::uint8_t>& download_chunk() {
    static const std::vector<std::uint8_t> chunk = [] {
        // 64256 bytes. Built at the first call and shared by all downloads afterwards.
        std::vector<std::uint8_t> bytes(251 * 256);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = download_byte(i);
        return bytes;
    }();
    return chunk;
}

}  // namespace

// The inverse of name_of, found by trying the modes listed here. A new mode has to join this list
// as well as the switch below, or its name gives nullopt.
std::optional<Mode> mode_named(const std::string& name) {
    for (Mode m : {Mode::tls, Mode::silent, Mode::plain_http, Mode::alpn_h2})
        if (name_of(m) == name) return m;
    return std::nullopt;
}

std::string name_of(Mode mode) {
    switch (mode) {
        case Mode::tls: return "tls";
        case Mode::silent: return "silent";
        case Mode::plain_http: return "plain-http";
        case Mode::alpn_h2: return "alpn-h2";
    }
    return "?";
}

struct Device::Impl {
    // The site reads the member options, since o has been moved from by then; options must
    // therefore stay declared before site.
    explicit Impl(Options o) : options(std::move(o)), site(options.user, options.password) {}

    Options options;
    Site site;

    mutable std::mutex mutex;  // guards identity, the contexts, mode and log
    Identity identity;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<asio::ssl::context> tls_h2;
    Mode mode = Mode::tls;
    std::vector<LoggedRequest> log;
    HelloLog hellos;

    // Raised on the device's thread and read from others without the mutex, hence atomic.
    std::atomic<std::uint64_t> accepted{0}, handshakes{0}, requests{0};

    // Filled by the first successful bind and kept while the device is down. If port 0 was asked
    // for and the system chose 40123, coming up again binds 40123.
    std::vector<tcp::endpoint> endpoints;  // as bound, port chosen
    // Not guarded by the mutex, so calls to start, stop, go_down and come_up must not overlap.
    bool running = false;
    std::thread thread;

    // Touched on the device's own thread only.
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    // Pointers to sockets that live in the frames of the serving coroutines; Tracked takes each
    // out before its socket is destroyed.
    std::set<tcp::socket*> live;

    // Last, so that it goes first: pending coroutines are destroyed while everything they use still exists.
    asio::io_context io;
    // Keeps io.run() from returning when nothing is pending. Without it the thread would end once
    // the device has gone down, and the work posted by come_up would never run.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    // Builds both contexts before locking, then swaps them in together with the identity, so a
    // reader never sees the key of one and the certificate of another. Connections already being
    // served keep the context they took.
    void set_identity(Identity id) {
        auto plain = server_context(id, false, &hellos);
        auto h2 = server_context(id, true, &hellos);
        std::lock_guard lock(mutex);
        identity = std::move(id);
        tls = std::move(plain);
        tls_h2 = std::move(h2);
    }

    template <typename F>
    void on_device_thread(F f) {
        // With no device thread there is nobody to share with, so f runs right here.
        if (!running) {
            f();
            return;
        }
        std::promise<void> done;
        // Capturing by reference is sound because the caller waits until f has run. For the same
        // reason this must not be called on the device's thread, which would then wait for itself.
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Returns nullopt, or the text of the first failure. Listeners opened before a failure stay in
    // acceptors, and start() closes them.
    std::optional<std::string> listen_all() {
        for (std::size_t i = 0; i < options.listen.size(); ++i) {
            boost::system::error_code ec;
            tcp::endpoint endpoint;
            if (i < endpoints.size()) {
                endpoint = endpoints[i];
            } else {
                auto address = asio::ip::make_address(options.listen[i].address, ec);
                if (ec) return "devsim: " + options.listen[i].address + " is not an IP address";
                endpoint = tcp::endpoint(address, options.listen[i].port);
            }
            auto acceptor = std::make_shared<tcp::acceptor>(io);
            // Each step runs only while ec is clear, so the one check at the end reports the first
            // that failed.
            acceptor->open(endpoint.protocol(), ec);
            // Lets the same port be bound again after going down, while old connections still
            // linger in the system.
            if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            // Keeps an IPv6 listener from claiming IPv4 too, so that both can have the same port
            // side by side.
            if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
            if (!ec) acceptor->bind(endpoint, ec);
            if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
            if (ec)
                return "devsim: cannot listen on " + options.listen[i].address + " port " +
                       std::to_string(endpoint.port()) + ": " + ec.message();
            if (i >= endpoints.size()) endpoints.push_back(acceptor->local_endpoint());
            acceptors.push_back(acceptor);
        }
        // Accepting starts only after every listener is up, so a failure above leaves no coroutine
        // behind.
        for (auto& acceptor : acceptors) asio::co_spawn(io, accept_loop(acceptor), asio::detached);
        return std::nullopt;
    }

    // Closing makes the pending operations end with an error. The accept loops hold their own
    // shared pointers, so clearing the list does not destroy an acceptor under them.
    void close_everything() {
        for (auto& acceptor : acceptors) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
        acceptors.clear();
        // The coroutines resume only later and take themselves out of live then, so the set does
        // not change during this loop.
        for (tcp::socket* socket : live) {
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
        // Read up front, since a closed acceptor has no local endpoint to ask.
        const std::uint16_t port = acceptor->local_endpoint().port();
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            // Has to come before the check of ec: a closed acceptor fails every accept, and
            // continue would then spin forever. Other errors concern one connection and are passed
            // over.
            if (!acceptor->is_open()) co_return;
            if (ec) continue;
            ++accepted;
            socket.set_option(tcp::no_delay(true), ec);  // answers go out whole, not held for an ACK
            asio::co_spawn(io, serve(std::move(socket), port), asio::detached);
        }
    }

    // Keeps a connection's socket in `live` while it is served, so that going down can drop it.
    struct Tracked {
        Impl& impl;
        tcp::socket* socket;
        Tracked(Impl& i, tcp::socket& s) : impl(i), socket(&s) { impl.live.insert(socket); }
        ~Tracked() { impl.live.erase(socket); }
    };

    // Mode and context are taken once, under one lock, so a change of either affects later
    // connections only. The shared pointer keeps the context alive for this one, even if the
    // identity is replaced meanwhile.
    asio::awaitable<void> serve(tcp::socket socket, std::uint16_t port) {
        Mode now;
        std::shared_ptr<asio::ssl::context> context;
        {
            std::lock_guard lock(mutex);
            now = mode;
            context = now == Mode::alpn_h2 ? tls_h2 : tls;
        }
        if (now == Mode::silent) {
            Tracked tracked(*this, socket);
            std::array<char, 4096> sink;
            // Reads and discards without ever answering. The reading is what notices that the
            // client has left or that the device went down.
            for (;;) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
                if (ec) co_return;
            }
        }
        if (now == Mode::plain_http) {
            Tracked tracked(*this, socket);
            co_await http_session(socket, port, true);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
        // Tracked only after the move into the stream, because live holds the socket's address.
        // Declared after the stream, it is also destroyed before it.
        Tracked tracked(*this, stream.next_layer());
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return;
        ++handshakes;
        // The session speaks HTTP/1.1 in the alpn_h2 mode as well, whatever the handshake agreed
        // on.
        co_await http_session(stream, port, false);
    }

    template <typename Stream>
    asio::awaitable<void> http_session(Stream& stream, std::uint16_t port, bool plain) {
        // Outlives the single request: bytes read beyond one request are the start of the next.
        beast::flat_buffer buffer;
        std::vector<char> body_buffer(64 * 1024);
        for (;;) {
            http::request_parser<http::buffer_body> parser;
            // Bodies may have any length, since they are read in pieces and kept only in part.
            parser.body_limit(boost::none);
            // Heads far longer than a browser's are read, so that the cookies a flood of them set (see
            // Site::flood_cookies) come back whole, however many the client keeps.
            parser.header_limit(request_head_limit);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            if (ec) {
                // What a plain web server says to bytes that are not HTTP, a TLS greeting among them.
                if (plain && ec != http::error::end_of_stream && ec != asio::error::eof) {
                    static const std::string bad =
                        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 12\r\nConnection: close\r\n\r\nbad request\n";
                    co_await asio::async_write(stream, asio::buffer(bad), use_tuple);
                }
                co_return;
            }
            HttpRequest request;
            auto& head = parser.get();
            request.method = std::string(head.method_string());
            request.target = std::string(head.target());
            for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
            const bool upload = is_upload(request.method, request.target);
            // A client that waits for leave to send its body gets it at once.
            auto expect = head.find(http::field::expect);
            if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
                static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(go_on), use_tuple);
                if (cec) co_return;
            }
            // Each pass offers the whole buffer again. need_buffer only says that it is full, so
            // it counts as success.
            while (!parser.is_done()) {
                head.body().data = body_buffer.data();
                head.body().size = body_buffer.size();
                auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
                if (rec == http::error::need_buffer) rec = {};
                if (rec) co_return;
                // After the read, size is the room left over: 65536 minus 65436 means 100 bytes
                // arrived.
                std::size_t got = body_buffer.size() - head.body().size;
                request.body_size += got;
                // An upload's body is only counted. Others are kept up to kept_body_limit, with
                // the piece that crosses it cut short.
                if (!upload && request.body.size() < kept_body_limit)
                    request.body.append(body_buffer.data(),
                                        std::min<std::uint64_t>(got, kept_body_limit - request.body.size()));
            }
            // Counted and logged before the answer goes out, so a client that has its answer can
            // rely on finding its request in both.
            ++requests;
            {
                std::lock_guard lock(mutex);
                log.push_back(LoggedRequest{port, request.method, request.target, request.headers, request.body_size});
            }
            HttpAnswer answer = site.answer(request);

            http::response<http::empty_body> response{static_cast<http::status>(answer.status), head.version()};
            for (const auto& [name, value] : answer.headers) response.insert(name, value);
            // A generated body exists only as a size. The length is announced for HEAD too, which
            // then gets no body.
            const std::uint64_t size = answer.generated_size ? *answer.generated_size : answer.body.size();
            response.content_length(size);
            response.keep_alive(head.keep_alive());
            // Sends the head alone; the body is written separately below, straight from where it
            // lies.
            http::response_serializer<http::empty_body> serializer{response};
            auto [wec, wn] = co_await http::async_write_header(stream, serializer, use_tuple);
            if (wec) co_return;
            if (head.method() != http::verb::head) {
                if (answer.generated_size) {
                    const auto& chunk = download_chunk();
                    std::uint64_t left = size;
                    while (left > 0) {
                        // For 100000 bytes the pieces are 64256 and 35744. Only the last can be
                        // short, so the pattern runs on unbroken.
                        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                        auto [cec, cn] =
                            co_await asio::async_write(stream, asio::buffer(chunk.data(), piece), use_tuple);
                        if (cec) co_return;
                        left -= piece;
                    }
                } else {
                    auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(answer.body), use_tuple);
                    if (bec) co_return;
                }
            }
            if (!head.keep_alive()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }
};

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // No lock is needed yet, as no other thread exists before start().
    impl_->mode = impl_->options.mode;
    const bool expired = impl_->options.expired_certificate;
    impl_->set_identity(impl_->options.kept_key ? identity_over(impl_->options.kept_key, expired)
                                                : make_identity(impl_->options.key, expired));
}

// Stopping first matters: destroying a std::thread that was not joined ends the program.
Device::~Device() { stop(); }

// Does nothing when already running. Returns nullopt on success, otherwise the reason, with all
// listeners closed again.
std::optional<std::string> Device::start() {
    if (impl_->running) return std::nullopt;
    if (auto failure = impl_->listen_all()) {
        impl_->close_everything();
        return failure;
    }
    impl_->work.emplace(impl_->io.get_executor());
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return std::nullopt;
}

void Device::stop() {
    if (!impl_->running) return;
    // Goes first, while the thread still runs, because the acceptors and live sockets belong to
    // it. The join then makes sure that nothing touches them before running is cleared.
    impl_->on_device_thread([this] { impl_->close_everything(); });
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
    impl_->running = false;
}

// Gives 0 for a listener that was never bound; a bound one keeps its port while the device is
// down.
std::uint16_t Device::port(std::size_t i) const { return i < impl_->endpoints.size() ? impl_->endpoints[i].port() : 0; }

std::vector<std::uint8_t> Device::spki_der() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identity.spki_der();
}

std::vector<std::uint8_t> Device::certificate_der() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identity.certificate_der();
}

KeyType Device::key_type() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identity.type;
}

std::shared_ptr<EVP_PKEY> Device::key() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identity.key;
}

// Without a type the new key has the old one's. key_type() has released the mutex before
// set_identity takes it, which matters as the mutex is not recursive.
void Device::rotate_key(std::optional<KeyType> type) {
    impl_->set_identity(make_identity(type.value_or(key_type()), impl_->options.expired_certificate));
}

void Device::renew_certificate() {
    Identity old;
    {
        // Copies under the lock and leaves the scope before set_identity, which locks the same
        // mutex.
        std::lock_guard lock(impl_->mutex);
        old = impl_->identity;
    }
    // Qualified because the member of the same name would otherwise hide the free function.
    impl_->set_identity(devsim::renew_certificate(old, impl_->options.expired_certificate));
}

void Device::set_mode(Mode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->mode = mode;
}

// Drops the listeners and every live connection, but the thread goes on and waits for come_up().
void Device::go_down() {
    impl_->on_device_thread([this] { impl_->close_everything(); });
}

void Device::come_up() {
    impl_->on_device_thread([this] {
        // A device that is already listening is left as it is.
        if (impl_->acceptors.empty()) impl_->listen_all();
    });
}

// These calls reach Site on the caller's thread without the mutex, while sessions ask it for
// answers on the device's, so guarding its state is up to Site.
void Device::kick() { impl_->site.kick(); }
void Device::throttle(std::optional<unsigned> seconds) { impl_->site.throttle(seconds); }
void Device::flood_cookies(std::size_t count, std::size_t size) { impl_->site.flood_cookies(count, size); }
void Device::override_login(std::optional<CannedAnswer> answer) { impl_->site.override_login(std::move(answer)); }
void Device::override_logout(std::optional<CannedAnswer> answer) { impl_->site.override_logout(std::move(answer)); }

// Silent and plain connections raise accepted but not handshakes, and one kept-alive connection
// can raise requests many times.
std::uint64_t Device::accepted() const { return impl_->accepted; }
std::uint64_t Device::handshakes() const { return impl_->handshakes; }
std::uint64_t Device::requests() const { return impl_->requests; }

std::vector<LoggedRequest> Device::request_log() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Locks the hello log's own mutex, not the one that guards the request log.
std::vector<ClientHello> Device::client_hellos() const {
    std::lock_guard lock(impl_->hellos.mutex);
    return impl_->hellos.hellos;
}

std::size_t Device::sessions() const { return impl_->site.sessions(); }

}  // namespace devsim
