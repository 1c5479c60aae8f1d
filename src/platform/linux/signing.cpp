/*
 * Answers signature questions from a table of signers in a JSON file, not by checking
 * certificates, and reads version resources out of PE files. A file's digest is computed with
 * OpenSSL and compared with the table's rows; embedded rows are found by path or SHA-256. Catalog
 * rows take a round trip: CatalogHashOfHandle gives the digest, CatalogForHash turns it into a
 * catalog path that carries the row's index, and VerifyCatalogMember reads the index back.
 * GetFileVersionInfo extracts the raw version block that VerQueryValue then walks. The table is
 * read afresh for each question; only the count of verifications is kept in memory.
 */
#include "platform/signing.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"

namespace veq::platform {

template <class V>
void VisitFields(V& v, SignerEntry& e) {
  v("path", e.Path, jsonx::kOmitEmpty);
  v("sha256", e.SHA256, jsonx::kOmitEmpty);
  v("sha1", e.SHA1, jsonx::kOmitEmpty);
  v("signer", e.Signer, jsonx::kOmitEmpty);
  // Passed without kOmitEmpty, unlike the other fields, so a row that is not valid says so in the
  // file.
  v("valid", e.Valid);
  v("catalog", e.Catalog, jsonx::kOmitEmpty);
  v("id", e.ID, jsonx::kOmitEmpty);
  v("status", e.Status, jsonx::kOmitEmpty);
  v("revoked", e.Revoked, jsonx::kOmitEmpty);
  v("microsoftRoot", e.MicrosoftRoot, jsonx::kOmitEmpty);
}

namespace {

constexpr std::uint32_t kHrFileNotFound = 0x80070002;
constexpr std::string_view kCatalogFolder = "C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\";

std::atomic<std::uint64_t> g_verifications{0};

std::string tablePath() { return MachineRoot() + "/signing/signers.json"; }

// For the verifying calls a table that cannot be read counts as one without rows; Signers() is the
// call that tells the two apart.
std::vector<SignerEntry> table() {
  auto s = Signers();
  return s ? *s : std::vector<SignerEntry>{};
}

std::string plainPath(std::string_view p) {
  if (p.starts_with("\\\\?\\") || p.starts_with("\\??\\")) p.remove_prefix(4);
  return std::string(p);
}

// Returns the raw digest bytes (32 for SHA-256), not hex text; callers that compare with the table
// encode them first. `ok` tells a failed read from a result.
std::string digestHex(const FileHandle& file, const EVP_MD* md, bool* ok) {
  *ok = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  // The handle may have been read before, so hashing starts from the beginning; afterwards its
  // position is at the end of the file.
  if (!SeekHandle(file, 0)) return {};
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = ReadHandle(file, buf);
    if (!n) return {};
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  *ok = true;
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Status 0 needs both a valid row and matching content. Changed content gives kTrustBadDigest
// whatever the row says. With matching content, an invalid row gives its own status, or
// kTrustBadDigest when that is 0, so that it cannot pass for a success.
TrustAnswer answerOf(const SignerEntry& e, bool contentMatches) {
  TrustAnswer a;
  a.haveState = true;
  a.signer = e.Signer;
  a.revoked = e.Revoked;
  a.microsoftRoot = e.MicrosoftRoot;
  if (e.Valid && contentMatches) a.status = 0;
  else if (!contentMatches) a.status = kTrustBadDigest;
  else a.status = e.Status ? e.Status : kTrustBadDigest;
  return a;
}

}  // namespace

// Appends at the end, which keeps the index of each earlier row and with it the catalog paths
// already handed out.
Status AddSigner(const SignerEntry& e) {
  auto rows = table();
  rows.push_back(e);
  if (auto s = MkdirAll(WinPathOf(MachineRoot() + "/signing")); !s) return s;
  return WriteFileAtomic(WinPathOf(tablePath()), jsonx::Marshal(rows, 2));
}

// No file yet means an empty table and is a success; a file that cannot be read or parsed is an
// error.
Result<std::vector<SignerEntry>> Signers() {
  std::vector<SignerEntry> rows;
  auto text = ReadFile(WinPathOf(tablePath()));
  if (!text) {
    if (Is(text.error(), codes::kFileNotFound) || Is(text.error(), codes::kPathNotFound)) return rows;
    return Fail(text.error());
  }
  if (auto s = jsonx::Unmarshal(*text, rows); !s) return Fail(s.error().Wrap("signer table"));
  return rows;
}

// With a handle given, the content comes from it and `path` serves only to find the row; without
// one the file is opened here.
TrustAnswer VerifyEmbeddedSignature(std::string_view path, const FileHandle* file) {
  g_verifications.fetch_add(1);
  TrustAnswer none;
  FileHandle own;
  if (!file) {
    auto h = OpenForRead(path);
    if (!h) {
      none.status = kHrFileNotFound;
      return none;
    }
    own = FileHandle(std::move(*h));  // through a temporary: see NtCreateFileEx
    file = &own;
  }
  bool ok = false;
  std::string sha = str::ToLower(str::HexEncode(digestHex(*file, EVP_sha256(), &ok)));
  std::string p = plainPath(path);
  // The first fitting row decides. A row with a path and no hash accepts any content; with a hash,
  // different content is a bad digest and the search stops. A row with only a hash fits the same
  // content under any path.
  for (const auto& e : table()) {
    if (e.Catalog) continue;
    if (!e.Path.empty() && str::EqualFold(plainPath(e.Path), p))
      return answerOf(e, e.SHA256.empty() || (ok && str::EqualFold(e.SHA256, sha)));
    if (e.Path.empty() && ok && !e.SHA256.empty() && str::EqualFold(e.SHA256, sha)) return answerOf(e, true);
  }
  return none;
}

// The algorithm name must be exactly "SHA256" or "SHA1". The result is raw bytes, the form
// CatalogForHash expects.
Result<std::string> CatalogHashOfHandle(const FileHandle& file, std::string_view algorithm) {
  const EVP_MD* md = algorithm == "SHA256" ? EVP_sha256() : algorithm == "SHA1" ? EVP_sha1() : nullptr;
  if (!md) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  bool ok = false;
  std::string d = digestHex(file, md, &ok);
  if (!ok) return Fail("The file could not be read.", codes::kInvalidHandle);
  return d;
}

// The index of the row becomes part of the name: a match in row 3 gives a path ending in
// "veq-model-3.cat". No such file is created here; the path only carries the index to
// VerifyCatalogMember.
Result<std::string> CatalogForHash(std::string_view algorithm, std::string_view hash) {
  std::string hex = str::ToLower(str::HexEncode(hash));
  auto rows = table();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& e = rows[i];
    if (!e.Catalog) continue;
    const std::string& want = algorithm == "SHA256" ? e.SHA256 : algorithm == "SHA1" ? e.SHA1 : std::string();
    if (!want.empty() && str::EqualFold(want, hex)) return fmt::format("{}veq-model-{}.cat", kCatalogFolder, i);
  }
  return Fail("Element not found.", codes::kNotFound);
}

TrustAnswer VerifyCatalogMember(std::string_view catalog, std::string_view, std::string_view, const FileHandle*) {
  g_verifications.fetch_add(1);
  TrustAnswer none;
  std::string_view name = catalog;
  if (!name.starts_with(kCatalogFolder)) return none;
  name.remove_prefix(kCatalogFolder.size());
  if (!name.starts_with("veq-model-") || !name.ends_with(".cat")) return none;
  // Cuts the 10 characters of "veq-model-" and the 4 of ".cat", so "veq-model-3.cat" leaves "3",
  // the row to answer from. An index past the table's end gives the default answer.
  name.remove_prefix(10);
  name.remove_suffix(4);
  auto i = codec::ParseNumber<std::size_t>(name);
  if (!i) return none;
  auto rows = table();
  if (*i >= rows.size()) return none;
  return answerOf(rows[*i], true);
}

std::optional<std::string> StatusMessage(std::uint32_t status) {
  switch (status) {
    case kTrustProviderUnknown: return "Unknown trust provider.";
    case kTrustSubjectFormUnknown:
      return "The form specified for the subject is not one supported or known by the specified trust provider.";
    case kTrustNoSignature: return "No signature was present in the subject.";
    case kCertExpired:
      return "A required certificate is not within its validity period when verifying against the current system "
             "clock or the timestamp in the signed file.";
    case kCertUntrustedRoot:
      return "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
             "provider.";
    case kCertRevoked: return "A certificate was explicitly revoked by its issuer.";
    case kTrustBadDigest: return "The digital signature of the object did not verify.";
    case kHrFileNotFound: return "The system cannot find the file specified.";
    case 0x80070003: return "The system cannot find the path specified.";
    case 0x80070005: return "Access is denied.";
    default: return std::nullopt;
  }
}

std::uint64_t TrustVerificationsForTests() { return g_verifications.load(); }

// ---- version resources from PE bytes ----
namespace {

struct Bytes {
  std::string_view b;
  // Written as a subtraction because at + n could wrap around for an offset taken from the file.
  // With 100 bytes, has(96, 8) compares 8 with the 4 left and fails.
  bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
  // Little-endian, as PE files are. Neither reader checks the bounds: has() must have covered the
  // bytes first.
  std::uint32_t u16(std::size_t at) const {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
  }
  std::uint32_t u32(std::size_t at) const { return u16(at) | (u16(at + 2) << 16); }
};

constexpr std::size_t kMaxImage = 64u << 20;

}  // namespace

// Reads the file whole and follows the PE headers to the resource section. A file that is no PE
// image, has no version resource, is cut short or exceeds kMaxImage gives kNotFound; a failed open
// or read keeps its own error.
Result<std::string> GetFileVersionInfo(std::string_view path) {
  auto notFound = [] { return Fail("The specified resource type cannot be found in the image file.", codes::kNotFound); };
  auto h = OpenForRead(path);
  if (!h) return Fail(h.error());
  std::string data;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = ReadHandle(*h, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    data.append(buf.data(), *n);
    if (data.size() > kMaxImage) return notFound();
  }
  Bytes f{data};
  if (!f.has(0, 64) || data.compare(0, 2, "MZ") != 0) return notFound();
  // The DOS header keeps the offset of the PE header at byte 60. The 24 bytes checked next are the
  // 4-byte signature and the 20-byte file header.
  std::size_t pe = f.u32(60);
  if (!f.has(pe, 24) || data.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return notFound();
  std::size_t sections = f.u16(pe + 6);
  std::size_t optSize = f.u16(pe + 20);
  std::size_t opt = pe + 24;
  if (!f.has(opt, 2)) return notFound();
  // The data directories start 112 bytes into a PE32+ optional header (magic 0x20B) and 96 into a
  // PE32 one. Entries are 8 bytes each, so the resource directory, the third, is 16 further on.
  std::size_t dirs = opt + (f.u16(opt) == 0x20B ? 112 : 96);
  if (!f.has(dirs + 16, 8)) return notFound();
  std::uint32_t rsrcRva = f.u32(dirs + 16);
  if (rsrcRva == 0) return notFound();
  std::size_t secTable = opt + optSize;
  // Maps an address in the loaded image to a file offset through the 40-byte section headers. For
  // a section at 0x3000 with its data at 0x1800, address 0x3010 becomes 0x1810. The result may lie
  // past the end of the file, so callers check it with has().
  auto toOffset = [&](std::uint32_t rva) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sections; ++i) {
      std::size_t s = secTable + i * 40;
      if (!f.has(s, 40)) return std::nullopt;
      std::uint32_t va = f.u32(s + 12), vsize = std::max(f.u32(s + 8), f.u32(s + 16)), raw = f.u32(s + 20);
      if (rva >= va && rva < va + vsize) return static_cast<std::size_t>(raw) + (rva - va);
    }
    return std::nullopt;
  };
  auto base = toOffset(rsrcRva);
  if (!base) return notFound();
  // Three levels: type RT_VERSION (16), then the first name and the first language.
  auto entryOf = [&](std::size_t dir, std::optional<std::uint32_t> id) -> std::optional<std::uint32_t> {
    if (!f.has(dir, 16)) return std::nullopt;
    // Named entries and numbered ones are counted separately but stand in one run of 8-byte
    // entries.
    std::size_t count = f.u16(dir + 12) + f.u16(dir + 14);
    for (std::size_t i = 0; i < count && i < 4096; ++i) {
      std::size_t e = dir + 16 + i * 8;
      if (!f.has(e, 8)) return std::nullopt;
      // Without an id the first entry is taken.
      if (!id || f.u32(e) == *id) return f.u32(e + 4);
    }
    return std::nullopt;
  };
  auto l1 = entryOf(*base, 16u);
  // The high bit marks an offset to a further directory, the low 31 bits count from the start of
  // the resources. The first two levels must have the bit; the third must not, as it leads to the
  // data entry.
  if (!l1 || !(*l1 & 0x80000000u)) return notFound();
  auto l2 = entryOf(*base + (*l1 & 0x7FFFFFFFu), std::nullopt);
  if (!l2 || !(*l2 & 0x80000000u)) return notFound();
  auto l3 = entryOf(*base + (*l2 & 0x7FFFFFFFu), std::nullopt);
  if (!l3 || (*l3 & 0x80000000u)) return notFound();
  std::size_t de = *base + *l3;
  if (!f.has(de, 16)) return notFound();
  // Unlike the directory offsets, the data entry holds an image address, so it goes through the
  // section table again.
  auto off = toOffset(f.u32(de));
  std::uint32_t size = f.u32(de + 4);
  if (!off || !f.has(*off, size)) return notFound();
  return data.substr(*off, size);
}

