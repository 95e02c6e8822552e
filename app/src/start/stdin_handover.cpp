#include "start/stdin_handover.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cred/secret.hpp"
#include "text/utf8.hpp"

namespace pellora::start {
namespace {

// A channel for one value that either side may leave: whatever arrives after the waiter left is wiped.
struct OneLine {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::string> line;
    bool reader_done = false;
    bool waiter_gone = false;

    ~OneLine() {
        if (line) cred::wipe(*line);
    }
};

// True when a byte can be read before the deadline. A failed wait counts as ready: the read then says what
// is wrong.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) return true;
    }
}

// One byte at a time, so that nothing past the line is taken from the input; nothing is read once the waiter
// has given up, and no more than the limit of a line, so that an endless input costs neither memory nor time.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    line.reserve(handed_line_limit);  // growing would leave copies of the first bytes in freed memory
    for (;;) {
        if (line.size() == handed_line_limit || !readable_before(fd, deadline)) break;
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) return line;
        line.push_back(byte);
        if (byte == '\n') return line;
    }
    cred::wipe(line);
    return std::nullopt;
}

void read_into(const std::shared_ptr<OneLine>& channel, int fd, std::chrono::steady_clock::time_point deadline) {
    std::optional<std::string> line = read_line(fd, deadline);
    if (line && !text::is_utf8(*line)) {
        cred::wipe(*line);
        line.reset();
    }
    std::lock_guard lock(channel->mutex);
    if (line && !channel->waiter_gone) channel->line = std::move(*line);
    if (line) cred::wipe(*line);
    channel->reader_done = true;
    channel->arrived.notify_all();
}

}  // namespace

std::optional<state::HandedPassword> take_handed_password(const std::string& entry_id, int fd,
                                                          std::chrono::milliseconds wait) {
    auto channel = std::make_shared<OneLine>();
    std::thread(read_into, channel, fd, std::chrono::steady_clock::now() + wait).detach();

    std::optional<std::string> line;
    {
        std::unique_lock lock(channel->mutex);
        channel->arrived.wait_for(lock, wait, [&] { return channel->reader_done; });
        channel->waiter_gone = true;
        if (channel->line) {
            line = std::move(*channel->line);
            cred::wipe(*channel->line);
            channel->line.reset();
        }
    }
    if (!line) return std::nullopt;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    if (line->empty()) return std::nullopt;
    state::HandedPassword handed(entry_id, std::move(*line));
    cred::wipe(*line);
    return handed;
}

}  // namespace pellora::start
