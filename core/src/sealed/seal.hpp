#pragma once
// Sealing a plaintext into a sealed file's text, and opening such a text again, for every kind of sealed file
// (its format tag and its sentences given by the caller). The random source is a parameter so that tests can
// give the salt and the nonce; the program passes system_random().
//
//   // a new file under a password (a new vault, an export):
//   auto sealed = sealed::seal_new(sealed::export_tag, passphrase, std::move(plaintext), sealed::system_random(),
//                                  "cannot seal the export");
//   if (!sealed) return sealed.failure();
//   store::write_atomically(path, sealed->text, {.secret = true, .most_bytes = limit});
//
//   // opening with a password typed by the person:
//   auto opened = sealed::open_sealed(text, sealed::export_tag, passphrase, words);
//   if (!opened) return opened.failure();
//   parse(opened->plaintext.text());   // the plaintext is wiped when `opened` goes
//
// derive_key takes time and much memory: call seal_new and open_sealed from a blocking job, never from the
// window thread. seal and open_with_key need no derivation.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cred/secret.hpp"
#include "json/value.hpp"
#include "result/result.hpp"
#include "sealed/crypto.hpp"
#include "sealed/sealed_file.hpp"

namespace pellora::sealed {

// Every string of a parsed plaintext, keys included, overwritten before the tree goes: a password may sit
// anywhere in a text, even one that did not turn out to be what was expected.
void wipe_strings(json::Value& value);

// A plaintext's passwords by entry id: a JSON object of strings, a key given twice keeping its last value. A
// reader for json::parse_as and the record readers.
Result<void> read_passwords(const json::Value& v, std::map<std::string, cred::Secret>& out);

// Fills the span (the salt first, then the nonce) or fails with "no randomness from the OS".
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
RandomSource system_random();

// A new file's parameters: the written values and a fresh 16-byte salt in lower-case hex.
Result<Kdf> new_kdf(const RandomSource& random);

// A plaintext copied into a buffer with room for the tag that sealing appends, so that sealing it never moves it
// (a buffer that grew would leave its former block, the clear plaintext, behind). The caller wipes the original.
cred::SecretBytes sealable_copy(std::string_view plaintext);

// Seals the plaintext (encrypted in its own buffer, so no clear copy remains) under the key and the Kdf with a
// fresh nonce, and gives the file's text. `refused` is the kind's sentence for a cipher that refuses.
Result<std::string> seal(std::string_view tag, const Kdf& kdf, const Key& key, cred::SecretBytes plaintext,
                         const RandomSource& random, std::string_view refused);

struct Sealed {
    Kdf kdf;
    Key key;
    std::string text;
};

// A new file under a password: new_kdf, derive_key, seal. The key is handed back for a holder that keeps it
// (an unlocked vault); others let it go, which wipes it.
Result<Sealed> seal_new(std::string_view tag, std::string_view password, cred::SecretBytes plaintext,
                        const RandomSource& random, std::string_view refused);

// The sentences of an opening that are the kind's own.
struct OpenWords {
    std::string unreadable;                                            // the text is no sealed file
    std::function<std::string(std::string_view format)> other_format;  // another kind's tag
    std::string wrong;                                                 // wrong password, or the file altered
};

struct Opened {
    File file;
    Key key;
    cred::SecretBytes plaintext;
};

// Opens in this order: read the file (unreadable), compare the tag (other_format), check_kdf, derive_key, decode
// the 12-byte nonce and the ciphertext and verify and decrypt them (wrong). The key is wiped on every failure.
Result<Opened> open_sealed(std::string_view text, std::string_view tag, std::string_view password,
                           const OpenWords& words);

// The decoding and decryption steps under a key already held; nothing on any failure (it reads as a wrong key).
std::optional<cred::SecretBytes> open_with_key(const File& file, std::string_view tag, const Key& key);

}  // namespace pellora::sealed
