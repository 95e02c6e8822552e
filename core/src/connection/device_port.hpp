#pragma once
// The port at which a Kelvra OS device serves its HTTPS interface: tried first for a typed address, and the port
// of every connection made to a device at its link-local address.
#include <cstdint>

namespace pellora::connection {

inline constexpr std::uint16_t device_port = 17845;

}  // namespace pellora::connection
