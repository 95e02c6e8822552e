// The window's side of the proxy, in the shape of an HTTP server session: each request goes through named
// steps (the entry, the window checks, the device's state, the body, the exchange with the device, the
// answer), and bodies travel through the relay, header first and body through a fixed buffer.
#include "proxy/window_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "proxy/brief_spin.hpp"
#include "proxy/exchange.hpp"
#include "proxy/fields.hpp"
#include "proxy/relay.hpp"
#include "proxy/rules/request_checks.hpp"
#include "proxy/sign_in.hpp"
#include "said/said.hpp"
#include "text/ascii.hpp"

namespace pellora::proxy {

namespace {

using boost::system::error_code;
using tcp = net::ip::tcp;

using WindowParser = http::request_parser<http::buffer_body>;

// How long a closing connection reads and drops what the window still sends.
constexpr std::chrono::seconds linger_limit{5};

// What becomes of the connection once a request is answered.
enum class Next {
    read_next,  // it may carry another request
    close,      // it ends here
    linger,     // it ends, but the window is still sending: read and drop that a while, so it reads the answer
};

// What one connection keeps from request to request.
struct WindowSide {
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::vector<char> relay_buffer = std::vector<char>(relay_chunk);  // bodies pass through it piece by piece
    BriefSpin next_due;  // how soon the window's next request follows an answer
};

// One request of the window, from its head to the last byte of its answer.
class WindowRequest {
public:
    WindowRequest(WindowSide& side, WindowParser& parser, std::shared_ptr<Gate> gate)
        : side_(side), parser_(parser), gate_(std::move(gate)) {}

    net::awaitable<Next> on_request() {
        read_head();
        if (path_ == entry_path) co_return co_await answer(on_entry());
        // Nothing changes, nothing names the device and no body is read before the request has shown that it
        // comes from the session's own window.
        auto forwarded = check_window();
        if (!forwarded) co_return co_await answer(std::move(refusal_));
        from_window_ = true;
        if (auto refusal = check_device_state()) co_return co_await answer(std::move(*refusal));
        on_logout_seen();
        if (!co_await take_body(*forwarded))
            co_return co_await answer(plain_response(413, plain_text_type, text_too_large));
        add_jar_cookies(*forwarded);
        auto sent = co_await send_to_device(*forwarded);
        // The window broke off its own upload: nobody is left to answer, and the device did not fail.
        if (window_gone_) co_return Next::close;
        if (auto* failure = std::get_if<UpstreamFailure>(&sent)) co_return co_await answer(on_no_answer(*failure));
        auto& exchange = std::get<Exchange>(sent);
        auto headers = on_answer(exchange);
        co_return co_await relay_answer(exchange, headers);
    }

    // A step of the request failed in a way none of them answers for (a device answer or a jar the HTTP library
    // cannot put into a message, say): the window still gets an answer of the proxy's own, as when nothing
    // came back, unless the answer was already under way, which can then only break off. The device did not
    // fail, so no failure mark is set. A request not yet shown to come from the window learns nothing of the
    // device: it gets the bare status of a request the proxy cannot serve.
    net::awaitable<Next> on_fault(std::string_view what) {
        if (answer_begun_) co_return Next::close;
        if (!from_window_) co_return co_await answer(plain_response(400, plain_text_type, ""));
        co_return co_await answer(unreachable_page(page_facts(*gate_), is_api_, html_, nothing_answered(what)));
    }

private:
    void read_head() {
        auto& request = parser_.get();
        form_ = origin_form(request.target());
        path_ = path_of(form_);
        method_ = request.method();
        head_request_ = method_ == http::verb::head;
        window_keep_alive_ = request.keep_alive();
        headers_ = header_list_of(request);
    }

    // The one-time entry address hands out the gate cookie.
    OwnAnswer on_entry() {
        auto host_ok = entry_host_matches(headers_, gate_->proxy_authority);
        auto token = entry_token(query_of(form_));
        if (host_ok && constant_time_equal(token, gate_->token)) {
            if (gate_->token_used.exchange(true)) return plain_response(403, plain_text_type, text_used_once);
            auto answer = plain_response(302, plain_text_type, "");
            answer.headers.emplace_back("Set-Cookie", gate_->cookie_name + "=" + gate_->token +
                                                          "; HttpOnly; SameSite=Strict; Path=/");
            answer.headers.emplace_back("Location", "/");
            return answer;
        }
        return plain_response(403, plain_text_type, text_own_window);
    }

