#include "proxy/upstream.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "link/device_connection.hpp"
#include "proxy/session.hpp"
#include "said/said.hpp"

namespace pellora::proxy {

namespace {

using boost::system::error_code;
using namespace net::experimental::awaitable_operators;
inline auto use_ec(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

constexpr std::chrono::seconds sign_in_limit{30};
constexpr std::size_t sign_in_body_limit = 8 * 1024 * 1024;

// Dials the device and completes a TLS handshake held to the session's pinned key.
net::awaitable<std::variant<std::unique_ptr<UpstreamConn>, UpstreamFailure>> dial_device(const Gate& gate) {
  auto connected = co_await connect_tls(gate.target.host, gate.target.port, gate.verifier);
  if (auto* failure = std::get_if<ConnectFailure>(&connected))
    co_return UpstreamFailure{failure->kind == ConnectFailure::Kind::different_key, failure->text()};
  auto conn = std::make_unique<UpstreamConn>();
  conn->stream = std::move(std::get<std::unique_ptr<TlsStream>>(connected));
  conn->buffer.reserve(relay_chunk);  // reads of whole TLS records, not of the few bytes a new buffer holds
  co_return std::move(conn);
}

bool never_answered(const error_code& ec, const UpstreamConn& conn) {
  if (conn.buffer.size() != 0) return false;
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

}  // namespace

Gate::Gate() = default;
Gate::~Gate() = default;

GateIo::GateIo(net::any_io_executor ex) : executor(ex), sign_in_lock(ex, 1) {}

std::string nothing_answered(std::string_view detail) {
  return std::string(said::nothing_answered) + " (" + std::string(detail) + ")";
}

bool UpstreamConn::unusable() const {
  if (buffer.size() != 0) return true;
  auto& socket = const_cast<UpstreamConn*>(this)->stream->next_layer();
  if (!socket.is_open()) return true;
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;                                      // the device closed it
  if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);  // nothing waiting: ready
  return true;                                                  // bytes nobody asked for
}

bool UpstreamConn::has_bytes_waiting() {
  if (buffer.size() != 0 || SSL_pending(stream->native_handle()) > 0) return true;
  boost::system::error_code ec;
  return stream->next_layer().available(ec) > 0 && !ec;
}

void prune_idle(std::vector<PooledConn>& pool) {
  auto now = Clock::now();
  std::erase_if(pool, [&](const PooledConn& p) { return now - p.idle_since >= idle_lifetime; });
}

net::awaitable<std::variant<Taken, UpstreamFailure>> connect_upstream(Gate& gate, bool fresh) {
  if (!fresh) {
    std::unique_ptr<UpstreamConn> kept;
    {
      std::lock_guard lock(gate.io->pool_lock);
      auto& pool = gate.io->pool;
      prune_idle(pool);
      // Only the connection about to carry the request is asked whether it still can: asking every kept one
      // would cost a system call each on every request. One that cannot is dropped, and the next one asked.
      while (!kept && !pool.empty()) {
        std::unique_ptr<UpstreamConn> next = std::move(pool.front().conn);
        if (pool.size() > 1) pool.front() = std::move(pool.back());
        pool.pop_back();
        if (!next->unusable()) kept = std::move(next);
      }
    }
    if (kept) co_return Taken{std::move(kept), true};
  }
  auto dialled = co_await dial_device(gate);
  if (auto* failure = std::get_if<UpstreamFailure>(&dialled)) co_return std::move(*failure);
  co_return Taken{std::move(std::get<0>(dialled)), false};
}

void return_upstream(Gate& gate, std::unique_ptr<UpstreamConn> conn) {
  std::lock_guard lock(gate.io->pool_lock);
  // Bytes left over make it useless at once; whether the device closed it is asked when it is taken again.
  if (gate.io->pool.size() >= max_idle || conn->buffer.size() != 0 || !conn->stream->next_layer().is_open())
    return;  // dropping it closes it
  gate.io->pool.push_back(PooledConn{std::move(conn), Clock::now()});
}

net::awaitable<error_code> read_answer_head(UpstreamConn& conn, Exchange& exchange, bool head_request) {
  error_code ec;
  while (true) {
    exchange.parser = std::make_unique<http::response_parser<http::buffer_body>>();
    exchange.parser->body_limit(boost::none);
    exchange.parser->header_limit(header_limit);
    if (head_request) exchange.parser->skip(true);
    co_await http::async_read_header(*conn.stream, conn.buffer, *exchange.parser, use_ec(ec));
    if (ec) co_return ec;
    auto status = exchange.parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) co_return ec;
  }
}

net::awaitable<std::variant<Exchange, UpstreamFailure>> send_buffered(Gate& gate,
                                                                       const http::request<http::string_body>& request) {
  bool head_request = request.method() == http::verb::head;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto taken = co_await connect_upstream(gate, attempt > 0);
    if (auto* failure = std::get_if<UpstreamFailure>(&taken)) co_return std::move(*failure);
    auto& [conn, reused] = std::get<Taken>(taken);
    error_code ec;
    // Written from a copy, so that the same request can go out once more on a new connection.
    http::request<http::string_body> copy = request;
    co_await http::async_write(*conn->stream, copy, use_ec(ec));
    bool retry_allowed = reused && attempt == 0;
    if (ec) {
      if (retry_allowed) continue;
      co_return UpstreamFailure{false, nothing_answered(ec.message())};
    }
    Exchange exchange;
    ec = co_await read_answer_head(*conn, exchange, head_request);
    if (ec) {
      if (retry_allowed && never_answered(ec, *conn)) continue;
      co_return UpstreamFailure{false, nothing_answered(ec.message())};
    }
    exchange.conn = std::move(conn);
    co_return std::move(exchange);
  }
  co_return UpstreamFailure{false, nothing_answered("no connection")};  // not reached
}

