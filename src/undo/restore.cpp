// Restoring: one file at a time through confined handles on the person's folder and on the same
// folder in the copy, the whole plan under the room and folder checks, and the record file.
#include "undo/restore.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/rooted.h"
#include "base/strings.h"
#include "undo/fields.h"
#include "undo/internal.h"
#include "undo/policy.h"
#include "undo/root.h"

namespace veq::undo {

using platform::FileHandle;

namespace {

constexpr int kMaxNumber = 1000;
constexpr std::size_t kCopyBuffer = 1 << 20;
using detail::kBatchBytes;
using detail::kBatchFiles;

bool notFound(const Error& e) { return Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound); }

std::string lastOf(std::string_view path) {
  auto at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string parentRel(std::string_view rel) {
  auto at = rel.find_last_of("\\/");
  return at == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, at));
}

std::string joinRel(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  return std::string(folder) + "\\" + std::string(name);
}

std::string besideOf(std::string_view path, std::string_view name) {
  auto at = path.find_last_of('\\');
  return (at == std::string_view::npos ? std::string() : std::string(path.substr(0, at + 1))) + std::string(name);
}

void step(std::string_view what, std::string_view rel) {
  if (auto hook = detail::RestoreStepForTesting.Get(); hook && *hook) (*hook)(what, rel);
}

Status flushDisk(const FileHandle& folder) {
  if (auto hook = detail::FlushDiskForTesting.Get(); hook && *hook) return (*hook)(folder);
  return platform::FlushVolumeOf(folder);
}

Status writeAll(const FileHandle& to, std::string_view data) {
  while (!data.empty()) {
    auto w = platform::WriteHandle(to, data);
    if (!w) return Fail(w.error());
    if (*w == 0) return Fail("the disk took no more bytes", ErrorCode{112});
    data.remove_prefix(*w);
  }
  return {};
}

// Copies the open copy's bytes into the open temporary file in one pass; the bytes copied.
Result<std::int64_t> copyBytes(const FileHandle& from, const FileHandle& to) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  std::int64_t total = 0;
  for (;;) {
    auto n = platform::ReadHandle(from, std::span<char>(buf.get(), kCopyBuffer));
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto s = writeAll(to, std::string_view(buf.get(), *n)); !s) return Fail(s.error());
    total += static_cast<std::int64_t>(*n);
  }
}

// Writes the copy's file to a fresh temporary name beside the file: st.temp (relative), st.bytes
// and the copy's attributes in st.attrs.
Status writeTemporary(const FileHandle& person, const FileHandle& copy, detail::Staged& st, std::string_view sid,
                      bool flush, detail::RestoreLog* log) {
  const std::string& rel = st.rel;
  auto inCopy = platform::RootedLstat(copy, rel);
  if (!inCopy) return Fail(inCopy.error().Wrap("reading the copy"));
  Meta m = metaOf(lastOf(rel), *inCopy);
  if (!m.Regular || !m.Skip.empty()) return Fail("in the copy, it isn't a plain file");
  auto src = platform::RootedOpen(copy, rel);
  if (!src) return Fail(src.error().Wrap("reading the copy"));
  step("opened", rel);

  std::string temp;
  for (int n = 1; n < kMaxNumber && temp.empty(); ++n) {
    std::string candidate = joinRel(st.folder, fmt::format(".{}.veq-restore-{}", st.name, n));
    auto looked = platform::RootedLstat(person, candidate);
    if (!looked && notFound(looked.error())) temp = candidate;
  }
  if (temp.empty()) return Fail("no free name for a temporary file next to it");
  if (log) log->naming(person, temp);
  auto out = platform::RootedCreate(person, temp);
  if (!out) return Fail(out.error());
  if (log) {
    auto info = platform::GetFileInformationByHandle(*out);
    if (!info) {
      out->Close();
      (void)platform::RootedRemove(person, temp);
      return Fail(info.error());
    }
    log->made(person, temp, (static_cast<std::uint64_t>(info->FileIndexHigh) << 32) | info->FileIndexLow);
  }

  Status s;
  auto copied = copyBytes(*src, *out);
  if (!copied) s = Fail(copied.error());
  if (s && *copied != m.Size) s = Fail(fmt::format("the copy gave {} bytes, not {}", *copied, m.Size));
  if (s && flush) s = platform::FlushFileBuffers(*out);
  if (s) sameAs(*out, *src, sid);
  out->Close();
  if (s) s = platform::RootedSetTimes(person, temp, Now(), m.Mod);
  if (!s) {
    (void)platform::RootedRemove(person, temp);  // the temporary name never outlives a failure
    return Fail(s.error());
  }
  st.temp = std::move(temp);
  st.bytes = *copied;
  st.attrs = m.Attrs;
  return {};
}

