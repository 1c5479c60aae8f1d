// Who signed a program file and whether that signature holds, in the words the person reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::provenance {

// One signature verdict.
struct Result {
  bool Signed = false;    // a signature was found (embedded or by catalog), valid or not
  bool Valid = false;     // the signature verified
  std::string Signer;     // simple display name of the signing certificate
  bool Catalog = false;   // the signature came from a system catalog
  std::string ID;         // carried as is
  std::string Error;      // why a found signature failed, or "not checked: " + reason
  bool Unknown = false;   // set by a caller: no check was made
  std::string Unchecked;  // set by a caller: short code of why ("busy", "slow", "error", ...)

  // The verdict in words ("signed by X", "INVALID signature (...)", "unsigned", ...).
  std::string String() const;
  // True when the check failed for reasons of the system, not of the file.
  bool NotItsDoing() const;

  friend bool operator==(const Result&, const Result&) = default;
};

// JSON form: keys signed, valid, signer, catalog, id, error, unknown, unchecked; all but the
// first two left out when empty.
void JsonWrite(nlohmann::ordered_json& out, const Result& r);
Status JsonRead(const nlohmann::json& in, Result& r);
bool JsonEmpty(const Result& r);

// True when `signer` begins with `owner` ignoring case and the character after it, if any, is not
// a letter or digit: SignerIs("Google LLC", "Google") but not SignerIs("Googlers Inc", "Google").
bool SignerIs(std::string_view signer, std::string_view owner);

// Microsoft's own publisher names, as its signing certificates carry them.
std::span<const std::string_view> MicrosoftPublishers();
// True when `signer` is exactly one of MicrosoftPublishers().
bool IsMicrosoftPublisher(std::string_view signer);
// Signed by Microsoft: a valid signature whose signer is one of Microsoft's publisher names.
bool SignedByMicrosoft(const Result& r);

// Verdicts by path, kept for 120 s per file identity (path ignoring case, volume, file index, size
// and last write), by the clock it is made with.
class VerifyCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VerifyCache(Clock now = {});  // empty: the steady clock
  VerifyCache(const VerifyCache&) = delete;
  VerifyCache& operator=(const VerifyCache&) = delete;
  ~VerifyCache();

  // Never fails.
  Result Verify(std::string_view path);
  void Clear();

 private:
  struct Entries;
  Clock now_;
  std::unique_ptr<Entries> entries_;
};

// By path, through the process's own VerifyCache. Never fails.
Result Verify(std::string_view path);
// On the caller's open handle (read access), not cached; the catalog is consulted only for files
// up to 128 MiB. Moves the handle's position.
Result VerifyHandle(std::string_view path, const platform::FileHandle& file, std::int64_t size);
// No error only when the file is proven Microsoft's own.
Status VerifyMicrosoft(std::string_view path);
// The ProductName of the file's version resource (first translation only); "" when none.
std::string ProductName(std::string_view path);

// Test support: empties the process's cache behind Verify, so that a file rewritten within the
// same second under a reused file index is verified anew.
void ResetCacheForTests();

}  // namespace veq::provenance
