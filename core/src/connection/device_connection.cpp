#include "connection/device_connection.hpp"

#include "addr/address.hpp"
#include "addr/ip_text.hpp"
#include "addr/legacy_number.hpp"
#include "addr/link_forms.hpp"
#include "connection/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/x509.h>

#include <vector>

namespace pellora::connection {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::optional<tcp::endpoint> literal_endpoint(std::string_view host, std::uint16_t port) {
    if (auto v4 = addr::parse_ipv4(host)) return tcp::endpoint(asio::ip::address_v4(*v4), port);
    if (auto v6 = addr::parse_ipv6(host)) return tcp::endpoint(asio::ip::address_v6(*v6), port);
    return std::nullopt;
}

// A name is sent as the server name; an address, or a text that is neither, sends none.
std::optional<std::string> server_name_of(std::string_view host) {
    std::string_view bare = host.substr(0, host.find('%'));
    if (addr::parse_ipv4(bare) || addr::parse_ipv6(bare) || !addr::is_host_name(bare)) return std::nullopt;
    return std::string(bare);
}

std::string verifier_refusal_detail(const SSL* ssl) {
    return X509_verify_cert_error_string(SSL_get_verify_result(ssl));
}

}  // namespace

std::optional<tcp::endpoint> split_zone(std::string_view host, std::uint16_t port) {
    std::size_t percent = host.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    auto address = addr::parse_ipv6(host.substr(0, percent));
    if (!address) return std::nullopt;
    auto zone = addr::parse_zone_index(host.substr(percent + 1));
    if (!zone) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v6(*address, *zone), port);
}

asio::awaitable<Connected<tcp::socket>> dial_tcp_watched(std::string host, std::uint16_t port, StageLimit& stage) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> targets;
    if (auto scoped = split_zone(host, port)) {
        targets.push_back(*scoped);
    } else if (auto literal = literal_endpoint(host, port)) {
        targets.push_back(*literal);
    } else if (addr::resolver_reads_as_number(host)) {
        // The resolver would dial another device than the text seems to name.
        co_return ConnectFailure::name_unresolved(std::string(addr::legacy_number_detail));
    } else {
        auto found = co_await look_up(host, port, stage);
        if (auto* failure = std::get_if<std::string>(&found)) co_return ConnectFailure::name_unresolved(*failure);
        targets = std::get<std::vector<tcp::endpoint>>(std::move(found));
    }

    std::string last_error(no_address_detail);
    for (const auto& target : targets) {
        tcp::socket socket(executor);
        stage.watch(socket);
        stage.start(tcp_connect_limit);
        auto [error] = co_await socket.async_connect(target, use_tuple);
        stage.watch_nothing();  // the socket leaves this frame; the caller watches it where it goes
        if (stage.passed()) {
            last_error = no_answer_in_2500_ms;
            continue;
        }
        if (error) {
            last_error = error.message();
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        co_return std::move(socket);
    }
    co_return ConnectFailure::nothing_answered(last_error);
}

namespace {

// A wait and the time limit that may end it must never complete on two threads at once: the whole connection
// runs on a strand of its own, so no caller has to know about the limit.
template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> (*body)(std::string, std::uint16_t,
                                                            std::shared_ptr<tls::PinVerifier>),
                                 std::string host, std::uint16_t port, std::shared_ptr<tls::PinVerifier> verifier) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Carried in an optional: what a spawned coroutine answers must have an empty state.
    auto held = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(work);
    };
    auto result =
        co_await asio::co_spawn(strand, held(body(std::move(host), port, std::move(verifier))), asio::use_awaitable);
    co_return std::move(*result);
}

template <typename Stream>
asio::awaitable<Connected<std::unique_ptr<Stream>>> connect_tls_here(std::string host, std::uint16_t port,
                                                                     std::shared_ptr<tls::PinVerifier> verifier) {
    StageLimit stage(co_await asio::this_coro::executor);
    auto dialled = co_await dial_tcp_watched(host, port, stage);
    if (auto* failure = std::get_if<ConnectFailure>(&dialled)) co_return std::move(*failure);

    auto stream = std::make_unique<Stream>(std::move(std::get<tcp::socket>(dialled)), tls::pin_client_config());
    tls::hold_to_verifier(stream->native_handle(), std::move(verifier));
    // The connection keeps its record buffers for its whole life, where the stream's default takes and
    // releases them around every record: the program wipes each block OpenSSL releases, and a whole record's
    // buffer wiped for every record sent or read would cost more than the relaying itself. Kept, each is wiped
    // once, when the connection goes.
    SSL_clear_mode(stream->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (auto name = server_name_of(host)) SSL_set_tlsext_host_name(stream->native_handle(), name->c_str());

    stage.watch(stream->lowest_layer());
    stage.start(tls_handshake_limit);
    auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (stage.passed()) co_return ConnectFailure::not_https(std::string(handshake_unfinished_detail));
    if (error) {
        switch (tls::refusal_of(stream->native_handle())) {
            case tls::Refusal::key_mismatch: co_return ConnectFailure::different_key();
            case tls::Refusal::badly_encoded:
            case tls::Refusal::weak_key:
                co_return ConnectFailure::not_https(verifier_refusal_detail(stream->native_handle()));
            case tls::Refusal::none: break;
        }
        co_return ConnectFailure::not_https(error.message());
    }
    co_return std::move(stream);
}

}  // namespace

asio::awaitable<Connected<tcp::socket>> dial_tcp(std::string host, std::uint16_t port) {
    auto dial_alone = [](std::string host, std::uint16_t port,
                         std::shared_ptr<tls::PinVerifier>) -> asio::awaitable<Connected<tcp::socket>> {
        StageLimit stage(co_await asio::this_coro::executor);
        co_return co_await dial_tcp_watched(std::move(host), port, stage);
    };
    return on_own_strand(+dial_alone, std::move(host), port, nullptr);
}

asio::awaitable<Connected<std::unique_ptr<TlsStream>>> connect_tls(std::string host, std::uint16_t port,
                                                                   std::shared_ptr<tls::PinVerifier> verifier) {
    return on_own_strand(&connect_tls_here<TlsStream>, std::move(host), port, std::move(verifier));
}

asio::awaitable<Connected<std::unique_ptr<BufferedTlsStream>>> connect_tls_buffered(
    std::string host, std::uint16_t port, std::shared_ptr<tls::PinVerifier> verifier) {
    return on_own_strand(&connect_tls_here<BufferedTlsStream>, std::move(host), port, std::move(verifier));
}

asio::awaitable<Connected<pin::Seen>> take_seen(std::string host, std::uint16_t port) {
    auto verifier = tls::new_pin_verifier(std::nullopt);
    auto connected = co_await connect_tls(std::move(host), port, verifier);
    if (auto* failure = std::get_if<ConnectFailure>(&connected)) co_return std::move(*failure);
    // Nothing is sent: the connection only showed its key.
    boost::system::error_code ignored;
    std::get<std::unique_ptr<TlsStream>>(connected)->lowest_layer().close(ignored);
    if (auto seen = verifier->seen()) co_return std::move(*seen);
    co_return ConnectFailure::not_https(std::string(no_certificate_detail));
}

Connected<pin::Seen> take_seen_blocking(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    auto result = asio::co_spawn(io, take_seen(host, port), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace pellora::connection
