// The ZIP central directory, read by our own code: only the end of the file and the directory,
// never a local header or file data. Every offset and size comes from the file, so each is checked
// against the file before it is used, and every byte read is charged to the budget.
#include <array>
#include <optional>
#include <cstring>

#include "autopsy/internal.h"

namespace veq::autopsy::detail {
namespace {

constexpr std::int64_t kFirstWindow = 1024;
constexpr std::int64_t kSecondWindow = 66560;  // the largest comment and the end record, with room
constexpr std::int64_t kEndRecord = 22;
constexpr std::int64_t kLocator = 20;
constexpr std::int64_t kEnd64 = 56;
constexpr std::size_t kDirBuffer = 65536;
constexpr std::int64_t kLargest = std::int64_t{1} << 62;
constexpr std::size_t kFixedHeader = 46;

std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[1]) << 8);
}
std::uint32_t le32(const char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

Error notZip() { return Error(std::string(kNotZip)); }

// Reads exactly n bytes at the offset, charged to the budget first.
Result<std::string> chargedAt(randomReader& r, std::int64_t offset, std::int64_t n, budget& b) {
  if (auto s = b.take(n); !s) return Fail(s.error());
  std::string out(static_cast<std::size_t>(n), '\0');
  auto got = r.ReadAt(offset, std::span<char>(out.data(), out.size()));
  if (!got) return Fail(got.error());
  if (*got != out.size()) return Fail("unexpected end of file", kEndCode);
  return out;
}

// The bytes [start, end) of a random-access source as a stream.
class sectionReader final : public byteReader {
 public:
  sectionReader(randomReader& r, std::int64_t start, std::int64_t end) : r_(r), at_(start), end_(end) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (at_ >= end_) return std::size_t{0};
    if (static_cast<std::int64_t>(buf.size()) > end_ - at_) buf = buf.first(static_cast<std::size_t>(end_ - at_));
    auto n = r_.ReadAt(at_, buf);
    if (!n) return n;
    at_ += static_cast<std::int64_t>(*n);
    return n;
  }

 private:
  randomReader& r_;
  std::int64_t at_, end_;
};

// The end record found in the last `window` bytes, with its offset in the file; none when no
// record fits in the window.
struct endRecord {
  std::int64_t at = -1;
  std::string bytes;
};
Result<endRecord> findEnd(randomReader& r, std::int64_t size, std::int64_t window, budget& b) {
  window = std::min(window, size);
  std::int64_t from = size - window;
  if (auto s = b.take(window); !s) return Fail(s.error());
  std::string buf(static_cast<std::size_t>(window), '\0');
  auto got = r.ReadAt(from, std::span<char>(buf.data(), buf.size()));
  if (!got) return Fail(got.error());
  buf.resize(*got);
  for (std::int64_t i = static_cast<std::int64_t>(buf.size()) - kEndRecord; i >= 0; --i) {
    const char* p = buf.data() + i;
    if (std::memcmp(p, "PK\x05\x06", 4) != 0) continue;
    // The last record found counts, and only when its comment fits in the window.
    std::int64_t comment = le16(p + 20);
    if (i + kEndRecord + comment > static_cast<std::int64_t>(buf.size())) return endRecord{};
    return endRecord{from + i, buf.substr(static_cast<std::size_t>(i), kEndRecord)};
  }
  return endRecord{};
}

}  // namespace

