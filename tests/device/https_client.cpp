/*
 * Holds one blocking connection per client, over TLS or plain TCP as chosen at construction, and
 * sends each request over it. The constructor connects and, for TLS, completes the handshake;
 * request then builds the message and hands it to exchange, which is shared by both kinds of
 * stream. The stream and read buffer are kept between requests, so calls must not overlap. Nothing
 * reconnects: after a failure, make a new client.
 */
#include "https_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace devtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Gives the first match, ignoring case. A missing header gives nullopt, which differs from one
// with an empty value.
std::optional<std::string> Reply::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Reply::all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) values.push_back(v);
    return values;
}

// Only one of tls and plain is set. Both are declared after io, so they are destroyed before the
// context they use.
struct HttpsClient::Impl {
    asio::io_context io;
    asio::ssl::context context{asio::ssl::context::tls_client};
    std::optional<asio::ssl::stream<tcp::socket>> tls;
    std::optional<tcp::socket> plain;
    beast::flat_buffer buffer;
    std::string host;

    template <typename Stream>
    Reply exchange(Stream& stream, http::request<http::string_body>& request) {
        http::write(stream, request);
        http::response_parser<http::string_body> parser;
        // Lifts the parser's default size limit, which would make large downloads fail.
        parser.body_limit(boost::none);
        // A HEAD reply may state a Content-Length with no body after it; without this the read
        // would wait for those bytes.
        if (request.method() == http::verb::head) parser.skip(true);
        http::read(stream, buffer, parser);
        Reply reply;
        auto& response = parser.get();
        reply.status = response.result_int();
        for (const auto& field : response) reply.headers.emplace_back(field.name_string(), field.value());
        reply.body = std::move(response.body());
        return reply;
    }
};

HttpsClient::HttpsClient(const std::string& address, std::uint16_t port, bool tls) : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    // IPv6 addresses need brackets in the Host header: "::1" with port 8443 becomes "[::1]:8443".
    impl_->host =
        endpoint.address().is_v6() ? "[" + address + "]:" + std::to_string(port) : address + ":" + std::to_string(port);
    if (!tls) {
        impl_->plain.emplace(impl_->io);
        impl_->plain->connect(endpoint);
        return;
    }
    SSL_CTX_set_verify(impl_->context.native_handle(), SSL_VERIFY_NONE, nullptr);
    // Level 0 lets OpenSSL accept small keys such as 1024-bit RSA.
    SSL_CTX_set_security_level(impl_->context.native_handle(), 0);
    // ALPN names are sent with a length byte in front, here 8. The array has 10 bytes; the final
    // NUL is left out, so 9 are passed.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(impl_->context.native_handle(), alpn, sizeof alpn - 1);
    // The stream takes its settings from the context when created, so they must be set before
    // this.
    impl_->tls.emplace(impl_->io, impl_->context);
    impl_->tls->next_layer().connect(endpoint);
    impl_->tls->handshake(asio::ssl::stream_base::client);
}

HttpsClient::~HttpsClient() = default;

Reply HttpsClient::request(const std::string& method, const std::string& target, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers) {
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, impl_->host);
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    request.prepare_payload();
    if (impl_->tls) return impl_->exchange(*impl_->tls, request);
    return impl_->exchange(*impl_->plain, request);
}

// Needs a client made with TLS. The name is not NUL-terminated, hence the explicit length.
std::string HttpsClient::alpn() const {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(const_cast<SSL*>(impl_->tls->native_handle()), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace devtest
