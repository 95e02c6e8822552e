#pragma once
// What the server of one TLS handshake presented.
#include "pin/fingerprint.hpp"

namespace pellora::pin {

struct Seen {
    Fingerprint spki;  // of the certificate's subjectPublicKeyInfo, its whole DER encoding
    Fingerprint cert;  // of the whole end-entity certificate, exactly the bytes received
    bool operator==(const Seen&) const = default;
};

}  // namespace pellora::pin