// Walks one level down the tree for each name of `subBlock`, ignoring case. For "\" no name is
// left and the root's own value is returned. The value comes back as raw bytes, so a text one is
// still UTF-16.
Result<std::string> VerQueryValue(std::string_view block, std::string_view subBlock) {
  auto notFound = [] { return Fail("The specified resource name cannot be found in the image file.", codes::kNotFound); };
  Bytes f{block};
  std::vector<std::string> want;
  for (auto& part : str::Split(subBlock, "\\"))
    if (!part.empty()) want.push_back(part);
  // Rounds up to a multiple of four, counted from the start of the block: 5 becomes 8, and 8 stays
  // 8.
  auto align = [](std::size_t x) { return (x + 3) & ~std::size_t{3}; };
  // A node: wLength, wValueLength, wType, key (UTF-16, zero-ended), padding, value, padding, children.
  struct Node {
    std::size_t start, end, value, valueBytes, children;
    std::string key;
  };
  auto parse = [&](std::size_t at, std::size_t limit) -> std::optional<Node> {
    if (!f.has(at, 6)) return std::nullopt;
    Node n;
    n.start = at;
    std::size_t len = f.u16(at);
    // A node holds at least its 6 bytes of header and ends within its parent. The minimum also
    // makes the walk over siblings advance at each step.
    if (len < 6 || at + len > limit) return std::nullopt;
    n.end = at + len;
    std::size_t vlen = f.u16(at + 2);
    bool text = f.u16(at + 4) == 1;
    std::size_t k = at + 6;
    std::u16string key;
    while (k + 1 < n.end && f.u16(k) != 0) {
      key.push_back(static_cast<char16_t>(f.u16(k)));
      k += 2;
    }
    k += 2;
    n.key = utf::FromUtf16(key);
    n.value = align(k);
    // Text values give their length in UTF-16 units, others in bytes: a text length of 5 means 10
    // bytes.
    n.valueBytes = text ? vlen * 2 : vlen;
    // A value reaching past its node is cut at the node's end, so the final substr stays inside
    // the block.
    if (n.value > n.end) n.value = n.end;
    if (n.value + n.valueBytes > n.end) n.valueBytes = n.end - n.value;
    n.children = align(n.value + n.valueBytes);
    return n;
  };
  auto root = parse(0, block.size());
  if (!root) return notFound();
  Node cur = *root;
  for (const auto& name : want) {
    bool found = false;
    for (std::size_t c = cur.children; c < cur.end;) {
      auto child = parse(c, cur.end);
      if (!child) break;
      if (str::EqualFold(child->key, name)) {
        cur = *child;
        found = true;
        break;
      }
      c = align(child->end);
    }
    if (!found) return notFound();
  }
  return std::string(block.substr(cur.value, cur.valueBytes));
}

}  // namespace veq::platform
