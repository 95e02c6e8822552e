/*
 * Runs the system's blocking name resolver on a detached thread while a coroutine waits for its
 * answer on an eventfd. look_up creates the shared state, starts the thread and waits under the
 * stage's limit. resolve stores its result under the mutex and writes the eventfd only afterwards,
 * so a waiter that wakes finds the answer complete. When the wait is cut short, the coroutine
 * returns the given-up text, and the thread's own share of the state keeps the mutex, the vector
 * and the descriptor alive until it ends.
 */
#include "connection/name_lookup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "os/error.hpp"
#include "os/fd.hpp"

namespace pellora::connection {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What the resolver's thread and the waiting connection share; whichever lets go last frees it.
struct Lookup {
    std::mutex mutex;
    std::vector<tcp::endpoint> found;
    std::string failure;
    os::Fd answered;  // an eventfd, readable once the resolver answered
};

void resolve(Lookup& lookup, const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port comes as decimal digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    {
        std::lock_guard held(lookup.mutex);
        if (code == EAI_SYSTEM) {
            lookup.failure = os::error_text(errno);
        } else if (code != 0) {
            lookup.failure = ::gai_strerror(code);
        }
        for (const addrinfo* at = list; at; at = at->ai_next) {
            tcp::endpoint endpoint;
            // The copy below would run past the endpoint's storage for a longer address, so such
            // an address is left out.
            if (at->ai_addrlen > endpoint.capacity()) continue;
            std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
            endpoint.resize(at->ai_addrlen);
            lookup.found.push_back(endpoint);
        }
    }
    if (list) ::freeaddrinfo(list);
    const std::uint64_t one = 1;
    // An eventfd's counter takes this write at once.
    (void)!::write(lookup.answered.get(), &one, sizeof one);
}

}  // namespace

asio::awaitable<std::variant<std::vector<tcp::endpoint>, std::string>> look_up(std::string host, std::uint16_t port,
                                                                               StageLimit& stage) {
    auto lookup = std::make_shared<Lookup>();
    lookup->answered = os::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lookup->answered) co_return os::error_text(errno);
    // The wait holds a descriptor of its own: closed by the time limit, it never closes the one the resolver's
    // thread writes to.
    const int watched = ::fcntl(lookup->answered.get(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return os::error_text(errno);
    asio::posix::stream_descriptor wait(co_await asio::this_coro::executor, watched);
    int not_started = 0;
    try {
        // The thread owns its strings and a share of the lookup, because getaddrinfo may still be
        // running after the coroutine's frame is gone.
        std::thread([lookup, host = std::move(host), port = std::to_string(port)] {
            resolve(*lookup, host, port);
        }).detach();
    } catch (const std::system_error& error) { not_started = error.code().value(); }
    if (not_started != 0) co_return os::error_text(not_started);

    stage.watch(wait);
    // The stage has no limit of its own: start finds this duration beyond the time left until
    // end_by and takes end_by as the deadline, without adding it to the clock.
    stage.start(std::chrono::steady_clock::duration::max());
    auto [error] =
        co_await wait.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    // The stage holds a bare pointer to the local descriptor, which must be dropped before that
    // descriptor is destroyed.
    stage.watch_nothing();
    if (error || stage.passed()) co_return std::string(lookup_given_up);

    std::lock_guard held(lookup->mutex);
    if (!lookup->failure.empty()) co_return std::move(lookup->failure);
    co_return std::move(lookup->found);
}

}  // namespace pellora::connection
