/*
 * Drives a proxy on the loopback address with blocking calls, and parses what comes back into
 * Answer values. Bytes go out unchecked, so a test can send malformed requests too. The socket and
 * the read buffer share one Impl, so bytes read past one answer wait there for the next read.
 */
#include "window_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>

namespace proxytest {

namespace net = boost::asio;
namespace http = boost::beast::http;

// Gives the first match in arrival order, ignoring case; all() gives repeated fields too.
std::optional<std::string> Answer::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Answer::all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, name)) values.push_back(v);
    return values;
}

struct WindowClient::Impl {
    net::io_context io;
    net::ip::tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
};

WindowClient::WindowClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect({net::ip::make_address("127.0.0.1"), port});
    impl_->socket.set_option(net::ip::tcp::no_delay(true));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
WindowClient::~WindowClient() = default;

void WindowClient::send(const std::string& bytes) { net::write(impl_->socket, net::buffer(bytes)); }

bool WindowClient::try_send(const std::string& bytes) {
    boost::system::error_code ec;
    net::write(impl_->socket, net::buffer(bytes), ec);
    return !ec;
}

// Only the sending half closes, so answers can still be read.
void WindowClient::finish_sending() { impl_->socket.shutdown(net::ip::tcp::socket::shutdown_send); }

Answer WindowClient::read(bool head_request) {
    auto answer = read_or_closed(head_request);
    if (!answer) throw std::runtime_error("the proxy closed the connection without an answer");
    return *answer;
}

std::optional<Answer> WindowClient::read_or_closed(bool head_request) {
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default limit, which would fail a large body.
    parser.body_limit(boost::none);
    // A HEAD answer may state a Content-Length yet carry no body; without this the read would wait
    // for it.
    if (head_request) parser.skip(true);
    boost::system::error_code ec;
    http::read(impl_->socket, impl_->buffer, parser, ec);
    // Means closed before any byte of an answer; a close partway through is another error and
    // throws.
    if (ec == http::error::end_of_stream) return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    const auto& message = parser.get();
    Answer answer;
    answer.status = message.result_int();
    for (const auto& f : message) answer.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    answer.body = message.body();
    answer.closed_after = !message.keep_alive();
    return answer;
}

// Adds no header itself: a body needs its Content-Length in the list. GET, / and Host: a give "GET
// / HTTP/1.1\r\nHost: a\r\n\r\n".
std::string request_bytes(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string bytes = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

}  // namespace proxytest
