/*
 * Turns a plaintext and a password into the text of a sealed file, and such a text back into its
 * plaintext. Sealing draws a salt, derives the key, draws a nonce, encrypts and writes the parts
 * as hex; opening parses, checks the format and the key-derivation settings, derives the key and
 * verifies. The format tag and the settings go in as associated data on both sides, so a file in
 * which either was altered does not open. Plaintexts travel in buffers that are wiped as they go.
 */
#include "sealed/seal.hpp"

#include <array>

#include "json/decode.hpp"
#include "os/random.hpp"
#include "text/hex.hpp"

namespace pellora::sealed {

// Walks the value depth first and wipes member names as well as texts, since read_passwords takes
// both from such a value.
void wipe_strings(json::Value& value) {
    cred::wipe(value.text);
    for (json::Value& item : value.items) wipe_strings(item);
    for (json::Member& member : value.members) {
        cred::wipe(member.key);
        wipe_strings(member.value);
    }
}

// A value that is not a map leaves out untouched; a member that is not a string leaves the entries
// read before it. When a name occurs twice, the later one wins.
Result<void> read_passwords(const json::Value& v, std::map<std::string, cred::Secret>& out) {
    if (v.kind != json::Kind::object) return json::invalid_type(v, "a map");
    out.clear();
    for (const json::Member& m : v.members) {
        if (m.value.kind != json::Kind::string) return json::invalid_type(m.value, "a string");
        out.insert_or_assign(m.key, cred::Secret(m.value.text));
    }
    return ok();
}

RandomSource system_random() {
    return [](std::span<std::uint8_t> out) { return os::fill_random(out); };
}

// The salt is stored as hex, the form derive_key decodes. A failed draw is passed on, so no Kdf is
// made from the zeroed array.
Result<Kdf> new_kdf(const RandomSource& random) {
    std::array<std::uint8_t, salt_bytes> salt{};
    if (auto drawn = random(salt); !drawn) return drawn.failure();
    return Kdf{std::string(written_alg), written_m_kib, written_t, written_p, text::hex_encode(salt)};
}

cred::SecretBytes sealable_copy(std::string_view plaintext) {
    std::vector<std::uint8_t> bytes;
    // Reserving first lets the tag be appended without a reallocation: 100 bytes of plaintext get
    // room for 116.
    bytes.reserve(plaintext.size() + tag_bytes);
    bytes.assign(plaintext.begin(), plaintext.end());
    return cred::SecretBytes(std::move(bytes));
}

// Draws a new nonce on each call, so one key can serve for repeated saves.
Result<std::string> seal(std::string_view tag, const Kdf& kdf, const Key& key, cred::SecretBytes plaintext,
                         const RandomSource& random, std::string_view refused) {
    std::array<std::uint8_t, nonce_bytes> nonce{};
    if (auto drawn = random(nonce); !drawn) return drawn.failure();
    // The tag is appended to the buffer that is encrypted, which must not move then. A buffer without the room is
    // copied into one that has it, and goes wiped.
    if (plaintext.bytes().capacity() < plaintext.bytes().size() + tag_bytes)
        plaintext = sealable_copy(plaintext.text());
    auto& bytes = plaintext.bytes();
    if (!aead_seal(key, nonce, sealed_aad(tag, kdf), bytes)) return fail(std::string(refused));
    return sealed_file_text(File{std::string(tag), kdf, text::hex_encode(nonce), text::hex_encode(bytes)});
}

// Draws the salt before the nonce from the same source. The Kdf and Key are returned with the
// text, so that seal can be called again without another derivation.
Result<Sealed> seal_new(std::string_view tag, std::string_view password, cred::SecretBytes plaintext,
                        const RandomSource& random, std::string_view refused) {
    auto kdf = new_kdf(random);
    if (!kdf) return kdf.failure();
    auto key = derive_key(password, *kdf);
    if (!key) return key.failure();
    auto text = seal(tag, *kdf, *key, std::move(plaintext), random, refused);
    if (!text) return text.failure();
    return Sealed{std::move(*kdf), std::move(*key), std::move(*text)};
}

// A malformed nonce, bad hex and a failed tag all give the same empty answer.
std::optional<cred::SecretBytes> open_with_key(const File& file, std::string_view tag, const Key& key) {
    auto nonce = text::hex_decode(file.nonce);
    // The fixed-size span below requires exactly this length.
    if (!nonce || nonce->size() != nonce_bytes) return std::nullopt;
    auto decoded = text::hex_decode(file.ciphertext);
    if (!decoded) return std::nullopt;
    cred::SecretBytes buffer(std::move(*decoded));
    if (!aead_open(key, std::span<const std::uint8_t, nonce_bytes>(nonce->data(), nonce_bytes),
                   sealed_aad(tag, file.kdf), buffer))
        return std::nullopt;
    // A buffer of the plaintext's exact length; the decoded one (plaintext and the tag's room) is wiped as it goes.
    cred::SecretBytes plaintext(std::vector<std::uint8_t>(buffer.bytes().begin(), buffer.bytes().end()));
    return plaintext;
}

Result<Opened> open_sealed(std::string_view text, std::string_view tag, std::string_view password,
                           const OpenWords& words) {
    auto file = parse_sealed_file(text);
    if (!file) return fail(words.unreadable);
    if (file->format != tag) return fail(words.other_format(file->format));
    // The settings come from the file and are not authenticated until the tag verifies, so they
    // are judged before derive_key spends memory and time on them.
    if (auto judged = check_kdf(file->kdf); !judged) return judged.failure();
    auto key = derive_key(password, file->kdf);
    if (!key) return key.failure();
    auto plaintext = open_with_key(*file, tag, *key);
    if (!plaintext) return fail(words.wrong);  // the key goes, and is wiped, with this return
    return Opened{std::move(*file), std::move(*key), std::move(*plaintext)};
}

}  // namespace pellora::sealed
