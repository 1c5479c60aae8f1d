// Files that appeared while the caught program ran, in the folders where stealers gather what
// they took: a bounded depth-first walk that opens every folder relative to its parent and never
// follows a link, and the tests that set aside the program's own code, copies of itself and other
// paths to the bait files.
#include <algorithm>
#include <array>

#include "autopsy/internal.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "safefile/safefile.h"

namespace veq::autopsy {

namespace p = platform;

namespace {

// Collects the files that are new since a given time and splits them into single records and
// per-folder totals of the program's own code. findStaged fills one walker, sends each given
// folder through search and sorts the records at the end. search goes down the tree and hands
// every disk file to file, which applies the tests and stores the outcome in out. The entry count
// and the set of searched folders last for the whole run, so the order of the given folders
// matters. Other functions here supply folder lists and checks that a caller can wrap as path
// tests.
constexpr std::array<std::string_view, 10> kCodeExtensions = {".dll", ".pyd",  ".pyc",      ".exe", ".so",
                                                              ".dylib", ".node", ".manifest", ".jar", ".mui"};

bool codeExtension(std::string_view name) {
  std::string_view base = detail::lastElement(name);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = str::ToLower(base.substr(dot));
  return std::find(kCodeExtensions.begin(), kCodeExtensions.end(), ext) != kCodeExtensions.end();
}

// Good for one run, as nothing resets count, searchedKeys or out.
struct walker {
  Time since;
  std::int64_t now = 0;  // FILETIME ticks
  std::set<std::string> never;  // path keys
  std::string evidenceRoot;
  std::string dataDir;
  detail::pathTest own;
  detail::pathTest twin;
  int count = 0;
  std::set<std::string> searchedKeys;
  detail::stagedSearch out;

  bool stopped() const { return count >= detail::kEntriesInAll; }

