/*
 * Runs a TLS server on a free loopback port. One thread accepts connections and gives each its own
 * thread, which cuts the byte stream into requests, records them and sends back what the script
 * returns. The recorded requests and the list of connection threads share one mutex. Port and
 * fingerprint are set before the accepting thread starts, and the destructor ends that thread
 * before it joins the others.
 */
#include "scripted_device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "identity.hpp"
#include "session_fixture.hpp"

namespace proxytest {

struct ScriptedDevice::Tls {
    devsim::Identity identity = devsim::make_identity(devsim::KeyType::p256, false);
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

ScriptedDevice::ScriptedDevice(Script script) : tls_(std::make_unique<Tls>()), script_(std::move(script)) {
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_->ctx, tls_->identity.certificate.get());
    SSL_CTX_use_PrivateKey(tls_->ctx, tls_->identity.key.get());
    // SSL_OP_NO_TICKET alone would still let TLS 1.3 send stateful tickets, so their number is set
    // to 0 as well.
    SSL_CTX_set_options(tls_->ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(tls_->ctx, 0);
    fingerprint_ = fingerprint_of(tls_->identity.spki_der());

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("scripted device cannot listen");
    // The address was bound with port 0, so the kernel chose a free port; getsockname writes it
    // back into addr.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

ScriptedDevice::~ScriptedDevice() {
    // Set before the shutdown: that makes the blocked accept4 fail, and the accepting thread must
    // then find the flag up to return instead of trying again.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // With the acceptor joined no thread is added any more. The joins run outside the lock
        // because serve takes the same mutex to record a request.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

std::vector<std::string> ScriptedDevice::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedDevice::serve(int fd) {
    // A connection on which nothing arrives for 5 s makes SSL_read fail, which ends its thread;
    // the destructor closes no connection itself and waits for this.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string pending;
        for (int index = 0;; ++index) {
            // One request: the head up to its blank line, then as many body bytes as its Content-Length says.
            size_t head_end;
            char buf[16384];
            while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) goto done;
                pending.append(buf, static_cast<size_t>(n));
            }
            size_t length = 0;
            std::string head = pending.substr(0, head_end + 4);
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The 17 skips the CRLF (2) and "content-length:" (15). Offsets found in the lowered
            // copy fit head too, and stoul passes over the space before the number.
            if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 17, head.find("\r\n", at + 2) - at - 17));
            while (pending.size() < head.size() + length) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) goto done;
                pending.append(buf, static_cast<size_t>(n));
            }
            std::string request = pending.substr(0, head.size() + length);
            // Bytes past this request stay in pending as the start of the next one.
            pending.erase(0, request.size());
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // The request is already recorded and the lock released, so a test can see it in
            // requests() while the script still holds the answer back.
            auto answer = script_(request, index);
            if (!answer) break;
            SSL_write(ssl, answer->data(), static_cast<int>(answer->size()));
        }
    }
done:
    // Without SSL_shutdown the peer gets no close_notify, just the end of the TCP connection.
    SSL_free(ssl);
    ::close(fd);
}

// extra_headers goes in as it stands, so each header in it must end with its own CRLF.
std::string ok_answer(const std::string& body, const std::string& extra_headers) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace proxytest
