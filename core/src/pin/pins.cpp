/*
 * Looks pins up with find rather than operator[], so asking about an unknown entry, port or key
 * adds no empty record.
 */
#include "pin/pins.hpp"

namespace pellora::pin {

const Pin* Pins::entry_pin(const std::string& entry_id, std::uint16_t port) const {
    const auto entry = entries.find(entry_id);
    if (entry == entries.end()) return nullptr;
    const auto pin = entry->second.find(port);
    return pin == entry->second.end() ? nullptr : &pin->second;
}

const std::vector<Pin>& Pins::address_pins(const std::string& key) const {
    // Static, so the reference returned for an absent key outlives the call.
    static const std::vector<Pin> none;
    const auto found = addresses.find(key);
    return found == addresses.end() ? none : found->second;
}

}  // namespace pellora::pin