// The name part of a file name and its extension (from the last "."); a name that begins with its
// only dot is all name.
std::pair<std::string, std::string> splitName(std::string_view name) {
  auto dot = name.find_last_of('.');
  auto sep = name.find_last_of("\\/");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && sep > dot) || dot == 0 ||
      (sep != std::string_view::npos && dot == sep + 1))
    return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace

namespace detail {

int nfIndex(std::string_view name) {
  std::string last = lastOf(name);
  auto close = last.find_last_of(')');
  if (close == std::string::npos) return 1;
  auto blank = last.find_last_of(' ', close);
  if (blank == std::string::npos) return 1;
  std::string digits = last.substr(blank + 1, close - blank - 1);
  if (digits.empty() || !str::IsDigits(digits) || digits.size() > 6) return 1;
  return std::max(1, std::stoi(digits));
}

Result<std::string> freeName(const FileHandle& person, std::string_view folder, std::string_view name,
                             std::string_view label, int first) {
  auto [stem, ext] = splitName(name);
  for (int n = std::max(first, 1); n < kMaxNumber; ++n) {
    std::string tag = n < 2 ? std::string(label) : fmt::format("{} {}", label, n);
    std::string candidate = joinRel(folder, fmt::format("{} ({}){}", stem, tag, ext));
    auto looked = platform::RootedLstat(person, candidate);
    if (!looked && notFound(looked.error())) return candidate;
  }
  return Fail("no free name next to it (999 are taken)");
}

Result<FileHandle> openDirIn(const FileHandle& folder, std::string_view rel) {
  return platform::RootedOpenFolder(folder, rel);
}

Status place(const FileHandle& person, const FileHandle& dir, std::string_view temp, std::string_view wanted) {
  auto linked = platform::RootedLink(person, temp, wanted);
  if (linked || Is(linked.error(), codes::kAlreadyExists)) return linked;
  // A file system without hard links: the temporary file itself moves, never over another.
  auto f = platform::RootedOpen(person, temp);
  if (!f) return Fail(f.error());
  return renameExcl(dir, *f, lastOf(temp), lastOf(wanted));
}

Result<std::string> keepAside(const FileHandle& person, const FileHandle& dir, const FileHandle& file,
                              std::string_view folder, std::string_view name, std::string_view label) {
  for (int n = 1; n < kMaxNumber;) {
    auto candidate = freeName(person, folder, name, label, n);
    if (!candidate) return Fail(candidate.error());
    auto moved = renameExcl(dir, file, name, lastOf(*candidate));
    if (moved) return lastOf(*candidate);
    if (!Is(moved.error(), codes::kAlreadyExists)) return Fail(moved.error());
    n = std::max(n, nfIndex(*candidate)) + 1;
  }
  return Fail("no free name next to it (999 are taken)");
}

Status makeDirs(const FileHandle& person, const FileHandle& copy, std::string_view rel, std::string_view sid) {
  if (rel.empty() || rel == ".") return {};
  auto looked = platform::RootedLstat(person, rel);
  if (looked) {
    if (looked->Dir) return {};
    return Fail("something else is where the folder was");
  }
  if (!notFound(looked.error())) return Fail(looked.error());
  if (auto s = makeDirs(person, copy, parentRel(rel), sid); !s) return s;
  if (auto s = platform::RootedMkdir(person, rel); !s && !Is(s.error(), codes::kAlreadyExists)) return s;
  auto made = platform::RootedOpenFolder(person, rel);
  if (!made) return Fail(made.error());
  if (auto was = platform::RootedOpenFolder(copy, rel)) sameAs(*made, *was, sid);
  return {};
}

Result<Staged> stage(const FileHandle& person, const FileHandle& copy, std::string_view relPath, std::string_view sid,
                     const Item& item, bool flush, RestoreLog* log) {
  Staged st;
  st.rel = std::string(relPath);
  st.folder = parentRel(st.rel);
  st.name = lastOf(st.rel);

  // Is the live file still the one the plan saw?
  auto live = platform::RootedLstat(person, st.rel);
  bool sawNone = item.Kind == "missing" || (item.Kind == "differs" && item.Now.IsZero() && item.NowSize == 0);
  if (live) {
    if (!sawNone) {
      Meta m = metaOf(st.name, *live);
      if (!m.Regular || !m.Skip.empty() || m.Size != item.NowSize || m.Mod.After(item.Now.Add(std::chrono::seconds(1))))
        return Fail(std::string(kChangedAgain));
      st.aside = Seen{live->FileIndex, live->Size, ToFiletime(live->Mod)};
    }
  } else if (!notFound(live.error())) {
    return Fail(live.error());
  } else if (item.Kind == "damaged" || item.Kind == "unsure" || (item.Kind == "differs" && !item.Now.IsZero())) {
    return Fail(std::string(kChangedAgain));
  }

  if (auto s = makeDirs(person, copy, st.folder, sid); !s) return Fail(s.error().Wrap("making its folder again"));
  if (auto s = writeTemporary(person, copy, st, sid, flush, log); !s) return Fail(s.error());
  return st;
}

Result<std::int64_t> finish(const FileHandle& person, const Staged& st, std::string_view label, Done& done,
                            RestoreLog* log) {
  auto drop = [&](const Error& e) -> Result<std::int64_t> {
    (void)platform::RootedRemove(person, st.temp);  // the temporary name never outlives a failure
    return Fail(e);
  };
  auto dir = openDirIn(person, st.folder);
  if (!dir) return drop(dir.error());
  step("written", st.rel);
  if (log) log->placing(person, st.temp, st.rel);

  if (st.aside) {
    auto f = platform::RootedOpen(person, st.rel);
    if (!f) return drop(f.error());
    // What is moved aside is exactly the file that was checked.
    auto info = platform::GetFileInformationByHandle(*f);
    if (!info) return drop(info.error());
    std::uint64_t index = (static_cast<std::uint64_t>(info->FileIndexHigh) << 32) | info->FileIndexLow;
    std::int64_t size = (static_cast<std::int64_t>(info->FileSizeHigh) << 32) | info->FileSizeLow;
    if (index != st.aside->index || size != st.aside->size || info->LastWriteTime != st.aside->written)
      return drop(Error(std::string(kChangedAgain)));
    auto kept = keepAside(person, *dir, *f, st.folder, st.name, label);
    if (!kept) {
      if (inUse(kept.error()))
        return drop(Error("a program still has it open (the frozen one? End it with Kill it, then restore again)"));
      return drop(kept.error());
    }
    done.Kept = besideOf(done.Path, *kept);
  }

  step("placing", st.rel);
  auto placed = place(person, *dir, st.temp, st.rel);
  if (!placed && Is(placed.error(), codes::kAlreadyExists)) {
    for (int n = 1;;) {
      auto candidate = freeName(person, st.folder, st.name, "restored", n);
      if (!candidate) return drop(candidate.error());
      placed = place(person, *dir, st.temp, *candidate);
      if (placed) {
        done.As = besideOf(done.Path, lastOf(*candidate));
        break;
      }
      if (!Is(placed.error(), codes::kAlreadyExists)) return drop(placed.error());
      n = std::max(n, nfIndex(*candidate)) + 1;
    }
  } else if (!placed) {
    return drop(placed.error());
  }
  (void)platform::RootedRemove(person, st.temp);  // gone already when the file was renamed into place

  // A file made anew carries the archive mark already: only the copy's other marks are set again.
  if ((st.attrs & kRestoredAttrs & ~platform::kAttrArchive) != 0) {
    std::string at = done.As.empty() ? st.rel : joinRel(st.folder, lastOf(done.As));
    if (auto f = platform::RootedOpen(person, at)) (void)setAttrs(*f, st.attrs);  // the data is what counts
  }
  return st.bytes;
}

Result<std::int64_t> restoreOne(const FileHandle& person, const FileHandle& copy, std::string_view relPath,
                                std::string_view label, std::string_view sid, Done& done, const Item& item) {
  auto st = stage(person, copy, relPath, sid, item, true);
  if (!st) return Fail(st.error());
  return finish(person, *st, label, done);
}

const RootInfo* rootFor(const Plan& plan, std::string_view path) {
  const RootInfo* best = nullptr;
  for (const auto& r : plan.Roots)
    if (within(path, r.Path) && (!best || r.Path.size() > best->Path.size())) best = &r;
  return best;
}

std::string recordName(const Outcome& o, int n) {
  std::string stamp = FormatClock(o.At.Local(), "%Y%m%d-%H%M%S");
  std::string name = alerts::IDShape(o.Alert) ? fmt::format("restore-{}-{}", o.Alert, stamp) : "restore-" + stamp;
  if (n > 1) name += fmt::format("-{}", n);
  return name + ".json";
}

}  // namespace detail

