#include "proxy/exchange.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/awaiting.hpp"
#include "proxy/brief_spin.hpp"
#include "said/said.hpp"

namespace pellora::proxy {

using boost::system::error_code;

std::string nothing_answered(std::string_view detail) {
    return std::string(said::nothing_answered) + " (" + std::string(detail) + ")";
}

net::awaitable<error_code> read_answer_head(UpstreamConn& conn, Exchange& exchange, bool head_request, bool arrived) {
    error_code ec;
    while (true) {
        exchange.parser = std::make_unique<http::response_parser<http::buffer_body>>();
        exchange.parser->body_limit(boost::none);
        exchange.parser->header_limit(header_limit);
        if (head_request) exchange.parser->skip(true);
        // A head that has arrived is read at once; the event loop is awaited only for what has not.
        if (arrived) {
            http::read_header(*conn.stream, conn.buffer, *exchange.parser, ec);
            if (ec == net::error::would_block) ec = {};
        }
        if (!exchange.parser->is_header_done() && !ec)
            co_await http::async_read_header(*conn.stream, conn.buffer, *exchange.parser, use_ec(ec));
        if (ec) co_return ec;
        auto status = exchange.parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) co_return ec;
        arrived = conn.has_bytes_waiting();
    }
}

namespace {

// Sends a request whose every byte is in memory, written by `write` (a call that hands it to the TLS stream
// at once and says whether that failed).
template <class Write>
net::awaitable<std::variant<Exchange, UpstreamFailure>> send_held(Gate& gate, bool head_request, Write write) {
    for (int attempt = 0;; ++attempt) {
        auto taken = co_await connect_upstream(gate, attempt > 0);
        if (auto* failure = std::get_if<UpstreamFailure>(&taken)) co_return std::move(*failure);
        auto& [conn, reused] = std::get<Taken>(taken);
        error_code ec;
        // Written without being changed, so that the same request can go out once more on a new connection.
        // It is handed to the socket at once, without a round of the event loop; what the socket does not
        // take at once is sent before the answer is awaited, and a failure of either counts as the write's.
        auto& lower = conn->stream->next_layer();
        write(*conn->stream, ec);
        if (!ec && lower.has_pending()) co_await lower.async_flush(use_ec(ec));
        // Only a request that never left can be sent again: once it is written, the device may have read it
        // and acted on it, whether or not an answer comes back. A kept connection may have been closed
        // between the look at it and the write; a fresh one has no such excuse.
        if (ec && reused && attempt == 0) continue;
        if (ec) co_return UpstreamFailure{false, nothing_answered(ec.message())};
        // The answer is due: on a fast link it comes within microseconds, sooner than this thread could
        // sleep and be woken for it.
        bool arrived = conn->answer_due.wait([&] { return conn->has_bytes_waiting(); });
        Exchange exchange;
        ec = co_await read_answer_head(*conn, exchange, head_request, arrived);
        if (ec) co_return UpstreamFailure{false, nothing_answered(ec.message())};
        exchange.conn = std::move(conn);
        co_return std::move(exchange);
    }
}

}  // namespace

net::awaitable<std::variant<Exchange, UpstreamFailure>> send_buffered(Gate& gate,
                                                                      const http::request<http::string_body>& request) {
    co_return co_await send_held(gate, request.method() == http::verb::head,
                                 [&](connection::BufferedTlsStream& stream, error_code& ec) {
                                     http::write(stream, request, ec);
                                 });
}

net::awaitable<std::variant<Exchange, UpstreamFailure>> send_whole_text(Gate& gate, std::string_view request) {
    // One buffer goes to the TLS stream as it is; several would first be gathered into a block of the
    // stream's own on the stack, a copy that nothing wipes.
    co_return co_await send_held(gate, false, [&](connection::BufferedTlsStream& stream, error_code& ec) {
        net::write(stream, net::buffer(request.data(), request.size()), ec);
    });
}

void finish_exchange(Gate& gate, Exchange& exchange) {
    if (!exchange.conn || !exchange.parser) return;
    if (exchange.parser->is_done() && exchange.parser->keep_alive()) return_upstream(gate, std::move(exchange.conn));
    exchange.conn.reset();
}

}  // namespace pellora::proxy
