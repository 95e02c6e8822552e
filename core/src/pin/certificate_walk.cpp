/*
 * Walks the DER structure of a certificate to its public key element and fingerprints that element
 * and the whole input. der_read takes one element off the front of the bytes and hands back what
 * follows, so each step goes on from the rest of the one before; read_tagged also insists on a
 * tag. The first step that fails ends the walk with nothing. The elements are views, so the
 * caller's bytes must outlive them.
 */
#include "pin/certificate_walk.hpp"

namespace pellora::pin {
namespace {

constexpr std::uint8_t sequence_tag = 0x30;
constexpr std::uint8_t explicit_version_tag = 0xA0;

std::optional<DerElement> read_tagged(Bytes bytes, std::uint8_t tag) {
    auto element = der_read(bytes);
    if (!element || element->tag != tag) return std::nullopt;
    return element;
}

}  // namespace

std::optional<DerElement> der_read(Bytes bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::uint8_t tag = bytes[0];
    if ((tag & 0x1F) == 0x1F) return std::nullopt;  // high-tag-number form
    if (bytes.size() < 2) return std::nullopt;

    const std::uint8_t first = bytes[1];
    std::size_t header = 2;
    std::uint64_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        if (count < 1 || count > 4) return std::nullopt;  // indefinite, or too long for any certificate
        header = 2 + count;
        if (header > bytes.size()) return std::nullopt;
        length = 0;
        // High byte first: 82 01 23 gives 0x01, then 0x0123 = 291.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    }
    // Compared by subtraction, since header + length could wrap where size_t has 32 bits; header
    // is at most bytes.size() by now, so the difference cannot wrap either.
    if (length > bytes.size() - header) return std::nullopt;

    const std::size_t end = header + static_cast<std::size_t>(length);
    return DerElement{bytes.first(end), bytes.subspan(header, static_cast<std::size_t>(length)), tag,
                      bytes.subspan(end)};
}

std::optional<Bytes> find_subject_public_key_info(Bytes certificate) {
    const auto outer = read_tagged(certificate, sequence_tag);
    if (!outer) return std::nullopt;
    const auto tbs = read_tagged(outer->contents, sequence_tag);
    if (!tbs) return std::nullopt;

    Bytes fields = tbs->contents;
    const auto first = der_read(fields);
    if (!first) return std::nullopt;
    // A version-1 certificate has no version field: its tbsCertificate begins with the serial number.
    if (first->tag == explicit_version_tag) fields = first->rest;

    // serialNumber, signature, issuer, validity, subject: their tags do not matter here.
    for (int skipped = 0; skipped < 5; ++skipped) {
        const auto field = der_read(fields);
        if (!field) return std::nullopt;
        fields = field->rest;
    }
    const auto key = read_tagged(fields, sequence_tag);
    if (!key) return std::nullopt;
    return key->whole;
}

std::optional<Seen> seen_of_certificate(Bytes certificate) {
    const auto key = find_subject_public_key_info(certificate);
    if (!key) return std::nullopt;
    return Seen{fingerprint_of(*key), fingerprint_of(certificate)};
}

}  // namespace pellora::pin
