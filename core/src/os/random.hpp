#pragma once
// Random bytes from the kernel's generator (getrandom), for salts, nonces, ids and cookies.
//
//   auto salt = os::random_bytes(16);
//   if (!salt) return salt.failure();      // "no randomness from the OS"
//   std::string id = text::hex_encode(*os::random_bytes(8));   // after checking it
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace pellora::os {

inline constexpr std::string_view no_randomness = "no randomness from the OS";

// Fills the whole span, or fails with no_randomness (nothing partial is to be used then).
Result<void> fill_random(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

}  // namespace pellora::os
