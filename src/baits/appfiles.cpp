/*
 * Reads, rewrites, dates, hashes and copies an installed app's file for one person. Each operation
 * builds its guarded layer anew with appFS and opens the file through it, so no state lasts
 * between calls. Hashing and copying stream through a 64 KiB buffer, which keeps their memory use
 * apart from the file's size. Failures travel up as errors, whose codes Blocked and BlockedWhy
 * then sort and put into words.
 */
#include "baits/appfiles.h"

#include "base/sha256.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "platform/account.h"

namespace veq::baits {

namespace p = platform;

namespace {
constexpr std::int64_t kHashCap = 1LL << 30;
constexpr std::int64_t kCopyCap = 64LL << 20;  // bytes of a copy that aren't a hole
}

Error errTooBig() { return Error("bigger than VEQ reads", kTooBigCode); }

bfs appFS(const UserInfo& person) {
  bfs fs = newFS(person);
  // Installers that run elevated often leave files owned by these two accounts rather than by the
  // person.
  fs.owners.push_back(p::kAdministratorsSid);
  fs.owners.push_back(p::kLocalSystemSid);
  return fs;
}

bool notReadOnly(const bfs& fs, std::string_view path) {
  auto h = fs.open(path, p::kFileReadAttributes | p::kFileWriteAttributes, p::kFileOpen, p::kFileNonDirectoryFile);
  if (!h || !oneName(h->Handle)) return false;
  auto info = p::GetFileBasicInfo(h->Handle);
  if (!info || !(info->FileAttributes & p::kAttrReadonly)) return false;
  std::uint32_t a = info->FileAttributes & ~p::kAttrReadonly;
  // Zero attributes tell Windows to leave them unchanged, so a file whose only attribute was
  // read-only needs kAttrNormal for the change to happen; the zero times below likewise keep the
  // timestamps.
  if (a == 0) a = p::kAttrNormal;
  return p::SetFileBasicInfo(h->Handle, p::FileBasicInfo{0, 0, 0, 0, a}).has_value();
}

Result<std::string> ReadAppFile(std::string_view path, std::int64_t limit, const UserInfo& person) {
  auto r = appFS(person).readOwn(path, limit);
  if (!r) return Fail(r.error());
  // Success without content stands for a file over the limit.
  if (!r->content) return Fail(errTooBig());
  return std::move(*r->content);
}

Status RewriteAppFile(std::string_view path, std::string_view content, const UserInfo& person) {
  bfs fs = appFS(person);
  auto first = fs.rewrite(path, content);
  // The attribute is touched only after a failed rewrite, and the second try runs only when it was
  // really cleared; otherwise the first error is returned.
  if (!first && notReadOnly(fs, path)) return fs.rewrite(path, content);
  return first;
}

std::optional<Time> AppFileChanged(std::string_view path, const UserInfo& person) {
  auto h = appFS(person).open(path, p::kFileReadAttributes, p::kFileOpen, p::kFileNonDirectoryFile);
  if (!h) return std::nullopt;
  auto info = p::GetFileInformationByHandle(h->Handle);
  if (!info) return std::nullopt;
  return FromFiletime(info->LastWriteTime).Local();
}

Result<std::string> HashAppFile(std::string_view path, const UserInfo& person) {
  auto h = appFS(person).openTheirs(path, p::kFileReadData);
  if (!h) return Fail(h.error());
  Sha256 sum;
  std::int64_t total = 0;
  std::string piece(1 << 16, '\0');
  while (total <= kHashCap) {
    // The last read may go one byte past the cap: a file of exactly 1 GiB then reads 0 and is
    // hashed, while one byte more takes total above kHashCap and is refused.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()),
                                                                       kHashCap + 1 - total));
    auto n = p::ReadHandle(*h, std::span<char>(piece.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sum.Add(std::string_view(piece.data(), *n));
    total += static_cast<std::int64_t>(*n);
  }
  if (total > kHashCap) return Fail("bigger than VEQ hashes");
  return sum.Hex();
}

Result<std::int64_t> CopyAppFile(std::string_view path, std::string_view to, const UserInfo& person) {
  // The source is opened before the target is created, so a refused source leaves `to` untouched.
  auto h = appFS(person).openTheirs(path, p::kFileReadData);
  if (!h) return Fail(h.error());
  auto out = p::FileWriter::Create(to, p::FileKind::Data, /*mustBeNew=*/false);
  if (!out) return Fail(out.error());
  // A part copied is no evidence: whatever stops the copy takes the part away, and the error says
  // why there is none.
  auto drop = [&](Error err) -> Result<std::int64_t> {
    (void)out->Close();  // the removal below is what counts; a close error adds nothing to err
    (void)p::RemoveFile(to);
    return Fail(std::move(err));
  };
  std::int64_t total = 0, filled = 0;
  std::string piece(1 << 16, '\0');
  for (;;) {
    auto n = p::ReadHandle(*h, std::span<char>(piece.data(), piece.size()));
    if (!n) return drop(n.error());
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    if (total > kHashCap) return drop(Error("bigger than VEQ copies"));
    std::string_view got(piece.data(), *n);
    // Zeros are kept as a hole: a file padded to a great size costs the evidence folder nothing.
    if (got.find_first_not_of('\0') == std::string_view::npos) {
      if (auto st = out->Skip(*n); !st) return drop(st.error());
      continue;
    }
    // A piece with a single non-zero byte counts in full; 1024 full pieces of 65536 bytes reach 64
    // MiB exactly and still pass.
    filled += static_cast<std::int64_t>(*n);
    if (filled > kCopyCap) return drop(Error("bigger than VEQ copies"));
    if (auto st = out->Write(got); !st) return drop(st.error());
  }
  if (auto st = out->Close(); !st) return drop(st.error());
  return total;
}

bool Blocked(const Error& err) { return Is(err, kElsewhereCode) || Is(err, kNotYoursCode); }

std::string BlockedWhy(const std::optional<Error>& err) {
  if (!err) return {};
  if (Is(*err, kNotYoursCode)) return "the file was given to another owner";
  // Links and second names share one code, so the message text tells them apart; this test must
  // come before the general one below.
  if (Is(*err, kElsewhereCode) && err->message().find("hard link") != std::string::npos)
    return "the file was given a second name (a hard link)";
  if (Is(*err, kElsewhereCode)) return "the file was made a link to somewhere else";
  return err->message();
}

}  // namespace veq::baits
