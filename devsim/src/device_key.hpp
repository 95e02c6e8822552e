#pragma once
// The device key of a simulated device: the Ed25519 key it announces in its discovery replies and with which it
// signs the pin of its HTTPS key, so that a launcher reaching it by MAC can tell the reply and the key belong
// together.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace devsim {

class DeviceKey {
public:
    // A fresh key, as a device makes one when it is reset.
    static DeviceKey generate();
    // The key of the 32-byte private seed written in standard base64; nothing when the text is not one.
    static std::optional<DeviceKey> from_seed_base64(std::string_view text);

    // The public key in standard base64 with its "=" (44 characters), as the reply carries it.
    std::string public_base64() const;
    std::string seed_base64() const;
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

private:
    explicit DeviceKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// How the signed message is put together: as a device should, or in the older form that lacks the zero byte
// after the tag (which a launcher must refuse).
enum class SignedForm { proper, without_zero_byte };

// The 96 bytes of the discovery reply's signed pin: the 32-byte SHA-256 pin of the HTTPS key, then the
// signature over the tag, (a zero byte,) the serial and the pin.
std::array<std::uint8_t, 96> sign_pin(const DeviceKey& key, std::string_view serial,
                                      const std::array<std::uint8_t, 32>& pin, SignedForm form = SignedForm::proper);

// SHA-256 of the bytes: the pin of an HTTPS key is this digest of its SubjectPublicKeyInfo.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace devsim
