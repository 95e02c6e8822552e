#pragma once
// Starting a router session's local proxy and signing in through it: what the opening of a router and the
// benchmarks call. The proxy listens on 127.0.0.1 only, on a port the system chooses.
//
//   auto started = proxy::start_local_proxy(runtime.get_executor(), target);
//   auto& handle = std::get<proxy::ProxyHandle>(started);     // or the socket error's text
//   auto outcome = proxy::sign_in_blocking(handle.gate, false);
//   // the window loads http://127.0.0.1:<port>/__app/enter?t=<token>; session_snapshot(*gate).ended says why
//   // the session ended; dropping the handle stops the proxy.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "proxy/gate.hpp"
#include "proxy/sign_in.hpp"

namespace pellora::proxy {

struct Listener;

class ProxyHandle {
public:
    std::string token;
    std::uint16_t port = 0;  // on 127.0.0.1
    std::shared_ptr<Gate> gate;

    ProxyHandle(std::string token, std::uint16_t port, std::shared_ptr<Gate> gate, std::shared_ptr<Listener> listener);
    ProxyHandle(ProxyHandle&&) noexcept;
    ProxyHandle& operator=(ProxyHandle&&) noexcept;
    ~ProxyHandle();  // stops the listener; requests already being served still finish

    std::string entry_address() const;  // http://127.0.0.1:<port>/__app/enter?t=<token>

private:
    void close_listener();
    std::shared_ptr<Listener> listener_;
};

// Fails with the socket error's text. The listener, the sign-in and the session's own tasks run on
// `executor`; each connection of the window is served on the next of `window_loops` in turn (on `executor`
// when none are given), so that the window's connections are relayed side by side on several threads.
std::variant<ProxyHandle, std::string> start_local_proxy(boost::asio::any_io_executor executor, RouterTarget target,
                                                         std::vector<boost::asio::any_io_executor> window_loops = {});

}  // namespace pellora::proxy
