// Machine-scope protection: AES-256-GCM under a 32-byte machine key in <root>/keys (root only).
// Blob: "VQDP1" | key id (8 bytes) | nonce (12) | ciphertext | tag (16).
#include "platform/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace veq::platform {
namespace {

constexpr std::string_view kMagic = "VQDP1";
// These lengths fix the blob layout for both directions, so changing one makes existing blobs
// unreadable.
constexpr std::size_t kIdLen = 8, kNonceLen = 12, kTagLen = 16;

// Returns the 32 raw key bytes. With `create` false a missing key is an error; with it true the
// key is made once, under a lock, and later calls read the same file.
Result<std::string> machineKey(bool create) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  std::string dir = MachineRoot() + "/keys";
  std::string path = dir + "/machine.key";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    linux_impl::FileLock lock(dir + "/.lock");
    if (!lock.ok()) return Fail(linux_impl::OsError("create machine key", path));
    // Looks again under the lock: another process may have made the key between the first open and
    // here, and replacing it would make that process's blobs unreadable.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      std::string key = RandomBytes(32);
      std::string tmp = path + ".new";
      // A half-made key left by a process that died here is read-only: make it afresh.
      unlink(tmp.c_str());
      int wfd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
      // The key is written and synced under a temporary name and then renamed, so a reader finds
      // either no key file or a whole one, even if the process dies midway.
      bool ok = wfd >= 0 && write(wfd, key.data(), key.size()) == 32 && fsync(wfd) == 0;
      if (wfd >= 0) close(wfd);
      ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
      // Saved before unlink, which may overwrite errno.
      int err = errno;
      if (!ok) unlink(tmp.c_str());
      if (!ok) return Fail(linux_impl::OsError("create machine key", path, err));
      return key;
    }
  }
  if (fd < 0) {
    if (errno == ENOENT) return Fail("the machine key does not exist", codes::kInvalidData);
    return Fail(linux_impl::OsError("read machine key", path));
  }
  std::string key(32, '\0');
  ssize_t n = read(fd, key.data(), key.size());
  close(fd);
  // A file shorter than 32 bytes is refused rather than padded; the zero bytes of the buffer must
  // never serve as key material.
  if (n != 32) return Fail("the machine key is damaged", codes::kInvalidData);
  return key;
}

// The first 8 bytes of the key's SHA-256 go into each blob, so that UnprotectMachine can tell a
// blob made under another key before it decrypts.
std::string keyId(const std::string& key) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), h);
  return std::string(reinterpret_cast<const char*>(h), kIdLen);
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error invalid() { return Error("the data is invalid", codes::kInvalidData); }

}  // namespace

// Makes the machine key on first use. Protecting the same text twice gives different blobs,
// because the nonce is fresh each time.
Result<std::string> ProtectMachine(std::string_view plain) {
  auto key = machineKey(true);
  if (!key) return Fail(key.error());
  // GCM must not see a nonce twice under one key, so it is drawn anew here and stored in the blob
  // for decryption.
  std::string nonce = RandomBytes(kNonceLen);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = std::string(kMagic) + keyId(*key) + nonce;
  std::string ct(plain.size(), '\0');
  int len = 0;
  unsigned char tag[kTagLen];
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // GCM is a stream mode: the ciphertext is as long as the plaintext and the final step writes no
  // bytes, hence its null output. The tag can be fetched only after that step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(*key), u(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1)
    return Fail("protect data: encryption failed", codes::kInvalidData);
  out += ct;
  out.append(reinterpret_cast<const char*>(tag), kTagLen);
  return out;
}

Result<std::string> UnprotectMachine(std::string_view blob) {
  // The shortest valid blob is 5 + 8 + 12 + 16 = 41 bytes, which is an empty plaintext. This check
  // keeps the substr offsets and the tag subtraction below in range.
  if (blob.size() < kMagic.size() + kIdLen + kNonceLen + kTagLen || !blob.starts_with(kMagic)) return Fail(invalid());
  // Never creates a key here: a new one could not open a blob that already exists.
  auto key = machineKey(false);
  if (!key) return Fail(key.error());
  std::string_view id = blob.substr(kMagic.size(), kIdLen);
  if (id != keyId(*key)) return Fail(invalid());
  std::string_view nonce = blob.substr(kMagic.size() + kIdLen, kNonceLen);
  std::string_view body = blob.substr(kMagic.size() + kIdLen + kNonceLen);
  std::string_view ct = body.substr(0, body.size() - kTagLen);
  std::string tag(body.substr(body.size() - kTagLen));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(ct.size(), '\0');
  int len = 0;
  // The tag must be set before the final step, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so `plain` is returned only after the whole chain has passed.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) != 1)
    return Fail(invalid());
  return plain;
}

}  // namespace veq::platform
