// Replies from the network decode or are dropped without ever reading outside the datagram.
#include <cstddef>
#include <cstdint>

#include "discovery/datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto reply = pellora::discovery::parse_discovery_reply(bytes);
    if (reply && reply->link_local) {
        // Only link addresses may come through.
        if ((*reply->link_local)[0] != 0xFE || ((*reply->link_local)[1] & 0xC0) != 0x80) __builtin_trap();
    }
    if (size >= 8) (void)pellora::discovery::split_tlvs(bytes.subspan(8));
    return 0;
}