std::string OutcomeJSON(const Outcome& o, int indent) { return jsonx::Marshal(o, indent); }

namespace {

// The room a restore must leave on the disk of `folder`; no answer when the disk can't be asked.
bool roomFor(std::string_view folder, std::int64_t bytes, int percent) {
  auto d = diskFree(folder);
  if (!d) return true;
  return d->Free - bytes >= percent * (d->Total / 100);
}

// The files a restore puts back: the sure ones, and the unsure ones when asked.
std::vector<const Item*> filesOf(const Plan& plan, bool unsure) {
  std::vector<const Item*> files;
  for (const auto& i : plan.Restore) files.push_back(&i);
  if (unsure)
    for (const auto& i : plan.Unsure) files.push_back(&i);
  return files;
}

// Whether every folder's disk keeps its room once its files are back.
bool roomForAll(const Plan& plan, const std::vector<const Item*>& files, int percent) {
  std::map<std::string, std::int64_t> needed;  // root path -> bytes
  for (const auto* f : files)
    if (const auto* r = detail::rootFor(plan, f->Path)) needed[r->Path] += f->Size;
  for (const auto& [root, bytes] : needed)
    if (!roomFor(root, bytes, percent)) return false;
  return true;
}

// One file of the restore: where it stands, and its result once it has one.
struct Slot {
  Done done;
  std::optional<Result<std::int64_t>> result;
  std::optional<detail::Staged> staged;
  const FileHandle* person = nullptr;
};

// Files staged together and put on the disk in one flush (of each person's folder they are in).
struct Batch {
  std::vector<std::size_t> files;  // slots
  std::int64_t bytes = 0;
};

// A restore under way: the folders it opened (once each), and the files staged but not yet named.
// Files are written in batches, each batch put on the disk in one flush before any of its files
// takes a name: a file per flush made the restore twice as slow as a plain copy. The flush runs
// beside the writing of the next batch: waiting for it between batches left the disk idle while
// files were written and the writing idle while the disk took them (1.4 times a plain copy for
// 1,000 files of 1 MiB). A flush starts once its batch is whole (every file written, closed, its
// access list and times set), so it still puts all of it on the disk.
class Restoring {
 public:
  Restoring(const Plan& plan, const Readers& copies, const std::function<bool(std::string_view)>& isBait,
            std::string_view sid, int percent, std::size_t files)
      : plan_(plan), copies_(copies), isBait_(isBait), sid_(sid), percent_(percent),
        label_(plan.Manual ? "before undo" : "damaged copy"), slots_(files) {}

