#pragma once
// A proxy session as the opening of a router starts it, against a simulated device on loopback, with the
// runtime threads it runs on.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device.hpp"
#include "proxy/session.hpp"
#include "said/language.hpp"
#include "testkit/testkit.hpp"
#include "window_client.hpp"

namespace proxytest {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Runtime {
public:
    explicit Runtime(int threads = 4);
    ~Runtime();
    boost::asio::io_context& io() { return io_; }
    // Its threads stopped and joined; nothing of it runs after this.
    void stop();
    // Every task still waiting on it ended (their frames destroyed), while its services stay for the sockets
    // that other runtimes' tasks still hold. Only once every runtime these tasks share has stopped.
    void end_tasks() { io_.end_tasks(); }

private:
    // The context's own shutdown made callable: a device connection made on one loop may sit in the pool of a
    // gate that a task of another loop holds last, so every loop's tasks must end before any loop's services go.
    struct Context : boost::asio::io_context {
        void end_tasks() { shutdown(); }
    };
    Context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

std::string fingerprint_of(const std::vector<std::uint8_t>& spki_der);

struct SessionOptions {
    std::optional<pellora::proxy::Login> login = pellora::proxy::Login{"admin", pellora::cred::Secret("admin")};
    pellora::said::Language language = pellora::said::Language::english;
    std::string label = "Lab router";
    // Event loops of one thread each that serve the window's connections in turn, as the program's runtime
    // has; none: every connection on the session's own runtime.
    int window_loops = 0;
};

class Session {
public:
    explicit Session(devsim::Options device = {}, SessionOptions options = {});
    ~Session();

    devsim::Device& device() { return *device_; }
    pellora::proxy::ProxyHandle& handle() { return *handle_; }
    pellora::proxy::Gate& gate() { return *handle_->gate; }
    std::uint16_t port() const { return handle_->port; }
    std::string proxy_authority() const { return "127.0.0.1:" + std::to_string(handle_->port); }
    std::string router_authority() const { return "127.0.0.1:" + std::to_string(device_->port()); }
    std::string gate_cookie() const { return handle_->gate->cookie_name + "=" + handle_->token; }

    pellora::proxy::SignInOutcome sign_in(bool retry = false);
    // Host and the gate cookie, as the window sends them once it has entered.
    Headers window_headers(Headers extra = {}) const;
    Answer request(const std::string& method, const std::string& target, Headers extra = {},
                   const std::string& body = {});
    void stop_proxy() { handle_.reset(); }

private:
    Runtime runtime_;
    std::vector<std::unique_ptr<Runtime>> window_loops_;
    std::unique_ptr<devsim::Device> device_;
    std::optional<pellora::proxy::ProxyHandle> handle_;
};

class ScriptedDevice;

// A proxy session against a scripted device, as the opening of a router starts it.
struct ScriptedSession {
    explicit ScriptedSession(
        ScriptedDevice& device,
        std::optional<pellora::proxy::Login> login = pellora::proxy::Login{"admin", pellora::cred::Secret("admin")});
    ~ScriptedSession();
    // A GET with the Host and the gate cookie of the window, on a connection of its own.
    Answer get(const std::string& target);
    Runtime runtime;
    std::optional<pellora::proxy::ProxyHandle> handle;
};

// Whether a new connection to the port is refused (the proxy's listener has closed).
bool refuses_connections(std::uint16_t port);

// How many idle connections to the device the session keeps.
std::size_t pooled(pellora::proxy::Gate& gate);

using testkit::eventually;

}  // namespace proxytest
