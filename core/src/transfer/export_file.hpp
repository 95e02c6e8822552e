#pragma once
// The export file: a sealed file of the kind "pellora-book-export-1" whose plaintext is a Payload, under a
// passphrase chosen for that one export. Both run a key derivation (64 MiB and three passes as written; up to
// what check_kdf allows for a file from elsewhere): call them from a blocking job, never the window thread.
//
//   auto text = seal_export(payload, passphrase, sealed::system_random());   // the file's whole text
//   auto opened = open_export(text, passphrase);                            // the Payload, or the sentence
#include <cstddef>
#include <string>
#include <string_view>

#include "transfer/payload.hpp"
#include "result/result.hpp"
#include "sealed/seal.hpp"

namespace pellora::transfer {

// The least length of an export passphrase, in characters (Unicode scalar values).
inline constexpr std::size_t least_passphrase_chars = 12;

// Refuses a passphrase shorter than the least ("The passphrase is too short; the least is 12"), then seals the
// payload's text under it with fresh parameters: the plaintext is encrypted in its own buffer, so no clear copy
// of it stays behind. The passphrase is used as given, never trimmed.
Result<std::string> seal_export(const Payload& payload, std::string_view passphrase,
                                const sealed::RandomSource& random);

// Opens an export's text: "This file is not an address book exported by this app." when it is no sealed file
// or another kind; the parameters' sentences; "KDF: …" when this machine cannot afford the derivation; "The
// passphrase is wrong, or the file has been altered." for a wrong passphrase, an altered file, or a plaintext
// that is no payload. Key and plaintext are wiped on every path.
Result<Payload> open_export(std::string_view text, std::string_view passphrase);

}  // namespace pellora::transfer
