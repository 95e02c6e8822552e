/*
 * Starts proxy sessions on loopback, against a simulated or a scripted device, and sends requests
 * through them as the window would. The device listens first, because the proxy's target is made
 * from its port and key fingerprint; the proxy's tasks then run on Runtime threads. Requests take
 * the port and gate cookie from the proxy's handle, so it must still be held when one is built.
 * Teardown drops the handle before the runtimes stop.
 */
#include "session_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>
#include "pin/fingerprint.hpp"
#include "proxy/pool.hpp"
#include "scripted_device.hpp"

namespace proxytest {

// The work guard keeps run() from returning while nothing is queued, so the threads last until
// stop().
Runtime::Runtime(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

// May run twice: ~Session calls it and ~Runtime calls it again, when the joined threads are no
// longer joinable. It must not be called from one of its own threads, which would then join
// itself.
void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::string fingerprint_of(const std::vector<std::uint8_t>& spki_der) { return pellora::pin::fingerprint_of(spki_der); }

std::size_t pooled(pellora::proxy::Gate& gate) {
    std::lock_guard lock(gate.io->pool_lock);
    return gate.io->pool.size();
}

Session::Session(devsim::Options device_options, SessionOptions options)
    : device_(std::make_unique<devsim::Device>(std::move(device_options))) {
    if (auto failure = device_->start()) throw std::runtime_error(*failure);
    pellora::proxy::RouterTarget target;
    target.host = "127.0.0.1";
    target.port = device_->port();
    target.authority = router_authority();
    // Taken once, from the key the device starts with: after a rotate_key() the proxy still
    // expects this one.
    target.expected_key = fingerprint_of(device_->spki_der());
    target.label = options.label;
    target.credentials = std::move(options.login);
    target.language = options.language;
    std::vector<boost::asio::any_io_executor> loops;
    for (int i = 0; i < options.window_loops; ++i) {
        window_loops_.push_back(std::make_unique<Runtime>(1));
        loops.push_back(window_loops_.back()->io().get_executor());
    }
    auto started = pellora::proxy::start_local_proxy(runtime_.io().get_executor(), std::move(target), std::move(loops));
    if (auto* failure = std::get_if<std::string>(&started)) throw std::runtime_error(*failure);
    handle_.emplace(std::move(std::get<pellora::proxy::ProxyHandle>(started)));
}

Session::~Session() {
    // Dropping the handle closes the listener; after stop_proxy() it is already empty and this
    // does nothing.
    handle_.reset();
    // The gate and its pooled device connections go with the last task that holds the gate, on whichever loop
    // that is, and a pooled connection may belong to any loop: every loop stops and ends its tasks before the
    // first of them is destroyed.
    runtime_.stop();
    for (auto& loop : window_loops_) loop->stop();
    runtime_.end_tasks();
    for (auto& loop : window_loops_) loop->end_tasks();
}

ScriptedSession::ScriptedSession(ScriptedDevice& device, std::optional<pellora::proxy::Login> login) {
    pellora::proxy::RouterTarget target;
    target.host = "127.0.0.1";
    target.port = device.port();
    target.authority = "127.0.0.1:" + std::to_string(device.port());
    target.expected_key = device.fingerprint();
    target.credentials = std::move(login);
    auto started = pellora::proxy::start_local_proxy(runtime.io().get_executor(), std::move(target));
    if (auto* failure = std::get_if<std::string>(&started)) throw std::runtime_error(*failure);
    handle.emplace(std::move(std::get<pellora::proxy::ProxyHandle>(started)));
}

ScriptedSession::~ScriptedSession() { handle.reset(); }

// The handle is read only before the exchange begins, so a test may drop it once the device has
// the request, while this call still waits for the answer.
Answer ScriptedSession::get(const std::string& target) {
    WindowClient client(handle->port);
    return client.exchange(request_bytes("GET", target,
                                         {{"Host", "127.0.0.1:" + std::to_string(handle->port)},
                                          {"Cookie", handle->gate->cookie_name + "=" + handle->token}}));
}

pellora::proxy::SignInOutcome Session::sign_in(bool retry) {
    return pellora::proxy::sign_in_blocking(handle_->gate, retry);
}

// extra is appended, not merged: a Host or Cookie in it becomes a second entry beside the
// session's own.
Headers Session::window_headers(Headers extra) const {
    Headers headers{{"Host", proxy_authority()}, {"Cookie", gate_cookie()}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

Answer Session::request(const std::string& method, const std::string& target, Headers extra, const std::string& body) {
    auto headers = window_headers(std::move(extra));
    // An empty body sends no Content-Length at all, not one of 0.
    if (!body.empty()) headers.emplace_back("Content-Length", std::to_string(body.size()));
    WindowClient client(port());
    // An answer to HEAD has no body even if it states a Content-Length, so the client is told
    // which method was used.
    return client.exchange(request_bytes(method, target, headers, body), method == "HEAD");
}

// Any Boost system_error while connecting counts as a refusal, whatever its cause; other
// exceptions pass through.
bool refuses_connections(std::uint16_t port) {
    try {
        WindowClient late(port);
        return false;
    } catch (const boost::system::system_error&) { return true; }
}

}  // namespace proxytest