void finish_exchange(Gate& gate, Exchange& exchange) {
  if (!exchange.conn || !exchange.parser) return;
  if (exchange.parser->is_done() && exchange.parser->keep_alive()) return_upstream(gate, std::move(exchange.conn));
  exchange.conn.reset();
}

namespace {

struct SignInRun {
  SignInOutcome outcome;
  bool answered = false;  // the device answered the login request
};

HeaderList header_list_of(const http::fields& fields) {
  std::vector<std::pair<std::string, std::string>> arrived;
  for (const auto& f : fields) arrived.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return make_header_list(arrived);
}

// The exchange itself: the request, the device's cookies into the jar, the whole answer read.
net::awaitable<SignInRun> login_exchange(std::shared_ptr<Gate> gate, bool retry) {
  const auto& login = *gate->target.credentials;
  http::request<http::string_body> request{http::verb::post, "/api/login", 11};
  request.insert("host", gate->router_authority);
  request.insert("origin", "https://" + gate->router_authority);
  request.insert("content-type", "application/json");
  request.body() = login_body(login.user, login.password);
  request.insert("content-length", std::to_string(request.body().size()));

  if (retry) {
    std::lock_guard lock(gate->state_lock);
    gate->state.last_auto_login = Clock::now();
  }
  auto sent = co_await send_buffered(*gate, request);
  if (auto* failure = std::get_if<UpstreamFailure>(&sent)) {
    mark_pin_changed(*gate, failure->key_mismatch, failure->text);
    co_return SignInRun{Refused{failure->text}, false};
  }
  auto& exchange = std::get<Exchange>(sent);
  // The person's sign-in clears the failure mark as soon as the device answers; the automatic one leaves
  // that to its caller, once the new cookies are in the jar.
  if (!retry) clear_upstream_failure(*gate);
  {
    std::lock_guard lock(gate->jar_lock);
    rewrite_response(gate->proxy_authority, gate->router_authority, header_list_of(exchange.parser->get()), gate->jar);
  }
  std::string body;
  error_code ec;
  char chunk[16 * 1024];
  auto& parser = *exchange.parser;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    co_await http::async_read(*exchange.conn->stream, exchange.conn->buffer, parser, use_ec(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    body.append(chunk, sizeof chunk - parser.get().body().size);
    if (body.size() > sign_in_body_limit) {
      ec = http::error::body_limit;
      break;
    }
  }
  if (ec) {
    body.clear();
    exchange.conn.reset();
  } else {
    finish_exchange(*gate, exchange);
  }
  auto status = static_cast<std::uint16_t>(parser.get().result_int());
  if (login_accepted(status, body)) {
    std::lock_guard lock(gate->state_lock);
    if (retry) ++gate->state.auto_logins;
    gate->state.signed_out = false;
    co_return SignInRun{SignedIn{}, true};
  }
  co_return SignInRun{Refused{refusal_text(status, body)}, true};
}

net::awaitable<std::variant<SignInRun, std::monostate>> limited_login(std::shared_ptr<Gate> gate, bool retry) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(sign_in_limit);
  co_return co_await (login_exchange(gate, retry) || timer.async_wait(net::use_awaitable));
}

net::awaitable<SignInRun> sign_in_run(std::shared_ptr<Gate> gate, bool retry) {
  if (!gate->target.credentials) co_return SignInRun{NotTried{}, false};
  auto& lock = gate->io->sign_in_lock;
  co_await lock.async_send(error_code{}, net::use_awaitable);
  struct Release {
    decltype(lock)& l;
    ~Release() { l.try_receive([](error_code) {}); }
  } release{lock};

  if (retry) {
    std::lock_guard state_lock(gate->state_lock);
    const auto& s = gate->state;
    if (s.signed_out) co_return SignInRun{NotTried{}, false};
    if (s.last_auto_login && Clock::now() - *s.last_auto_login < std::chrono::seconds(10))
      co_return SignInRun{NotTried{}, false};
  }
  // The race between the exchange and its time limit runs on a strand of its own: the two branches must never
  // complete on two threads at once.
  auto raced = co_await net::co_spawn(net::make_strand(gate->io->executor), limited_login(gate, retry),
                                      net::use_awaitable);
  if (raced.index() == 1) {
    auto text = nothing_answered("no answer in 30000 ms");
    mark_pin_changed(*gate, false, text);
    co_return SignInRun{Refused{text}, false};
  }
  co_return std::get<0>(std::move(raced));
}

// Waits until the device answers with the pinned key again, then signs in afresh with the session's login.
net::awaitable<void> auto_login(std::weak_ptr<Gate> weak) {
  while (true) {
    auto gate = weak.lock();
    if (!gate) co_return;
    auto executor = gate->io->executor;
    auto reach = co_await dial_device(*gate);
    if (auto* failure = std::get_if<UpstreamFailure>(&reach)) {
      mark_pin_changed(*gate, failure->key_mismatch, failure->text);
      gate.reset();
      net::steady_timer pause(executor, std::chrono::seconds(2));
      co_await pause.async_wait(net::use_awaitable);
      continue;
    }
    std::get<0>(reach).reset();  // it only showed that the device answers again
    {
      std::lock_guard lock(gate->jar_lock);
      gate->jar.clear();
    }
    auto run = co_await sign_in_run(gate, true);
    if (std::holds_alternative<Refused>(run.outcome)) {
      std::lock_guard lock(gate->state_lock);
      set_ended_once(gate->state, "router");
    }
    // Only now may the window's requests go through again: the jar holds the new sign-in's cookies (or the
    // window stays signed out as the person asked). A sign-in that could not reach the device keeps its mark.
    if (run.answered || std::holds_alternative<NotTried>(run.outcome)) clear_upstream_failure(*gate);
    std::lock_guard lock(gate->state_lock);
    gate->state.auto_login_running = false;
    co_return;
  }
}

}  // namespace

void start_auto_login(const std::shared_ptr<Gate>& gate) {
  {
    std::lock_guard lock(gate->state_lock);
    if (gate->state.auto_login_running) return;
    gate->state.auto_login_running = true;
  }
  net::co_spawn(net::make_strand(gate->io->executor), auto_login(gate), net::detached);
}

net::awaitable<SignInOutcome> sign_in(std::shared_ptr<Gate> gate, bool retry) {
  co_return (co_await sign_in_run(std::move(gate), retry)).outcome;
}

SignInOutcome sign_in_blocking(std::shared_ptr<Gate> gate, bool retry) {
  auto executor = gate->io->executor;
  return net::co_spawn(net::make_strand(executor), sign_in(std::move(gate), retry), net::use_future).get();
}

}  // namespace pellora::proxy