  // Writes the file under a temporary name, in the batch; a full batch goes to the disk.
  void put(std::size_t i, const Item& item) {
    Slot& slot = slots_[i];
    slot.done.Path = item.Path;
    auto staged = stage(item, slot);
    if (!staged) {
      slot.result = Fail(staged.error());
      return;
    }
    batch_.bytes += staged->bytes;
    slot.staged = std::move(*staged);
    batch_.files.push_back(i);
    if (batch_.files.size() >= kBatchFiles || batch_.bytes >= kBatchBytes) send();
  }

  // Puts the last batch on the disk and names its files; each file's result, in the plan's order.
  std::vector<Slot> finish() {
    send();
    land();
    return std::move(slots_);
  }

 private:
  // Names the files of the batch on its way to the disk once it is there, then starts the flush
  // of the batch just written.
  void send() {
    land();
    if (batch_.files.empty()) return;
    std::set<const FileHandle*> disks;
    for (auto i : batch_.files) disks.insert(slots_[i].person);
    flushing_ = std::exchange(batch_, {});
    flushed_.clear();
    flusher_ = std::jthread([this, disks] {
      for (const FileHandle* person : disks) flushed_.emplace(person, flushDisk(*person));
    });
  }

  // Waits for the flush under way, then gives each file of its batch its name; a file whose disk
  // could not be flushed fails, and its temporary name goes.
  void land() {
    if (!flusher_.joinable()) return;
    flusher_.join();
    for (auto i : flushing_.files) {
      Slot& s = slots_[i];
      if (const Status& f = flushed_.at(s.person); !f) {
        (void)platform::RootedRemove(*s.person, s.staged->temp);  // the temporary name never outlives a failure
        s.result = Fail(f.error().Wrap("putting it on the disk"));
        continue;
      }
      s.result = detail::finish(*s.person, *s.staged, label_, s.done, &log_);
    }
    flushing_ = {};
  }

