/*
 * Finds out whether a file is signed and by whom, first from the signature inside it and, when it
 * has none, from the system's catalogs. Verify goes through one cache for the process, whose key
 * holds the file's identity, size and write time, so a changed file is checked anew. VerifyHandle
 * works on a file already open, without the cache, and leaves out the catalogs above a size limit.
 * VerifyMicrosoft is stricter and takes only an embedded signature with a Microsoft root.
 * ProductName reads the version resource and proves nothing about the signer.
 */
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "platform/signing.h"
#include "provenance/provenance.h"

namespace veq::provenance {

namespace p = veq::platform;

namespace {

constexpr auto kCacheFor = std::chrono::seconds(120);
constexpr std::int64_t kMaxCatalogHash = 134217728;  // 128 MiB
constexpr std::size_t kMaxVersionInfo = 4194304;      // 4 MiB

std::string statusText(std::uint32_t status) {
  if (auto m = p::StatusMessage(status)) return *m;
  return fmt::format("winapi error #{}", status);
}

// One WinVerifyTrust run turned into a Result.
Result resultOf(const p::TrustAnswer& a, bool catalog) {
  Result r;
  if (a.status == 0) {
    r.Signed = r.Valid = true;
  } else if (a.status == p::kTrustNoSignature || a.status == p::kTrustSubjectFormUnknown ||
             a.status == p::kTrustProviderUnknown) {
    // Plain unsigned, without an error or the catalog flag, which lets the callers go on to the
    // catalogs.
    return r;
  } else {
    // Any other failure counts as a signature that doesn't hold, so the catalogs aren't tried
    // after it.
    r.Signed = true;
    r.Error = statusText(a.status);
  }
  if (a.haveState) r.Signer = a.signer;
  r.Catalog = catalog;
  return r;
}

// A path that can't be handed to the system.
std::optional<Result> badPath(std::string_view path) {
  // A system path ends at its first NUL, so "a.exe\0b" would name a.exe, another file than the one
  // asked about.
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  Result r;
  r.Error = "invalid argument: the path holds a NUL character";
  return r;
}

Result embedded(std::string_view path, const p::FileHandle* file) {
  if (auto b = badPath(path)) return *b;
  return resultOf(p::VerifyEmbeddedSignature(path, file), false);
}

std::optional<Result> catalogCheck(std::string_view path, const p::FileHandle& file) {
  for (std::string_view alg : {"SHA256", "SHA1"}) {
    // Each algorithm has to hash the whole file, and the round before may have moved the position.
    if (!p::SeekHandle(file, 0)) continue;
    auto hash = p::CatalogHashOfHandle(file, alg);
    if (!hash) continue;
    auto cat = p::CatalogForHash(alg, *hash);
    if (!cat) continue;
    std::string tag = str::ToUpper(str::HexEncode(*hash));
    Result r = resultOf(p::VerifyCatalogMember(*cat, tag, path, &file), true);
    // An invalid catalog signature is an answer too; only "no signature" moves on to SHA1.
    if (r.Signed) return r;
  }
  return std::nullopt;
}

std::optional<Result> catalogByPath(std::string_view path) {
  auto h = p::OpenForRead(path);
  if (!h) return std::nullopt;
  return catalogCheck(path, *h);
}

// The folded path, then "|" and 25 bytes of file data as 50 hex digits. If the file can't be
// opened or queried, the path stands alone.
std::string cacheKey(std::string_view path) {
  std::string key = str::FoldCase(path);
  auto h = p::OpenForAttributes(path);
  if (!h) return key;
  auto i = p::GetFileInformationByHandle(*h);
  if (!i) return key;
  std::string bytes;
  auto put32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>(v >> (8 * k)));
  };
  put32(i->VolumeSerialNumber);
  put32(i->FileIndexLow);
  put32(i->FileIndexHigh);
  put32(i->FileSizeLow);
  bytes.push_back(static_cast<char>(i->FileSizeHigh & 0xFF));
  put32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(i->LastWriteTime)));
  put32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(i->LastWriteTime) >> 32));
  return key + "|" + str::HexEncode(bytes);
}

