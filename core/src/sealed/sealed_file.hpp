#pragma once
// The sealed file: a JSON record naming its kind by a format tag, the parameters of the password-based key
// derivation, and a plaintext encrypted with ChaCha20-Poly1305 whose associated data binds the tag and every
// derivation parameter. vault.json and the address-book export are both such files; what the plaintext holds
// is each file's own business.
//
//   auto file = sealed::parse_sealed_file(bytes);          // no sentence: each opener says it in its own words
//   if (!file) return fail(std::string(said::vault_wrong));
//   if (auto judged = sealed::check_kdf(file->kdf); !judged) return judged.failure();
//   std::string text = sealed::sealed_file_text(*file);    // the pretty form every writer uses
//
// Texts are kept exactly as they stand in the file (a salt read in upper-case hex stays upper case), because
// the associated data is made from those texts, not from the decoded bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace pellora::sealed {

inline constexpr std::string_view vault_tag = "pellora-vault-1";
inline constexpr std::string_view export_tag = "pellora-book-export-1";

struct Kdf {
    std::string alg;
    std::uint32_t m_kib = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::string salt;  // hex, as written
    bool operator==(const Kdf&) const = default;
};

struct File {
    std::string format;
    Kdf kdf;
    std::string nonce;       // hex, as written
    std::string ciphertext;  // hex, as written: the encrypted plaintext and its 16-byte tag
};

// The values every new file is written with (the salt is drawn for each file).
inline constexpr std::string_view written_alg = "argon2id";
inline constexpr std::uint32_t written_m_kib = 65536;
inline constexpr std::uint32_t written_t = 3;
inline constexpr std::uint32_t written_p = 1;
inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t nonce_bytes = 12;
inline constexpr std::size_t tag_bytes = 16;
inline constexpr std::size_t key_bytes = 32;

// The bounds a file's parameters must keep.
inline constexpr std::uint32_t least_m_kib = 19456;
inline constexpr std::uint32_t most_m_kib = 1048576;
inline constexpr std::uint32_t least_t = 2;
inline constexpr std::uint32_t most_t = 64;
inline constexpr std::uint32_t least_p = 1;
inline constexpr std::uint32_t most_p = 16;
inline constexpr std::size_t least_salt_bytes = 16;

// One JSON value (object, or array of the values in key order) with only blanks around it; every key present
// once; strings and unsigned 32-bit integers where they belong; other keys skipped. No hex is decoded here.
std::optional<File> parse_sealed_file(std::string_view bytes);

// The pretty text form: two blanks of indent per level, line feeds only, none after the final brace.
std::string sealed_file_text(const File& file);

// Nothing when the parameters are ones this app accepts; else "the vault uses {quoted alg}, which this version
// does not accept" or the fixed sentence on altered settings.
Result<void> check_kdf(const Kdf& kdf);

// The six lines (tag, alg, m_kib, t, p, salt) joined by line feeds, the texts as they stand.
std::string sealed_aad(std::string_view tag, const Kdf& kdf);

}  // namespace pellora::sealed
