#pragma once
// The server-certificate check of every connection to a device: a device is trusted by the public key of the
// certificate it made itself, never by a chain, a name or a date. The verifier records what each server
// presented, then accepts it when no key is expected or when the presented key is the expected one.
#include "pin/fingerprint.hpp"
#include "pin/seen.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::tls {

// One signature scheme the client offers, with the certificate keys a signature under it is checked with.
struct SignatureScheme {
    std::string_view name;  // as OpenSSL and the TLS registry name it
    std::uint16_t code;
    std::vector<std::string_view> keys;
};

// The nine schemes in the order they are offered.
const std::vector<SignatureScheme>& offered_signature_schemes();

class PinVerifier {
public:
    enum class Check { accepted, badly_encoded, key_mismatch };

    explicit PinVerifier(std::optional<pin::Fingerprint> expected_spki);

    const std::optional<pin::Fingerprint>& expected_spki() const { return expected_spki_; }

    // A copy of what the latest readable certificate showed, if any did.
    std::optional<pin::Seen> seen() const;

    // Walks the end-entity certificate to its key, records what it showed (before judging, so that a refused
    // server still tells what it presented), and judges the key.
    Check check_server_certificate(std::span<const std::uint8_t> certificate);

    // A debug rendering: the type name and the fields expected_spki, seen and algs in that order.
    std::string describe() const;

private:
    const std::optional<pin::Fingerprint> expected_spki_;
    mutable std::mutex mutex_;
    std::optional<pin::Seen> seen_;
};

std::shared_ptr<PinVerifier> new_pin_verifier(std::optional<pin::Fingerprint> expected_spki);

}  // namespace pellora::tls