VerifyCache& processCache() {
  static VerifyCache cache;
  return cache;
}

}  // namespace

struct VerifyCache::Entries {
  struct Cached {
    Result result;
    std::chrono::steady_clock::time_point stored;
  };
  std::mutex mu;
  std::map<std::string, Cached> byKey;
};

VerifyCache::VerifyCache(Clock now) : now_(std::move(now)), entries_(std::make_unique<Entries>()) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

VerifyCache::~VerifyCache() = default;

Result VerifyCache::Verify(std::string_view path) {
  // Taken before the check: if the file is changed meanwhile, the result stays under the old key.
  std::string key = cacheKey(path);
  auto now = now_();
  {
    std::lock_guard lock(entries_->mu);
    // Dropping old entries first means that whatever is found below is fresh. An age of exactly
    // 120 s is kept.
    std::erase_if(entries_->byKey, [&](const auto& kv) { return now - kv.second.stored > kCacheFor; });
    if (auto it = entries_->byKey.find(key); it != entries_->byKey.end()) return it->second.result;
  }
  // Runs without the lock, so a slow check doesn't hold up other paths. Two threads may check the
  // same file at once; the later store wins.
  Result r = embedded(path, nullptr);
  if (!r.Signed && !badPath(path)) {
    if (auto c = catalogByPath(path)) r = *c;
  }
  std::lock_guard lock(entries_->mu);
  entries_->byKey[key] = Entries::Cached{r, now_()};
  return r;
}

void VerifyCache::Clear() {
  std::lock_guard lock(entries_->mu);
  entries_->byKey.clear();
}

Result Verify(std::string_view path) { return processCache().Verify(path); }

Result VerifyHandle(std::string_view path, const p::FileHandle& file, std::int64_t size) {
  Result r = embedded(path, &file);
  if (!r.Signed && size <= kMaxCatalogHash && p::SeekHandle(file, 0)) {
    if (auto c = catalogCheck(path, file)) r = *c;
  }
  return r;
}

Status VerifyMicrosoft(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("invalid argument: the path holds a NUL character");
  auto a = p::VerifyEmbeddedSignature(path, nullptr);
  // The checks go from the signature itself to its name, revocation and root, and the first that
  // fails gives the message.
  if (a.status != 0) return Fail(Error(statusText(a.status), a.status).Wrap("its signature doesn't hold"));
  if (!a.haveState) return Fail("no signer certificate");
  if (!str::EqualFold(a.signer, "Microsoft Corporation"))
    return Fail(fmt::format("signed by {}, not Microsoft Corporation", Quote(a.signer)));
  if (a.revoked) return Fail("its certificate was revoked");
  if (!a.microsoftRoot)
    return Fail(fmt::format("its certificate chain doesn't end in a Microsoft root (0x{:08x})", p::kCertUntrustedRoot));
  return {};
}

std::string ProductName(std::string_view path) {
  if (path.empty()) return {};
  auto block = p::GetFileVersionInfo(path);
  if (!block || block->empty() || block->size() > kMaxVersionInfo) return {};
  auto tr = p::VerQueryValue(*block, "\\VarFileInfo\\Translation");
  if (!tr || tr->size() < 4) return {};
  // Reads a little-endian pair: the bytes 09 04 give 0x0409. Only the first translation is used,
  // hence the four bytes required above.
  auto u16 = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>((*tr)[i]) | (static_cast<unsigned char>((*tr)[i + 1]) << 8));
  };
  std::string sub = fmt::format("\\StringFileInfo\\{:04x}{:04x}\\ProductName", u16(0), u16(2));
  auto v = p::VerQueryValue(*block, sub);
  if (!v || v->empty()) return {};
  std::string text = utf::FromUtf16LE(*v);
  // The value may carry its terminating NUL, which must not end up in the name.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

void ResetCacheForTests() { processCache().Clear(); }

}  // namespace veq::provenance
