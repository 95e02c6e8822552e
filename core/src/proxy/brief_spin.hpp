#pragma once
// A short wait without sleeping, for bytes due at once. Putting a thread to sleep and waking it again costs
// more than the wait itself when the other side answers within microseconds (on a virtual machine most of
// all), so where an answer is due the proxy first asks for it, without blocking, for a bounded time before
// it goes back to its event loop's wait. Nothing spins where nothing is in flight.
#include <chrono>

namespace pellora::proxy {

// How long one wait spins at most: the device's answer on a fast link and a browser's next request mostly
// come within it.
inline constexpr std::chrono::microseconds spin_limit{100};

inline void relax_processor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One place where a connection waits for bytes due at once (the device's answer, say). It spins only while
// spinning pays: after spins that ended without the bytes twice in a row, the next wait there goes straight
// to the event loop; after three, the next three; then seven, and so on up to 63, before a spin is tried
// again. Bytes that come within a spin end that at once. A peer slower than the limit thus costs a spin now
// and then, not one per exchange.
class BriefSpin {
public:
    BriefSpin() = default;
    explicit BriefSpin(std::chrono::microseconds limit) : limit_(limit) {}

    // Asks `arrived` until it says true or the limit has passed (once only, while spins do not pay);
    // answers its last word.
    template <class Arrived>
    bool wait(Arrived&& arrived) {
        if (skip_ > 0) {
            --skip_;
            return arrived();
        }
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        do {
            if (arrived()) {
                misses_ = 0;
                return true;
            }
            relax_processor();
        } while (std::chrono::steady_clock::now() < deadline);
        if (misses_ < max_misses) ++misses_;
        skip_ = (1u << (misses_ - 1)) - 1;  // 0, 1, 3, 7, ... 63
        return false;
    }

private:
    static constexpr unsigned max_misses = 7;
    std::chrono::microseconds limit_ = spin_limit;
    unsigned misses_ = 0;  // spins in a row that ended without the bytes
    unsigned skip_ = 0;    // waits still to go straight to the event loop
};

}  // namespace pellora::proxy
