#pragma once
// How the proxy's coroutines await an operation: its error comes back as a value, never as an exception, so
// that every failure can still become an answer.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace pellora::proxy {

inline auto use_ec(boost::system::error_code& ec) {
    return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

}  // namespace pellora::proxy
