// The known-file matcher: is a file the program left a bait, a copy of the person's real data, or
// named like one; and the archives among those files, listed entry by entry without unpacking.
#include <algorithm>
#include <cstring>

#include "autopsy/internal.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "safefile/safefile.h"

namespace veq::autopsy::detail {
namespace {

// Judges files by comparing them with known baits and real files, first by content and then by
// name. newKnown records the path and size of each known file, and classify uses those sizes to
// avoid reading anything that can't match. Archives go through the same check: listArchive picks a
// lister by kind, and listZip hands each entry to take, which calls classify until the listing is
// full. The same budget object is passed to the checksum reads and to the zip walk.
std::string slashes(std::string_view p) { return str::ReplaceAll(p, "\\", "/"); }

// The last element of a store pattern ("/" separated), trailing slashes dropped; "." for none.
std::string_view patternBase(std::string_view p) {
  // A lone "/" survives the trimming, while "a/b//" ends up as "b".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (p == "/") return p;
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

std::vector<knownFile> filesOf(const std::map<std::string, std::string>& files) {
  std::vector<knownFile> out;
  for (const auto& [path, what] : files) {
    auto st = platform::Stat(path);
    // A file that can't be looked up is dropped here, so it takes part in neither the content nor
    // the name comparison.
    if (!st) continue;
    out.push_back({path, what, static_cast<std::int64_t>(st->size)});
  }
  return out;
}

}  // namespace

// Compares the last two path elements without regard to case, or just one if the candidate has no
// more. For a known file ending in Default\Login Data, both "out/default/login data" and a bare
// "Login Data" match, but "Backup/Login Data" doesn't.
bool tailMatch(std::string_view candidate, std::string_view knownPath) {
  std::string c = slashes(candidate);
  std::string_view trimmed = str::Trim(c, "/");
  auto cand = str::Split(trimmed, "/");
  auto known = str::Split(slashes(knownPath), "/");
  std::size_t n = std::min<std::size_t>(cand.size(), 2);
  // Also keeps the index below from running under zero.
  if (known.size() < n) return false;
  for (std::size_t i = 1; i <= n; ++i)
    if (!str::EqualFold(cand[cand.size() - i], known[known.size() - i])) return false;
  return true;
}

std::unique_ptr<known> newKnown(const std::map<std::string, std::string>& baitFiles,
                                const std::vector<baits::Store>& stores,
                                const std::map<std::string, std::string>& realFiles, Clock now) {
  auto k = std::make_unique<known>(std::move(now));
  k->baits = filesOf(baitFiles);
  k->reals = filesOf(realFiles);
  k->stores = stores;
  return k;
}

// The first hit wins, so the order is the rule: content before names, and baits before real files.
// An empty verdict means nothing matched.
verdict known::classify(std::string_view path, std::int64_t size, const crcFunc& crc) {
  // An empty file never matches by content, also when an empty bait exists.
  if (size != 0) {
    bool asked = false;
    std::optional<std::uint32_t> mine;
    // The candidate's checksum is asked for at the first equal size and at most once. The separate
    // flag remembers a failed attempt too, which an empty result alone couldn't show.
    auto same = [&](knownFile& f) {
      if (f.size != size) return false;
      if (!asked) {
        asked = true;
        if (crc) mine = crc();
      }
      if (!mine) return false;
      auto theirs = f.crcOf(budget);
      return theirs && *theirs == *mine;
    };
    // This switch skips only the content comparison; the name check against baits below still
    // runs.
    if (!noBaitReads)
      for (auto& b : baits)
        if (same(b)) return {"bait", "a bait (" + b.what + "): fake, nothing lost"};
    for (auto& r : reals)
      if (same(r)) return {"real", r.what + ": the same bytes as your real file " + r.path};
  }
  for (const auto& b : baits)
    if (tailMatch(path, b.path)) return {"like-bait", "named like a bait (" + b.what + ")"};
  for (const auto& r : reals)
    if (tailMatch(path, r.path))
      return {"like-real", "named like " + r.what + "'s file " + std::string(lastElement(r.path)) +
                               " (its contents don't match that file as it is now; it may have changed since)"};
  std::string_view name = lastElement(path);
  for (const auto& st : stores) {
    for (const auto& pattern : st.Files) {
      std::string_view last = patternBase(pattern);
      if (last.find_first_of("*?[") != std::string_view::npos) continue;
      if (str::EqualFold(last, name)) return {"like-real", "named like a file of " + st.Name};
    }
  }
  return {};
}

// False means classify can't match this size by content and won't ask for a checksum. True
// promises nothing, as the bytes may still differ.
bool known::sizeKnown(std::int64_t size) const {
  auto has = [size](const knownFile& f) { return f.size == size; };
  return std::any_of(baits.begin(), baits.end(), has) || std::any_of(reals.begin(), reals.end(), has);
}

void known::take(listing& l, std::string name, std::int64_t size, const crcFunc& crc) {
  // Entries past the cap are counted but not classified.
  if (static_cast<int>(l.entries.size()) >= kListedEntries) {
    ++l.more;
    return;
  }
  // Must come before the move below, since classify reads the name through a view.
  auto v = classify(name, size, crc);
  l.entries.push_back({std::move(name), size, std::move(v.what)});
}

listing known::listZip(randomReader& file, std::int64_t size) {
  budget::Share share(budget);
  listing l;
  auto s = zipEntries(file, size, budget, [&](const zipEntry& e) {
    if (e.folder) return;
    // A size too large for the signed type becomes -1, which equals no file's size, so such an
    // entry can only match by name.
    std::int64_t n = e.size > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(e.size);
    // The directory stores each entry's checksum: nothing is read to compare it.
    std::uint32_t stored = e.crc;
    take(l, e.name, n, [stored]() -> std::optional<std::uint32_t> { return stored; });
  });
  // Entries taken before the failure stay in the listing beside the error.
  if (!s) l.err = s.error();
  return l;
}

listing known::listArchive(std::string_view path, std::string_view kind) {
  if (auto s = budget.ok(); !s) return {{}, 0, s.error()};
  auto f = safefile::OpenRead(path);
  if (!f) return {{}, 0, f.error()};
  fileReader r(f->Handle);
  if (kind == "tar" || kind == "tar.gz") return listTar(r, kind == "tar.gz");
  if (kind == "zip") {
    auto info = platform::GetFileInformationByHandle(f->Handle);
    if (!info) return {{}, 0, info.error()};
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 0 give 4294967296 bytes.
    std::int64_t size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info->FileSizeHigh) << 32 |
                                                  info->FileSizeLow);
    return listZip(r, size);
  }
  // Other kinds, "7z" and "rar" among them, give an empty listing with no error.
  return {};
}

