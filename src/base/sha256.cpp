/*
 * Computes SHA-256 through OpenSSL's EVP interface: pieces of data feed one context, which is then
 * finished into a raw or hexadecimal digest.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/strings.h"

namespace veq {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
// Defaulted here, where State is complete: the header only declares it, and unique_ptr can't
// delete an incomplete type.
Sha256::~Sha256() = default;

void Sha256::Add(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::Sum() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &n);
  // The length is passed because a digest may hold zero bytes.
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Sha256::Hex() { return str::HexEncode(Sum()); }

std::string Sha256Sum(std::string_view data) {
  Sha256 h;
  h.Add(data);
  return h.Sum();
}

std::string Sha256Hex(std::string_view data) { return str::HexEncode(Sha256Sum(data)); }

}  // namespace veq
