#include "baits/plant.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "baits/guarded.h"
#include "baits/random.h"
#include "baits/folders.h"
#include "baits/internal.h"
#include "baits/journal.h"
#include "base/runner.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/ntfile.h"
#include "safefile/safefile.h"
#include "winsec/winsec.h"

namespace veq::baits {

namespace p = veq::platform;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kAdoptLimit = 65536;
constexpr std::int64_t kSecond = 1'000'000'000;

struct Times {
  Time created;
  Time modified;
};

// An open file's or folder's creation and last-write time.
std::optional<Times> timesOf(const p::FileHandle& h) {
  auto b = p::GetFileBasicInfo(h);
  if (!b) return std::nullopt;
  return Times{FromFiletime(b->CreationTime), FromFiletime(b->LastWriteTime)};
}

// The times of an entry of an open folder, opened by name without following a link.
std::optional<Times> timesIn(const p::FileHandle& dir, std::string_view name) {
  auto h = ntOpen(dir, name, p::kFileReadAttributes, p::kFileOpen, 0);
  if (!h) return std::nullopt;
  return timesOf(h->Handle);
}

// A file's times through the guarded layer.
std::optional<Times> fileTimes(const bfs& fs, std::string_view path) {
  auto h = fs.open(path, p::kFileReadAttributes, p::kFileOpen, p::kFileNonDirectoryFile);
  if (!h) return std::nullopt;
  return timesOf(h->Handle);
}

bool plainDirEntry(const dirEntry& e) { return (e.attrs & p::kAttrDirectory) && !(e.attrs & p::kAttrReparsePoint); }

// The entries of an open folder in name order.
std::optional<std::vector<dirEntry>> sortedEntries(const p::FileHandle& dir) {
  auto entries = listDir(dir);
  if (!entries) return std::nullopt;
  std::sort(entries->begin(), entries->end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return std::move(*entries);
}

std::chrono::nanoseconds ns(std::int64_t n) { return std::chrono::nanoseconds(n); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::map<std::string, FileSpec> specTable(const Spec& spec, const UserInfo& person) {
  std::map<std::string, FileSpec> out;
  if (!spec.Files) return out;
  for (auto& f : spec.Files(person)) out[lower(f.Path)] = f;
  return out;
}

// What stands at a bait file's path, looked at without following any link.
struct OnDisk {
  bool missing = false;
  std::string replaced;  // why it isn't a file the system may take as the bait's
  bool unknown = false;  // it couldn't be looked at just now
  safefile::Identity id;
};

OnDisk lookAt(std::string_view path) {
  OnDisk d;
  d.id = safefile::Identify(path);
  const std::string& why = d.id.why;
  if (why == safefile::kMissingText) d.missing = true;
  else if (why == safefile::kLinkText || why == safefile::kNotPlainText) d.replaced = why;
  else if (!why.empty()) d.unknown = true;
  else if (d.id.Links > 1) d.replaced = "it has another name (a hard link)";
  return d;
}

// The file at the path is the one the record names (any plain file of one name for a record
// that names none yet).
bool recorded(const config::BaitFile& f, const OnDisk& d) {
  return !d.missing && !d.unknown && d.replaced.empty() && (f.FileID.empty() || f.FileID == d.id.ID);
}

// The file at the path is the one the record names, with a second name besides.
bool linkedBait(const config::BaitFile& f, const OnDisk& d) {
  return d.id.why.empty() && d.id.Links > 1 && !f.FileID.empty() && f.FileID == d.id.ID;
}

// Times compare at the 100-ns steps file times are kept in.
bool sameTime(const Time& a, const Time& b) { return fileTime(a) == fileTime(b); }

bool sameContent(const config::BaitFile& f, const OnDisk& d) {
  return d.id.Size == f.Size && sameTime(d.id.Modified, f.ModTime);
}

// Records the file's ID, size and last-write time as the baseline, when it is a plain file of one
// name reached without links.
void baseline(config::BaitFile& f) {
  OnDisk d = lookAt(f.Path);
  if (d.missing || d.unknown || !d.replaced.empty()) return;
  f.FileID = d.id.ID;
  f.Size = d.id.Size;
  f.ModTime = d.id.Modified;
}

bool notFound(const Error& err) {
  ErrorCode c = winCode(err);
  return c == codes::kFileNotFound || c == codes::kPathNotFound;
}

bool containsMarker(std::string_view content) {
  for (const auto& m : legacyMarkers())
    if (content.find(m) != std::string_view::npos) return true;
  return false;
}

// A look without following links says the file is absent, or it is the recorded file as planted.
bool unchanged(const config::BaitFile& f) {
  OnDisk d = lookAt(f.Path);
  if (d.missing) return true;
  return recorded(f, d) && sameContent(f, d);
}

Status removeFile(const bfs& fs, std::string_view path, const RemoveWaits& waits) {
  Status last;
  for (int i = 0; i < 20; ++i) {
    last = fs.remove(path);
    if (last || notFound(last.error()) || !busy(last.error())) return last;
    if (i < 19 && StopWithin(waits.stop, waits.busy)) break;
  }
  return last;
}

}  // namespace

bool detail::removeEmptyTree(const bfs& fs, const std::string& folder) {
  if (!fs.plainDir(folder)) return false;
  auto entries = listNoLinks(folder);
  if (!entries) return false;
  bool empty = true;
  for (const auto& e : *entries) {
    std::string child = folder + "\\" + e.name;
    if (plainDirEntry(e)) {
      if (!detail::removeEmptyTree(fs, child)) empty = false;
    } else {
      empty = false;
    }
  }
  return empty && fs.removeDir(folder);
}

namespace {

// Every file beneath the folder is one of the bait's own made files (their deletion still pends).
bool onlyPendingDeletes(const std::string& folder, const std::set<std::string>& ours) {
  auto entries = listNoLinks(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    std::string child = folder + "\\" + e.name;
    if (plainDirEntry(e)) {
      if (!onlyPendingDeletes(child, ours)) return false;
    } else if (!ours.contains(paths::Key(child))) {
      return false;
    }
  }
  return true;
}

// Whether anything beneath the open folder was created before the limit.
bool olderInside(const bfs& fs, const p::FileHandle& dir, const Time& limit) {
  auto entries = listDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (auto t = timesIn(dir, e.name); t && !t->created.IsZero() && t->created.Before(limit)) return true;
    if (!plainDirEntry(e)) continue;
    if (auto sub = fs.openDirAt(dir, e.name); sub && olderInside(fs, *sub, limit)) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& legacyMarkers() {
  static const std::vector<std::string> markers{"jordan.whitfield.1987@gmail.com"};
  return markers;
}

// ---- ageing ----

void ageFile(std::string_view path, const UserInfo& person) {
  const Time n = Now();
  const Time created = n.Add(-std::chrono::hours(24) * (rint(400) + 30))
                           .Add(-std::chrono::seconds(rint(86400)))
                           .Add(-ns(rint(kSecond)));
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(n.Sub(created)).count();
  const Time modified = created.Add(std::chrono::hours(rint(hours * 3 / 4 + 1))).Add(ns(rint(kSecond)));
  const auto hours2 = std::chrono::duration_cast<std::chrono::hours>(n.Sub(modified)).count();
  const Time accessed = modified.Add(std::chrono::hours(rint(hours2 / 2 + 1))).Add(ns(rint(kSecond)));
  newFS(person).setTimes(path, created, accessed, modified);
}

namespace {

// Ages the open folder after everything beneath it, each subfolder opened under its parent.
std::optional<Time> ageTreeAt(const bfs& fs, const p::FileHandle& dir) {
  auto entries = sortedEntries(dir);
  if (!entries) return std::nullopt;
  std::optional<Time> earliest, latest;
  auto note = [&](const Time& c, const Time& m) {
    if (!c.IsZero() && (!earliest || c.Before(*earliest))) earliest = c;
    if (!latest || m.After(*latest)) latest = m;
  };
  for (const auto& e : *entries) {
    if (plainDirEntry(e)) {
      auto sub = fs.openDirAt(dir, e.name);
      if (!sub) continue;
      if (auto t = ageTreeAt(fs, *sub)) note(*t, *t);
    } else if (auto t = timesIn(dir, e.name)) {
      note(t->created, t->modified);
    }
  }
  if (!earliest) return std::nullopt;
  const Time created = earliest->Add(-std::chrono::minutes(rint(43200) + 1)).Add(-ns(rint(kSecond)));
  const Time accessed = latest->Add(ns(rint(kSecond)));
  const Time modified = latest->Add(ns(rint(kSecond)));
  fs.setTimesOn(dir, created, accessed, modified);
  fs.ownedByOn(dir);
  return created;
}

std::optional<Time> ageTreeWith(const bfs& fs, const std::string& folder) {
  auto dir = fs.openDir(folder);
  if (!dir) return std::nullopt;
  return ageTreeAt(fs, *dir);
}

}  // namespace

std::optional<Time> ageTree(std::string_view folder, const UserInfo& person) {
  return ageTreeWith(newFS(person), std::string(folder));
}

// ---- planting ----

namespace {

// The outermost folder above `path` that isn't there yet: the one planting the file creates first.
std::string topMissingDir(const std::string& path) {
  std::string top, at = detail::Dir(path);
  while (!at.empty() && !p::Lstat(at).has_value()) {
    top = at;
    std::string up = detail::Dir(at);
    if (up == at) break;
    at = up;
  }
  return top;
}

}  // namespace

Planted Create(const Spec& spec, const UserInfo& person, const Gen& gen, const Journal* journal) {
  const bfs fs = newFS(person);
  Planted out;
  auto& b = out.Bait;
  b.ID = spec.ID;
  b.Name = spec.Name;
  b.Kind = spec.Kind;
  b.Status = std::string(kStatusOK);
  b.CreatedAt = Now();
  b.Owner = person.SID;
  const std::vector<FileSpec> files = spec.Files ? spec.Files(person) : std::vector<FileSpec>{};
  for (const FileSpec& f : files) {
    if (journal)
      if (std::string top = topMissingDir(f.Path); !top.empty()) journal->intendDir(top);
    MadeDirs made = fs.mkdirAll(detail::Dir(f.Path));
    if (!made.first.empty() && std::find(b.CreatedDirs.begin(), b.CreatedDirs.end(), made.first) == b.CreatedDirs.end())
      b.CreatedDirs.push_back(made.first);
    if (made.err) {
      out.Err = made.err;
      return out;
    }
    config::BaitFile bf;
    bf.Path = f.Path;
    bf.Audit = f.Audit;
    auto there = fs.exists(f.Path);
    if (!there) {
      out.Err = there.error();
      return out;
    }
    if (*there && !spec.Adopt) {
      out.Err = Error(fmt::format("{} is already there and isn't VEQ's: left as it is, and {} wasn't planted", f.Path,
                                  spec.Name));
      return out;
    }
    if (*there) {
      auto own = fs.readOwn(f.Path, kAdoptLimit);
      if (!own) {
        out.Err = own.error();
        return out;
      }
      // The person's own text is never copied into the state: the baseline is its size and time.
      bf.Created = own->content && containsMarker(*own->content);
    } else {
      std::string content = f.Gen ? f.Gen(gen) : std::string();
      if (journal) journal->intendFile(f.Path);
      NewFile w = fs.writeNew(f.Path, content);
      if (w.created) {
        // A file left half-written is still ours: record it so that it is removed or rewritten.
        bf.Created = true;
        if (f.Text) bf.Text = content;
      }
      if (w.err) {
        if (w.created) {
          baseline(bf);
          b.Files.push_back(bf);
        }
        out.Err = w.err;
        return out;
      }
      ageFile(f.Path, person);
    }
    if (f.Audit) {
      if (auto s = fs.sacl(f.Path, winsec::SetBaitAuditHandle); !s) {
        baseline(bf);
        if (bf.Created) b.Files.push_back(bf);
        out.Err = Error(fmt::format("audit rule on {}: {}", f.Path, s.error().message()), s.error().code());
        return out;
      }
    }
    baseline(bf);
    b.Files.push_back(std::move(bf));
  }
  for (const auto& d : b.CreatedDirs) (void)ageTreeWith(fs, d);
  return out;
}

// ---- blending ----

bool Blend(config::BaitState& bait, const Spec& spec, const UserInfo& person, const Gen& gen) {
  const bfs fs = newFS(person);
  const auto table = specTable(spec, person);
  bool changed = false;
  for (auto& f : bait.Files) {
    if (!f.Created) continue;
    OnDisk d = lookAt(f.Path);
    if (!recorded(f, d)) continue;  // only the file the record names is touched
    fs.ownedBy(f.Path);
    fs.indexedLikeFolder(f.Path);
    const bool same = sameContent(f, d);
    if (same && f.FileID.empty()) {
      f.FileID = d.id.ID;
      changed = true;
    }
    if (same) {
      auto t = fileTimes(fs, f.Path);
      if (t && t->created == t->modified) {
        ageFile(f.Path, person);
        if (OnDisk again = lookAt(f.Path); recorded(f, again)) {
          f.ModTime = again.id.Modified;
          changed = true;
        }
      }
    }
    auto it = table.find(lower(f.Path));
    if (same && it != table.end() && f.Size == 4096 && it->second.Gen) {
      std::string content = it->second.Gen(gen);
      if (content.size() != 4096 && content.starts_with("SQLite format 3") && fs.rewrite(f.Path, content)) {
        ageFile(f.Path, person);
        if (OnDisk again = lookAt(f.Path); recorded(f, again)) {
          f.Size = again.id.Size;
          f.ModTime = again.id.Modified;
        }
        changed = true;
      }
    }
  }
  // A folder younger than something inside it is aged again, walked through one open handle.
  for (const auto& d : bait.CreatedDirs) {
    auto dir = fs.openDir(d);
    if (!dir) continue;
    auto t = timesOf(*dir);
    if (t && olderInside(fs, *dir, t->created)) (void)ageTreeAt(fs, *dir);  // the times it set are not needed here
  }
  // Every folder the bait made becomes the person's.
  std::set<std::string> seen;
  auto own = [&](const std::string& d) {
    if (seen.insert(paths::Key(d)).second) fs.ownedBy(d);
  };
  for (const auto& d : bait.CreatedDirs) {
    own(d);
    for (const auto& f : bait.Files) {
      if (!f.Created) continue;
      auto rel = detail::Rel(d, f.Path);
      if (!rel || *rel == ".") continue;
      std::string at = d;
      std::string_view r = *rel;
      for (std::size_t pos; (pos = r.find('\\')) != std::string_view::npos; r.remove_prefix(pos + 1)) {
        at += '\\';
        at += r.substr(0, pos);
        own(at);
      }
    }
  }
  return changed;
}

// ---- checking and repairing ----

std::vector<Problem> Check(const config::BaitState& bait) {
  std::vector<Problem> out;
  for (const auto& f : bait.Files) {
    OnDisk d = lookAt(f.Path);
    if (d.missing) {
      out.push_back({f.Path, "missing", ""});
      continue;
    }
    if (d.unknown) continue;  // looked at again next time
    // A link is never followed and a pipe, device or second name never taken for the bait; the
    // bait's own file given a second name stays the bait, and the name is a problem to be told.
    if (linkedBait(f, d)) {
      out.push_back({f.Path, std::string(kReplaced),
                     "has a second name (a hard link) that VEQ didn't make: it is still guarded, but remove the "
                     "other name"});
      continue;
    }
    if (!d.replaced.empty()) {
      out.push_back({f.Path, std::string(kReplaced), "isn't the bait VEQ planted: " + d.replaced});
      continue;
    }
    if (f.Audit) {
      auto has = winsec::HasBaitAudit(f.Path);
      if (has && !*has) out.push_back({f.Path, "no-audit", "audit rule was stripped (an editor rewrote the file?)"});
    }
    // Another file of one name in its place is the person's now, as an edit that saved a new file.
    const bool other = !f.FileID.empty() && f.FileID != d.id.ID;
    if (other || (f.Size != 0 && !sameContent(f, d))) out.push_back({f.Path, "modified", "contents changed"});
  }
  return out;
}

Status Repair(config::BaitState& bait, const Spec& spec, const UserInfo& person, const Gen& gen,
              const std::vector<Problem>& problems, const Journal* journal) {
  const bfs fs = newFS(person);
  const auto table = specTable(spec, person);
  std::optional<Error> first;
  auto remember = [&](const Error& e) {
    if (!first) first = e;
  };
  for (const Problem& pr : problems) {
    config::BaitFile* f = nullptr;
    for (auto& cand : bait.Files)
      if (lower(cand.Path) == lower(pr.File)) f = &cand;
    if (!f) continue;
    if (pr.Kind == "missing") {
      auto it = table.find(lower(f->Path));
      if (it == table.end()) continue;
      const FileSpec& fsp = it->second;
      if (auto made = fs.mkdirAll(detail::Dir(f->Path)); made.err) {
        remember(*made.err);
        continue;
      }
      std::string content = (!f->Text.empty() && fsp.Text) ? f->Text : (fsp.Gen ? fsp.Gen(gen) : std::string());
      if (journal) journal->intendFile(f->Path);
      NewFile w = fs.writeNew(f->Path, content);
      if (w.created) f->Created = true;
      if (w.created && journal) journal->madeFile(f->Path, lookAt(f->Path).id.ID);
      if (w.err) {
        remember(*w.err);
        continue;
      }
      ageFile(f->Path, person);
      if (fsp.Text) f->Text = content;
    } else if (pr.Kind == "modified") {
      f->Created = false;
      baseline(*f);
      continue;
    } else if (pr.Kind != "no-audit") {
      continue;
    }
    if (f->Audit) {
      if (auto s = fs.sacl(f->Path, winsec::SetBaitAuditHandle); !s) remember(s.error());
    }
    baseline(*f);
  }
  if (first) return Fail(*first);
  return {};
}

// ---- removing ----

Status Remove(config::BaitState& bait, const UserInfo& person, const RemoveWaits& waits) {
  const bfs fs = newFS(person);
  std::optional<Error> first;
  std::set<std::string> ours;
  for (const auto& f : bait.Files) {
    if (f.Audit) (void)fs.sacl(f.Path, winsec::ClearAuditHandle);  // a file that stays keeps no tripwire if we can help it
    if (!f.Created || !unchanged(f)) continue;
    ours.insert(paths::Key(f.Path));
    Status s = removeFile(fs, f.Path, waits);
    if (!s && !notFound(s.error())) {
      if (!first) first = s.error();
      continue;
    }
    for (int i = 0; i < 20 && p::Lstat(f.Path).has_value(); ++i)
      if (StopWithin(waits.stop, waits.gone)) break;
  }
  if (first) {
    std::vector<config::BaitFile> left;
    for (auto& f : bait.Files)
      if (p::Lstat(f.Path).has_value()) left.push_back(f);
    bait.Files = std::move(left);
    return Fail(*first);
  }
  for (auto it = bait.CreatedDirs.rbegin(); it != bait.CreatedDirs.rend(); ++it) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (detail::removeEmptyTree(fs, *it)) break;
      if (!p::Lstat(*it).has_value() || !onlyPendingDeletes(*it, ours)) break;
      if (StopWithin(waits.stop, waits.dirs)) break;
    }
  }
  return {};
}

void RemoveCreatedDirs(std::vector<std::string>& dirs, const UserInfo& person) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const bfs fs = newFS(person);
  for (const auto& d : dirs) (void)fs.removeDir(d);  // only empty folders go; the rest stay
}

// ---- retiring ----

std::vector<std::string> Retire(config::State& state, std::string_view id, std::string_view note,
                                const UserInfo& person, const Time& now) {
  auto self = state.Baits.find(std::string(id));
  if (self == state.Baits.end() || self->second.Status == kStatusRetired) return {};
  std::vector<std::string> out;
  auto [entry, known] = ByID(id);
  if (known && entry.Root) {
    const std::string root = entry.Root(person);
    for (auto& [other, b] : state.Baits) {
      if (other == id || b.Status == kStatusRetired || b.Files.empty() || root.empty()) continue;
      if (!paths::Under(b.Files.front().Path, root)) continue;
      (void)Remove(b, person);  // what stays is listed in its record
      b.Status = std::string(kStatusRetired);
      b.StatusNote = std::string(kHostRetiredNote) + std::string(note);
      b.RetiredAt = now;
      out.push_back(other);
    }
  }
  (void)Remove(self->second, person);  // what stays is listed in its record
  self->second.Status = std::string(kStatusRetired);
  self->second.StatusNote = std::string(note);
  self->second.RetiredAt = now;
  out.emplace_back(id);
  return out;
}

int RecentlyRetired(const config::State& state, std::chrono::nanoseconds window, const Time& now) {
  int n = 0;
  for (const auto& [id, b] : state.Baits) {
    if (b.Status != kStatusRetired || b.RetiredAt.IsZero()) continue;
    if (now.Sub(b.RetiredAt) >= window || b.StatusNote.starts_with(kHostRetiredNote)) continue;
    ++n;
  }
  return n;
}

std::string Replantable(const config::BaitState* bait) {
  if (!bait) return "it isn't planted";
  if (bait->Status == kStatusRetired) return "the real app is installed where it was, so it isn't a bait any more";
  if (bait->Files.empty()) return "it has no files VEQ made";
  for (const auto& f : bait->Files) {
    if (!f.Created) return f.Path + " is a file of yours (you made it a bait): VEQ never writes over it";
    OnDisk d = lookAt(f.Path);
    if (d.missing) continue;
    if (d.unknown) return fmt::format("VEQ can't look at {} ({})", f.Path, d.id.why);
    if (!recorded(f, d) || !sameContent(f, d))
      return f.Path + " changed after VEQ made it (something else may use it now): VEQ leaves it as it is";
  }
  return "";
}

bool Guardable(const config::BaitFile& f) {
  OnDisk d = lookAt(f.Path);
  // A file in the middle of a break is one our own guard holds: somebody is opening it right now,
  // and dropping its guard then would let that opener and every one after it through.
  if (d.id.why == safefile::kHeldText) return true;
  // A second name given to the bait's own file lets a reader in through that name too: the guard
  // stays on the file (the health pass reports the name).
  if (linkedBait(f, d)) return true;
  return d.missing || recorded(f, d);
}

std::vector<GuardFile> GuardFiles(const config::State& state) {
  std::vector<GuardFile> out;
  for (const auto& [id, b] : state.Baits) {
    if (b.Status == kStatusRetired) continue;
    for (const auto& f : b.Files)
      if (f.Audit && Guardable(f)) out.push_back({f.Path, f.FileID});
  }
  return out;
}

BaitIndex Index(const config::State& state) {
  BaitIndex out;
  std::size_t n = 0;
  for (const auto& [id, b] : state.Baits) n += b.Files.size();
  out.reserve(n);
  for (const auto& [id, b] : state.Baits) {
    if (b.Status == kStatusRetired) continue;
    for (const auto& f : b.Files)
      if (f.Audit) out[paths::Key(f.Path)] = id;
  }
  return out;
}

}  // namespace veq::baits