  Result<detail::Staged> stage(const Item& item, Slot& slot) {
    if (isBait_ && isBait_(item.Path)) return Fail("it's one of VEQ's baits");
    const RootInfo* root = detail::rootFor(plan_, item.Path);
    if (!root) return Fail("it's outside the folders VEQ restores");
    auto mine = personFolder(*root);
    if (!mine) return Fail(mine.error());
    if (!roomFor(root->Path, item.Size, percent_)) return Fail(std::string(kNoRoom));
    auto reader = copies_.find(item.Copy);
    if (reader == copies_.end() || !reader->second) return Fail("its copy isn't open");
    auto rel = relIn(root->Path, item.Path);
    if (!rel || *rel == ".") return Fail(fmt::format("{} is not a file inside {}", item.Path, root->Path));
    std::string key = item.Copy + "|" + root->Path;
    auto theirs = copyFolders_.find(key);
    if (theirs == copyFolders_.end()) {
      auto h = platform::OpenRootedFolder(reader->second->Path(root->Path));
      if (!h) return Fail(h.error().Wrap("opening the copy"));
      theirs = copyFolders_.emplace(key, std::move(*h)).first;
    }
    slot.person = *mine;
    return detail::stage(**mine, theirs->second, *rel, sid_, item, false, &log_);
  }

  // The person's folder of the root, opened once; a folder that could not be opened stays failed.
  Result<const FileHandle*> personFolder(const RootInfo& root) {
    if (auto bad = failedRoots_.find(root.Path); bad != failedRoots_.end()) return Fail(bad->second);
    auto mine = opened_.find(root.Path);
    if (mine == opened_.end()) {
      auto h = openRoot(root.Path, root.ID, root.Moved, sid_);
      if (!h) {
        failedRoots_.emplace(root.Path, h.error());
        return Fail(h.error());
      }
      mine = opened_.emplace(root.Path, std::move(*h)).first;
      log_.root(mine->second, root);
    }
    return &mine->second;
  }

