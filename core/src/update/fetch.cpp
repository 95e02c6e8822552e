#include "update/fetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <tuple>

#include "addr/address.hpp"
#include "addr/ip_text.hpp"
#include "connection/device_connection.hpp"
#include "update/roots.hpp"
#include "update/source.hpp"

namespace pellora::update {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A TLS record's plaintext at most: a piece never needs to be longer.
constexpr std::size_t piece_size = 16 * 1024;

std::string in_ms(std::chrono::milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

}  // namespace

ssl::context& update_tls_config() {
    // Made once: an OpenSSL context costs about as much as the client's whole side of a loopback handshake. It
    // holds no root and keeps no session, so nothing of one fetch reaches another.
    static ssl::context* const config = [] {
        auto* context = new ssl::context(ssl::context::tls_client);
        SSL_CTX* native = context->native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
        return context;
    }();
    return *config;
}

FetchLimits download_limits(std::uint64_t size, DownloadPace pace) {
    constexpr std::chrono::milliseconds a_day = std::chrono::hours(24);
    const std::uint64_t rate = pace.least_rate;
    const std::uint64_t seconds = rate == 0 ? UINT64_MAX : size / rate + (size % rate != 0);
    FetchLimits limits;
    limits.whole = seconds >= 86'400 ? a_day : std::min(a_day, pace.base + std::chrono::seconds(seconds));
    return limits;
}

std::string status_words(unsigned code) {
    static const std::pair<unsigned, const char*> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [number, phrase] : phrases) {
        if (number == code) return std::to_string(code) + " " + phrase;
    }
    return std::to_string(code) + " <unknown status code>";
}

namespace {

using Clock = std::chrono::steady_clock;

// What has been read but not yet parsed is held here, never more: a chunk header or a trailer that never ends
// fills it and ends the fetch instead of growing without end. A head (8 KiB) and any sane chunk line fit.
constexpr std::size_t unparsed_at_most = 64 * 1024;

// The stage limits of one fetch under the limit of the whole: a stage, connecting to each address included,
// may take its own limit or what is left of the whole, whichever ends first, and once a limit passed it tells
// which one.
class Deadlines {
public:
    Deadlines(connection::StageLimit& stage, const FetchLimits& limits)
        : stage_(stage), whole_(limits.whole), whole_due_(Clock::now() + limits.whole) {
        stage_.end_by(whole_due_);
    }

    void start(std::chrono::milliseconds limit) { stage_.start(limit); }
    bool passed() const { return stage_.passed(); }
    // The sentence of the limit that passed: the stage's own, or the whole fetch's.
    std::string sentence(std::string stage_sentence) const {
        if (Clock::now() < whole_due_) return stage_sentence;
        return "the update source did not send the whole answer in " + in_ms(whole_);
    }

private:
    connection::StageLimit& stage_;
    std::chrono::milliseconds whole_;
    Clock::time_point whole_due_;
};

// The framing an honest source may put around a chunk of `size` bytes: the size in hex digits, the line end
// after it and the line end after the chunk's bytes, room for what a sender may add to them (the size padded
// with zeros, a short chunk extension), and as many bytes again as the chunk carries, for an extension of any
// length on chunks long enough to be worth sending. A chunk is credited at most the body's limit: it cannot
// carry more, so a size line that promises more buys nothing.
std::uint64_t honest_framing(std::uint64_t size, std::uint64_t limit) {
    std::uint64_t digits = 1;
    for (std::uint64_t rest = size >> 4; rest != 0; rest >>= 4) ++digits;
    return digits + 4 + chunk_line_slack + std::min(size, limit);
}

std::uint64_t add_at_most_max(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The request, the head and the body over a connected stream (plain or TLS), each stage against its limit.
template <typename Stream>
asio::awaitable<Result<std::string>> exchange(Stream& stream, Deadlines& time, const UpdateAddress& address,
                                              std::uint64_t limit, const FetchLimits& limits) {
    http::request<http::empty_body> request{http::verb::get, address.target, 11};
    request.set(http::field::host, address.host_value);
    request.set(http::field::accept, "application/json, application/octet-stream");

    http::response_parser<http::buffer_body> parser;
    // The limit is counted below, piece by piece, so that an answer of exactly the limit passes.
    parser.body_limit(boost::none);
    parser.header_limit(head_limit);
    beast::flat_buffer buffer(unparsed_at_most);

    // The head's time starts when the request is handed over, so a slow write counts against it too.
    time.start(limits.head);
    auto [head, sent] = co_await http::async_write(stream, request, use_tuple);
    if (!head) std::tie(head, std::ignore) = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (time.passed()) co_return fail(time.sentence("the update source did not answer"));
    if (head) co_return fail(head.message());

    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) co_return fail("the update source answered " + status_words(status));

    // The whole body's room is taken now, at the most it may be: a body that grew as it arrived would be copied
    // at every step and hold up to three times its size at once.
    std::string body;
    try {
        body.reserve(limit);
    } catch (const std::exception&) {
        co_return fail("there is no memory for an answer of " + std::to_string(limit) + " bytes");
    }
    std::uint64_t allowed = limit;
    // Every byte read after the head counts, chunk lines and trailers too: the body's bytes against its limit,
    // all the others (what is read but not yet parsed included) against the framing the chunks begun so far may
    // carry (about as much as their bytes, and a little more each) and a small allowance for the rest. So the
    // source decides how much is read, and so how long a fetch lasts, only within a bound set by the body it
    // sends, never by the room the limit leaves: a chunk's bytes must arrive before any framing after it.
    std::uint64_t needed_framing = 0;
    auto count_chunk = [&needed_framing, limit](std::uint64_t size, boost::beast::string_view, beast::error_code&) {
        // The last chunk carries nothing: its framing comes out of the allowance, as trailers do.
        if (size != 0) needed_framing = add_at_most_max(needed_framing, honest_framing(size, limit));
    };
    parser.on_chunk_header(count_chunk);
    std::uint64_t parsed = 0;
    std::array<char, piece_size> piece;
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        time.start(limits.body_idle);
        auto [error, taken] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
        if (time.passed()) {
            co_return fail(
                time.sentence("the update source stopped sending (nothing in " + in_ms(limits.body_idle) + ")"));
        }
        if (error == http::error::buffer_overflow) co_return fail(answer_too_long);
        parsed += taken;
        const std::size_t got = piece.size() - parser.get().body().size;
        const std::uint64_t framing = parsed + buffer.size() - (body.size() + got);
        if (!parser.is_done() && framing > add_at_most_max(framing_allowance, needed_framing))
            co_return fail(answer_too_long);
        if (error && error != http::error::need_buffer) co_return fail(error.message());
        if (got > allowed) co_return fail(answer_too_long);
        body.append(piece.data(), got);
        allowed -= got;
    }
    co_return std::move(body);
}