    // The Host, the gate cookie and the Origin; on a refusal, `refusal_` holds the answer.
    std::optional<Forwarded> check_window() {
        if (!host_matches(headers_, gate_->proxy_authority)) {
            refusal_ = plain_response(421, plain_text_type, text_not_this_name);
            return std::nullopt;
        }
        if (!gate_cookie_present(headers_, gate_->cookie_name, gate_->token)) {
            refusal_ = plain_response(403, plain_text_type, text_own_window);
            return std::nullopt;
        }
        auto forwarded = forward_headers(headers_, gate_->proxy_authority, gate_->router_authority, "");
        if (forwarded.cross_origin) {
            refusal_ = cross_origin_answer();
            return std::nullopt;
        }
        return forwarded;
    }

    // A changed key or a device that stopped answering: the request goes no further.
    std::optional<OwnAnswer> check_device_state() {
        is_api_ = is_api_path(path_);
        html_ = wants_html(headers_);
        bool key_changed = false, down = false;
        std::string last_error;
        {
            std::lock_guard lock(gate_->state_lock);
            key_changed = gate_->state.pin_mismatch;
            down = gate_->state.down_since.has_value();
            last_error = gate_->state.last_error.value_or("");
        }
        if (key_changed) return pin_mismatch_page(page_facts(*gate_), is_api_);
        if (!down) return std::nullopt;
        // Nothing goes to a device that stopped answering; one automatic sign-in waits for it to come back.
        start_auto_login(gate_);
        // The mark holds the failure as it was said when it happened ("nothing answered (…)"): said once.
        if (!last_error.starts_with(said::nothing_answered)) last_error = nothing_answered(last_error);
        return unreachable_page(page_facts(*gate_), is_api_, html_, last_error);
    }

    // The window asks the device to sign out: known before the request is even sent.
    void on_logout_seen() {
        logout_ = method_ == http::verb::post && path_ == "/api/logout";
        login_ = method_ == http::verb::post && path_ == "/api/login";
        if (!logout_) return;
        std::lock_guard lock(gate_->state_lock);
        gate_->state.signed_out = true;
    }

    // A body to hold whole is read now; false when it is too large or breaks off.
    net::awaitable<bool> take_body(Forwarded& forwarded) {
        mode_ = body_mode_of(headers_);
        if (mode_ != BodyMode::buffered) co_return true;
        // A chunk announcing more than the limit is refused before its bytes are read.
        chunk_limit_ = [this](std::uint64_t size, boost::string_view, error_code& ec) {
            announced_ += size;
            if (announced_ > buffer_limit) ec = http::error::body_limit;
        };
        parser_.on_chunk_header(chunk_limit_);
        co_await send_continue_if_asked();
        auto ec = co_await collect_body(side_.socket, side_.buffer, parser_, side_.relay_buffer, buffer_limit, body_);
        if (ec) {
            body_unread_ = true;
            co_return false;
        }
        if (parser_.chunked()) {
            // The device gets a length instead of the window's chunks.
            std::erase_if(forwarded.headers, [](const Header& h) { return h.first == "content-length"; });
            forwarded.headers.emplace_back("content-length", std::to_string(body_.size()));
        }
        co_return true;
    }

    void add_jar_cookies(Forwarded& forwarded) {
        std::lock_guard lock(gate_->jar_lock);
        auto cookies = jar_cookie_text(gate_->jar);
        if (!cookies.empty()) forwarded.headers.emplace_back("cookie", std::move(cookies));
    }

    net::awaitable<std::variant<Exchange, UpstreamFailure>> send_to_device(const Forwarded& forwarded) {
        if (mode_ == BodyMode::streamed) co_return co_await send_streamed(forwarded.headers);
        http::request<http::string_body> request{method_, form_, 11};
        if (method_ == http::verb::unknown) request.method_string(parser_.get().method_string());
        put_headers(request, forwarded.headers);
        request.body() = std::move(body_);
        co_return co_await send_buffered(*gate_, request);
    }

