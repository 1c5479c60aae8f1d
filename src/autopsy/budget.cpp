// The work budget of one autopsy over what the program left, the readers that charge it, and the
// checksums that compare files without keeping them.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "autopsy/internal.h"
#include "platform/ntfile.h"
#include "safefile/safefile.h"

namespace veq::autopsy::detail {

// Meters everything read from what the program left against one budget of bytes, entries and time,
// with an optional smaller share for a single archive. Work asks ok(), take() or entry() first;
// budgetReader lets a read through and charges what it returned, and the checksum functions draw
// their bytes through it. A spent budget latches out_ and fails every later check, while a spent
// share leaves out_ alone. Both errors carry kSpentCode, so only the message tells them apart.
Error spentError() {
  return Error(fmt::format("VEQ goes through at most {} GB, {} archive entries and {} seconds' worth of what a "
                           "program left, in all",
                           kBudgetBytes >> 30, kBudgetEntries, kBudgetTime.count()),
               kSpentCode);
}

Error archiveSpentError() {
  return Error(fmt::format("VEQ goes through at most {} MB and {} entries of one archive", kArchiveBytes >> 20,
                           kArchiveEntries),
               kSpentCode);
}

// An empty clock falls back to steady_clock, which changes to the system time don't move. The
// limits cover bytes and entries only; the time allowed is kBudgetTime whatever is passed.
budget::budget(Clock now, budgetLimits limits)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits),
      bytes_(limits.bytes),
      entries_(limits.entries) {}

Status budget::ok() {
  auto now = now_();
  // The clock starts at the first look, not when the budget is made.
  if (!until_) until_ = now + kBudgetTime;
  if (!out_ && (bytes_ <= 0 || entries_ <= 0 || now >= *until_)) out_ = true;
  if (out_) return Fail(spentError());
  // Checked after the whole budget, so the wider error wins when both are spent.
  if (share_ && (share_->bytes <= 0 || share_->entries <= 0)) return Fail(archiveSpentError());
  return {};
}

// Takes n bytes up front, all or nothing. With 100 bytes left, take(100) succeeds and the next
// ok() fails; take(150) charges nothing but ends the budget at once.
Status budget::take(std::int64_t n) {
  if (auto s = ok(); !s) return s;
  if (bytes_ < n) {
    out_ = true;
    return Fail(spentError());
  }
  if (share_ && share_->bytes < n) {
    // Emptying the share keeps the refusal in force: a smaller request that would still have
    // fitted now fails in ok() too.
    share_->bytes = 0;
    return Fail(archiveSpentError());
  }
  charge(n);
  return {};
}

// ok() needs at least one entry left, so with 1 left this call succeeds and the next one fails.
Status budget::entry() {
  if (auto s = ok(); !s) return s;
  --entries_;
  if (share_) --share_->entries;
  return {};
}

Result<std::size_t> budgetReader::Read(std::span<char> buf) {
  // Must come before the cut below: a buffer cut to nothing would read 0 bytes, which callers take
  // for the end of the data.
  if (auto s = b_.ok(); !s) return Fail(s.error());
  if (static_cast<std::int64_t>(buf.size()) > b_.bytes()) buf = buf.first(static_cast<std::size_t>(b_.bytes()));
  auto n = r_.Read(buf);
  if (!n) return n;
  // Charged by what came back, so a short read costs only its own bytes and a failed one costs
  // nothing.
  b_.charge(static_cast<std::int64_t>(*n));
  return n;
}

Result<std::size_t> bufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  if (at_ == end_) {
    // A read as large as the buffer goes straight through.
    if (buf.size() >= buf_.size()) return r_.Read(buf);
    auto n = r_.Read(buf_);
    if (!n) return n;
    at_ = 0;
    end_ = *n;
    if (end_ == 0) return std::size_t{0};
  }
  // May return less than asked: with 10 bytes buffered, a request for 100 gets 10. Callers that
  // need them all loop, as readFull does.
  std::size_t n = std::min(buf.size(), end_ - at_);
  std::memcpy(buf.data(), buf_.data() + at_, n);
  at_ += n;
  return n;
}

Result<std::size_t> fileReader::Read(std::span<char> buf) { return platform::ReadHandle(h_, buf); }

// Moves the handle's own position, so a Read afterwards goes on from where this stopped. A count
// below the buffer's size means the file ended.
Result<std::size_t> fileReader::ReadAt(std::int64_t offset, std::span<char> buf) {
  if (auto s = platform::SeekHandle(h_, offset); !s) return Fail(s.error());
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = platform::ReadHandle(h_, buf.subspan(got));
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::size_t> memReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), bytes_.size() - at_);
  std::memcpy(buf.data(), bytes_.data() + at_, n);
  at_ += n;
  return n;
}

Result<std::size_t> memReader::ReadAt(std::int64_t offset, std::span<char> buf) {
  // Has to precede the cast below, which would turn a negative offset into a huge one and report a
  // plain end of data.
  if (offset < 0) return Fail("negative offset", codes::kInvalidParameter);
  if (static_cast<std::uint64_t>(offset) >= bytes_.size()) return std::size_t{0};
  std::size_t at = static_cast<std::size_t>(offset);
  std::size_t n = std::min(buf.size(), bytes_.size() - at);
  std::memcpy(buf.data(), bytes_.data() + at, n);
  return n;
}

Status readFull(byteReader& r, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    // Both cases share kEndCode. If 4 bytes are wanted, a source that ends at once gives "end of
    // file", one that ends after 2 gives "unexpected end of file".
    if (*n == 0) return Fail(got == 0 ? "end of file" : "unexpected end of file", kEndCode);
    got += *n;
  }
  return {};
}

// Covers at most the first kCRCLimit bytes, so longer files that differ only beyond them get the
// same checksum. A failed read or a spent budget gives nothing rather than the checksum of a part.
std::optional<std::uint32_t> crcOf(byteReader& r, budget& b) {
  budgetReader br(r, b);
  std::vector<char> buf(1 << 16);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::int64_t left = kCRCLimit;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    auto n = br.Read(std::span<char>(buf.data(), want));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    left -= static_cast<std::int64_t>(*n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::optional<std::uint32_t> fileCRC(std::string_view path, budget& b) {
  if (!b.ok()) return std::nullopt;
  auto f = safefile::OpenRead(path);
  if (!f) return std::nullopt;
  fileReader r(f->Handle);
  return crcOf(r, b);
}

std::optional<std::uint32_t> knownFile::crcOf(budget& b) {
  if (!crcDone) {
    // Set before the attempt, so a failure is remembered as well and the file isn't read again. 0
    // is a valid checksum (an empty file has it), hence the separate crcOK.
    crcDone = true;
    auto c = fileCRC(path, b);
    crcOK = c.has_value();
    crc = c.value_or(0);
  }
  if (!crcOK) return std::nullopt;
  return crc;
}

}  // namespace veq::autopsy::detail
