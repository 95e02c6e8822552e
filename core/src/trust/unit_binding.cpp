/*
 * Judges whether a device key signed an HTTPS key pin for a serial, and joins that with how the
 * key compares to the one on record. binding_of is where the two meet: the state word comes from
 * unit_key_state and the yes or no from signature_holds. check_unit_binding does the signature
 * half and the joining in one call. The state words are matched by exact text, so the two
 * functions that write and read them must change together.
 */
#include "trust/unit_binding.hpp"

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <vector>

namespace pellora::trust {
namespace {

// The tag that opens the message a device signs over its HTTPS key pin; a zero byte parts it from the serial so
// that no serial can be read as a longer tag.
constexpr std::string_view pin_tag = "qvx-tls-pin-v1";

// Gives a character's six-bit value, for example 26 for 'a' and 52 for '0', or -1 outside the
// standard alphabet. That covers "=" as well as the "-" and "_" of the URL alphabet.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 without its padding: trailing "=" go, any other stray character refuses, and the bits left
// over after the last whole byte are dropped unexamined.
std::optional<std::vector<std::uint8_t>> decode_device_key(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Text that was empty or all padding is refused. A single character such as "A" passes but
    // yields no byte, and is left to the caller's length check.
    if (text.empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint32_t gathered = 0;
    int bits = 0;
    for (char c : text) {
        const int value = base64_value(c);
        if (value < 0) return std::nullopt;
        gathered = (gathered << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // "TWE" gives 19, 22 and 4. After two characters 12 bits are held: the top 8 are 77 and 4
        // bits stay with the value 6. The third makes 10 bits, which give 97 and leave 2.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(gathered >> bits));
            // Clears the bits already written out, so that `gathered` never holds more than 12
            // bits, however long the text is.
            gathered &= (1u << bits) - 1;
        }
    }
    return bytes;
}

bool plain_serial(std::string_view serial) {
    if (serial.empty() || serial.size() > 32) return false;
    for (char c : serial) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) return false;
    }
    return true;
}

// `signature` must point at 64 readable bytes; the length is fixed in the call below and not
// checked.
bool ed25519_verifies(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& message,
                      const std::uint8_t* signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                                                         key.data(), key.size()),
                                                             EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL takes the
    // message in one call instead of in pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL can return a negative value for an error, which would count as true, so the result
    // is compared with 1.
    return EVP_DigestVerify(context.get(), signature, 64, message.data(), message.size()) == 1;
}

}  // namespace

pin::Fingerprint vouched_key(const SignedPin& signed_pin) {
    // Reads the pin half alone and says nothing about the signature, which signature_holds has to
    // judge.
    return pin::colon_hex(std::span<const std::uint8_t, 32>(signed_pin.data(), 32));
}

std::string_view binding_text(Binding binding) {
    switch (binding) {
        case Binding::verified: return "verified";
        case Binding::first: return "first";
        case Binding::changed: return "changed";
        case Binding::bad: return "bad";
        case Binding::absent: return "absent";
    }
    return "absent";
}

std::string unit_key_state(const KnownUnits& known, std::string_view serial, std::string_view pubkey) {
    // The first pair with the serial settles it, even if a later pair for that serial holds the
    // given key.
    for (const auto& [known_serial, known_key] : known) {
        if (known_serial != serial) continue;
        return known_key == pubkey ? "pinned" : "CHANGED";
    }
    return "first";
}

bool signature_holds(std::string_view pubkey, std::string_view serial, const SignedPin& signed_pin) {
    const auto key = decode_device_key(pubkey);
    if (!key || key->size() != 32) return false;
    if (!plain_serial(serial)) return false;

    // For serial "SN1" the message is 14 bytes of tag, the zero byte, 3 of serial and 32 of pin,
    // 50 in all. It must match what the device signed byte for byte.
    std::vector<std::uint8_t> message(pin_tag.begin(), pin_tag.end());
    message.push_back(0);
    message.insert(message.end(), serial.begin(), serial.end());
    message.insert(message.end(), signed_pin.begin(), signed_pin.begin() + 32);
    return ed25519_verifies(*key, message, signed_pin.data() + 32);
}

Binding binding_of(std::string_view key_state, bool signature_holds) {
    // Tested first, so that a matching key on record cannot make up for a signature that fails.
    if (!signature_holds) return Binding::bad;
    if (key_state == "pinned") return Binding::verified;
    if (key_state == "CHANGED") return Binding::changed;
    // Any other state word, the empty one included, ends here.
    return Binding::first;
}

Binding check_unit_binding(std::string_view key_state, std::string_view pubkey, std::string_view serial,
                           const std::optional<SignedPin>& signed_pin) {
    if (!signed_pin) return Binding::absent;
    return binding_of(key_state, signature_holds(pubkey, serial, *signed_pin));
}

}  // namespace pellora::trust
