/*
 * Makes a throwaway certificate authority with OpenSSL, and one server certificate signed by it.
 * The CA comes first, because the leaf takes its issuer name, its authority key identifier and its
 * signature from it. Each certificate is filled in completely before X509_sign, since the
 * signature covers its contents. Keys and certificates sit in shared pointers that call OpenSSL's
 * own free functions, so copies of an Issued share the same objects.
 */
#include "update_source/certificates.hpp"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <stdexcept>

namespace update_source {

namespace {

std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("update source: key generation failed");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// the subject and the issuer because "hash" is computed from the subject's public key and "keyid"
// is read from the issuer, so both must already be in place. X509_add_ext stores a copy, which is
// why the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) throw std::runtime_error("update source: bad extension " + value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

std::shared_ptr<X509> new_certificate(EVP_PKEY* key, const char* common_name) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial_bytes[16];
    RAND_bytes(serial_bytes, sizeof serial_bytes);
    // With the top bit clear the serial number fits in 16 bytes when encoded; a first byte of ff,
    // for example, becomes 7f and needs no leading zero byte.
    serial_bytes[0] &= 0x7f;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    const long day = 24L * 60 * 60;
    // Validity starts a day back, so a clock that runs somewhat behind still accepts the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * day);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

bool is_ip(const std::string& name) {
    // Sixteen bytes hold the longer of the two results, an IPv6 address; inet_pton returns 1 only
    // for a well-formed address.
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

}  // namespace

Issued issue(const std::vector<std::string>& names, const std::string& common_name) {
    Issued issued;
    issued.ca_key = new_key();
    // Each CA has a name of its own, as real roots do: a chain is built by the issuer's name first.
    unsigned char tag[4];
    RAND_bytes(tag, sizeof tag);
    char ca_name[64];
    std::snprintf(ca_name, sizeof ca_name, "Pellora test update CA %02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);
    issued.ca = new_certificate(issued.ca_key.get(), ca_name);
    // Issuer and subject are the same name, and the CA signs with its own key: a self-signed root.
    X509_set_issuer_name(issued.ca.get(), X509_get_subject_name(issued.ca.get()));
    add_extension(issued.ca.get(), issued.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(issued.ca.get(), issued.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's "keyid" below copies this identifier, so it has to be added before the leaf is
    // built.
    add_extension(issued.ca.get(), issued.ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(issued.ca.get(), issued.ca_key.get(), EVP_sha256()) <= 0) throw std::runtime_error("CA sign");

    issued.key = new_key();
    issued.certificate = new_certificate(issued.key.get(), common_name.c_str());
    X509_set_issuer_name(issued.certificate.get(), X509_get_subject_name(issued.ca.get()));
    std::string alternatives;
    for (const auto& name : names) {
        if (!alternatives.empty()) alternatives += ",";
        alternatives += (is_ip(name) ? "IP:" : "DNS:") + name;
    }
    if (!alternatives.empty()) {
        add_extension(issued.certificate.get(), issued.ca.get(), NID_subject_alt_name, alternatives);
    }
    add_extension(issued.certificate.get(), issued.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(issued.certificate.get(), issued.ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(issued.certificate.get(), issued.ca.get(), NID_authority_key_identifier, "keyid");
    if (X509_sign(issued.certificate.get(), issued.ca_key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("leaf sign");
    }
    return issued;
}

std::string pem_of(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    // data points into the BIO's own memory, so the string must be copied out before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace update_source
