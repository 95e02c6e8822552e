// Starting a session's proxy: the gate, the entry token, and the listener whose accept loop hands every
// connection of the window to a task of its own.
#include "proxy/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "os/random.hpp"
#include "proxy/awaiting.hpp"
#include "proxy/pool.hpp"
#include "proxy/rules/request_checks.hpp"
#include "proxy/window_connection.hpp"
#include "text/hex.hpp"

namespace pellora::proxy {

using boost::system::error_code;
using tcp = net::ip::tcp;

Gate::Gate() = default;
Gate::~Gate() = default;

struct Listener {
    Listener(net::strand<net::any_io_executor> strand, std::vector<net::any_io_executor> loops)
        : acceptor(strand), window_loops(std::move(loops)) {}
    tcp::acceptor acceptor;
    // Where the window's connections are served, in turn; touched by the accept loop alone.
    std::vector<net::any_io_executor> window_loops;
    std::size_t next_loop = 0;
};

namespace {

// The entry token: the session's only secret, drawn fresh for every proxy and kept only in memory.
Result<std::string> random_token() {
    auto bytes = os::random_bytes(32);
    if (!bytes) return bytes.failure();
    return text::hex_encode(*bytes);
}

net::awaitable<void> accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<Gate> gate) {
    auto& loops = listener->window_loops;
    while (listener->acceptor.is_open()) {
        error_code ec;
        // The connection's socket belongs to the loop that serves it: its reads and writes complete on the
        // thread that awaits them, and a loop busy with one connection does not hold up the next.
        auto executor = loops.empty() ? gate->io->executor : loops[listener->next_loop++ % loops.size()];
        tcp::socket socket(executor);
        co_await listener->acceptor.async_accept(socket, use_ec(ec));
        if (ec == net::error::operation_aborted || !listener->acceptor.is_open()) break;
        if (ec) continue;
        socket.set_option(tcp::no_delay(true), ec);
        net::co_spawn(executor, serve_window_connection(std::move(socket), gate), net::detached);
    }
}

}  // namespace

ProxyHandle::ProxyHandle(std::string t, std::uint16_t p, std::shared_ptr<Gate> g, std::shared_ptr<Listener> l)
    : token(std::move(t)), port(p), gate(std::move(g)), listener_(std::move(l)) {}
ProxyHandle::ProxyHandle(ProxyHandle&&) noexcept = default;
ProxyHandle& ProxyHandle::operator=(ProxyHandle&& other) noexcept {
    if (this != &other) {
        close_listener();
        token = std::move(other.token);
        port = other.port;
        gate = std::move(other.gate);
        listener_ = std::move(other.listener_);
    }
    return *this;
}

ProxyHandle::~ProxyHandle() { close_listener(); }

void ProxyHandle::close_listener() {
    if (!listener_) return;
    auto listener = std::move(listener_);
    // The acceptor belongs to its strand; closing it there ends the accept loop.
    auto executor = listener->acceptor.get_executor();
    net::post(executor, [listener] {
        error_code ignored;
        listener->acceptor.close(ignored);
    });
}

std::string ProxyHandle::entry_address() const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(entry_path) + "?t=" + token;
}

std::variant<ProxyHandle, std::string> start_local_proxy(net::any_io_executor executor, RouterTarget target,
                                                         std::vector<net::any_io_executor> window_loops) {
    auto listener = std::make_shared<Listener>(net::make_strand(executor), std::move(window_loops));
    auto& acceptor = listener->acceptor;
    error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) return ec.message();
    auto token = random_token();
    if (!token) return token.error();

    auto gate = std::make_shared<Gate>();
    auto port = std::to_string(local.port());
    gate->proxy_authority = "127.0.0.1:" + port;
    gate->router_authority = target.authority;
    auto label = trim_space(target.label);
    gate->display_name = label.empty() ? target.authority : std::string(label);
    gate->cookie_name = "app_gate_" + port;
    gate->token = *token;
    gate->verifier = tls::new_pin_verifier(target.expected_key);
    gate->target = std::move(target);
    gate->io = std::make_unique<GateIo>(executor);

    net::co_spawn(listener->acceptor.get_executor(), accept_loop(listener, gate), net::detached);
    return ProxyHandle(std::move(*token), local.port(), std::move(gate), std::move(listener));
}

}  // namespace pellora::proxy