  const Plan& plan_;
  const Readers& copies_;
  const std::function<bool(std::string_view)>& isBait_;
  std::string_view sid_;
  int percent_;
  detail::RestoreLog log_;
  std::map<std::string, FileHandle> opened_;       // root path -> the person's folder
  std::map<std::string, Error> failedRoots_;       // root path -> why it could not be opened
  std::map<std::string, FileHandle> copyFolders_;  // copy id "|" root path -> the folder in the copy
  const std::string label_;
  std::vector<Slot> slots_;
  Batch batch_;     // being written
  Batch flushing_;  // on its way to the disk
  // Each disk's flush of flushing_: written by the flusher only, read once it is joined.
  std::map<const FileHandle*, Status> flushed_;
  std::jthread flusher_;  // last: joined before anything it uses goes
};

}  // namespace

Outcome Restore(const Plan& plan, const Readers& copies, const std::function<bool(std::string_view)>& isBait,
                std::string_view sid, bool unsure, int leastFreePercent, const Progress& progress) {
  Outcome out;
  out.Alert = plan.Alert;
  out.At = Now();
  const std::vector<const Item*> files = filesOf(plan, unsure);
  const int percent = leastFreePercent <= 0 ? 10 : leastFreePercent;
  const auto all = static_cast<std::int64_t>(files.size());
  if (!roomForAll(plan, files, percent)) {
    for (const auto* f : files) out.Failed.push_back({f->Path, "", "", std::string(kNoRoom)});
    return out;
  }

  FinishInterrupted(sid);
  std::vector<Slot> slots;
  {
    Restoring r(plan, copies, isBait, sid, percent, files.size());
    for (std::int64_t i = 0; i < all; ++i) {
      if (progress) progress(i, all);
      r.put(static_cast<std::size_t>(i), *files[static_cast<std::size_t>(i)]);
    }
    slots = r.finish();
  }  // its log closed
  FinishInterrupted(sid);  // every temporary name is gone already unless a removal failed
  for (auto& s : slots) {
    if (*s.result) {
      out.Bytes += **s.result;
      out.Restored.push_back(std::move(s.done));
    } else {
      s.done.Err = s.result->error().message();
      out.Failed.push_back(std::move(s.done));
    }
  }
  if (progress) progress(all, all);
  return out;
}

namespace detail {

std::string restoreLogFile() { return undoDir() + "\\restoring.log"; }

void RestoreLog::root(const FileHandle& person, const RootInfo& root) { roots_[&person] = root; }
void RestoreLog::naming(const FileHandle& person, const std::string& temp) { add(person, "naming", temp, 0, ""); }
void RestoreLog::made(const FileHandle& person, const std::string& temp, std::uint64_t index) {
  add(person, "made", temp, index, "");
}
void RestoreLog::placing(const FileHandle& person, const std::string& temp, const std::string& rel) {
  add(person, "placing", temp, 0, rel);
}

void RestoreLog::add(const FileHandle& person, std::string_view step, const std::string& temp, std::uint64_t index,
                     const std::string& rel) {
  auto r = roots_.find(&person);
  if (r == roots_.end()) return;
  jsonx::Json line = {{"step", step}, {"root", r->second.Path}, {"id", r->second.ID}, {"moved", r->second.Moved},
                      {"temp", temp}};
  if (index != 0) line["index"] = index;
  if (!rel.empty()) line["rel"] = rel;
  if (!opened_) {
    opened_ = true;
    if (makeUndoDir())
      if (auto dir = platform::OpenRootedFolder(undoDir()))
        if (auto f = platform::RootedAppend(*dir, lastOf(restoreLogFile()))) file_ = std::move(*f);
  }
  // Not flushed: the log is for a process killed midway, whose writes the system still makes.
  if (file_) (void)writeAll(*file_, jsonx::Dump(line) + "\n");
}

}  // namespace detail

