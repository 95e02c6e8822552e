#pragma once
// A TCP socket read in large pieces. TLS asks its lower layer for one record at a time (up to about 17 KiB),
// and each ask would be a system call of its own; below it, this layer reads whatever has arrived, up to
// its capacity, in one call and hands it out from memory.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <sys/socket.h>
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

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <typename MutableBuffers>
    struct ReadOp {
        BufferedSocket& self_socket;
        MutableBuffers buffers;
        enum class Step { start, filled, handed_out } step = Step::start;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0) {
            auto& s = self_socket;
            switch (step) {
                case Step::start:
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
};

}  // namespace pellora::connection
