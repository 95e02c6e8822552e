/*
 * Runs an HTTP/1.1 server for tests, over TLS or plain, that gives each target its set answer and
 * can delay, hang, stall, trickle, chunk or flood it. The constructor makes the certificates,
 * listens and starts one thread for the io_context; there accept_all starts a coroutine for each
 * connection, which serves a single request and ends. The test's threads set answers and read the
 * records while the server's thread uses them, so these maps and lists are touched only under the
 * state's mutex. The mutex is not held across a co_await, which would block the one thread that
 * serves everybody.
 */
#include "update_source/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "update_source/certificates.hpp"

namespace update_source {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as the first element of a tuple instead of being thrown, so a client that goes
// away just ends its own coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Coroutines hold a plain pointer to this state, so it must stay in place until the thread has
// ended. io is declared before the acceptor built on it, and is therefore destroyed after it.
struct Server::State {
    Options options;
    Issued issued;
    Issued stranger;  // the CA of an untrusted server: never written out
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Mutable, so that the const queries can lock it too.
    mutable std::mutex mutex;
    // Shared with the connections that serve them: a long body is never copied to be sent.
    std::map<std::string, std::shared_ptr<const Answer>> answers;
    // In the order the request heads were read; the request counts are taken from this list.
    std::vector<Seen> seen;
    // When each stalled body of a target stopped, in the order they did.
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> stalls;
};

namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits a request head that ends in its blank line. "GET /manifest HTTP/1.1" gives the method GET
// and the target /manifest, and "Host: a" is stored as host with the value a. Names are put in
// lower case so that lookups need only one spelling; a repeated header keeps its last value.
Seen read_head(const std::string& head) {
    Seen seen;
    seen.head = head;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_blank = request_line.find(' ');
    const auto second_blank = request_line.find(' ', first_blank + 1);
    seen.method = request_line.substr(0, first_blank);
    seen.target = request_line.substr(first_blank + 1, second_blank - first_blank - 1);
    // The closing blank line is read as an empty line, skipped for want of a colon, and then
    // line_end + 2 equals the head's size and the loop ends.
    while (line_end != std::string::npos && line_end + 2 < head.size()) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        seen.headers[lower(line.substr(0, colon))] = value;
    }
    return seen;
}

std::string reason_of(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
    }
    return "Status";
}

// The flood's first bytes, and a block that repeats after them.
std::pair<std::string, std::string> flood_of(Flood flood) {
    switch (flood) {
        // A chunk of one byte whose size line never ends: the repeated block only makes the
        // extension longer.
        case Flood::chunk_extension: return {"1;x=", std::string(64 * 1024, 'a')};
        case Flood::chunk_extensions: {
            // Complete chunks, each 4009 bytes on the wire for a single byte of body. Seventeen of
            // them make the first block that reaches 64 KiB.
            const std::string chunk = "1;x=" + std::string(4000, 'a') + "\r\nb\r\n";
            std::string block;
            while (block.size() < 64 * 1024) block += chunk;
            return {"", block};
        }
        // A whole body, "hello", and its last chunk, followed by trailer fields without the empty
        // line that would end them.
        case Flood::trailer: {
            const std::string field = "X-Filler: " + std::string(100, 'a') + "\r\n";
            std::string block;
            while (block.size() < 64 * 1024) block += field;
            return {"5\r\nhello\r\n0\r\n", block};
        }
        case Flood::none: break;
    }
    return {};
}

// Writes the opening once, then the block until flood_bytes have gone out or the client closes.
// Whole blocks are sent, so the total can pass flood_bytes by less than one block. It needs a
// flood other than none: an empty block would add nothing to the total, and the loop would not
// end.
template <typename Stream>
asio::awaitable<void> send_flood(Stream& stream, const Answer& answer) {
    auto [first, block] = flood_of(answer.flood);
    auto [error, sent] = co_await asio::async_write(stream, asio::buffer(first), use_tuple);
    for (std::size_t total = sent; !error && total < answer.flood_bytes; total += sent) {
        std::tie(error, sent) = co_await asio::async_write(stream, asio::buffer(block), use_tuple);
    }
}

