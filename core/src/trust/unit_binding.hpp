#pragma once
// Devices reached by MAC are trusted through their device key: known_units holds one key per serial, and the
// device's discovery reply carries its HTTPS key pin signed with that key. These two judgements are made for
// every device heard and again whenever one is resolved for a connection.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pin/fingerprint.hpp"
#include "trust/known_units.hpp"

namespace pellora::trust {

// The 96 bytes a device vouches with: the SHA-256 pin of its HTTPS key, then the Ed25519 signature over it.
using SignedPin = std::array<std::uint8_t, 96>;

// The key the device vouches for: the fingerprint of the HTTPS key pin it signed.
pin::Fingerprint vouched_key(const SignedPin& signed_pin);

// The verdict on a device's signature over its HTTPS key pin.
enum class Binding { verified, first, changed, bad, absent };

// "verified", "first", "changed", "bad" or "absent".
std::string_view binding_text(Binding binding);

// "first" when no pair names the serial, else by the first pair that does: "pinned" when its key equals the
// given key text byte for byte, "CHANGED" otherwise.
std::string unit_key_state(const KnownUnits& known, std::string_view serial, std::string_view pubkey);

// absent without a signed pin; bad unless the device key is base64 of 32 bytes, the serial 1 to 32 ASCII
// letters or digits, and the signature verifies; then verified, changed or first by the key state.
Binding check_unit_binding(std::string_view key_state, std::string_view pubkey, std::string_view serial,
                           const std::optional<SignedPin>& signed_pin);

// The two halves of that verdict, for a caller that checks a signature once, where and when it is heard, and
// learns the key state later: whether the device key (base64 of 32 bytes) signed the pin for the serial (1 to 32
// ASCII letters or digits); then the binding that follows from it and the key state.
bool signature_holds(std::string_view pubkey, std::string_view serial, const SignedPin& signed_pin);
Binding binding_of(std::string_view key_state, bool signature_holds);

}  // namespace pellora::trust
