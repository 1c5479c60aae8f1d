// Throwaway certificates for the tests' TLS servers: a CA and leaf certificates it signs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace veq::testing {

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyCert() = default;
  KeyCert(const KeyCert&) = delete;
  KeyCert& operator=(const KeyCert&) = delete;
  ~KeyCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A certificate for a new key, signed by the issuer (self-signed as a CA when there is none);
// san names a leaf's hosts ("DNS:name,IP:127.0.0.1").
bool MakeCert(KeyCert& out, const std::string& cn, const KeyCert* issuer, const std::string& san);
// The certificate as PEM text.
std::string PemOf(X509* cert);

}  // namespace veq::testing
