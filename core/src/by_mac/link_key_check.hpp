#pragma once
// The one connection the MAC road makes before it trusts a device: a TLS handshake at the device's
// link-local address, accepted only when the key presented there is the one the device vouches for.
#include <boost/asio/awaitable.hpp>

#include "by_mac/link_target.hpp"
#include "pin/seen.hpp"
#include "result/result.hpp"

namespace pellora::by_mac {

// What the device presented at its link-local address, or why it is not taken: a binding other than
// verified or first, no signed pin, no answer there (the advice to turn the service on, with the detail),
// another connection failure, or a key other than the vouched one. Nothing is sent beyond the handshake.
boost::asio::awaitable<Result<pin::Seen>> check_link_local_key(LinkTarget target);

}  // namespace pellora::by_mac
