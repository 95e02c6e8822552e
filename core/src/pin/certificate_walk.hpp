#pragma once
// Finding the public key in a certificate that a device made itself. Only the DER structure is walked:
// nothing about the certificate is checked (no signature, issuer, dates or names), since a device is
// trusted by its key alone.
#include "pin/seen.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace pellora::pin {

using Bytes = std::span<const std::uint8_t>;

struct DerElement {
    Bytes whole;  // tag, length and contents
    Bytes contents;
    std::uint8_t tag = 0;
    Bytes rest;  // the bytes after the element
};

// Reads one element at the start of the bytes: single-byte tags only, definite lengths of up to four
// length bytes (not necessarily minimal). Nothing for anything else or an element that overruns the bytes.
std::optional<DerElement> der_read(Bytes bytes);

// The subjectPublicKeyInfo element of a DER certificate (tag, length and contents), or nothing when the
// certificate is badly encoded. Bytes after the certificate's outer SEQUENCE are ignored.
std::optional<Bytes> find_subject_public_key_info(Bytes certificate);

// The Seen of a certificate as received: the fingerprint of its key element and of all its bytes
// (trailing bytes included). Nothing when the certificate is badly encoded.
std::optional<Seen> seen_of_certificate(Bytes certificate);

}  // namespace pellora::pin
