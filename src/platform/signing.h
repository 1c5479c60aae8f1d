// Code signing and file version resources.
//
// Linux stand-in for signature verification: a signer table in the machine root
// (<root>/signing/signers.json) that tests and demos fill. A row names a file by its path or by the
// SHA-256 of its content and tells who signed it, whether the signature holds, and whether it
// comes from a system catalog; a file no row names is unsigned. A path row that also gives a
// SHA-256 stands for a file whose signature covers that content: the same path with other content
// fails verification (a changed byte). Version resources are read from the file's real PE bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::platform {

// WinVerifyTrust and certificate statuses.
inline constexpr std::uint32_t kTrustProviderUnknown = 0x800B0001;
inline constexpr std::uint32_t kTrustSubjectFormUnknown = 0x800B0003;
inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;
inline constexpr std::uint32_t kCertExpired = 0x800B0101;
inline constexpr std::uint32_t kCertUntrustedRoot = 0x800B0109;
inline constexpr std::uint32_t kCertRevoked = 0x800B010C;
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;

// One row of the signer table.
struct SignerEntry {
  std::string Path;     // Windows path, matched ignoring case; or empty
  std::string SHA256;   // lower-case hex of the content; or empty
  std::string SHA1;     // lower-case hex, for catalog lookups by SHA1 only
  std::string Signer;   // simple display name of the signing certificate
  bool Valid = true;
  bool Catalog = false;  // listed in a system catalog instead of embedded
  std::string ID;
  std::uint32_t Status = 0;     // status when not valid (TRUST_E_BAD_DIGEST when 0)
  bool Revoked = false;         // the certificate was revoked
  bool MicrosoftRoot = false;   // the chain ends in a Microsoft root
};

Status AddSigner(const SignerEntry& e);
Result<std::vector<SignerEntry>> Signers();

// The answer of one WinVerifyTrust run and what its state tells of the signing certificate.
struct TrustAnswer {
  std::uint32_t status = kTrustNoSignature;
  bool haveState = false;       // a signer certificate can be read from the state
  std::string signer;           // its simple display name
  bool revoked = false;         // the chain's trust status carries CERT_TRUST_IS_REVOKED
  bool microsoftRoot = false;   // the Microsoft-root chain policy passes
};

// WinVerifyTrust with the generic verify action on the file's embedded signature, by path (file
// null) or through the open handle.
TrustAnswer VerifyEmbeddedSignature(std::string_view path, const FileHandle* file);
// CryptCATAdminCalcHashFromFileHandle2: the file's hash ("SHA256" or "SHA1") as raw bytes.
Result<std::string> CatalogHashOfHandle(const FileHandle& file, std::string_view algorithm);
// CryptCATAdminEnumCatalogFromHash: the path of the first catalog listing the hash; kNotFound
// when none does.
Result<std::string> CatalogForHash(std::string_view algorithm, std::string_view hash);
// WinVerifyTrust with WTD_CHOICE_CATALOG for a catalog member.
TrustAnswer VerifyCatalogMember(std::string_view catalog, std::string_view memberTag, std::string_view memberPath,
                                const FileHandle* file);
// FormatMessage text of a status (US English, no trailing line break); nullopt when it has none.
std::optional<std::string> StatusMessage(std::uint32_t status);

// GetFileVersionInfoSize/GetFileVersionInfo: the file's VS_VERSIONINFO block from its PE resources.
// kNotFound (ERROR_RESOURCE_TYPE_NOT_FOUND on Windows) when it has none.
Result<std::string> GetFileVersionInfo(std::string_view path);
// VerQueryValue of a sub-block path such as "\VarFileInfo\Translation": the value's raw bytes
// (text values as UTF-16LE, with their closing zero when present).
Result<std::string> VerQueryValue(std::string_view block, std::string_view subBlock);

}  // namespace veq::platform
