#pragma once
// For tests of sealed files: the known-answer setting (the password "correct horse battery", the salt 00..0f and
// the nonce 10..1b drawn from a counting random source) and the text a file sealed under it has, for any kind
// of file and any ciphertext.
//
//   auto sealed = sealed::seal_new(sealed::vault_tag, sealed::known_password, plaintext, sealed::counting_from(0),
//   "x"); EXPECT_EQ(sealed->text, sealed::known_file(sealed::vault_tag, "676f..."));
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sealed/seal.hpp"
#include "sealed/sealed_file.hpp"

namespace pellora::sealed {

inline constexpr std::string_view known_password = "correct horse battery";

// Gives the bytes counting up from `first`: from 0 the salt is 00..0f and the nonce 10..1b.
inline RandomSource counting_from(std::uint8_t first) {
    auto next = std::make_shared<std::uint8_t>(first);
    return [next](std::span<std::uint8_t> out) -> Result<void> {
        for (auto& b : out) b = (*next)++;
        return ok();
    };
}

inline Kdf known_kdf() { return Kdf{"argon2id", 65536, 3, 1, "000102030405060708090a0b0c0d0e0f"}; }

// The file of that kind sealed with the known setting, as written: pretty JSON, a two-space indent.
inline std::string known_file(std::string_view format, std::string_view ciphertext_hex) {
    return "{\n"
           "  \"format\": \"" +
           std::string(format) +
           "\",\n"
           "  \"kdf\": {\n"
           "    \"alg\": \"argon2id\",\n"
           "    \"m_kib\": 65536,\n"
           "    \"t\": 3,\n"
           "    \"p\": 1,\n"
           "    \"salt\": \"000102030405060708090a0b0c0d0e0f\"\n"
           "  },\n"
           "  \"nonce\": \"101112131415161718191a1b\",\n"
           "  \"ciphertext\": \"" +
           std::string(ciphertext_hex) +
           "\"\n"
           "}";
}

}  // namespace pellora::sealed
