#pragma once
// The time limit of the stage a connection is in (connecting, the handshake, a request's head, a body's next
// piece). One timer watches the whole connection and a stage only moves the deadline, so a connection whose
// stages end in time arms the timer once and cancels it once, however many stages and reads it goes through;
// racing each wait against a timer of its own would start two waits and a group joining them every time.
// When the deadline passes, the watched socket (or descriptor) is closed: the stage's operation ends with an error, and
// passed() tells that the limit ended it.
//
//   StageLimit stage(co_await asio::this_coro::executor);   // the connection's strand
//   stage.watch(socket);
//   stage.start(tcp_connect_limit);
//   auto [error] = co_await socket.async_connect(target, use_tuple);
//   if (stage.passed()) …                                   // no answer within the limit
//
// The limit's wait and the stage's operations must never run on two threads at once: everything here runs on
// the connection's strand (or an event loop run by one thread).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace pellora::connection {

class StageLimit {
public:
    explicit StageLimit(const boost::asio::any_io_executor& executor);
    ~StageLimit();
    StageLimit(const StageLimit&) = delete;
    StageLimit& operator=(const StageLimit&) = delete;

    // The socket to close when the deadline passes; a socket moved into another replaces it here.
    void watch(boost::asio::ip::tcp::socket::lowest_layer_type& socket);
    // A wait on a descriptor to close when the deadline passes, in place of a socket (a name being looked up).
    void watch(boost::asio::posix::stream_descriptor& wait);
    // No socket is closed when the deadline passes, until watch names one again.
    void watch_nothing();
    // The stage that starts now may take `limit`.
    void start(std::chrono::steady_clock::duration limit);
    // No stage lasts beyond `when`, whatever its own limit: the limit of a whole exchange, connecting included.
    // A `when` already past ends the stage under way at once, and every later one as soon as it starts.
    void end_by(std::chrono::steady_clock::time_point when);
    // True when the deadline of the stage last started passed before it ended.
    bool passed() const;

private:
    struct Watch;
    static void arm(std::shared_ptr<Watch> watch);

    std::shared_ptr<Watch> watch_;
};

}  // namespace pellora::connection
