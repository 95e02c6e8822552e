/*
 * Fills 16 bytes from the kernel's random source and can write them as 20 printable characters, a
 * failed draw passing up as nothing.
 */
#include "desktop/invoke_key.hpp"

#include <sys/random.h>

#include <cerrno>

namespace desktop {

std::string z85_encode(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char alphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    out.reserve(20);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t value = std::uint32_t(bytes[i]) << 24 | std::uint32_t(bytes[i + 1]) << 16 |
                              std::uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
        char group[5];
        // The remainder is the lowest digit, so the group fills from its end: 86 4F D2 6F is
        // 2253378159, whose remainder by 85 is 24, the final "o" of "Hello".
        for (int k = 4; k >= 0; --k) {
            group[k] = alphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> draw_random_bytes() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A call may give fewer bytes than asked, so each asks only for the rest; one interrupted
        // by a signal is repeated.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += std::size_t(n);
    }
    return bytes;
}

std::optional<std::string> draw_invoke_key() {
    const auto bytes = draw_random_bytes();
    if (!bytes) return std::nullopt;
    return z85_encode(*bytes);
}

}  // namespace desktop
