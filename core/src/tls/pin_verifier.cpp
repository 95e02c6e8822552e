/*
 * Judges a server's certificate by the fingerprint of its public key and keeps what the latest
 * readable one showed. The expected fingerprint is fixed at construction, so only that record
 * needs the mutex. The scheme table is apart from any verifier's state: describe prints it, and
 * the client configuration builds its offer from it.
 */
#include "tls/pin_verifier.hpp"

#include "pin/certificate_walk.hpp"

namespace pellora::tls {

// Built once, on the first call, and then shared by reference. The order carries meaning:
// signature_scheme_list joins the names for OpenSSL as they stand here.
const std::vector<SignatureScheme>& offered_signature_schemes() {
    static const std::vector<SignatureScheme> schemes = {
        {"ecdsa_secp384r1_sha384", 0x0503, {"ECDSA P-384", "ECDSA P-256"}},
        {"ecdsa_secp256r1_sha256", 0x0403, {"ECDSA P-256", "ECDSA P-384"}},
        {"ed25519", 0x0807, {"Ed25519"}},
        {"rsa_pss_rsae_sha512", 0x0806, {"RSA"}},
        {"rsa_pss_rsae_sha384", 0x0805, {"RSA"}},
        {"rsa_pss_rsae_sha256", 0x0804, {"RSA"}},
        {"rsa_pkcs1_sha512", 0x0601, {"RSA"}},
        {"rsa_pkcs1_sha384", 0x0501, {"RSA"}},
        {"rsa_pkcs1_sha256", 0x0401, {"RSA"}},
    };
    return schemes;
}

PinVerifier::PinVerifier(std::optional<pin::Fingerprint> expected_spki) : expected_spki_(std::move(expected_spki)) {}

std::optional<pin::Seen> PinVerifier::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

PinVerifier::Check PinVerifier::check_server_certificate(std::span<const std::uint8_t> certificate) {
    std::optional<pin::Seen> shown = pin::seen_of_certificate(certificate);
    // Returning before the record is touched leaves an earlier certificate's record in place.
    if (!shown) return Check::badly_encoded;
    {
        std::lock_guard lock(mutex_);
        seen_ = shown;
    }
    // Compares the local copy, not seen_, which another thread may have replaced since the lock
    // was released.
    if (!expected_spki_ || *expected_spki_ == shown->spki) return Check::accepted;
    return Check::key_mismatch;
}

std::string PinVerifier::describe() const {
    std::string text = "PinVerifier { expected_spki: ";
    text += expected_spki_ ? "Some(\"" + *expected_spki_ + "\")" : "None";
    text += ", seen: ";
    // seen() takes the lock itself, and the mutex is not recursive, so describe must not hold it
    // here.
    if (auto s = seen())
        text += "Some(Seen { spki: \"" + s->spki + "\", cert: \"" + s->cert + "\" })";
    else
        text += "None";
    text += ", algs: [";
    bool first = true;
    for (const auto& scheme : offered_signature_schemes()) {
        text += first ? "" : ", ";
        first = false;
        text += std::string(scheme.name) + ": [";
        for (std::size_t i = 0; i < scheme.keys.size(); ++i) text += (i ? ", " : "") + std::string(scheme.keys[i]);
        text += "]";
    }
    text += "] }";
    return text;
}

std::shared_ptr<PinVerifier> new_pin_verifier(std::optional<pin::Fingerprint> expected_spki) {
    return std::make_shared<PinVerifier>(std::move(expected_spki));
}

}  // namespace pellora::tls
