#pragma once
// The local adapters' usable unicast addresses, as the scan asks from them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "addr/ip_text.hpp"

namespace pellora::discovery {

struct AdapterAddress {
    std::string name;  // the adapter's name as the system shows it
    std::variant<addr::Ipv4Bytes, addr::Ipv6Bytes> address;
    std::optional<std::uint32_t> index;  // the adapter's interface index; none when the system gives 0
};

// Every IPv4 and IPv6 unicast address of every adapter, up or not, in the system's order. IPv6 addresses still
// in duplicate-address detection (or failed it, or deprecated) are left out: they cannot be sent from yet. A
// listing that fails is empty.
std::vector<AdapterAddress> list_adapter_addresses();

}  // namespace pellora::discovery
