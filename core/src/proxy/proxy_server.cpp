// The window's side of a router session's local proxy: the listener, one HTTP/1.1 server connection per
// accepted socket, and the handling of each request, relayed to the device header first and body through a
// fixed buffer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "os/random.hpp"
#include "proxy/request_checks.hpp"
#include "proxy/session.hpp"
#include "proxy/upstream.hpp"
#include "store/hex.hpp"

namespace pellora::proxy {

namespace {

using boost::system::error_code;
using tcp = net::ip::tcp;
inline auto use_ec(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

using WindowParser = http::request_parser<http::buffer_body>;

HeaderList header_list_of(const http::fields& fields) {
  std::vector<std::pair<std::string, std::string>> arrived;
  for (const auto& f : fields) arrived.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return make_header_list(arrived);
}

void put_headers(http::fields& fields, const HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (is_token_name(name) && is_listable_value(value)) fields.insert(name, value);
}

// The entry token: the session's only secret, drawn fresh for every proxy and kept only in memory.
Result<std::string> random_token() {
  auto bytes = os::random_bytes(32);
  if (!bytes) return bytes.failure();
  return store::hex_encode(*bytes);
}

// One request's work, with what it learned about its connection.
class RequestHandler {
 public:
  RequestHandler(tcp::socket& socket, boost::beast::flat_buffer& buffer, std::vector<char>& relay_buffer,
                 WindowParser& parser, std::shared_ptr<Gate> gate)
      : socket_(socket), buffer_(buffer), relay_buffer_(relay_buffer), parser_(parser), gate_(std::move(gate)) {}

  // Answers whether the connection may carry another request.
  net::awaitable<bool> serve() {
    auto& request = parser_.get();
    form_ = origin_form(request.target());
    method_ = request.method();
    head_request_ = method_ == http::verb::head;
    window_keep_alive_ = request.keep_alive();
    headers_ = header_list_of(request);
    auto path = path_of(form_);

    if (path == entry_path) co_return co_await write_own(enter());

    // Nothing changes, nothing names the device and no body is read before the request has shown that it
    // comes from the session's own window.
    if (!host_matches(headers_, gate_->proxy_authority))
      co_return co_await write_own(plain_response(421, plain_text_type, text_not_this_name));
    if (!session_cookie_present(headers_, gate_->cookie_name, gate_->token))
      co_return co_await write_own(plain_response(403, plain_text_type, text_own_window));
    auto forwarded = forward_headers(headers_, gate_->proxy_authority, gate_->router_authority, "");
    if (forwarded.cross_origin) co_return co_await write_own(cross_origin_answer());

    bool is_api = is_api_path(path);
    bool html = wants_html(headers_);
    bool key_changed = false, down = false;
    std::string last_error;
    {
      std::lock_guard lock(gate_->state_lock);
      key_changed = gate_->state.pin_mismatch;
      down = gate_->state.down_since.has_value();
      last_error = gate_->state.last_error.value_or("");
    }
    if (key_changed) co_return co_await write_own(pin_mismatch_page(page_facts(*gate_), is_api));
    if (down) {
      // Nothing goes to a device that stopped answering; one automatic sign-in waits for it to come back.
      start_auto_login(gate_);
      co_return co_await write_own(unreachable_page(page_facts(*gate_), is_api, html, nothing_answered(last_error)));
    }
    bool logout = method_ == http::verb::post && path == "/api/logout";
    bool login = method_ == http::verb::post && path == "/api/login";
    if (logout) {
      std::lock_guard lock(gate_->state_lock);
      gate_->state.signed_out = true;
    }

    auto mode = body_mode_of(headers_);
    std::string body;
    if (mode == BodyMode::buffered) {
      if (!co_await read_whole_body(body))
        co_return co_await write_own(plain_response(413, plain_text_type, text_too_large));
      if (parser_.chunked()) {
        // The device gets a length instead of the window's chunks.
        std::erase_if(forwarded.headers, [](const Header& h) { return h.first == "content-length"; });
        forwarded.headers.emplace_back("content-length", std::to_string(body.size()));
      }
    }
    {
      std::lock_guard lock(gate_->jar_lock);
      auto cookies = jar_cookie_text(gate_->jar);
      if (!cookies.empty()) forwarded.headers.emplace_back("cookie", std::move(cookies));
    }

    std::variant<Exchange, UpstreamFailure> sent;
    if (mode == BodyMode::streamed)
      sent = co_await send_streamed(forwarded.headers);
    else
      sent = co_await send_buffered(*gate_, buffered_request(forwarded.headers, std::move(body)));

    if (auto* failure = std::get_if<UpstreamFailure>(&sent)) {
      mark_pin_changed(*gate_, failure->key_mismatch, failure->text);
      if (failure->key_mismatch) co_return co_await write_own(pin_mismatch_page(page_facts(*gate_), is_api));
      co_return co_await write_own(unreachable_page(page_facts(*gate_), is_api, html, failure->text));
    }
    auto& exchange = std::get<Exchange>(sent);
    // A device back after failing has lost or kept the session; sign in afresh rather than sending the
    // window on without cookies.
    if (clear_upstream_failure(*gate_)) start_auto_login(gate_);

    unsigned status = exchange.parser->get().result_int();
    {
      std::lock_guard lock(gate_->state_lock);
      auto& s = gate_->state;
      if (status == 401 && is_api && path != "/api/login") set_ended_once(s, s.signed_out ? "signed_out" : "router");
      if (login && status == 200) s.signed_out = false;
      if (logout && status >= 200 && status <= 299) set_ended_once(s, "signed_out");
    }
    HeaderList answer_headers;
    {
      std::lock_guard lock(gate_->jar_lock);
      answer_headers = rewrite_response(gate_->proxy_authority, gate_->router_authority,
                                        header_list_of(exchange.parser->get()), gate_->jar);
    }
    co_return co_await relay_answer(exchange, status, answer_headers);
  }

 private:
  OwnAnswer enter() {
    auto host_ok = entry_host_matches(headers_, gate_->proxy_authority);
    auto token = entry_token(query_of(form_));
    if (host_ok && constant_time_equal(token, gate_->token)) {
      if (gate_->token_used.exchange(true)) return plain_response(403, plain_text_type, text_used_once);
      auto answer = plain_response(302, plain_text_type, "");
      answer.headers.emplace_back("Set-Cookie",
                                  gate_->cookie_name + "=" + gate_->token + "; HttpOnly; SameSite=Strict; Path=/");
      answer.headers.emplace_back("Location", "/");
      return answer;
    }
    return plain_response(403, plain_text_type, text_own_window);
  }

  http::request<http::string_body> buffered_request(const HeaderList& headers, std::string body) {
    http::request<http::string_body> request{method_, form_, 11};
    if (method_ == http::verb::unknown) request.method_string(parser_.get().method_string());
    put_headers(request, headers);
    request.body() = std::move(body);
    return request;
  }

  // Reads a body to be held whole; false when it is too large or breaks off. A chunk announcing more than the
  // limit is refused before its bytes are read.
  net::awaitable<bool> read_whole_body(std::string& body) {
    std::uint64_t announced = 0;
    bool over = false;
    auto on_chunk = [&](std::uint64_t size, boost::string_view, error_code& ec) {
      announced += size;
      if (announced > buffer_limit) {
        over = true;
        ec = http::error::body_limit;
      }
    };
    parser_.on_chunk_header(on_chunk);
    co_await send_continue_if_asked();
    auto& chunk = relay_buffer_;
    error_code ec;
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      co_await http::async_read(socket_, buffer_, parser_, use_ec(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec || over) break;
      auto got = chunk.size() - parser_.get().body().size;
      if (body.size() + got > buffer_limit) {
        over = true;
        break;
      }
      body.append(chunk.data(), got);
    }
    if (ec || over) {
      body_unread_ = true;
      body.clear();
      body.shrink_to_fit();
      co_return false;
    }
    co_return true;
  }

  net::awaitable<void> send_continue_if_asked() {
    auto expect = parser_.get()[http::field::expect];
    if (!ascii_iequals(expect, "100-continue") || continue_sent_) co_return;
    continue_sent_ = true;
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    co_await net::async_write(socket_, net::buffer(interim.data(), interim.size()), use_ec(ec));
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
    co_await send_continue_if_asked();
    auto& chunk = relay_buffer_;
    while (!ec && !parser_.is_done()) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      co_await http::async_read_some(socket_, buffer_, parser_, use_ec(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        body_unread_ = true;
        break;
      }
      request.body().data = chunk.data();
      request.body().size = chunk.size() - parser_.get().body().size;
      request.body().more = !parser_.is_done();
      if (request.body().size == 0 && request.body().more) continue;
      co_await http::async_write(*conn->stream, serializer, use_ec(ec));
      if (ec == http::error::need_buffer) ec = {};
    }
    if (!ec && !serializer.is_done()) {
      request.body().data = nullptr;
      request.body().size = 0;
      request.body().more = false;
      co_await http::async_write(*conn->stream, serializer, use_ec(ec));
      if (ec == http::error::need_buffer) ec = {};
    }
    if (ec) {
      body_unread_ = !parser_.is_done();
      co_return UpstreamFailure{false, nothing_answered(ec.message())};
    }
    Exchange exchange;
    ec = co_await read_answer_head(*conn, exchange, method_ == http::verb::head);
    if (ec) co_return UpstreamFailure{false, nothing_answered(ec.message())};
    exchange.conn = std::move(conn);
    streamed_ = true;
    co_return std::move(exchange);
  }

  net::awaitable<bool> relay_answer(Exchange& exchange, unsigned status, const HeaderList& headers) {
    auto& up = *exchange.parser;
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
    // The connection goes back as soon as the device's answer is read to its end, before the window has
    // the last bytes, so that the window's next request finds it ready.
    auto give_back = [&] {
      if (streamed_)
        exchange.conn.reset();
      else
        finish_exchange(*gate_, exchange);
    };
    if (up.is_done()) give_back();
    http::response_serializer<http::buffer_body> serializer{answer};
    error_code ec, up_ec;
    // Whatever the device has sent so far goes on at once; the head travels with the first piece of body.
    while (!up.is_done()) {
      std::size_t filled = 0;
      do {
        up.get().body().data = relay_buffer_.data() + filled;
        up.get().body().size = relay_buffer_.size() - filled;
        co_await http::async_read_some(*exchange.conn->stream, exchange.conn->buffer, up, use_ec(up_ec));
        if (up_ec == http::error::need_buffer) up_ec = {};
        if (up_ec) break;
        filled = relay_buffer_.size() - up.get().body().size;
      } while (!up.is_done() && filled < relay_buffer_.size() && exchange.conn->has_bytes_waiting());
      if (up_ec) break;
      if (up.is_done()) give_back();
      answer.body().data = relay_buffer_.data();
      answer.body().size = filled;
      answer.body().more = !up.is_done();
      if (answer.body().size == 0 && answer.body().more) continue;
      co_await http::async_write(socket_, serializer, use_ec(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
    }
    if (up_ec || ec) {
      exchange.conn.reset();
      co_return false;  // the window sees its answer break off
    }
    if (!serializer.is_done()) {
      answer.body().data = nullptr;
      answer.body().size = 0;
      answer.body().more = false;
      co_await http::async_write(socket_, serializer, use_ec(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    co_return answer.keep_alive();
  }

  net::awaitable<bool> write_own(OwnAnswer own) {
    // A body the window is still sending was never read: the connection cannot carry another request.
    if (!parser_.is_done() && !body_unread_) body_unread_ = true;
    http::response<http::string_body> answer{static_cast<http::status>(own.status), 11};
    put_headers(answer, own.headers);
    answer.content_length(own.body.size());
    if (!head_request_) answer.body() = std::move(own.body);
    answer.keep_alive(window_keep_alive_ && !body_unread_);
    error_code ec;
    http::response_serializer<http::string_body> serializer{answer};
    co_await http::async_write(socket_, serializer, use_ec(ec));
    co_return !ec && answer.keep_alive();
  }

  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  std::vector<char>& relay_buffer_;  // one per connection: bodies pass through it piece by piece
  WindowParser& parser_;
  std::shared_ptr<Gate> gate_;
  std::string form_;
  http::verb method_ = http::verb::get;
  bool head_request_ = false;
  bool window_keep_alive_ = true;
  bool body_unread_ = false;
  bool continue_sent_ = false;
  bool streamed_ = false;
  HeaderList headers_;
};

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Gate> gate) {
  boost::beast::flat_buffer buffer;
  std::vector<char> relay_buffer(relay_chunk);
  while (true) {
    WindowParser parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);
    error_code ec;
    co_await http::async_read_header(socket, buffer, parser, use_ec(ec));
    if (ec) break;
    RequestHandler handler(socket, buffer, relay_buffer, parser, gate);
    if (!co_await handler.serve()) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct Listener {
  explicit Listener(net::strand<net::any_io_executor> strand) : acceptor(strand) {}
  tcp::acceptor acceptor;
};

namespace {

net::awaitable<void> accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<Gate> gate) {
  auto executor = gate->io->executor;
  while (listener->acceptor.is_open()) {
    error_code ec;
    tcp::socket socket(executor);
    co_await listener->acceptor.async_accept(socket, use_ec(ec));
    if (ec == net::error::operation_aborted || !listener->acceptor.is_open()) break;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    // Each connection on a strand of its own: the device connection's time limits race two operations,
    // which must not complete on two threads at once.
    net::co_spawn(net::make_strand(executor), serve_connection(std::move(socket), gate), net::detached);
  }
}

}  // namespace

ProxyHandle::ProxyHandle(std::string t, std::uint16_t p, std::shared_ptr<Gate> g, std::shared_ptr<Listener> l)
    : token(std::move(t)), port(p), gate(std::move(g)), listener_(std::move(l)) {}
ProxyHandle::ProxyHandle(ProxyHandle&&) noexcept = default;
ProxyHandle& ProxyHandle::operator=(ProxyHandle&& other) noexcept {
  if (this != &other) {
    close_listener();
    token = std::move(other.token);
    port = other.port;
    gate = std::move(other.gate);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

ProxyHandle::~ProxyHandle() { close_listener(); }

void ProxyHandle::close_listener() {
  if (!listener_) return;
  auto listener = std::move(listener_);
  // The acceptor belongs to its strand; closing it there ends the accept loop.
  auto executor = listener->acceptor.get_executor();
  net::post(executor, [listener] {
    error_code ignored;
    listener->acceptor.close(ignored);
  });
}

std::string ProxyHandle::entry_address() const {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(entry_path) + "?t=" + token;
}

std::variant<ProxyHandle, std::string> start_local_proxy(net::any_io_executor executor, RouterTarget target) {
  auto listener = std::make_shared<Listener>(net::make_strand(executor));
  auto& acceptor = listener->acceptor;
  error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return ec.message();
  auto token = random_token();
  if (!token) return token.error();

  auto gate = std::make_shared<Gate>();
  auto port = std::to_string(local.port());
  gate->proxy_authority = "127.0.0.1:" + port;
  gate->router_authority = target.authority;
  auto label = trim_space(target.label);
  gate->display_name = label.empty() ? target.authority : std::string(label);
  gate->cookie_name = "app_gate_" + port;
  gate->token = *token;
  gate->verifier = new_pin_verifier(target.expected_key);
  gate->target = std::move(target);
  gate->io = std::make_unique<GateIo>(executor);

  net::co_spawn(listener->acceptor.get_executor(), accept_loop(listener, gate), net::detached);
  return ProxyHandle(std::move(*token), local.port(), std::move(gate), std::move(listener));
}

}  // namespace pellora::proxy
