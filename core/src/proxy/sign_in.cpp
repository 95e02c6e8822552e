#include "proxy/sign_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/exchange.hpp"
#include "proxy/fields.hpp"
#include "proxy/relay.hpp"

namespace pellora::proxy {

namespace {

using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

constexpr std::chrono::seconds sign_in_limit{30};
constexpr std::size_t sign_in_body_limit = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds retry_every{2000};

struct SignInRun {
    SignInOutcome outcome;
    bool answered = false;  // the device answered the login request
};

// The exchange itself: the request, the device's cookies into the jar, the whole answer read.
net::awaitable<SignInRun> login_exchange(std::shared_ptr<Gate> gate, bool retry) {
    const auto& login = *gate->target.credentials;
    // The password travels in this one buffer to the TLS stream, in one write; the buffer is wiped when it goes,
    // whatever way the exchange ends.
    const cred::Secret request{login_request(gate->router_authority, login.user, login.password.view())};

    if (retry) {
        std::lock_guard lock(gate->state_lock);
        gate->state.last_auto_login = Clock::now();
    }
    auto sent = co_await send_whole_text(*gate, request.text());
    if (auto* failure = std::get_if<UpstreamFailure>(&sent)) {
        mark_pin_changed(*gate, failure->key_mismatch, failure->text);
        co_return SignInRun{Refused{failure->text}, false};
    }
    auto& exchange = std::get<Exchange>(sent);
    // The person's sign-in clears the failure mark as soon as the device answers; the automatic one leaves
    // that to its caller, once the new cookies are in the jar.
    if (!retry) clear_upstream_failure(*gate);
    {
        std::lock_guard lock(gate->jar_lock);
        rewrite_response(gate->proxy_authority, gate->router_authority, header_list_of(exchange.parser->get()),
                         gate->jar);
    }
    std::string body;
    char chunk[16 * 1024];
    auto ec = co_await collect_body(*exchange.conn->stream, exchange.conn->buffer, *exchange.parser, chunk,
                                    sign_in_body_limit, body);
    if (ec)
        exchange.conn.reset();  // an unreadable body counts as an empty one
    else
        finish_exchange(*gate, exchange);
    auto status = static_cast<std::uint16_t>(exchange.parser->get().result_int());
    if (login_accepted(status, body)) {
        std::lock_guard lock(gate->state_lock);
        if (retry) ++gate->state.auto_logins;
        gate->state.signed_out = false;
        co_return SignInRun{SignedIn{}, true};
    }
    co_return SignInRun{Refused{refusal_text(status, body)}, true};
}

net::awaitable<std::variant<SignInRun, std::monostate>> limited_login(std::shared_ptr<Gate> gate, bool retry) {
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(sign_in_limit);
    co_return co_await (login_exchange(gate, retry) || timer.async_wait(net::use_awaitable));
}

net::awaitable<SignInRun> sign_in_run(std::shared_ptr<Gate> gate, bool retry) {
    if (!gate->target.credentials) co_return SignInRun{NotTried{}, false};
    auto& lock = gate->io->sign_in_lock;
    co_await lock.async_send(error_code{}, net::use_awaitable);
    struct Release {
        decltype(lock)& l;
        ~Release() {
            l.try_receive([](error_code) {});
        }
    } release{lock};

    if (retry) {
        std::lock_guard state_lock(gate->state_lock);
        const auto& s = gate->state;
        if (s.signed_out) co_return SignInRun{NotTried{}, false};
        if (s.last_auto_login && Clock::now() - *s.last_auto_login < std::chrono::seconds(10))
            co_return SignInRun{NotTried{}, false};
    }
    // The exchange races its time limit on a strand of its own, whatever executor the caller runs on: the two
    // branches must never complete on two threads at once.
    auto raced =
        co_await net::co_spawn(net::make_strand(gate->io->executor), limited_login(gate, retry), net::use_awaitable);
    if (raced.index() == 1) {
        auto text = nothing_answered("no answer in 30000 ms");
        mark_pin_changed(*gate, false, text);
        co_return SignInRun{Refused{text}, false};
    }
    co_return std::get<0>(std::move(raced));
}

net::awaitable<void> auto_login(std::weak_ptr<Gate> weak) {
    while (true) {
        auto gate = weak.lock();
        if (!gate) co_return;
        auto reach = co_await dial_device(*gate);
        if (auto* failure = std::get_if<UpstreamFailure>(&reach)) {
            mark_pin_changed(*gate, failure->key_mismatch, failure->text);
            auto pause = gate->io->pause;
            gate.reset();  // between tries the session may end; the next try then finds the gate gone
            co_await pause(retry_every);
            continue;
        }
        std::get<0>(reach).reset();  // it only showed that the device answers again
        {
            std::lock_guard lock(gate->jar_lock);
            gate->jar.clear();
        }
        auto run = co_await sign_in_run(gate, true);
        if (std::holds_alternative<Refused>(run.outcome)) {
            std::lock_guard lock(gate->state_lock);
            set_ended_once(gate->state, "router");
        }
        // Only now may the window's requests go through again: the jar holds the new sign-in's cookies (or the
        // window stays signed out as the person asked). A sign-in that could not reach the device keeps its mark.
        if (run.answered || std::holds_alternative<NotTried>(run.outcome)) clear_upstream_failure(*gate);
        std::lock_guard lock(gate->state_lock);
        gate->state.auto_login_running = false;
        co_return;
    }
}

}  // namespace

void start_auto_login(const std::shared_ptr<Gate>& gate) {
    {
        std::lock_guard lock(gate->state_lock);
        if (gate->state.auto_login_running) return;
        gate->state.auto_login_running = true;
    }
    net::co_spawn(gate->io->executor, auto_login(gate), net::detached);
}

net::awaitable<SignInOutcome> sign_in(std::shared_ptr<Gate> gate, bool retry) {
    co_return (co_await sign_in_run(std::move(gate), retry)).outcome;
}

SignInOutcome sign_in_blocking(std::shared_ptr<Gate> gate, bool retry) {
    auto executor = gate->io->executor;
    return net::co_spawn(executor, sign_in(std::move(gate), retry), net::use_future).get();
}

}  // namespace pellora::proxy
