#pragma once
// An Ed25519 release key pair for tests: made fresh, or read from the PEM file the build made for the test
// build (test-release/release.key in the build folder). Signs the text a release signature covers.
//
//   auto signer = testkit::ReleaseSigner::generate();
//   bundle.sig = signer.key_id() + "." + signer.sign_hex(*release::signed_release_text(bundle));
//   auto keys = release::release_keys_from(signer.key_line());
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace testkit {

class ReleaseSigner {
public:
    static ReleaseSigner generate();
    static ReleaseSigner from_pem_file(const std::filesystem::path& path);
    // The key pair the test build trusts.
    static ReleaseSigner test_build_key();

    std::string public_hex() const;                        // 64 hex digits
    std::string key_id() const;                            // 8 hex digits: the start of SHA-256 of the public key
    std::string key_line() const;                          // "<key id> <public hex>\n"
    std::string sign_hex(std::string_view message) const;  // 128 hex digits

private:
    explicit ReleaseSigner(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace testkit
