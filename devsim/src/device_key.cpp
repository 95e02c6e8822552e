/*
 * Makes, loads and uses an Ed25519 key held as an OpenSSL key object, and builds the signed pin
 * with it. A key comes from 32 random bytes or from a base64 seed; sign_pin joins tag, serial and
 * pin into one message, has the key sign it and returns pin and signature together. Copies of a
 * DeviceKey share one key object, freed with the last of them.
 */
#include "device_key.hpp"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace devsim {
namespace {

constexpr std::string_view pin_tag = "qvx-tls-pin-v1";

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
    if (!key) throw std::runtime_error("cannot make an Ed25519 key");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Gathers 6 bits per character and emits a byte once 8 are there. "TQ==" gives 19 and 16, together
// 1232 in 12 bits: 1232 >> 4 is 77, and the 4 bits left over are dropped. Padding is optional; a
// character outside the alphabet, even a blank, refuses the whole text.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::vector<std::uint8_t> out;
    std::uint32_t gathered = 0;
    int bits = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0) return std::nullopt;
        gathered = (gathered << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(gathered >> bits));
            gathered &= (1u << bits) - 1;
        }
    }
    return out;
}

}  // namespace

DeviceKey DeviceKey::generate() {
    std::array<std::uint8_t, 32> seed{};
    // Any 32 bytes are a valid Ed25519 seed, so random ones are enough; a failed draw must throw,
    // or the seed could stay all zero.
    if (RAND_bytes(seed.data(), seed.size()) != 1) throw std::runtime_error("no random bytes");
    return DeviceKey(own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
}

std::optional<DeviceKey> DeviceKey::from_seed_base64(std::string_view text) {
    auto seed = unbase64(text);
    if (!seed || seed->size() != 32) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
    // Tested here because own() would throw, while an unusable seed is to give an empty result.
    if (!key) return std::nullopt;
    return DeviceKey(own(key));
}

std::string DeviceKey::public_base64() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    return base64(raw);
}

std::string DeviceKey::seed_base64() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length);
    return base64(raw);
}

std::array<std::uint8_t, 64> DeviceKey::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named and the message goes through the
    // one-shot EVP_DigestSign.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
        throw std::runtime_error("cannot sign with the device key");
    return signature;
}

std::array<std::uint8_t, 96> sign_pin(const DeviceKey& key, std::string_view serial,
                                      const std::array<std::uint8_t, 32>& pin, SignedForm form) {
    // The view leaves out the literal's terminating zero, so the zero byte is added by hand. With
    // a two-character serial the message is 14 + 1 + 2 + 32 = 49 bytes, or 48 without that byte.
    std::vector<std::uint8_t> message(pin_tag.begin(), pin_tag.end());
    if (form == SignedForm::proper) message.push_back(0);
    message.insert(message.end(), serial.begin(), serial.end());
    message.insert(message.end(), pin.begin(), pin.end());
    const auto signature = key.sign(message);
    std::array<std::uint8_t, 96> value{};
    std::copy(pin.begin(), pin.end(), value.begin());
    std::copy(signature.begin(), signature.end(), value.begin() + 32);
    return value;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for fewer than two bytes. For 32
    // bytes the loop stops at i = 30 after 40 characters, and the two bytes left make the last
    // four, "=" included.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        std::uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace devsim
