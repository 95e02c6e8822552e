#include "proxy/pool.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/device_connection.hpp"

namespace pellora::proxy {

namespace {

net::awaitable<void> wait_on_timer(net::any_io_executor executor, std::chrono::milliseconds duration) {
    net::steady_timer timer(executor, duration);
    co_await timer.async_wait(net::use_awaitable);
}

}  // namespace

GateIo::GateIo(net::any_io_executor ex)
    : executor(ex), sign_in_lock(ex, 1), pause([ex](std::chrono::milliseconds d) { return wait_on_timer(ex, d); }) {}

net::awaitable<std::variant<std::unique_ptr<UpstreamConn>, UpstreamFailure>> dial_device(const Gate& gate) {
    auto connected = co_await connection::connect_tls_buffered(gate.target.host, gate.target.port, gate.verifier);
    if (auto* failure = std::get_if<connection::ConnectFailure>(&connected))
        co_return UpstreamFailure{failure->kind == connection::ConnectFailure::Kind::different_key, failure->text()};
    auto conn = std::make_unique<UpstreamConn>();
    conn->stream = std::move(std::get<std::unique_ptr<connection::BufferedTlsStream>>(connected));
    conn->buffer.reserve(relay_chunk);  // reads of whole TLS records, not of the few bytes a new buffer holds
    co_return std::move(conn);
}

bool UpstreamConn::unusable() const {
    if (buffer.size() != 0 || stream->next_layer().in_avail() != 0 || stream->next_layer().has_pending()) return true;
    auto& socket = const_cast<UpstreamConn*>(this)->stream->lowest_layer();
    if (!socket.is_open()) return true;
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;                                       // the device closed it
    if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);  // nothing waiting: ready
    return true;                                                   // bytes nobody asked for
}

bool UpstreamConn::has_bytes_waiting() {
    return buffer.size() != 0 || SSL_pending(stream->native_handle()) > 0 || stream->next_layer().fill_now();
}

void prune_idle(std::vector<PooledConn>& pool) {
    auto now = Clock::now();
    std::erase_if(pool, [&](const PooledConn& p) { return now - p.idle_since >= idle_lifetime; });
}

namespace {

bool on_loop(UpstreamConn& conn, const net::execution_context& loop) {
    return &net::query(conn.stream->get_executor(), net::execution::context) == &loop;
}

}  // namespace

net::awaitable<std::variant<Taken, UpstreamFailure>> connect_upstream(Gate& gate, bool fresh) {
    if (!fresh) {
        const auto executor = co_await net::this_coro::executor;
        const auto& here = net::query(executor, net::execution::context);
        std::unique_ptr<UpstreamConn> kept;
        {
            std::lock_guard lock(gate.io->pool_lock);
            auto& pool = gate.io->pool;
            prune_idle(pool);
            // Only the connection about to carry the request is asked whether it still can: asking every kept one
            // would cost a system call each on every request. One that cannot is dropped, and the next one asked.
            // The first one on the caller's own loop goes first; one from another loop is moved to the caller's,
            // since its reads and writes would otherwise complete there and be handed over, one more thread
            // woken at every step.
            while (!kept && !pool.empty()) {
                auto mine = std::find_if(pool.begin(), pool.end(), [&](auto& p) { return on_loop(*p.conn, here); });
                auto taken = mine == pool.end() ? pool.begin() : mine;
                std::unique_ptr<UpstreamConn> next = std::move(taken->conn);
                if (&*taken != &pool.back()) *taken = std::move(pool.back());
                pool.pop_back();
                if (!next->unusable()) kept = std::move(next);
            }
        }
        if (kept && !on_loop(*kept, here)) kept->stream->next_layer().move_to(executor);
        if (kept) co_return Taken{std::move(kept), true};
    }
    auto dialled = co_await dial_device(gate);
    if (auto* failure = std::get_if<UpstreamFailure>(&dialled)) co_return std::move(*failure);
    co_return Taken{std::move(std::get<0>(dialled)), false};
}

void return_upstream(Gate& gate, std::unique_ptr<UpstreamConn> conn) {
    std::lock_guard lock(gate.io->pool_lock);
    // Bytes left over make it useless at once; whether the device closed it is asked when it is taken again.
    if (gate.io->pool.size() >= max_idle || conn->buffer.size() != 0 || !conn->stream->lowest_layer().is_open())
        return;  // dropping it closes it
    gate.io->pool.push_back(PooledConn{std::move(conn), Clock::now()});
}

}  // namespace pellora::proxy
