#include "connection/stage_limit.hpp"

#include <algorithm>

namespace pellora::connection {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct StageLimit::Watch {
    explicit Watch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // What is closed when the deadline passes: none once the connection is no longer watched.
    asio::ip::tcp::socket::lowest_layer_type* socket = nullptr;
    asio::posix::stream_descriptor* descriptor = nullptr;
    Clock::time_point due;
    Clock::time_point end_by = Clock::time_point::max();
    bool waiting = false;
    bool passed = false;
};

StageLimit::StageLimit(const asio::any_io_executor& executor) : watch_(std::make_shared<Watch>(executor)) {}

StageLimit::~StageLimit() {
    watch_nothing();
    watch_->timer.cancel();
}

void StageLimit::watch(asio::ip::tcp::socket::lowest_layer_type& socket) {
    watch_nothing();
    watch_->socket = &socket;
}

void StageLimit::watch(asio::posix::stream_descriptor& wait) {
    watch_nothing();
    watch_->descriptor = &wait;
}

void StageLimit::watch_nothing() {
    watch_->socket = nullptr;
    watch_->descriptor = nullptr;
}

void StageLimit::start(Clock::duration limit) {
    const Clock::time_point now = Clock::now();
    watch_->due = limit >= watch_->end_by - now ? watch_->end_by : now + limit;
    watch_->passed = false;
    // A later deadline waits until the timer goes off; an earlier one cannot.
    if (!watch_->waiting || watch_->due < watch_->timer.expiry()) arm(watch_);
}

void StageLimit::end_by(Clock::time_point when) {
    watch_->end_by = std::min(watch_->end_by, when);
    if (watch_->waiting && watch_->due > watch_->end_by) {
        watch_->due = watch_->end_by;
        arm(watch_);
    }
}

bool StageLimit::passed() const { return watch_->passed; }

// A wait of its own holds the watch, so that what it finds never outlives the connection's knowledge of it.
void StageLimit::arm(std::shared_ptr<Watch> watch) {
    watch->timer.expires_at(watch->due);  // a wait still pending ends as cancelled
    watch->waiting = true;
    asio::steady_timer& timer = watch->timer;
    timer.async_wait([watch = std::move(watch)](const boost::system::error_code& error) mutable {
        if (error) return;  // cancelled: the deadline moved closer, or the connection is over
        watch->waiting = false;
        if (!watch->socket && !watch->descriptor) return;
        if (Clock::now() < watch->due) return arm(std::move(watch));
        watch->passed = true;
        boost::system::error_code ignored;
        if (watch->socket) watch->socket->close(ignored);
        if (watch->descriptor) watch->descriptor->close(ignored);
    });
}

}  // namespace pellora::connection
