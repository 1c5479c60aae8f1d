// Ed25519 (RFC 8032, plain: no pre-hash, no context) over raw 32-byte keys and 64-byte signatures.
//   if (Ed25519Verify(publicKey, message, signature)) ...
#pragma once

#include <string>
#include <string_view>

namespace veq {

// True only when the key is 32 bytes, the signature 64 bytes, and it verifies over the message.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// A new key pair as raw bytes (32 each); empty texts when the library fails. For tools and tests
// that act as a release signer.
struct Ed25519KeyPair {
  std::string Private;
  std::string Public;
};
Ed25519KeyPair Ed25519Generate();
// The 64-byte signature of the message by the 32-byte private key; empty on failure.
std::string Ed25519Sign(std::string_view privateKey, std::string_view message);

}  // namespace veq
