/*
 * Creates Ed25519 keys, signs and verifies through OpenSSL's EVP interface, passing keys and
 * signatures as raw bytes in strings. Sizes are checked before OpenSSL reads a key or signature,
 * and unique_ptr owners free its objects on every return path. Failures are not explained:
 * verification gives false, the other two give empty results that the caller has to test for.
 */
#include "base/ed25519.h"

#include <memory>

#include <openssl/evp.h>

namespace veq {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(publicKey), publicKey.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; naming a digest here
  // makes OpenSSL refuse the setup.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match. A wrong signature gives 0 and other errors may be negative, so testing
  // for nonzero would accept an error.
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

Ed25519KeyPair Ed25519Generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return {};
  PKey key(raw, EVP_PKEY_free);
  Ed25519KeyPair pair;
  pair.Private.resize(32);
  pair.Public.resize(32);
  // OpenSSL reads these as the room in each buffer and overwrites them with the lengths written,
  // which are checked again below.
  std::size_t n = 32, m = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.Private.data()), &n) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.Public.data()), &m) != 1 ||
      n != 32 || m != 32)
    return {};
  return pair;
}

std::string Ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != 32) return {};
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(privateKey), privateKey.size()),
           EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return {};
  std::string sig(64, '\0');
  // Holds the buffer size going in and the signature length coming out.
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message), message.size()) != 1 ||
      len != 64)
    return {};
  return sig;
}

}  // namespace veq