    // A large body with a length goes to the device as it arrives, on a connection of its own that is closed
    // after this exchange.
    net::awaitable<std::variant<Exchange, UpstreamFailure>> send_streamed(const HeaderList& headers) {
        auto taken = co_await connect_upstream(*gate_, true);
        if (auto* failure = std::get_if<UpstreamFailure>(&taken)) {
            body_unread_ = true;
            co_return std::move(*failure);
        }
        auto conn = std::move(std::get<Taken>(taken).conn);
        http::request<http::buffer_body> request{method_, form_, 11};
        if (method_ == http::verb::unknown) request.method_string(parser_.get().method_string());
        put_headers(request, headers);
        request.body().data = nullptr;
        request.body().more = true;
        http::request_serializer<http::buffer_body> serializer{request};
        error_code ec;
        co_await http::async_write_header(*conn->stream, serializer, use_ec(ec));
        if (ec == http::error::need_buffer) ec = {};
        if (!ec) {
            co_await send_continue_if_asked();
            auto more_ready = [this] {
                error_code ignored;
                return side_.buffer.size() != 0 || side_.socket.available(ignored) > 0;
            };
            auto end = co_await relay_body(side_.socket, side_.buffer, parser_, *conn->stream, serializer,
                                           request.body(), side_.relay_buffer, more_ready, more_ready, [] {});
            if (end.from) {
                window_gone_ = true;
                co_return UpstreamFailure{false, nothing_answered(end.from.message())};
            }
            ec = end.to;
        }
        if (ec) {
            body_unread_ = !parser_.is_done();
            co_return UpstreamFailure{false, nothing_answered(ec.message())};
        }
        Exchange exchange;
        ec = co_await read_answer_head(*conn, exchange, head_request_);
        if (ec) co_return UpstreamFailure{false, nothing_answered(ec.message())};
        exchange.conn = std::move(conn);
        streamed_ = true;
        co_return std::move(exchange);
    }

    net::awaitable<void> send_continue_if_asked() {
        auto expect = parser_.get()[http::field::expect];
        if (!text::equals_ignoring_ascii_case(expect, "100-continue") || continue_sent_) co_return;
        continue_sent_ = true;
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        co_await net::async_write(side_.socket, net::buffer(interim.data(), interim.size()), use_ec(ec));
    }

    // No answer from the device: recorded as its failure, and shown to the window.
    OwnAnswer on_no_answer(const UpstreamFailure& failure) {
        mark_pin_changed(*gate_, failure.key_mismatch, failure.text);
        if (failure.key_mismatch) return pin_mismatch_page(page_facts(*gate_), is_api_);
        return unreachable_page(page_facts(*gate_), is_api_, html_, failure.text);
    }

    // The device answered: the failure mark goes, the signs of a session's end are read, and its cookies are
    // kept. Answers the headers for the window.
    HeaderList on_answer(Exchange& exchange) {
        // A device back after failing has lost or kept the session; sign in afresh rather than sending the
        // window on without cookies.
        if (clear_upstream_failure(*gate_)) start_auto_login(gate_);
        unsigned status = exchange.parser->get().result_int();
        {
            std::lock_guard lock(gate_->state_lock);
            auto& s = gate_->state;
            if (status == 401 && is_api_ && path_ != "/api/login")
                set_ended_once(s, s.signed_out ? "signed_out" : "router");
            if (login_ && status == 200) s.signed_out = false;
            if (logout_ && status >= 200 && status <= 299) set_ended_once(s, "signed_out");
        }
        std::lock_guard lock(gate_->jar_lock);
        return rewrite_response(gate_->proxy_authority, gate_->router_authority, header_list_of(exchange.parser->get()),
                                gate_->jar);
    }

