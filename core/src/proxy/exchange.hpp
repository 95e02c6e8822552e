#pragma once
// One request and its answer with the device, over a connection of the session's pool.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string_view>
#include <variant>

#include "proxy/pool.hpp"

namespace pellora::proxy {

namespace http = boost::beast::http;

// A device answer whose head has arrived; its body is still to be read from `conn` through `parser`.
struct Exchange {
    std::unique_ptr<UpstreamConn> conn;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
};

// Sends a request whose body is in memory. Retried once, on a fresh connection, only when it could not be
// written to a kept connection; any other failure is the device's.
net::awaitable<std::variant<Exchange, UpstreamFailure>> send_buffered(Gate& gate,
                                                                      const http::request<http::string_body>& request);
// The same for a request written out whole, head and body, as one text (not a HEAD request): it reaches the
// TLS stream from that buffer alone.
net::awaitable<std::variant<Exchange, UpstreamFailure>> send_whole_text(Gate& gate, std::string_view request);
// Reads the answer's head (skipping interim 1xx answers) on a connection the request was written to; at once
// as far as it can when `arrived` says bytes of it are there.
net::awaitable<boost::system::error_code> read_answer_head(UpstreamConn& conn, Exchange& exchange, bool head_request,
                                                           bool arrived = false);
// Gives the connection back when its answer was read to the end and the device keeps it open.
void finish_exchange(Gate& gate, Exchange& exchange);

// The failure of an exchange that got no answer, with what the HTTP side said.
std::string nothing_answered(std::string_view detail);

}  // namespace pellora::proxy