std::string archiveKindOf(std::string_view head) {
  head = head.substr(0, kKindBytes);
  if (head.size() >= 4 && (head.starts_with(std::string_view("PK\x03\x04", 4)) ||
                           head.starts_with(std::string_view("PK\x05\x06", 4))))
    return "zip";
  if (head.size() >= 2 && head.starts_with("\x1f\x8b")) return "tar.gz";
  if (head.size() >= 6 && head.starts_with(std::string_view("7z\xbc\xaf\x27\x1c", 6))) return "7z";
  if (head.size() >= 6 && head.starts_with(std::string_view("Rar!\x1a\x07", 6))) return "rar";
  // The mark is five bytes at offset 257, so at least 262 bytes are needed to see it.
  if (head.size() >= 262 && head.substr(257, 5) == "ustar") return "tar";
  return {};
}

std::string archiveKind(std::string_view path) {
  auto f = safefile::OpenRead(path);
  if (!f) return {};
  std::string head(kKindBytes, '\0');
  fileReader r(f->Handle);
  auto n = r.ReadAt(0, std::span<char>(head.data(), head.size()));
  if (!n) return {};
  // Cut to what was really read, so that the zero filling isn't taken for file content.
  head.resize(*n);
  return archiveKindOf(head);
}

}  // namespace veq::autopsy::detail
