/*
 * Changes pins held in memory in two tables: by entry id and port, with one pin for each port, and
 * by address key, with a list of pins. A key accepted for an address waits in that address's list,
 * moves to an entry when it is bound or pinned there, and goes back to an address when the entry
 * is released. Removals here also erase an entry or list they leave empty, so finding an entry's
 * id normally means it has a pin.
 */
#include "trust/pin_changes.hpp"

#include "addr/address.hpp"
#include "pin/pin_keys.hpp"

#include <algorithm>

namespace pellora::trust {

namespace {

// Drops every pin with the key from the address's list, and the list itself once it is empty.
void drop_key_at_address(pin::Pins& pins, const std::string& address_key, const std::string& spki) {
    auto found = pins.addresses.find(address_key);
    if (found == pins.addresses.end()) return;
    std::erase_if(found->second, [&](const pin::Pin& pin) { return pin.spki == spki; });
    if (found->second.empty()) pins.addresses.erase(found);
}

// Looks up with find, since operator[] would create an empty entry just by asking. The pointer
// leads into the map and holds until that pin is erased.
pin::Pin* entry_pin(pin::Pins& pins, const std::string& entry, std::uint16_t port) {
    auto ports = pins.entries.find(entry);
    if (ports == pins.entries.end()) return nullptr;
    auto pin = ports->second.find(port);
    return pin == ports->second.end() ? nullptr : &pin->second;
}

}  // namespace

Result<void> pin_seen_key(pin::Pins& pins, const std::optional<std::string>& entry, std::uint16_t port,
                          const std::string& address_key, const pin::Seen& seen, std::uint64_t now) {
    if (entry) {
        const pin::Pin* held = entry_pin(pins, *entry, port);
        // Stands before the first change, so a refusal leaves the pins untouched.
        if (held && held->spki != seen.spki) return fail(said::key_changed_forget_first);
        // Pinning the same key again takes the new certificate but keeps the time it was first
        // pinned.
        const std::uint64_t since = held ? held->since : now;
        pins.entries[*entry][port] = pin::Pin{seen.spki, seen.cert, since};
        drop_key_at_address(pins, address_key, seen.spki);
        return ok();
    }
    // May create the list; a new one gets its pin below, so it is not left empty.
    auto& list = pins.addresses[address_key];
    auto same = std::find_if(list.begin(), list.end(), [&](const pin::Pin& pin) { return pin.spki == seen.spki; });
    if (same != list.end())
        same->cert = seen.cert;
    else
        list.push_back(pin::Pin{seen.spki, seen.cert, now});
    return ok();
}

bool pin_bind(pin::Pins& pins, const std::string& entry, const std::string& address_key, const Bind& bind) {
    if (entry_pin(pins, entry, bind.port)) return false;
    auto list = pins.addresses.find(address_key);
    if (list == pins.addresses.end()) return false;
    auto trusted = std::find_if(list->second.begin(), list->second.end(),
                                [&](const pin::Pin& pin) { return pin.spki == bind.spki; });
    if (trusted == list->second.end()) return false;
    // Copied before the drop, because `trusted` points into the list that the drop edits;
    // certificate and since come along. The drop is given bind.spki, not trusted->spki, which
    // would move or vanish during the erase.
    pins.entries[entry][bind.port] = *trusted;
    drop_key_at_address(pins, address_key, bind.spki);
    return true;
}

void refresh_pin_cert(pin::Pins& pins, const pin::KeyPlace& place, const pin::Seen& seen) {
    auto refresh = [&](const std::string& id) {
        // An id named both in entry_ids and as the entry is refreshed twice, with the same result.
        if (pin::Pin* pin = entry_pin(pins, id, place.port); pin && pin->spki == seen.spki) pin->cert = seen.cert;
    };
    for (const auto& id : place.entry_ids) refresh(id);
    if (place.entry) refresh(*place.entry);
    auto list = pins.addresses.find(place.key);
    if (list == pins.addresses.end()) return;
    for (pin::Pin& pin : list->second)
        if (pin.spki == seen.spki) pin.cert = seen.cert;
}

void release_entry_pins(pin::Pins& pins, const std::string& entry, std::string_view saved_address) {
    auto found = pins.entries.find(entry);
    if (found == pins.entries.end()) return;
    // Taken out before the erase, which destroys what `found` refers to.
    pin::PortPins released = std::move(found->second);
    pins.entries.erase(found);
    auto parsed = addr::parse_address(saved_address);
    if (!parsed) return;  // saved as a MAC or a link-local address: its keys go with it
    for (const auto& [port, pin] : released) {
        auto& list = pins.addresses[pin::pin_key(parsed->host, port)];
        // Named apart from the structured binding: clang 14, which builds the fuzz targets, refuses to capture one.
        const std::string& spki = pin.spki;
        // When the address holds the key already, its own pin stays, with its certificate and
        // since.
        bool held = std::any_of(list.begin(), list.end(), [&](const pin::Pin& p) { return p.spki == spki; });
        if (!held) list.push_back(pin);
    }
}

bool remove_key_from_address(pin::Pins& pins, const std::string& address_key, const std::string& spki) {
    auto found = pins.addresses.find(address_key);
    if (found == pins.addresses.end()) return false;
    // The empty list is cleaned up, but no key was removed, so the answer is false.
    if (found->second.empty()) {
        pins.addresses.erase(found);
        return false;
    }
    std::size_t removed = std::erase_if(found->second, [&](const pin::Pin& pin) { return pin.spki == spki; });
    if (removed == 0) return false;
    if (found->second.empty()) pins.addresses.erase(found);
    return true;
}

bool forget(pin::Pins& pins, const Owner& owner, const std::string& spki) {
    if (const auto* address = std::get_if<AddressOwner>(&owner))
        return remove_key_from_address(pins, address->key, spki);
    const auto& entry = std::get<EntryOwner>(owner);
    // An entry has one pin at a port, so the key is compared first: a different key there must
    // stay.
    auto ports = pins.entries.find(entry.id);
    if (ports == pins.entries.end()) return false;
    auto pin = ports->second.find(entry.port);
    if (pin == ports->second.end() || pin->second.spki != spki) return false;
    ports->second.erase(pin);
    // Otherwise the id would remain with no ports under it.
    if (ports->second.empty()) pins.entries.erase(ports);
    return true;
}

}  // namespace pellora::trust
