#include "os/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace pellora::os {

Result<void> fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Without flags getrandom waits until the kernel's pool has been seeded once, then never blocks again.
        ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(no_randomness);
        }
        if (got == 0) return fail(no_randomness);
        done += static_cast<std::size_t>(got);
    }
    return ok();
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (auto filled = fill_random(bytes); !filled) return filled.failure();
    return bytes;
}

}  // namespace pellora::os
