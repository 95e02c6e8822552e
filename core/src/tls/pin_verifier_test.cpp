// The verifier records what each certificate showed before it judges the key.
#include "tls/pin_verifier.hpp"

#include "identity.hpp"
#include "pin/fingerprint.hpp"

#include <gtest/gtest.h>

namespace pellora::tls {
namespace {

// A certificate's bytes beside the record a verifier should make of them.
struct Certificate {
    std::vector<std::uint8_t> der;
    pin::Seen seen;
};

// The expected key fingerprint comes from the identity's own key bytes, not from a walk through
// the certificate, so a walk that stops at the wrong bytes shows up as a difference.
Certificate made(devsim::KeyType type = devsim::KeyType::p256) {
    auto identity = devsim::make_identity(type, false);
    auto der = identity.certificate_der();
    return {der, pin::Seen{pin::fingerprint_of(identity.spki_der()), pin::fingerprint_of(der)}};
}

TEST(PinVerifier, WithoutAnExpectedKeyAcceptsAndRecordsAnyReadableCertificate) {
    auto verifier = new_pin_verifier(std::nullopt);
    EXPECT_FALSE(verifier->seen());
    auto a = made(), b = made(devsim::KeyType::ed25519);
    EXPECT_EQ(verifier->check_server_certificate(a.der), PinVerifier::Check::accepted);
    EXPECT_EQ(verifier->seen(), a.seen);
    EXPECT_EQ(verifier->check_server_certificate(b.der), PinVerifier::Check::accepted);
    EXPECT_EQ(verifier->seen(), b.seen) << "the latest certificate replaces the earlier one";
}

TEST(PinVerifier, AMismatchStillRecordsThePresentedKey) {
    // Both keys are of the default type, so the refusal below rests on the key itself and not on
    // its kind. This needs each call to make a new key.
    auto pinned = made(), other = made();
    auto verifier = new_pin_verifier(pinned.seen.spki);
    EXPECT_EQ(verifier->check_server_certificate(pinned.der), PinVerifier::Check::accepted);
    EXPECT_EQ(verifier->check_server_certificate(other.der), PinVerifier::Check::key_mismatch);
    EXPECT_EQ(verifier->seen(), other.seen);
}

TEST(PinVerifier, ABadlyEncodedCertificateKeepsWhatWasSeenBefore) {
    auto good = made();
    auto verifier = new_pin_verifier(std::nullopt);
    verifier->check_server_certificate(good.der);
    // The first 20 bytes keep the outer DER header, whose length now promises more than follows.
    std::vector<std::uint8_t> broken(good.der.begin(), good.der.begin() + 20);
    EXPECT_EQ(verifier->check_server_certificate(broken), PinVerifier::Check::badly_encoded);
    EXPECT_EQ(verifier->seen(), good.seen);
}

TEST(PinVerifier, DescribesItsFieldsInOrder) {
    auto verifier = new_pin_verifier(std::string("AA"));
    std::string text = verifier->describe();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text has this prefix.
    EXPECT_EQ(text.rfind("PinVerifier { expected_spki: Some(\"AA\"), seen: None, algs: [ecdsa_secp384r1_sha384: "
                         "[ECDSA P-384, ECDSA P-256], ",
                         0),
              0u)
        << text;
    // The first bracket closes the last scheme's keys and the second closes the whole list.
    EXPECT_NE(text.find("rsa_pkcs1_sha256: [RSA]] }"), std::string::npos) << text;
}

TEST(PinVerifier, OffersNineSchemesInOrder) {
    std::vector<std::uint16_t> codes;
    for (const auto& scheme : offered_signature_schemes()) codes.push_back(scheme.code);
    // Comparing whole vectors checks number and order together, so a change to the table must be
    // repeated here.
    EXPECT_EQ(codes,
              (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}));
}

}  // namespace
}  // namespace pellora::tls
