#pragma once
// One connection of the router window to the session's proxy: its requests are read and answered one after
// the other until either side closes it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "proxy/gate.hpp"

namespace pellora::proxy {

boost::asio::awaitable<void> serve_window_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Gate> gate);

}  // namespace pellora::proxy
