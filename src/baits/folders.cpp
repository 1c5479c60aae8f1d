/*
 * Works on one person's files and folders through open handles, with each path checked before it
 * is used. Most functions build the guarded layer for the given person with newFS, let it resolve
 * or open the path, and then act on the handle they got, so a name swapped meanwhile doesn't
 * change the object being worked on. Failures come back as Status or Result, mostly with the path
 * in front, and the code tells an absent target from a refused one. Tree removal and the link-free
 * listing share listDir, while caught files and that listing go through safefile and need no
 * person.
 */
#include "baits/folders.h"

#include <algorithm>

#include <fmt/format.h>

#include "baits/guarded.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "sysenv/sysenv.h"

namespace veq::baits {

namespace p = platform;

namespace {

constexpr std::uint32_t kAttrDevice = 0x40;

// The code is carried over with the new message, so missing() and callers can still branch on it.
Error at(std::string_view path, const Error& err) { return Error(fmt::format("{}: {}", path, err.message()), err.code()); }

bool missing(const Error& err) {
  ErrorCode c = winCode(err);
  return c == codes::kFileNotFound || c == codes::kPathNotFound || c == 53;
}

// The longest leading part of the path that exists, in long form, and the rest as written.
std::string longestExisting(std::string_view path) {
  // Moves trailing parts from head to rest until head exists. With "C:\Users\alex\A\new.txt" and
  // no folder A, rest grows to "\new.txt", then "\A\new.txt", and head ends as "C:\Users\alex".
  std::string head(path), rest;
  while (!p::Lstat(head)) {
    auto cut = head.find_last_of('\\');
    // A backslash at index 2 is the one after the drive, so head never shrinks to a bare "C:".
    if (cut == std::string::npos || cut < 3) break;
    rest = head.substr(cut) + rest;
    head.resize(cut);
  }
  return paths::Long(head) + rest;
}

// Empties the folder behind dir but leaves the folder itself to the caller, which holds the handle
// to delete it with. One entry's failure doesn't stop the others; the messages are gathered and
// joined, one per line. The top folder counts as depth 0, so contents at depth 64 are still
// handled and depth 65 is refused.
Status removeIn(const p::FileHandle& dir, const std::string& path, int depth) {
  if (depth > 64) return Failf("{}: too many folders deep", path);
  auto entries = listDir(dir);
  if (!entries) return Fail(at(path, entries.error()));
  std::vector<std::string> failures;
  for (const auto& e : *entries) {
    const std::string entryPath = path + "\\" + e.name;
    // Links are left out, so the walk never asks to list what one points to.
    const bool listable = (e.attrs & p::kAttrDirectory) && !(e.attrs & p::kAttrReparsePoint);
    const std::uint32_t access = p::kDelete | (listable ? p::kFileListDirectory : 0);
    auto h = ntOpen(dir, e.name, access, p::kFileOpen, 0);
    if (!h) {
      failures.push_back(at(entryPath, h.error()).message());
      continue;
    }
    // The entry may have been replaced between listing and opening, so the attributes are read
    // again from the handle. It descends only if both readings say plain folder, since only then
    // was the list right requested.
    auto a = attrs(h->Handle);
    if (!a) {
      failures.push_back(a.error().message());
      continue;
    }
    if ((a->FileAttributes & p::kAttrDirectory) && !(a->FileAttributes & p::kAttrReparsePoint) && listable) {
      if (auto s = removeIn(h->Handle, entryPath, depth + 1); !s) {
        failures.push_back(s.error().message());
        // A folder that still has contents can't be deleted, and the failures inside it are
        // already recorded, so its own delete is skipped.
        continue;
      }
    }
    if (auto s = deleteOnHandle(h->Handle); !s) failures.push_back(at(entryPath, s.error()).message());
  }
  if (!failures.empty()) return Fail(str::Join(failures, "\n"));
  return {};
}

}  // namespace

// Walks from the resolved root one part at a time, opening each part relative to the handle of the
// one before and refusing a redirect before going deeper. The file checks at the end run only when
// the whole path exists.
Result<std::string> CustomPath(std::string_view path, const UserInfo& person) {
  if (auto s = winPath(path); !s) return Fail(s.error());
  std::string full = longestExisting(path);
  // The long form can differ from the text checked above, so it has to pass the same rules.
  if (auto s = winPath(full); !s) return Fail(s.error());
  bfs fs = newFS(person);
  auto r = fs.resolve(full);
  if (!r) return Fail(r.error());
  // No parts means that the path is the root itself, such as the profile folder.
  if (r->parts.empty()) return Failf("{} is a folder: a bait is a file", full);
  auto root = fs.openRoot(r->root, r->owned);
  if (!root) return Fail(root.error());
  p::FileHandle cur = std::move(*root);
  std::string sofar = r->root;
  for (std::size_t i = 0; i < r->parts.size(); ++i) {
    const bool last = i + 1 == r->parts.size();
    sofar += "\\" + r->parts[i];
    // Parts before the last must be folders. The last is opened as whatever it is, so that a
    // folder there gets its own message below.
    auto next = ntOpen(cur, r->parts[i], p::kReadControl, p::kFileOpen, last ? 0 : p::kFileDirectoryFile);
    cur.Close();
    // For "...\A\B\new.txt" with A absent, the walk ends at A and accepts the path, as everything
    // above A has passed.
    if (!next) {
      // What is missing is made at planting.
      if (missing(next.error())) return full;
      return Fail(at(sofar, next.error()));
    }
    if (auto s = noRedirect(next->Handle, sofar); !s) return Fail(s.error());
    cur = p::FileHandle(std::move(next->Handle));  // through a temporary: see NtCreateFileEx
  }
  auto a = attrs(cur);
  if (a && (a->FileAttributes & p::kAttrDirectory)) return Failf("{} is a folder: a bait is a file", full);
  // A file with a second hard link can be reached and changed under another name, which a check of
  // this path alone can't see.
  if (!oneName(cur))
    return Fail(Error(
        fmt::format("{} {} (it has another name: a hard link): VEQ won't use it", full, errElsewhere().message()),
        kElsewhereCode));
  if (auto s = fs.theirs(cur, full); !s) return Fail(s.error());
  return full;
}

// The hold rests on the share mode: the handle shares reading and writing but not deletion, so
// Windows answers a rename or delete with a sharing violation until it is closed.
Result<DirHold> HoldDir(std::string_view folder, const UserInfo& person) {
  bfs fs = newFS(person);
  auto r = fs.resolve(folder);
  if (!r) return Fail(r.error());
  if (r->parts.empty()) {
    // A root has no parent to open it from, so it is opened by full path and checked by hand.
    // Backup semantics let CreateFile open a folder, and the reparse flag opens a link itself so
    // that noRedirect can see it.
    auto h = p::CreateFileExisting(r->root, 0x1200A0, p::kFileShareRead | p::kFileShareWrite,
                                   p::kFileFlagBackupSemantics | p::kFileFlagOpenReparsePoint);
    if (!h) return Fail(at(folder, Error(p::FormatSystemMessage(h.error().win32()), h.error().win32())));
    auto a = attrs(*h);
    if (!a || !(a->FileAttributes & p::kAttrDirectory)) return Failf("{} isn't a folder", folder);
    if (auto s = noRedirect(*h, folder); !s) return Fail(s.error());
    if (r->owned && !fs.ownedByPerson(*h)) return Failf("{} doesn't belong to you", folder);
    return DirHold(std::move(*h));
  }
  auto par = fs.parent(folder);
  if (!par) return Fail(par.error());
  // Traverse access matters here: a handle opened for attributes alone takes no part in Windows
  // share checks and would hold nothing.
  auto h = ntOpenShare(par->dir, par->last, p::kFileTraverse, p::kFileOpen, p::kFileDirectoryFile,
                       p::kFileShareRead | p::kFileShareWrite, false);
  par->dir.Close();
  if (!h) return Fail(at(folder, h.error()));
  if (auto s = noRedirect(h->Handle, folder); !s) return Fail(s.error());
  return DirHold(std::move(h->Handle));
}

Status OnHeldDir(std::string_view folder, const std::function<Status(std::string_view)>& op, const UserInfo& person) {
  auto hold = HoldDir(folder, person);
  if (!hold) return Fail(hold.error());
  Status st = op(folder);
  (*hold)();
  return st;
}

Status WriteNewFile(std::string_view path, std::string_view content, const UserInfo& person) {
  auto w = newFS(person).writeNew(path, content);
  if (w.err) return Fail(*w.err);
  return {};
}

void RemoveFile(std::string_view path, const UserInfo& person) {
  (void)newFS(person).remove(path);  // callers take away what they can; nothing to report
}

// One handle serves for both listing and the final delete, so the folder removed is the one that
// was emptied.
TreeRemoval RemoveTreeFor(std::string_view folder, const UserInfo& person) {
  TreeRemoval out;
  auto h = newFS(person).open(folder, p::kDelete | p::kFileListDirectory, p::kFileOpen, p::kFileDirectoryFile);
  if (!h) {
    if (!missing(h.error())) out.err = h.error();
    return out;
  }
  out.existed = true;
  // If anything stayed inside, the folder can't go either, so its own delete isn't tried.
  if (auto s = removeIn(h->Handle, std::string(folder), 0); !s) {
    out.err = s.error();
    return out;
  }
  if (auto s = deleteOnHandle(h->Handle); !s) out.err = at(folder, s.error());
  return out;
}

void RemoveDirFor(std::string_view folder, const UserInfo& person) {
  (void)newFS(person).removeDir(folder);  // a folder that stays is no failure here
}

std::string Downloads(const UserInfo& person) {
  std::string profile = sysenv::ProfileDir(person.SID);
  if (profile.empty()) return {};
  if (!person.Downloads.empty()) {
    std::string c = winpath::Clean(person.Downloads);
    // An empty list of parts means that the saved folder is the profile itself, which falls
    // through to the default just like a path outside it.
    if (auto parts = below(c, profile); parts && !parts->empty()) return c;
  }
  return winpath::Join({profile, "Downloads"});
}

Result<p::FileHandle> OpenUserFile(std::string_view path, const UserInfo& person) {
  return newFS(person).openTheirs(path, p::kFileReadData);
}

// Reads in pieces until the limit or the end of the file; a short read just leads to another
// round. With a limit of 40000 the first request is 32768 bytes and, if that is filled, the next
// is 7232. A limit of zero or less gives an empty string, but the file must still open.
Result<std::string> ReadUserFile(std::string_view path, std::int64_t limit, const UserInfo& person) {
  auto h = OpenUserFile(path, person);
  if (!h) return Fail(h.error());
  std::string out;
  char piece[32768];
  while (static_cast<std::int64_t>(out.size()) < limit) {
    std::size_t want = std::min<std::size_t>(sizeof piece, static_cast<std::size_t>(limit) - out.size());
    auto n = p::ReadHandle(*h, std::span<char>(piece, want));
    if (!n) return Fail(n.error().Wrap(fmt::format("read {}", path)));
    if (*n == 0) break;
    out.append(piece, *n);
  }
  return out;
}

Result<safefile::OpenFile> OpenCaughtFile(std::string_view path) { return safefile::OpenRead(path); }

bool PlainDir(const p::DirEntryInfo* info) {
  if (!info) return false;
  const std::uint32_t a = info->FileAttributes;
  return (a & p::kAttrDirectory) && !(a & p::kAttrReparsePoint) && !(a & kAttrDevice);
}

Result<std::vector<dirEntry>> listDir(const p::FileHandle& folder) {
  auto list = p::ListDirectory(folder);
  if (!list) return Fail(list.error());
  std::vector<dirEntry> out;
  out.reserve(list->size());
  for (auto& e : *list) out.push_back({std::move(e.FileName), e.FileAttributes});
  return out;
}

Result<std::vector<dirEntry>> listNoLinks(std::string_view folder) {
  auto dir = safefile::OpenDir(folder);
  if (!dir) return Fail(dir.error());
  auto entries = listDir(dir->Handle);
  if (!entries) return Fail(entries.error());
  // Names compare byte by byte, so "B" sorts before "a".
  std::sort(entries->begin(), entries->end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace veq::baits