// Who the certificate must name: an IP address or a DNS name; the name also goes out as the server name.
bool name_the_server(SSL* ssl, const std::string& host) {
    if (addr::parse_ipv4(host) || addr::parse_ipv6(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    if (!addr::is_host_name(host)) return false;
    // The web's rule: the name is looked for in the subject alternative names alone, never in the subject's
    // common name.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string handshake_refusal(const SSL* ssl, const beast::error_code& error) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) return std::string("TLS: ") + X509_verify_cert_error_string(verified);
    return "TLS: " + error.message();
}

// Lets a stop reach the fetch's watch, on the fetch's own strand, for as long as the fetch lasts and no longer:
// the stop ends the stage under way and every later one at once.
class StopHook {
public:
    StopHook(FetchStop* stop, connection::StageLimit& stage, const asio::any_io_executor& strand)
        : stop_(stop), reach_(std::make_shared<connection::StageLimit*>(&stage)) {
        if (!stop_) return;
        stop_->on_stop([strand, reach = reach_] {
            asio::post(strand, [reach] {
                if (*reach) (*reach)->end_by(Clock::now());
            });
        });
    }
    // Runs on the strand, as the stop's own step does.
    ~StopHook() {
        if (stop_) stop_->on_stop(nullptr);
        *reach_ = nullptr;
    }
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;

private:
    FetchStop* stop_;
    std::shared_ptr<connection::StageLimit*> reach_;
};

asio::awaitable<std::optional<Result<std::string>>> fetch_here(std::string given, std::uint64_t limit,
                                                               FetchLimits limits, std::shared_ptr<FetchStop> stop) {
    auto address = parse_update_address(given);
    if (!address) co_return address.failure();
    const std::string host = address->dial_host();

    // The fetch runs on a strand of its own, which the dial shares; one watch keeps every stage's limit, and
    // the whole fetch's time starts before the first dial.
    const auto strand = co_await asio::this_coro::executor;
    connection::StageLimit stage(strand);
    Deadlines time(stage, limits);
    const StopHook hook(stop.get(), stage, strand);
    auto dialled = co_await connection::dial_tcp_watched(host, address->port, stage);
    if (auto* failure = std::get_if<connection::ConnectFailure>(&dialled))
        co_return fail(time.sentence(failure->text()));
    if (!address->secure) {
        tcp::socket& socket = std::get<tcp::socket>(dialled);
        stage.watch(socket);
        co_return co_await exchange(socket, time, *address, limit, limits);
    }

    ssl::stream<tcp::socket> stream(std::move(std::get<tcp::socket>(dialled)), update_tls_config());
    if (!trust_roots_read_now(stream.native_handle())) co_return fail("TLS: the trusted roots could not be set");
    if (!name_the_server(stream.native_handle(), host)) co_return fail("invalid dns name");
    stage.watch(stream.lowest_layer());
    time.start(limits.handshake);
    auto [shaken] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (time.passed()) co_return fail(time.sentence("TLS: the handshake did not finish in " + in_ms(limits.handshake)));
    if (shaken) co_return fail(handshake_refusal(stream.native_handle(), shaken));
    co_return co_await exchange(stream, time, *address, limit, limits);
}

}  // namespace

void FetchStop::stop() {
    std::function<void()> end;
    {
        std::lock_guard held(mutex_);
        if (stopped_) return;
        stopped_ = true;
        end = end_;
    }
    if (end) end();
}

bool FetchStop::stopped() const {
    std::lock_guard held(mutex_);
    return stopped_;
}

void FetchStop::on_stop(std::function<void()> end) {
    {
        std::lock_guard held(mutex_);
        if (!stopped_) {
            end_ = std::move(end);
            return;
        }
        end_ = nullptr;
    }
    if (end) end();
}

asio::awaitable<Result<std::string>> fetch_update(std::string address, std::uint64_t limit, FetchLimits limits,
                                                  std::shared_ptr<FetchStop> stop) {
    if (stop && stop->stopped()) co_return fail(fetch_stopped);
    // A stage's limit may pass while its operation completes: the two must never run on two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto result =
        co_await asio::co_spawn(strand, fetch_here(std::move(address), limit, limits, stop), asio::use_awaitable);
    // However the stopped fetch ended (a closed connection, a limit), the stop is the reason.
    if (!*result && stop && stop->stopped()) co_return fail(fetch_stopped);
    co_return std::move(*result);
}

}  // namespace pellora::update