  void search(const safefile::OpenFile& dir, int depth);
  void file(const std::string& path, const std::string& folder, const p::FileBasicInfo& info, std::int64_t size);
};

void walker::search(const safefile::OpenFile& dir, int depth) {
  const std::string& path = dir.Name;
  // The first visit fixes how deep a folder is searched: a later one ends here even if it has more
  // levels left.
  if (stopped() || !searchedKeys.insert(paths::Key(path)).second) return;
  // VEQ's own folders hold what it wrote itself.
  if (!evidenceRoot.empty() && (paths::Same(path, evidenceRoot) || paths::Under(path, evidenceRoot))) return;
  if (paths::Same(path, dataDir) || paths::Under(path, dataDir)) return;
  auto list = p::ListDirectory(dir.Handle);
  if (!list) return;
  if (list->size() > detail::kEntriesPerFolder) list->resize(detail::kEntriesPerFolder);
  for (const auto& e : *list) {
    // Skipped entries and folders count too. The entry that reaches the limit is not looked at,
    // and since count never falls, the callers up the recursion stop at their next entry.
    if (++count >= detail::kEntriesInAll) return;
    // A name Windows could not hold would be read as a path below this folder.
    if (e.FileName.find_first_of("\\/:") != std::string::npos) continue;
    // Opens the reparse point itself, not what it points to, so the attributes read below are the
    // entry's own.
    auto h = p::NtCreateFile(dir.Handle, e.FileName, p::kFileReadAttributes, p::kFileOpenReparsePoint, 0);
    if (!h) continue;
    auto info = p::GetFileBasicInfo(*h);
    if (!info) continue;
    if (info->FileAttributes & p::kAttrReparsePoint) {
      // Reparse points with other tags go on as ordinary files or folders; one whose tag can't be
      // read is passed over.
      auto tag = p::GetFileAttributeTagInfo(*h);
      if (!tag || tag->ReparseTag == p::kTagSymlink || tag->ReparseTag == p::kTagMountPoint)
        continue;  // links are never followed
    }
    if (info->FileAttributes & p::kAttrDirectory) {
      if (depth <= 0) continue;
      // This handle can only read attributes. The folder is opened anew for listing, and closing
      // first keeps the spare handle from staying open through the recursion.
      h->Close();
      auto sub = safefile::OpenDirAt(dir, e.FileName);
      if (sub) search(*sub, depth - 1);
      continue;
    }
    if (p::GetFileType(*h) != p::kFileTypeDisk) continue;  // devices, pipes, sockets
    file(winpath::Join({path, e.FileName}), path, *info, static_cast<std::int64_t>(e.EndOfFile));
  }
}

void walker::file(const std::string& path, const std::string& folder, const p::FileBasicInfo& info,
                  std::int64_t size) {
  // Key, size and time come first because they need no further look at the disk. twin goes before
  // own, so a path it accepts is not counted as unpacked code either.
  if (never.count(paths::Key(path))) return;
  if (size > detail::kLargestStaged) return;
  Time at = detail::appeared(info, now);
  if (at.Before(since)) return;
  if (twin && twin(path)) return;
  if (own && own(path)) {
    auto& u = out.unpacked[folder];
    u.Dir = folder;
    ++u.Files;
    u.Size += size;
    return;
  }
  // Once the list is full, later files are dropped whatever their age: the records are the first
  // met, not the newest.
  if (out.staged.size() < detail::kStagedRecords) out.staged.push_back({.Path = path, .Size = size, .Appeared = at});
}

}  // namespace

// Temp with three levels must come before LocalAppData with one, which would otherwise reach Temp
// first with no levels left.
std::vector<Dir> DefaultStagingDirs(const Case& c) {
  std::vector<Dir> out = {
      {winpath::Join({c.User.LocalAppData, "Temp"}), 3},
      {"C:\\Windows\\Temp", 2},
      {"C:\\Users\\Public", 2},
      {"C:\\ProgramData", 1},
  };
  auto home = detail::homeDirs(c);
  out.insert(out.end(), home.begin(), home.end());
  return out;
}

std::vector<std::string> StartupDirs(const Case& c) {
  std::vector<std::string> out;
  if (!c.User.RoamingAppData.empty())
    out.push_back(winpath::Join({c.User.RoamingAppData, "Microsoft", "Windows", "Start Menu", "Programs", "Startup"}));
  out.push_back("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  return out;
}

namespace detail {

std::string_view lastElement(std::string_view path) {
  auto i = path.find_last_of("\\/");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

std::string folderOf(std::string_view path) {
  auto i = path.find_last_of("\\/");
  if (i == std::string_view::npos) return ".";
  if (i == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, i));
}

// Downloads, Desktop and Documents come before Profile, where they usually lie: reached through it
// first, they would be searched without their subfolders.
std::vector<Dir> homeDirs(const Case& c) {
  std::vector<Dir> out;
  const auto& u = c.User;
  for (const std::string* f : {&u.Downloads, &u.Desktop, &u.Documents, &u.Profile, &u.LocalAppData, &u.RoamingAppData}) {
    // Folders kept in the cloud-synchronised folder are not searched.
    if (f->empty() || str::ToLower(*f).find("onedrive") != std::string::npos) continue;
    out.push_back({*f, 1});
  }
  return out;
}

// With now 1000, creation 1200, last write 1100 and change 900, the later date 1200 lies ahead and
// 900 is used. The result never passes now, even for a file made while the walk runs.
Time appeared(const p::FileBasicInfo& info, std::int64_t now) {
  // A copy keeps its source's write time but gets a new creation time; a rewrite is the reverse.
  std::int64_t at = std::max(info.CreationTime, info.LastWriteTime);
  // Dated ahead, a planted file would sort before everything the program left, at every catch.
  if (at > now) at = std::min(info.ChangeTime, now);
  return FromFiletime(at).Local();
}

stagedSearch findStaged(const std::vector<Dir>& dirs, const Time& since, const std::set<std::string>& never,
                        std::string_view evidenceRoot, const pathTest& ownCode, const pathTest& twin) {
  walker w;
  w.since = since;
  w.now = ToFiletime(Now());
  for (const auto& n : never) w.never.insert(paths::Key(n));
  w.evidenceRoot = std::string(evidenceRoot);
  w.dataDir = paths::DataDir();
  w.own = ownCode;
  w.twin = twin;
  for (const auto& d : dirs) {
    if (d.Path.empty()) continue;
    auto h = safefile::OpenDir(d.Path);
    if (!h) continue;
    h->Name = d.Path;
    // Asked before the walk, which adds the key itself. A folder is listed even if the entry limit
    // is already spent and the walk returns at once.
    if (!w.searchedKeys.count(paths::Key(d.Path))) w.out.searched.push_back(d.Path);
    w.search(*h, d.Depth);
  }
  std::stable_sort(w.out.staged.begin(), w.out.staged.end(),
                   [](const alerts::Staged& a, const alerts::Staged& b) { return a.Appeared.After(b.Appeared); });
  // out is a member, not a local variable, so without the explicit move it would be copied.
  return std::move(w.out);
}

// Both sets must hold path keys. A file in codeFiles is own code whatever its extension; one that
// merely lies directly in a code folder also needs a code extension.
bool ownCode(std::string_view path, const std::set<std::string>& codeFiles, const std::set<std::string>& codeFolders) {
  if (codeFiles.count(paths::Key(path))) return true;
  if (!codeFolders.count(paths::Key(folderOf(path)))) return false;
  return codeExtension(path);
}

bool allCode(const std::vector<alerts::ArchiveEntry>& entries) {
  // all_of is true for an empty list, so an archive without entries needs its own answer.
  if (entries.empty()) return false;
  return std::all_of(entries.begin(), entries.end(), [](const alerts::ArchiveEntry& e) {
    return e.What.empty() && codeExtension(str::ReplaceAll(e.Name, "\\", "/"));
  });
}

void addMine(unpackedMap& unpacked, const alerts::Staged& s) {
  std::string folder = folderOf(s.Path);
  auto& u = unpacked[folder];
  u.Dir = folder;
  ++u.Files;
  u.Size += s.Size;
}

std::vector<alerts::Unpacked> unpackedList(const unpackedMap& unpacked) {
  std::vector<alerts::Unpacked> out;
  for (const auto& [dir, u] : unpacked) out.push_back(u);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Dir < b.Dir; });
  return out;
}

selfCopy::selfCopy(std::string program, detail::budget& b) : path_(std::move(program)), budget_(b) {
  if (path_.empty()) return;
  if (auto st = p::Stat(path_)) size_ = static_cast<std::int64_t>(st->size);
}

// Size and path are compared first, without reading anything; only a file of the same size
// elsewhere costs checksums, which draw on the budget.
bool selfCopy::is(std::string_view path, std::int64_t size) {
  if (size_ <= 0 || size != size_ || paths::Same(path, path_)) return false;
  if (!done_) {
    // Set before the attempt, so the program is read at most once; if that fails, ok_ makes every
    // later call answer false.
    done_ = true;
    auto c = fileCRC(path_, budget_);
    ok_ = c.has_value();
    crc_ = c.value_or(0);
  }
  if (!ok_) return false;
  auto c = fileCRC(path, budget_);
  return c && *c == crc_;
}

baitTwins::baitTwins(const std::map<std::string, std::string>& baitFiles) {
  for (const auto& [path, name] : baitFiles) {
    auto st = safefile::Stat(path);
    if (!st.stamp.ID.empty()) baits_.push_back({st.stamp.ID, st.stamp.Size});
  }
}

// A hard link shares its file's ID and is known under any name; a separate copy with the same
// bytes has another ID and is no twin.
bool baitTwins::is(std::string_view path) const {
  auto st = safefile::Stat(path);
  if (st.stamp.ID.empty()) return true;  // a file that can't be looked up is left out
  return std::any_of(baits_.begin(), baits_.end(),
                     [&](const twin& t) { return t.size == st.stamp.Size && t.id == st.stamp.ID; });
}

}  // namespace detail
}  // namespace veq::autopsy