void FinishInterrupted(std::string_view sid) {
  const std::string file = detail::restoreLogFile();
  auto text = platform::ReadFile(file);
  if (!text) return;
  struct Temp {
    RootInfo root;
    std::uint64_t index = 0;  // 0 until the file was made
    std::string rel;          // the name it was about to take
  };
  std::map<std::pair<std::string, std::string>, Temp> temps;  // (root path, temporary name)
  for (auto line : str::Split(*text, "\n")) {
    auto j = jsonx::Parse(line);
    if (!j || !j->is_object()) continue;  // a line cut off by the kill
    auto field = [&](const char* k) {
      return j->contains(k) && (*j)[k].is_string() ? (*j)[k].get<std::string>() : std::string();
    };
    std::string root = field("root"), temp = field("temp");
    if (root.empty() || temp.empty()) continue;
    Temp& t = temps[{root, temp}];
    t.root = {root, field("id"), j->contains("moved") && (*j)["moved"].is_boolean() && (*j)["moved"].get<bool>()};
    if (j->contains("index") && (*j)["index"].is_number_unsigned()) t.index = (*j)["index"].get<std::uint64_t>();
    if (std::string rel = field("rel"); !rel.empty()) t.rel = rel;
  }
  bool cleared = true;
  std::map<std::string, FileHandle> opened;
  for (const auto& [at, t] : temps) {
    const std::string& temp = at.second;
    auto mine = opened.find(t.root.Path);
    if (mine == opened.end()) {
      auto h = openRoot(t.root.Path, t.root.ID, t.root.Moved, sid);
      if (!h) {
        cleared = false;
        continue;
      }
      mine = opened.emplace(t.root.Path, std::move(*h)).first;
    }
    const FileHandle& person = mine->second;
    auto looked = platform::RootedLstat(person, temp);
    if (!looked) {
      if (!notFound(looked.error())) cleared = false;
      continue;
    }
    // Only the file the restore made: by its index once made, else still empty.
    bool ours = t.index != 0 ? looked->FileIndex == t.index : looked->Regular && looked->Size == 0;
    if (!ours) continue;
    if (t.index != 0 && !t.rel.empty()) {
      auto there = platform::RootedLstat(person, t.rel);
      if (!there && notFound(there.error()))
        if (auto dir = detail::openDirIn(person, parentRel(t.rel))) (void)detail::place(person, *dir, temp, t.rel);
    }
    if (!platform::RootedRemove(person, temp)) cleared = false;
  }
  if (cleared) (void)platform::RemoveFile(file);
}

void Record(Outcome& o) {
  o.Record.clear();
  std::string dir = detail::undoDir();
  if (!detail::makeUndoDir()) return;
  auto folder = platform::OpenRootedFolder(dir);
  if (!folder) return;
  std::string text = OutcomeJSON(o, 2) + "\n";
  // Written whole under a temporary name, then linked to a name no other record has.
  std::string temp;
  std::optional<FileHandle> f;
  for (int n = 0; n < kMaxNumber && !f; ++n) {
    temp = fmt::format(".restore-{}.tmp", str::HexEncode(platform::RandomBytes(6)));
    if (auto made = platform::RootedCreate(*folder, temp)) f = std::move(*made);
  }
  if (!f) return;
  bool ok = writeAll(*f, text) && platform::FlushFileBuffers(*f);
  f->Close();
  for (int n = 1; ok && n < kMaxNumber; ++n) {
    std::string name = detail::recordName(o, n);
    auto linked = platform::RootedLink(*folder, temp, name);
    if (linked) {
      o.Record = dir + "\\" + name;
      break;
    }
    if (!Is(linked.error(), codes::kAlreadyExists)) break;
  }
  (void)platform::RootedRemove(*folder, temp);  // the record, if any, has its own name now
}

}  // namespace veq::undo
