/*
 * Turns a seen key into one verdict by comparing key fingerprints; the certificate only sets
 * cert_differs. judge_key splits on whether the place names an entry. With one, its own pin is
 * asked first, then the other entries at the host, and the address pins only decide known_here.
 * Without one, entry pins are asked before address pins, and Different needs at least one known
 * key.
 */
#include "pin/verdict.hpp"

#include <algorithm>

namespace pellora::pin {
namespace {

bool holds_key(const Pin* pin, const Fingerprint& spki) { return pin && pin->spki == spki; }

Verdict judge_for_entry(const Pins& pins, const KeyPlace& place, const std::string& entry, const Seen& seen,
                        const std::vector<std::string>& others) {
    const Pin* own = pins.entry_pin(entry, place.port);
    if (holds_key(own, seen.spki)) return verdict::Match{own->cert != seen.cert, entry};
    // Asked before Changed: with E pinned to A and F to B, a seen B gives OtherEntry F even though
    // E has a pin of its own.
    if (auto other = other_entry_with_key(others, pins, place.port, seen.spki)) return verdict::OtherEntry{*other};
    if (own) return verdict::Changed{own->spki, seen.spki};
    const auto& address_pins = pins.address_pins(place.key);
    const bool known_here =
        std::any_of(address_pins.begin(), address_pins.end(), [&](const Pin& pin) { return pin.spki == seen.spki; });
    return verdict::First{known_here};
}

Verdict judge_for_address(const Pins& pins, const KeyPlace& place, const Seen& seen) {
    std::vector<const std::string*> matching;
    for (const auto& id : place.entry_ids)
        if (holds_key(pins.entry_pin(id, place.port), seen.spki)) matching.push_back(&id);
    if (!matching.empty()) {
        const Pin* first = pins.entry_pin(*matching.front(), place.port);
        std::optional<std::string> entry;
        // Two or more matching entries leave the name empty, as the key cannot tell them apart;
        // the certificate is still compared with the first in book order.
        if (matching.size() == 1) entry = *matching.front();
        return verdict::Match{first->cert != seen.cert, entry};
    }

    const auto& address_pins = pins.address_pins(place.key);
    for (const Pin& pin : address_pins)
        if (pin.spki == seen.spki) return verdict::Match{pin.cert != seen.cert, std::nullopt};

    std::vector<Fingerprint> known;
    for (const Pin& pin : address_pins) known.push_back(pin.spki);
    for (const auto& id : place.entry_ids)
        if (const Pin* pin = pins.entry_pin(id, place.port)) known.push_back(pin->spki);
    // unique drops only equal neighbours, so the sort must come first: C, A, C becomes A, C.
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    if (known.empty()) return verdict::First{false};
    return verdict::Different{std::move(known), seen.spki};
}

}  // namespace

std::string_view verdict_word(const std::optional<Verdict>& verdict) {
    if (!verdict) return "none";
    // The order must follow the alternatives of Verdict, since index() picks the word.
    static constexpr std::string_view words[] = {"match", "first", "changed", "other_entry", "different"};
    return words[verdict->index()];
}

std::optional<std::string> other_entry_with_key(const std::vector<std::string>& ids, const Pins& pins,
                                                std::uint16_t port, const Fingerprint& spki) {
    for (const auto& id : ids)
        if (holds_key(pins.entry_pin(id, port), spki)) return id;
    return std::nullopt;
}

Verdict judge_key(const Pins& pins, const KeyPlace& place, const Seen& seen) {
    if (!place.entry) return judge_for_address(pins, place, seen);
    std::vector<std::string> others;
    for (const auto& id : place.entry_ids)
        if (id != *place.entry) others.push_back(id);
    return judge_for_entry(pins, place, *place.entry, seen, others);
}

}  // namespace pellora::pin
