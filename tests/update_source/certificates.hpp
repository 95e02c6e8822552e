#pragma once
// The test CA and the server certificate it issues, made fresh for each server.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace update_source {

struct Issued {
    std::shared_ptr<EVP_PKEY> ca_key;
    std::shared_ptr<X509> ca;
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;  // issued by ca for the names
};

// A CA and a leaf for the names (DNS names, or IP addresses written as such, as subject alternative names;
// none when there are none) with the subject common name given.
Issued issue(const std::vector<std::string>& names, const std::string& common_name = "update source");

std::string pem_of(X509* certificate);

}  // namespace update_source
