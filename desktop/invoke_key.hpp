#pragma once
// The per-process key that the bridge script carries on every call, so that a message posted to the
// handler by any other script than the bridge is refused.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace desktop {

// 16 bytes as 20 characters of the Z85 alphabet, each four bytes (most significant first) as five.
std::string z85_encode(const std::array<std::uint8_t, 16>& bytes);

// Draws 16 bytes from the system random source; nothing when it fails.
std::optional<std::array<std::uint8_t, 16>> draw_random_bytes();

// 16 random bytes in Z85; nothing when the system random source fails.
std::optional<std::string> draw_invoke_key();

}  // namespace desktop