    net::awaitable<Next> relay_answer(Exchange& exchange, const HeaderList& headers) {
        auto& up = *exchange.parser;
        unsigned status = up.get().result_int();
        http::response<http::buffer_body> answer;
        answer.version(11);
        answer.result(status);
        if (answer.result() == http::status::unknown) answer.reason(up.get().reason());
        put_headers(answer, headers);
        bool bodiless = head_request_ || status == 204 || status == 304 || (status >= 100 && status < 200);
        // The device's chunks (or a body ended by closing) reach the window as chunks of ours.
        if (!bodiless && !up.content_length() && !answer.has_content_length()) answer.chunked(true);
        answer.keep_alive(window_keep_alive_ && !body_unread_);
        answer.body().data = nullptr;
        answer.body().more = true;
        http::response_serializer<http::buffer_body> serializer{answer};
        answer_begun_ = true;
        // The connection goes back as soon as the device's answer is read to its end, before the window has
        // the last bytes, so that the window's next request finds it ready.
        auto give_back = [&] {
            if (streamed_)
                exchange.conn.reset();
            else
                finish_exchange(*gate_, exchange);
        };
        auto more_ready = [&] { return exchange.conn && exchange.conn->has_bytes_waiting(); };
        // The rest of an answer the device has begun is due at once.
        auto more_due = [&] { return exchange.conn && exchange.conn->rest_due.wait(more_ready); };
        auto end = co_await relay_body(*exchange.conn->stream, exchange.conn->buffer, up, side_.socket, serializer,
                                       answer.body(), side_.relay_buffer, more_ready, more_due, give_back);
        if (!end.ok()) {
            exchange.conn.reset();
            co_return Next::close;  // the window sees its answer break off
        }
        co_return after_answer(answer.keep_alive());
    }

    Next after_answer(bool keep_alive) const {
        if (keep_alive) return Next::read_next;
        return body_unread_ ? Next::linger : Next::close;
    }

    net::awaitable<Next> answer(OwnAnswer own) {
        // A body the window is still sending was never read: the connection cannot carry another request.
        if (!parser_.is_done() && !body_unread_) body_unread_ = true;
        http::response<http::string_body> answer{static_cast<http::status>(own.status), 11};
        put_headers(answer, own.headers);
        answer.content_length(own.body.size());
        if (!head_request_) answer.body() = std::move(own.body);
        answer.keep_alive(window_keep_alive_ && !body_unread_);
        error_code ec;
        http::response_serializer<http::string_body> serializer{answer};
        answer_begun_ = true;
        co_await http::async_write(side_.socket, serializer, use_ec(ec));
        if (ec) co_return Next::close;
        co_return after_answer(answer.keep_alive());
    }

    WindowSide& side_;
    WindowParser& parser_;
    std::shared_ptr<Gate> gate_;
    std::string form_;
    std::string path_;
    http::verb method_ = http::verb::get;
    HeaderList headers_;
    bool head_request_ = false;
    bool window_keep_alive_ = true;
    bool is_api_ = false;
    bool html_ = false;
    bool login_ = false;
    bool logout_ = false;
    BodyMode mode_ = BodyMode::none;
    std::uint64_t announced_ = 0;
    std::function<void(std::uint64_t, boost::string_view, error_code&)> chunk_limit_;
    std::string body_;
    OwnAnswer refusal_;
    bool body_unread_ = false;
    bool continue_sent_ = false;
    bool streamed_ = false;
    bool window_gone_ = false;
    bool from_window_ = false;
    bool answer_begun_ = false;
};

// Reads until the buffer holds a whole request head (or more than a head may hold), so that a length written
// with a plus sign, which the request rules accept, can be given to the parser as the number it is.
net::awaitable<error_code> read_head_bytes(WindowSide& side) {
    error_code ec;
    while (true) {
        std::string_view held(static_cast<const char*>(side.buffer.data().data()), side.buffer.size());
        auto end = held.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            auto* bytes = static_cast<char*>(side.buffer.data().data());
            for (auto sign : plus_signed_lengths(held.substr(0, end + 2))) bytes[sign] = ' ';
            co_return ec;
        }
        if (held.size() > header_limit) co_return ec;  // the parser refuses it
        auto got = co_await side.socket.async_read_some(side.buffer.prepare(relay_chunk), use_ec(ec));
        side.buffer.commit(got);
        if (ec) co_return ec;
    }
}

// Takes in what the window has sent, without waiting; true once there is something (or an end or failure,
// which the next read reports).
bool take_arrived(WindowSide& side) {
    error_code ec;
    auto got = side.socket.read_some(side.buffer.prepare(relay_chunk), ec);
    side.buffer.commit(got);
    return got > 0 || ec != net::error::would_block;
}

// The parser is given the head from the buffer at once: an asynchronous read of bytes already held would
// still queue its completion on the event loop, one more round of it for every request. Answers need_more
// when the buffer does not hold a whole head (one too large for it, say): the asynchronous read then goes on.
error_code parse_held_head(WindowSide& side, WindowParser& parser) {
    error_code ec;
    auto used = parser.put(side.buffer.data(), ec);
    side.buffer.consume(used);
    if (!ec && !parser.is_header_done()) ec = http::error::need_more;
    return ec;
}

// A request the parser cannot read still gets an answer: 431 for a head too large, 400 for the rest. A window
// that closed, or broke off in the middle of its head, gets nothing.
std::optional<unsigned> status_for_unreadable(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec == http::error::header_limit) return 431;
    return 400;
}