// Sends one byte after each pause, so 10 bytes with a pause of 50 ms take at least half a second.
// A failed write ends it early.
template <typename Stream>
asio::awaitable<void> send_trickling(Stream& stream, const std::string& body, std::chrono::milliseconds pause) {
    for (char byte : body) {
        asio::steady_timer wait(stream.get_executor(), pause);
        co_await wait.async_wait(use_tuple);
        auto [error, sent] = co_await asio::async_write(stream, asio::buffer(&byte, 1), use_tuple);
        if (error) co_return;
    }
}

// The body in chunks of `size` bytes and the last chunk, written a block of chunks at a time.
template <typename Stream>
asio::awaitable<void> send_chunked(Stream& stream, const std::string& body, std::size_t size, ChunkLine form,
                                   std::size_t extension) {
    const char* hex = form == ChunkLine::upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    // Padded sizes are filled with leading zeros up to eight digits.
    const std::size_t least_digits = form == ChunkLine::padded ? 8 : 1;
    std::string block;
    for (std::size_t at = 0;;) {
        const std::size_t length = std::min(size, body.size() - at);
        std::string line;
        // Digits are taken from the lowest up and put in front: 26 gives "a", then "1a", or
        // "0000001a" when padded. The test on least_digits makes a length of 0 still yield one
        // digit.
        for (std::size_t rest = length; line.size() < least_digits || rest != 0; rest >>= 4)
            line.insert(line.begin(), hex[rest & 15]);
        if (form == ChunkLine::extension) line += ";a=b";
        // extension counts the semicolon as well: 5 adds ";xxxx".
        if (extension > 0) line += ";" + std::string(extension - 1, 'x');
        block += line + "\r\n";
        block.append(body, at, length);
        block += "\r\n";
        at += length;
        // A body of 10 bytes in chunks of 4 goes out as 4, 4, 2 and 0. The empty chunk both ends
        // the body and forces out what is still in the block; until then small chunks are
        // gathered, to spare a write for each.
        if (length == 0 || block.size() >= 64 * 1024) {
            auto [error, sent] = co_await asio::async_write(stream, asio::buffer(block), use_tuple);
            if (error) co_return;
            block.clear();
        }
        if (length == 0) co_return;
    }
}

// Answers one request. The request is recorded and its answer chosen before any delay, so a
// hanging request is already counted, and an answer set during the delay applies only to later
// requests.
template <typename Stream>
asio::awaitable<void> serve(Server::State* state, Stream& stream) {
    std::string buffer;
    auto [error, size] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
    if (error) co_return;
    // The read may bring in bytes past the blank line; size counts only up to its end.
    Seen seen = read_head(buffer.substr(0, size));
    // A target with no answer set keeps this 404.
    auto answer = std::make_shared<const Answer>(Answer{.status = 404});
    {
        std::lock_guard lock(state->mutex);
        state->seen.push_back(seen);
        // Only the pointer is copied under the lock. Server::answer() may then replace the entry
        // while this connection goes on with the old one.
        if (auto found = state->answers.find(seen.target); found != state->answers.end()) answer = found->second;
    }
    asio::steady_timer pause(stream.get_executor(), answer->hang ? std::chrono::hours(1) : answer->delay);
    co_await pause.async_wait(use_tuple);
    const bool chunked = answer->flood != Flood::none || answer->chunk > 0;
    std::string reply = "HTTP/1.1 " + std::to_string(answer->status) + " " + reason_of(answer->status) + "\r\n";
    // A chunked body carries its own end, so it must not come with a Content-Length; a 204 has no
    // body and gets neither header.
    if (chunked) {
        reply += "Transfer-Encoding: chunked\r\n";
    } else if (answer->status != 204) {
        reply += "Content-Length: " + std::to_string(answer->body.size()) + "\r\n";
    }
    for (const auto& [name, value] : answer->headers) reply += name + ": " + value + "\r\n";
    reply += "Connection: close\r\n\r\n";
    // These bodies follow in writes of their own, so only the head goes out in the first write.
    const bool body_apart = chunked || answer->trickle.count() > 0;
    std::string_view body;
    if (seen.method != "HEAD" && !body_apart) {
        body = answer->body;
        // Content-Length still gives the full size: of 1000 bytes promised 500 are sent, and the
        // client is left waiting for the rest.
        if (answer->stall_body) body = body.substr(0, body.size() / 2);
    }
    // Both parts go out in one write without joining them; reply and answer live in this
    // coroutine, so the buffers stay valid until it is done.
    const std::array<asio::const_buffer, 2> head_and_body{asio::buffer(reply), asio::buffer(body)};
    co_await asio::async_write(stream, head_and_body, use_tuple);
    if (answer->flood != Flood::none) co_await send_flood(stream, *answer);
    if (answer->chunk > 0 && seen.method != "HEAD")
        co_await send_chunked(stream, answer->body, answer->chunk, answer->chunk_line, answer->extension);
    if (answer->trickle.count() > 0) co_await send_trickling(stream, answer->body, answer->trickle);
    if (answer->stall_body) {
        {
            // The block releases the mutex before the hour's wait below. The time is taken after
            // the write, so stalled_for counts from when the bytes stopped.
            std::lock_guard lock(state->mutex);
            state->stalls[seen.target].push_back(std::chrono::steady_clock::now());
        }
        asio::steady_timer hold(stream.get_executor(), std::chrono::hours(1));
        co_await hold.async_wait(use_tuple);
    }
}

