#pragma once
// The least a relay between the window and the device can do, as a yardstick for the proxy on the same
// machine in the same run: plain HTTP in on 127.0.0.1, a TLS connection to the device for each connection in,
// and per request only a receive up to the end of its head, a TLS write, TLS reads until the answer's
// Content-Length is in, and a send. No checks, no rewriting, no event loop: each connection has a thread of
// its own that spins on non-blocking sockets while it waits. Requests without a body and answers with a
// length only, which is what the benchmark asks.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/brief_spin.hpp"
#include "spent.hpp"

namespace bench {

class BareRelay {
public:
    explicit BareRelay(std::uint16_t device_port) : device_port_(device_port), tls_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_verify(tls_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_read_ahead(tls_, 1);  // whole records in one read, as the proxy's buffered layer reads them
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = loopback(0);
        socklen_t length = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), length) == 0 && ::listen(listener_, 16) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
            port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] { accept_connections(); });
    }
    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;
    ~BareRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
        SSL_CTX_free(tls_);
    }

    std::uint16_t port() const { return port_; }

    // The scheduler's counts (time on a processor, time waiting for one, in ns) of every thread the relay has
    // had, those that ended included.
    Spent spent() {
        std::lock_guard lock(threads_lock_);
        std::vector<std::string> files;
        for (auto tid : live_) files.push_back(task_schedstat(tid));
        return ended_ + spent_by(files);
    }
    // Every thread it has had, to be left out of the device's counts.
    bool is_relay_thread(pid_t tid) {
        std::lock_guard lock(threads_lock_);
        return all_.count(tid) != 0;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return at;
    }

    void accept_connections() {
        while (!stopping_) {
            int window = ::accept(listener_, nullptr, nullptr);
            if (window < 0) return;
            connections_.emplace_back([this, window] {
                {
                    std::lock_guard lock(threads_lock_);
                    live_.insert(::gettid());
                    all_.insert(::gettid());
                }
                serve(window);
                ::close(window);
                std::lock_guard lock(threads_lock_);
                ended_ = ended_ + spent_by({task_schedstat(::gettid())});
                live_.erase(::gettid());
            });
        }
    }

    // Asks `attempt` (a non-blocking read answering true once it got bytes, an end or a failure) until it
    // says true: spinning for up to a millisecond since the last try that got something, then sleeping in
    // poll between tries.
    template <class Attempt>
    static void wait_for(int fd, Attempt attempt) {
        const auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (!attempt()) {
            if (std::chrono::steady_clock::now() < spin_until) {
                pellora::proxy::relax_processor();
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }

    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The size of the whole answer that `held` begins (its head up to the blank line, then the body), or 0 while
    // its head is incomplete.
    static std::size_t answer_size(std::string_view held) {
        auto end = held.find("\r\n\r\n");
        if (end == std::string_view::npos) return 0;
        std::size_t length = 0;
        constexpr std::string_view name = "\r\ncontent-length:";
        for (std::size_t at = 0; (at = held.find("\r\n", at)) < end; at += 2)
            if (::strncasecmp(held.data() + at, name.data(), name.size()) == 0)
                length = std::strtoull(held.data() + at + name.size(), nullptr, 10);
        return end + 4 + length;
    }

    void serve(int window) {
        int device = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(window, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in at = loopback(device_port_);
        SSL* tls = SSL_new(tls_);
        SSL_set_fd(tls, device);
        if (::connect(device, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && SSL_connect(tls) == 1) {
            ::fcntl(window, F_SETFL, O_NONBLOCK);
            ::fcntl(device, F_SETFL, O_NONBLOCK);
            relay(window, tls);
        }
        SSL_free(tls);
        ::close(device);
    }

    void relay(int window, SSL* tls) {
        std::vector<char> request(64 * 1024), answer(256 * 1024);
        std::size_t held = 0;
        while (!stopping_) {
            std::size_t head_end;
            while ((head_end = std::string_view(request.data(), held).find("\r\n\r\n")) == std::string_view::npos) {
                if (held == request.size()) return;
                ssize_t got = 0;
                wait_for(window, [&] {
                    got = ::recv(window, request.data() + held, request.size() - held, 0);
                    return got >= 0 || errno != EAGAIN;
                });
                if (got <= 0) return;  // the window closed
                held += static_cast<std::size_t>(got);
            }
            const auto request_size = head_end + 4;
            int written;
            while ((written = SSL_write(tls, request.data(), static_cast<int>(request_size))) <= 0)
                if (SSL_get_error(tls, written) != SSL_ERROR_WANT_WRITE) return;
            std::memmove(request.data(), request.data() + request_size, held - request_size);
            held -= request_size;
            std::size_t got = 0, whole = 0;
            while (whole == 0 || got < whole) {
                if (got == answer.size()) return;
                int read = 0;
                wait_for(SSL_get_fd(tls), [&] {
                    read = SSL_read(tls, answer.data() + got, static_cast<int>(answer.size() - got));
                    return read > 0 || SSL_get_error(tls, read) != SSL_ERROR_WANT_READ;
                });
                if (read <= 0) return;
                got += static_cast<std::size_t>(read);
                whole = answer_size(std::string_view(answer.data(), got));
            }
            if (!send_all(window, answer.data(), got)) return;
        }
    }

    std::uint16_t device_port_;
    SSL_CTX* tls_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
    std::mutex threads_lock_;
    std::set<pid_t> live_, all_;
    Spent ended_;
};

}  // namespace bench
