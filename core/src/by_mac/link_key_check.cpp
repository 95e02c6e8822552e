/*
 * Compares the HTTPS key shown at a device's link-local address with the one its signed pin
 * vouches for. The binding and the pin are judged first, so a refusal there opens no connection;
 * then a single handshake shows the key.
 */
#include "by_mac/link_key_check.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "connection/device_connection.hpp"
#include "said/said.hpp"

namespace pellora::by_mac {

namespace net = boost::asio;

net::awaitable<Result<pin::Seen>> check_link_local_key(LinkTarget target) {
    if (auto refusal = binding_refusal(target.unit.binding, true)) co_return fail(std::move(*refusal));
    // A binding that may go on does not prove that a pin is there, and the next line dereferences
    // it.
    if (!target.unit.signed_pin) co_return fail(said::mac_no_tls_pin);
    const pin::Fingerprint expected = trust::vouched_key(*target.unit.signed_pin);

    auto seen = co_await connection::take_seen(link_local_host(target), target.port);
    if (const auto* failure = std::get_if<connection::ConnectFailure>(&seen)) {
        // Silence at the link-local address is most often the device's service turned off there.
        if (failure->kind == connection::ConnectFailure::Kind::nothing_answered)
            co_return fail(link_local_off_advice(target.unit.iface, target.unit.device_class) + " (" + failure->detail +
                           ")");
        co_return fail(failure->text());
    }
    if (std::get<pin::Seen>(seen).spki != expected) co_return fail(said::mac_pin_different);
    co_return std::get<pin::Seen>(std::move(seen));
}

}  // namespace pellora::by_mac