Result<zipDir> zipDirectory(randomReader& r, std::int64_t size, budget& b) {
  endRecord rec;
  for (std::int64_t window : {kFirstWindow, kSecondWindow}) {
    auto found = findEnd(r, size, window, b);
    if (!found) return Fail(found.error());
    rec = std::move(*found);
    if (rec.at >= 0 || window >= size) break;
  }
  if (rec.at < 0) return Fail(notZip());
  const std::int64_t at = rec.at;
  std::uint64_t records = le16(rec.bytes.data() + 10);
  std::uint64_t dirSize = le32(rec.bytes.data() + 12);
  std::uint64_t dirOffset = le32(rec.bytes.data() + 16);
  std::int64_t end = at;
  if ((records == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) && at >= kLocator) {
    auto loc = chargedAt(r, at - kLocator, kLocator, b);
    if (!loc) return Fail(loc.error());
    const char* p = loc->data();
    if (std::memcmp(p, "PK\x06\x07", 4) == 0 && le32(p + 4) == 0 && le32(p + 16) == 1) {
      std::uint64_t off64 = le64(p + 8);
      if (off64 > static_cast<std::uint64_t>(kLargest)) return Fail(notZip());
      auto rec64 = chargedAt(r, static_cast<std::int64_t>(off64), kEnd64, b);
      if (!rec64) return Fail(rec64.error());
      const char* q = rec64->data();
      if (std::memcmp(q, "PK\x06\x06", 4) != 0) return Fail(notZip());
      records = le64(q + 32);
      dirSize = le64(q + 40);
      dirOffset = le64(q + 48);
      end = static_cast<std::int64_t>(off64);
    }
  }
  if (dirSize > static_cast<std::uint64_t>(kLargest) || dirOffset > static_cast<std::uint64_t>(kLargest))
    return Fail(notZip());
  std::int64_t start = end - static_cast<std::int64_t>(dirSize);
  if (start < 0 || start >= size) return Fail(notZip());
  std::int64_t recorded = static_cast<std::int64_t>(dirOffset);
  if (recorded < start) {
    // Data put in front of the archive moves everything; a directory record at the recorded
    // offset means the offset is right after all.
    sectionReader section(r, recorded, size);
    budgetReader charged(section, b);
    if (readZipDirEntry(charged)) start = recorded;
  }
  if (start > end) end = size;
  return zipDir{start, end, records};
}

Result<zipEntry> readZipDirEntry(byteReader& r) {
  std::array<char, kFixedHeader> h{};
  if (auto s = readFull(r, h); !s) return Fail(s.error());
  if (std::memcmp(h.data(), "PK\x01\x02", 4) != 0) return Fail(notZip());
  std::uint16_t madeBy = le16(h.data() + 4);
  std::uint32_t crc = le32(h.data() + 16);
  std::uint32_t csize = le32(h.data() + 20);
  std::uint32_t usize = le32(h.data() + 24);
  std::size_t nameLen = le16(h.data() + 28), extraLen = le16(h.data() + 30), commentLen = le16(h.data() + 32);
  std::uint32_t attrs = le32(h.data() + 38);
  std::uint32_t offset = le32(h.data() + 42);
  std::string rest(nameLen + extraLen + commentLen, '\0');
  if (auto s = readFull(r, std::span<char>(rest.data(), rest.size())); !s) return Fail(s.error());
  zipEntry e;
  e.name = rest.substr(0, nameLen);
  e.size = usize;
  e.crc = crc;
  std::string_view extra = std::string_view(rest).substr(nameLen, extraLen);
  while (extra.size() >= 4) {
    std::uint16_t tag = le16(extra.data()), len = le16(extra.data() + 2);
    if (len > extra.size() - 4) break;
    std::string_view field = extra.substr(4, len);
    extra.remove_prefix(4 + static_cast<std::size_t>(len));
    if (tag != 0x0001) continue;
    // The 64-bit values stand in this order, each only when its 32-bit field is full.
    auto next = [&field]() -> std::optional<std::uint64_t> {
      if (field.size() < 8) return std::nullopt;
      std::uint64_t v = le64(field.data());
      field.remove_prefix(8);
      return v;
    };
    if (usize == 0xFFFFFFFF) {
      auto v = next();
      if (!v) return Fail(notZip());
      e.size = *v;
    }
    if ((csize == 0xFFFFFFFF && !next()) || (offset == 0xFFFFFFFF && !next())) return Fail(notZip());
  }
  unsigned system = madeBy >> 8;
  if ((system == 0 || system == 11 || system == 14) && (attrs & 0x10)) e.folder = true;
  if ((system == 3 || system == 19) && ((attrs >> 16) & 0xF000) == 0x4000) e.folder = true;
  if (e.name.ends_with('/')) e.folder = true;
  return e;
}

Status zipEntries(randomReader& r, std::int64_t size, budget& b, const std::function<void(const zipEntry&)>& each) {
  auto dir = zipDirectory(r, size, b);
  if (!dir) return Fail(dir.error());
  sectionReader section(r, dir->start, dir->end);
  budgetReader charged(section, b);
  bufferedReader buffered(charged, kDirBuffer);
  std::uint64_t count = 0;
  for (;;) {
    if (auto s = b.entry(); !s) return s;
    auto e = readZipDirEntry(buffered);
    if (!e) break;
    each(*e);
    ++count;
  }
  if (b.out()) return Fail(spentError());
  // The end record counts records in 16 bits, and so does this comparison.
  if ((count & 0xFFFF) == (dir->records & 0xFFFF)) return {};
  return Fail(std::string(kShortZip));
}

}  // namespace veq::autopsy::detail