// The socket is taken by value, so it lives as long as the coroutine, and it closes when that
// ends.
asio::awaitable<void> connection(Server::State* state, tcp::socket socket) {
    if (!state->options.tls) {
        co_await serve(state, socket);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), state->tls);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    // A client that refuses the certificate leaves no entry in seen, since recording needs a
    // complete request head.
    if (error) co_return;
    co_await serve(state, stream);
    // Sends TLS's closing message, by which a client can tell a finished answer from a cut
    // connection.
    co_await stream.async_shutdown(use_tuple);
}

asio::awaitable<void> accept_all(Server::State* state) {
    while (true) {
        auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (error) co_return;
        // Each connection runs on its own, so one that hangs or stalls does not keep the next from
        // being accepted.
        asio::co_spawn(state->io, connection(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

// The port is already listening when this returns, so a client may connect at once. Failures to
// open or bind throw before the thread is started.
Server::Server(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->issued = issue(state_->options.names, state_->options.common_name);
    // An untrusted server presents a certificate from a second CA, while ca_pem() still gives out
    // the first, so a client that trusts only that one must refuse. The assignment yields a
    // reference to stranger in the state, which serving can safely refer to.
    const Issued& serving = state_->options.untrusted
                                ? (state_->stranger = issue(state_->options.names, state_->options.common_name))
                                : state_->issued;
    SSL_CTX_use_certificate(state_->tls.native_handle(), serving.certificate.get());
    SSL_CTX_use_PrivateKey(state_->tls.native_handle(), serving.key.get());

    const tcp::endpoint at(asio::ip::make_address(state_->options.listen), state_->options.port);
    state_->acceptor.open(at.protocol());
    // Lets a fixed port be bound again soon after an earlier server on it has closed.
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(at);
    state_->acceptor.listen();
    // Spawned before the thread starts: run() returns at once when it has no work.
    asio::co_spawn(state_->io, accept_all(state_.get()), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// The pending accept would keep run() going forever, so stop() comes first; it also cuts short the
// hour-long waits. The join must follow before the state is destroyed.
Server::~Server() {
    state_->io.stop();
    state_->thread.join();
}

// Asked of the socket and not of the options, where 0 means that the system chooses.
std::uint16_t Server::port() const { return state_->acceptor.local_endpoint().port(); }

std::string Server::url(const std::string& target) const {
    std::string host = state_->options.listen;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return (state_->options.tls ? "https://" : "http://") + host + ":" + std::to_string(port()) + target;
}

std::string Server::ca_pem() const { return pem_of(state_->issued.ca.get()); }

void Server::write_ca(const std::filesystem::path& path) const { std::ofstream(path, std::ios::binary) << ca_pem(); }

// Replaces an earlier answer for the same target, from the next request on.
void Server::answer(const std::string& target, Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[target] = std::make_shared<const Answer>(std::move(answer));
}

std::vector<Seen> Server::seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

std::size_t Server::requests(const std::string& target) const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise. Targets are compared whole, query
    // included.
    for (const auto& s : state_->seen) count += s.target == target;
    return count;
}

std::vector<std::chrono::milliseconds> Server::stalled_for(const std::string& target) const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state_->mutex);
    std::vector<std::chrono::milliseconds> ages;
    // A target that never stalled gives an empty list; looking it up with find adds no entry.
    if (auto found = state_->stalls.find(target); found != state_->stalls.end()) {
        for (const auto& began : found->second)
            ages.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - began));
    }
    return ages;
}

std::size_t Server::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen.size();
}

}  // namespace update_source
