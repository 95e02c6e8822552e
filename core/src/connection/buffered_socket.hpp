#pragma once
// A TCP socket read in large pieces. TLS asks its lower layer for one record at a time (up to about 17 KiB),
// and each ask would be a system call of its own; below it, this layer reads whatever has arrived, up to
// its capacity, in one call and hands it out from memory.
//
// It can also be used without waiting, so that what is already possible costs no round of the event loop:
// a read hands out what has arrived or fails as would_block; a write hands the socket what it takes at once
// and keeps the rest, which goes out before anything else is read or written (async_flush sends it).
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace pellora::connection {

class BufferedSocket {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    explicit BufferedSocket(next_layer_type socket, std::size_t capacity = 64 * 1024)
        : socket_(std::move(socket)), storage_(capacity) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }
    // Bytes read from the socket and not yet handed out.
    std::size_t in_avail() const noexcept { return end_ - begin_; }
    // Takes in what has already arrived, without waiting; answers whether anything is held now. One call,
    // where asking the system how much has arrived and then reading it would be two.
    bool fill_now() noexcept {
        if (in_avail() > 0) return true;
        auto got = ::recv(socket_.native_handle(), storage_.data(), storage_.size(), MSG_DONTWAIT);
        if (got <= 0) return false;  // nothing yet, or an end or error the next read reports
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
        return true;
    }

    // Hands the connection to another executor (another thread's event loop), where its reads and writes
    // complete from then on. Nothing may be waiting on it. A connection that cannot be handed over is left
    // closed.
    void move_to(const executor_type& executor) noexcept {
        boost::system::error_code ec;
        auto protocol = socket_.local_endpoint(ec).protocol();
        auto handle = ec ? -1 : socket_.release(ec);
        next_layer_type moved(executor);
        if (!ec) moved.assign(protocol, handle, ec);
        if (ec && handle >= 0) ::close(handle);
        socket_ = std::move(moved);
    }

    // Hands out what has arrived; would_block when nothing has (or when written bytes still wait to go out,
    // which the peer may need before it answers).
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if (boost::asio::buffer_size(buffers) == 0) return 0;
        if (in_avail() == 0) {
            if (!pending_.empty()) {
                ec = boost::asio::error::would_block;
                return 0;
            }
            auto got = ::recv(socket_.native_handle(), storage_.data(), storage_.size(), MSG_DONTWAIT);
            if (got <= 0) {
                ec = got == 0 ? boost::asio::error::eof : last_error();
                return 0;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        return hand_out(buffers);
    }

    // Takes all of `buffers`: the socket gets what it takes without waiting, the rest is kept for
    // async_flush. Fails only when the socket does (a connection the peer reset, say).
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        std::size_t sent = 0;
        if (pending_.empty()) {
            std::array<iovec, 16> parts;
            std::size_t count = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && count < parts.size(); ++it) {
                boost::asio::const_buffer part(*it);
                parts[count++] = {const_cast<void*>(part.data()), part.size()};
            }
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = count;
            auto got = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (got < 0) {
                ec = last_error();
                if (ec != boost::asio::error::would_block) return 0;
                ec = {};
                got = 0;
            }
            sent = static_cast<std::size_t>(got);
        }
        keep(buffers, sent);
        return boost::asio::buffer_size(buffers);
    }

    bool has_pending() const noexcept { return !pending_.empty(); }

    // Sends what write_some kept.
    template <typename Token>
    auto async_flush(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(FlushOp{*this}, token, socket_);
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, token, socket_);
    }

private:
    static boost::system::error_code last_error() noexcept {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
        return {errno, boost::system::system_category()};
    }

    struct FlushOp {
        BufferedSocket& self_socket;
        bool started = false;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (!started) {
                started = true;
                boost::asio::async_write(self_socket.socket_, boost::asio::buffer(self_socket.pending_),
                                         std::move(self));
                return;
            }
            // Sent, or the connection broke: either way there is nothing left to send.
            self_socket.pending_.clear();
            self.complete(ec);
        }
    };

    // Kept bytes go first; new ones join them, so that the order on the wire stays the order of the writes.
    template <typename ConstBuffers>
    struct WriteOp {
        BufferedSocket& self_socket;
        ConstBuffers buffers;
        enum class Step { start, written, flushed } step = Step::start;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t written = 0) {
            auto& s = self_socket;
            switch (step) {
                case Step::start:
                    if (s.pending_.empty()) {
                        step = Step::written;
                        s.socket_.async_write_some(buffers, std::move(self));
                        return;
                    }
                    s.keep(buffers, 0);
                    step = Step::flushed;
                    s.async_flush(std::move(self));
                    return;
                case Step::written: self.complete(ec, written); return;
                case Step::flushed: self.complete(ec, ec ? 0 : boost::asio::buffer_size(buffers)); return;
            }
        }
    };

    template <typename MutableBuffers>
    struct ReadOp {
        BufferedSocket& self_socket;
        MutableBuffers buffers;
        enum class Step { start, flushed, filled, handed_out } step = Step::start;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0) {
            auto& s = self_socket;
            switch (step) {
                case Step::flushed:
                    if (ec) {
                        self.complete(ec, 0);
                        return;
                    }
                    [[fallthrough]];
                case Step::start:
                    // What was written goes out before anything is awaited: the peer may need it to answer.
                    if (!s.pending_.empty()) {
                        step = Step::flushed;
                        s.async_flush(std::move(self));
                        return;
                    }
                    // Something to hand out, or nothing asked for: complete, but never inside the call
                    // that started the operation.
                    if (s.in_avail() > 0 || boost::asio::buffer_size(buffers) == 0) {
                        step = Step::handed_out;
                        boost::asio::post(s.socket_.get_executor(), std::move(self));
                        return;
                    }
                    step = Step::filled;
                    s.socket_.async_read_some(boost::asio::buffer(s.storage_), std::move(self));
                    return;
                case Step::filled:
                    if (ec) {
                        self.complete(ec, 0);
                        return;
                    }
                    s.begin_ = 0;
                    s.end_ = got;
                    self.complete(ec, s.hand_out(buffers));
                    return;
                case Step::handed_out: self.complete(boost::system::error_code{}, s.hand_out(buffers)); return;
            }
        }
    };

    // Keeps the bytes of `buffers` after the first `skip`, behind those already kept.
    template <typename ConstBuffers>
    void keep(const ConstBuffers& buffers, std::size_t skip) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer part(*it);
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            auto* bytes = static_cast<const char*>(part.data());
            pending_.insert(pending_.end(), bytes + skip, bytes + part.size());
            skip = 0;
        }
    }

    template <typename MutableBuffers>
    std::size_t hand_out(const MutableBuffers& buffers) {
        auto n = boost::asio::buffer_copy(buffers, boost::asio::buffer(storage_.data() + begin_, end_ - begin_));
        begin_ += n;
        return n;
    }

    next_layer_type socket_;
    std::vector<char> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<char> pending_;  // written, not yet taken by the socket
};

}  // namespace pellora::connection