net::awaitable<bool> answer_unreadable(WindowSide& side, unsigned status) {
    http::response<http::string_body> answer{static_cast<http::status>(status), 11};
    answer.content_length(0);
    answer.keep_alive(false);
    error_code ec;
    co_await http::async_write(side.socket, answer, use_ec(ec));
    co_return !ec;
}

net::awaitable<void> drop_what_arrives(tcp::socket& socket, std::vector<char>& scratch) {
    error_code ec;
    while (!ec) co_await socket.async_read_some(net::buffer(scratch), use_ec(ec));
}

net::awaitable<void> drop_for_a_while(tcp::socket& socket, std::vector<char>& scratch) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer limit(co_await net::this_coro::executor, linger_limit);
    co_await (drop_what_arrives(socket, scratch) || limit.async_wait(net::use_awaitable));
}

// Stops sending and reads and drops what the window still sends, until it closes or the time is up: closing
// with its bytes unread would reset the connection, and the window could lose the answer it was sent.
net::awaitable<void> linger(WindowSide& side) {
    error_code ignored;
    side.socket.shutdown(tcp::socket::shutdown_send, ignored);
    // The reading races its time limit on a strand of its own.
    auto strand = net::make_strand(co_await net::this_coro::executor);
    co_await net::co_spawn(strand, drop_for_a_while(side.socket, side.relay_buffer), net::use_awaitable);
}

}  // namespace

net::awaitable<void> serve_window_connection(tcp::socket socket, std::shared_ptr<Gate> gate) {
    WindowSide side{std::move(socket)};
    // Answers are handed to the socket at once where it takes them (see write_held); its reads stay
    // asynchronous.
    error_code not_set;
    side.socket.non_blocking(true, not_set);
    auto next = Next::close;
    while (true) {
        WindowParser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);
        // After an answer the window's next request often follows at once.
        if (next == Next::read_next && side.buffer.size() == 0) side.next_due.wait([&] { return take_arrived(side); });
        auto ec = co_await read_head_bytes(side);
        if (!ec) ec = parse_held_head(side, parser);
        if (ec == http::error::need_more)
            co_await http::async_read_header(side.socket, side.buffer, parser, use_ec(ec));
        if (ec) {
            auto status = status_for_unreadable(ec);
            if (status && co_await answer_unreadable(side, *status)) next = Next::linger;
            break;
        }
        WindowRequest request(side, parser, gate);
        // Every request that was read gets an answer, whatever fails on its way: nothing may end the task
        // silently. An answer cannot be awaited inside the handler, so the failure is answered after it.
        std::optional<std::string> fault;
        try {
            next = co_await request.on_request();
        } catch (const std::exception& failure) { fault = failure.what(); } catch (...) {
            fault = "unknown failure";
        }
        if (fault) next = co_await request.on_fault(*fault);
        if (next != Next::read_next) break;
    }
    if (next == Next::linger) {
        co_await linger(side);
    } else {
        error_code ignored;
        side.socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

}  // namespace pellora::proxy
