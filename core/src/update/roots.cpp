#include "update/roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellora::update {

namespace {

template <typename T, void (*free_it)(T*)>
struct Freer {
    void operator()(T* held) const { free_it(held); }
};
using Roots = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;

// One PEM block, released when it goes.
struct PemBlock {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ~PemBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
};

// Decoding a certificate costs OpenSSL 3.0 about as much as the client's whole side of a loopback handshake
// (its public key goes through every provider's decoders), and the roots are read for each fetch: the system's
// bundle alone would take tens of milliseconds each time. So the certificates decoded from the files are kept
// by their exact bytes. A block read now whose bytes equal those of a block decoded before is that same
// certificate and is not decoded again; any other block is decoded. The files are still read in full for
// every fetch, so a root added, changed or removed counts at once. A decoded certificate is never changed
// once made, so fetches on several threads may share it.
class Decoded {
public:
    // The certificate of a block's DER bytes, one reference for the caller; nothing when they do not decode.
    X509* certificate(std::string_view der, bool trusted) {
        std::string key;
        key.reserve(der.size() + 1);
        key.push_back(trusted ? 'T' : 'C');
        key.append(der);
        std::lock_guard lock(mutex_);
        if (auto found = known_.find(key); found != known_.end()) {
            X509_up_ref(found->second.get());
            return found->second.get();
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        const long length = static_cast<long>(der.size());
        X509* decoded = trusted ? d2i_X509_AUX(nullptr, &bytes, length) : d2i_X509(nullptr, &bytes, length);
        if (!decoded) return nullptr;
        // A store that keeps changing must not grow this without end: past a few system stores' worth, start over.
        if (known_.size() >= kept_at_most) known_.clear();
        X509_up_ref(decoded);
        known_.emplace(std::move(key), Certificate(decoded));
        return decoded;
    }

private:
    using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
    static constexpr std::size_t kept_at_most = 2048;
    std::mutex mutex_;
    std::unordered_map<std::string, Certificate> known_;
};

Decoded& decoded() {
    static Decoded* const shared = new Decoded;
    return *shared;
}

// Every certificate of a PEM file, read block by block with the PEM reader itself (several times faster than
// OpenSSL's general loader, which also looks for CRLs and keys that are never used here). A certificate that
// does not decode is skipped and the rest still count; reading stops at the end of the file or at a block
// whose PEM is broken.
void add_certificates_of(X509_STORE* roots, const char* path) {
    std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> file(BIO_new_file(path, "r"));
    if (!file) return;
    while (true) {
        PemBlock block;
        if (PEM_read_bio(file.get(), &block.name, &block.header, &block.data, &block.length) != 1) return;
        const bool trusted = std::strcmp(block.name, PEM_STRING_X509_TRUSTED) == 0;
        if (!trusted && std::strcmp(block.name, PEM_STRING_X509) != 0 &&
            std::strcmp(block.name, PEM_STRING_X509_OLD) != 0) {
            continue;
        }
        const std::string_view der(reinterpret_cast<const char*>(block.data), static_cast<std::size_t>(block.length));
        X509* certificate = decoded().certificate(der, trusted);
        if (!certificate) continue;
        X509_STORE_add_cert(roots, certificate);
        X509_free(certificate);
    }
}

// Every certificate of every file in the folder (a link to a file counts as that file); what is no file, or
// cannot be read, gives none.
void add_certificates_of_each_file_in(X509_STORE* roots, const char* folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
        std::error_code kind;
        if (at->is_regular_file(kind)) add_certificates_of(roots, at->path().c_str());
    }
}

}  // namespace

bool trust_roots_read_now(SSL* ssl) {
    Roots roots(X509_STORE_new());
    if (!roots) return false;
    // Read as OpenSSL itself reads them: never for a program running with raised rights.
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    const char* folder = secure_getenv(X509_get_default_cert_dir_env());
    if (file || folder) {
        // Named roots replace the system's whole: a test CA named this way is the only root there is.
        if (file) add_certificates_of(roots.get(), file);
        if (folder) add_certificates_of_each_file_in(roots.get(), folder);
    } else {
        add_certificates_of(roots.get(), X509_get_default_cert_file());
        // The system's folder is looked up by the issuer's name hash as a chain is built, as its links are
        // named, so only the roots a chain needs are read from it.
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(roots.get(), X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(lookup, X509_get_default_cert_dir(), X509_FILETYPE_PEM);
        }
    }
    // What could not be read leaves fewer roots, never an error for a later call on this thread to find.
    ERR_clear_error();
    return SSL_set1_verify_cert_store(ssl, roots.get()) == 1;
}

}  // namespace pellora::update
