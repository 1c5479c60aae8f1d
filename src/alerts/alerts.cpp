/*
 * Stores each alert as one JSON file named by its id, and works out counts and possible answers
 * from the stored ones. Reads go through readBytes and Decode, and the id comes from the file
 * name. Update edits a stored alert under the alerts lock, while saveFromService merges the
 * service's copy into the one on disk and still writes when the lock can't be had. Tally counts
 * from the newest files and keeps what it read, so an unchanged file isn't parsed twice. Answers
 * and CutOff compare an alert with the config state.
 */
#include "alerts/alerts.h"


#include <algorithm>

#include "alerts/internal.h"
#include "alerts/texts.h"
#include "base/fmtx.h"
#include "base/jsonx.h"
#include "base/jsonx_fields.h"
#include "base/no_destructor.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "procinfo/procinfo.h"
#include "safefile/safefile.h"

namespace veq::alerts {

static_assert(kOmit == jsonx::kOmitEmpty, "the header's omit flag must be the JSON helper's");

namespace {

// How many of the newest alerts the status counts read.
constexpr std::size_t kCounted = 500;
// The longest text Load takes as an id or part of one; ids are 20 characters.
constexpr std::size_t kMaxIDText = 64;
// How often a save without the alerts lock merges again when the file keeps changing under it;
// after that it writes anyway, as an alert must never be lost.
constexpr int kMergeRounds = 50;

// Only the id alphabet ever reaches a file name: what Save writes, Load finds.
bool idText(std::string_view s) {
  // Empty text passes here, which Load relies on; IDShape adds the test for empty. Dots and
  // slashes are outside the alphabet, so an id can't lead out of the folder.
  if (s.size() > kMaxIDText) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

bool savableID(std::string_view id) { return IDShape(id); }

// Covers a missing file as well as a missing folder.
bool notFound(const Error& e) { return Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound); }

// An alert file's bytes, never through a link planted in the folder.
Result<std::string> readBytes(const std::string& path) {
  auto f = safefile::OpenRead(path);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = platform::ReadHandle(f->Handle, buf);
    if (!n) return Fail(n.error().Wrap("read " + path));
    // A read of 0 bytes is the end of the file. After an error the part already read is dropped,
    // so no caller sees half an alert.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The file name is the id, whatever the file says inside.
Result<Alert> readAlert(std::string_view id) {
  auto data = readBytes(file(id));
  if (!data) return Fail(data.error());
  auto a = Decode(*data);
  if (a) a->ID = std::string(id);
  return a;
}

bool sameAction(const ActionResult& a, const ActionResult& b) {
  // The time takes part, so the same action done twice stays two entries after a merge.
  return a.Action == b.Action && a.OK == b.OK && a.Detail == b.Detail && a.Time.Equal(b.Time);
}

// Windows paths ignore case. Only access and path are compared, so a repeated touch of one bait in
// the same way counts as already known.
bool sameHit(const BaitHit& a, const BaitHit& b) { return a.Access == b.Access && str::EqualFold(a.Path, b.Path); }

// The copy on disk now, as bytes and decoded; none when there is no whole alert there.
struct OnDisk {
  // Kept even when they don't decode, as saveFromService compares them to see whether the file
  // changed.
  std::string bytes;
  std::optional<Alert> alert;
};
OnDisk readDisk(const std::string& path) {
  OnDisk d;
  auto data = readBytes(path);
  if (!data) return d;
  d.bytes = std::move(*data);
  if (auto a = Decode(d.bytes)) d.alert = std::move(*a);
  return d;
}

}  // namespace

// ---- the record ----

void Alert::AddAction(std::string_view action, const std::optional<Error>& err, std::string_view detail) {
  ActionResult r;
  r.Action = std::string(action);
  r.Time = Now();
  if (!err) {
    r.OK = true;
    r.Detail = std::string(detail);
  } else {
    r.OK = false;
    // The trim covers an empty detail, which would leave a leading space before the error's
    // message.
    r.Detail = std::string(str::TrimSpace(std::string(detail) + " " + err->message()));
  }
  Actions.push_back(std::move(r));
}

bool Alert::Did(std::string_view action) const {
  // A failed attempt doesn't count as done.
  return std::any_of(Actions.begin(), Actions.end(), [&](const ActionResult& r) { return r.OK && r.Action == action; });
}

bool Alert::Ticked(std::string_view key) const { return std::find(Ticks.begin(), Ticks.end(), key) != Ticks.end(); }

void Alert::SetTick(std::string_view key, bool on) {
  // Removed first in both cases, so a key is listed at most once and ticking it twice changes
  // nothing more.
  std::erase(Ticks, std::string(key));
  if (on) Ticks.emplace_back(key);
}

const Takedown* Alert::TakedownOf(std::string_view value) const {
  for (const auto& t : Takedowns) {
    // The pointer leads into Takedowns and holds only until that list changes.
    if (t.Value == value) return &t;
  }
  return nullptr;
}

void Alert::SetTakedown(const Takedown& t) {
  for (auto& have : Takedowns) {
    if (have.Value == t.Value) {
      // Replaced in place, so there is one entry for each value and the order stays.
      have = t;
      return;
    }
  }
  Takedowns.push_back(t);
}

std::string Alert::ExeName() const {
  if (!Process) return "VEQ";
  // On Windows, PID 4 is the System process, which has no image path of its own.
  if (Process->Image.empty()) return Process->PID == 4 ? "System (kernel / network share)" : "unknown process";
  return procinfo::BaseName(Process->Image);
}

std::vector<std::string> Mine::Lines() const {
  std::vector<std::string> out;
  // Both come from the miner itself.
  if (!Wallet.empty()) out.push_back("Wallet it mines for: " + Visible(Wallet));
  if (!Agent.empty()) out.push_back("Miner: " + Visible(Agent));
  return out;
}

bool Hosted::File() const {
  return !Path.empty() && !Remote && !Missing && !Unchecked && Skip.empty() && Bait.empty() && Kind != "url" &&
         Kind != "code";
}

std::string StepKey(std::string_view step) {
  std::string_view s = str::TrimSpace(step);
  // Six bytes of the hash give a key of 12 hex digits. The key follows the step's text, so
  // rewording a step loses the ticks stored for it; spaces around it don't matter.
  return str::HexEncode(Sha256Sum(s).substr(0, 6));
}

std::string BrowserName(std::string_view pathOrName) {
  auto i = pathOrName.find_last_of("\\/");
  std::string_view base = i == std::string_view::npos ? pathOrName : pathOrName.substr(i + 1);
  std::string n = str::ToLower(base);
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  if (n == "brave" || n == "brave browser" || n == "brave-browser") return "Brave";
  if (n == "chrome" || n == "google chrome" || n == "google-chrome") return "Chrome";
  if (n == "msedge" || n == "microsoft edge" || n == "microsoft-edge") return "Edge";
  if (n == "firefox" || n == "firefox-bin" || n == "firefox-esr") return "Firefox";
  // An unknown name comes back with its own case and extension: "C:\Apps\Opera.exe" gives
  // "Opera.exe", while "msedge.exe" gives "Edge".
  return std::string(base);
}

// ---- encoding ----

std::string Encode(const Alert& a) { return jsonx::Marshal(a, 2); }

Result<Alert> Decode(std::string_view text) {
  Alert a;
  if (auto s = jsonx::Unmarshal(text, a); !s) return Fail(s.error());
  return a;
}

// ---- ids and files ----

std::string NewID(const veq::Time& t) {
  // "2006-01-02T15:04:05..." in the time's own zone.
  std::string s = FormatRFC3339(t);
  // Noon on 2025-03-04 gives "20250304-120000-" and four random hex digits, 20 characters in all.
  // The fixed width makes text order the order of time, which the newest-first listing needs; the
  // random part tells apart alerts of one second.
  std::string id = s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) +
                   s.substr(17, 2) + "-";
  return id + str::HexEncode(platform::RandomBytes(2));
}

std::string ShortID(std::string_view id) {
  // "20250304-120000-a1b2" gives "a1b2", which Load accepts as the end of an id. Text with no
  // dash, or only a leading one, comes back whole.
  auto p = id.rfind('-');
  if (p == std::string_view::npos || p == 0) return std::string(id);
  return std::string(id.substr(p + 1));
}

// The id goes in unchecked, so text from outside must pass idText or IDShape first.
std::string file(std::string_view id) { return winpath::Join({paths::AlertsDir(), std::string(id) + ".json"}); }

namespace {

// The alert files in the folder, newest id first, each with its folder entry.
Result<std::vector<std::pair<std::string, platform::DirEntry>>> stored() {
  auto entries = platform::ReadDir(paths::AlertsDir());
  if (!entries) {
    // No folder yet means no alerts, not a failure.
    if (notFound(entries.error())) return std::vector<std::pair<std::string, platform::DirEntry>>{};
    return Fail(entries.error());
  }
  std::vector<std::pair<std::string, platform::DirEntry>> out;
  for (auto& e : *entries) {
    // Longer than 5 characters, so a file named just ".json" doesn't yield an empty id.
    if (e.name.size() > 5 && e.name.ends_with(".json")) {
      std::string id = e.name.substr(0, e.name.size() - 5);
      out.emplace_back(std::move(id), std::move(e));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

}  // namespace

Result<std::vector<std::string>> ids() {
  auto all = stored();
  if (!all) return Fail(all.error());
  std::vector<std::string> out;
  out.reserve(all->size());
  for (auto& [id, e] : *all) out.push_back(std::move(id));
  return out;
}

// ---- the store ----

bool IDShape(std::string_view id) { return !id.empty() && idText(id); }

Status Save(const Alert& a) {
  if (!savableID(a.ID)) return Failf("alert id {} can't name a file", Quote(a.ID));
  // Replaces whatever is stored, without merging, so a caller must have read the current copy
  // under the lock if its changes are to be kept.
  return platform::WriteFileAtomic(file(a.ID), Encode(a));
}

Result<Alert> Load(std::string_view id) {
  // Refused before a path is built from it.
  if (!idText(id)) return Fail("no alert " + Quote(id));
  // Empty text goes on to the matching below, where it fits every alert: with one stored it loads
  // that one, with more it is refused as ambiguous.
  auto a = id.empty() ? Result<Alert>(Fail(Error("no alert", codes::kFileNotFound))) : readAlert(id);
  // Only a missing file leads to matching; a damaged one reports its own error instead of giving
  // way to another alert.
  if (!a && notFound(a.error())) {
    std::vector<std::string> all;
    if (auto l = ids()) all = std::move(*l);
    std::vector<std::string> matches;
    for (const auto& have : all) {
      // The start of an id picks by date, such as "20250304", and the end picks by the short id.
      if (have.starts_with(id) || have.ends_with(id)) matches.push_back(have);
    }
    if (matches.empty()) return Fail("no alert " + Quote(id));
    if (matches.size() > 1) return Failf("{} matches {} alerts; be more specific", Quote(id), matches.size());
    a = readAlert(matches.front());
  }
  return a;
}

Result<std::vector<Alert>> List(int n) {
  auto all = ids();
  if (!all) return Fail(all.error());
  std::vector<Alert> out;
  for (const auto& id : *all) {
    // With n of 0 or less the whole list is read. Files that can't be read are skipped and don't
    // use up n.
    if (n > 0 && static_cast<int>(out.size()) >= n) break;
    auto a = readAlert(id);
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

Result<Alert> Update(std::string_view id, const std::function<void(Alert&)>& edit) {
  auto lock = config::LockAlerts();
  if (!lock) return Fail(lock.error());
  // Read after the lock is taken, so the edit builds on the newest stored copy.
  auto a = Load(id);
  if (!a) return Fail(a.error());
  edit(*a);
  // The result is looked at only after the lock is given back, so a failed write releases it as
  // well.
  auto saved = Save(*a);
  (*lock)();
  if (!saved) return Fail(saved.error());
  return a;
}

Status SaveFromService(const Alert& a) { return saveFromService(a, config::LockAlerts); }

Status saveFromService(const Alert& a, const LockFn& lock) {
  // Checked here too, as the path without the lock writes the file without going through Save.
  if (!savableID(a.ID)) return Failf("alert id {} can't name a file", Quote(a.ID));
  std::string path = file(a.ID);
  auto held = lock();
  if (held) {
    // Read under the lock, so an Update can't slip in between this read and the write.
    OnDisk disk = readDisk(path);
    Alert out = disk.alert ? Merge(&*disk.alert, a) : a;
    auto s = Save(out);
    (*held)();
    return s;
  }
  // No lock: an alert is never dropped, but an answer the person gave meanwhile must survive.
  // The merge is made against the copy on disk as it is right before the rename; when that copy
  // changed while the merged one was written, it is merged and written again.
  for (int round = 0;; ++round) {
    OnDisk disk = readDisk(path);
    std::string bytes = Encode(disk.alert ? Merge(&*disk.alert, a) : a);
    bool changed = false;
    platform::AtomicOptions opts;
    // Rounds 0 to 49 check for a change before the rename; round 50 goes without the check, which
    // ends the loop with a write.
    if (round < kMergeRounds) {
      opts.beforeRename = [&]() -> Status {
        auto now = readBytes(path);
        // A file that can't be read counts as empty text here and in readDisk, so one missing both
        // times is unchanged.
        if ((now ? *now : std::string()) == disk.bytes) return {};
        changed = true;
        return Fail("the alert changed meanwhile");
      };
    }
    auto s = platform::WriteFileAtomic(path, bytes, opts);
    // Only a change seen by the check is worth another round; a failure such as a full disk is
    // returned at once.
    if (s || !changed) return s;
  }
}

// Starts from the service's copy and takes from the disk what the service may not know of. Neither
// argument is changed.
Alert Merge(const Alert* disk, const Alert& service) {
  if (!disk) return service;
  Alert r = service;
  // An alert resolved on disk stays resolved though the service still holds it as open, and the
  // note stored with that answer wins too.
  if (disk->Status == kResolved && service.Status != kResolved) {
    r.Status = std::string(kResolved);
    r.Note = disk->Note;
  }
  if (r.Note.empty()) r.Note = disk->Note;
  if (r.Undone.IsZero()) r.Undone = disk->Undone;
  // Entries found only on disk go after the service's own, so the merged list isn't sorted by
  // time.
  for (const auto& d : disk->Actions) {
    bool known = std::any_of(service.Actions.begin(), service.Actions.end(),
                             [&](const ActionResult& s) { return sameAction(s, d); });
    if (!known) r.Actions.push_back(d);
  }
  for (const auto& d : disk->Baits) {
    bool known =
        std::any_of(service.Baits.begin(), service.Baits.end(), [&](const BaitHit& s) { return sameHit(s, d); });
    if (!known) r.Baits.push_back(d);
  }
  // Taken from the disk even when empty, so a tick or takedown set only in the service's copy
  // doesn't survive a merge.
  r.Ticks = disk->Ticks;
  r.Takedowns = disk->Takedowns;
  if (!service.Autopsy) {
    r.Autopsy = disk->Autopsy;
  } else if (disk->Autopsy && service.Autopsy->Evidence.empty() && !disk->Autopsy->Evidence.empty()) {
    // The evidence and the memory image move together, and only when the service's autopsy has no
    // evidence; its other fields stay the service's.
    r.Autopsy->Evidence = disk->Autopsy->Evidence;
    r.Autopsy->MemoryImage = disk->Autopsy->MemoryImage;
  }
  return r;
}

// ---- counts and answers ----

namespace {

void count(Counts& c, const Alert& a, const config::State* st) {
  // Waiting and CutOff are counted among open alerts only, so neither can exceed Open. Without a
  // state, Open alone is counted.
  if (a.Status != kOpen) return;
  ++c.Open;
  if (!st) return;
  if (!Answers(a, st).empty()) ++c.Waiting;
  if (CutOff(a, st)) ++c.CutOff;
}

// What the counts read of a stored alert. Its hits, actions and autopsy and the process's modules,
// connections and parents, most of its size, are skipped while the file is parsed: the service
// counts after every catch, and building whole alerts to throw them away left its heap spotted.
Result<Alert> readHead(std::string_view id) {
  auto data = readBytes(file(id));
  if (!data) return Fail(data.error());
  // Must name every field that count, Answers and CutOff look at, apart from the id. A field they
  // read but this list lacks would keep its default, and the counts would go wrong without an
  // error.
  auto j = jsonx::ParseFields(*data, {"time", "kind", "test", "status", "verdict", "process.image"});
  if (!j) return Fail(j.error());
  Alert a;
  if (auto s = jsonx::ReadValue(*j, a); !s) return Fail(s.error());
  a.ID = std::string(id);
  return a;
}

}  // namespace

// Uses a Tally made for this one call, so nothing is reused and each counted file is parsed.
SummaryCounts Summary(const config::State* st) { return Tally().Count(st); }

platform::RecordHeap& Tally::KeptReads::Heap() {
  // One heap shared by every Tally and never destroyed, so records freed while the process exits
  // still have it.
  static NoDestructor<platform::RecordHeap> heap;
  return *heap;
}

// The counterpart of alertOf: a field the counts need must be copied in both, or it is lost
// between parsing and counting.
Tally::Read Tally::readOf(const Alert& a, std::uint64_t size, const veq::Time& written) {
  Read r;
  r.size = size;
  r.written = written;
  r.time = a.Time;
  r.kind = a.Kind;
  r.status = a.Status;
  r.test = a.Test;
  r.process = a.Process.has_value();
  if (a.Process) r.image = a.Process->Image;
  r.keepRunning = a.Verdict.KeepRunning;
  r.host = a.Verdict.Host;
  return r;
}

Alert Tally::alertOf(std::string_view id, const Read& r) {
  // A partial alert, holding just what Read keeps. It must not be saved, as its hits and actions
  // are missing.
  Alert a;
  a.ID = std::string(id);
  a.Time = r.time;
  a.Kind = std::string(r.kind);
  a.Status = std::string(r.status);
  a.Test = r.test;
  if (r.process) a.Process.emplace().Image = std::string(r.image);
  a.Verdict.KeepRunning = r.keepRunning;
  a.Verdict.Host = r.host;
  return a;
}

SummaryCounts Tally::Count(const config::State* st) {
  SummaryCounts out;
  auto all = stored();
  if (!all) return out;
  // Covers every alert file in the folder, while the counts below come from at most the 500 newest
  // that can be read.
  out.Total = static_cast<int>(all->size());
  std::lock_guard lock(mu_);
  Reads now;
  Counts c;
  for (const auto& [id, e] : *all) {
    if (now.size() == kCounted) break;
    auto was = kept_.find(id);
    // Size and write time stand for the content: when both match, the file isn't opened.
    if (was != kept_.end() && was->second.size == e.size && was->second.written.Equal(e.modified)) {
      // Moves the record over without copying it, and leaves was unusable.
      now.insert(kept_.extract(was));
    } else {
      auto head = readHead(id);
      // Nothing is kept for a file that fails, so the next Count tries it again.
      if (!head) continue;
      now.emplace(text(id), readOf(*head, e.size, e.modified));
    }
    Alert a = alertOf(id, now.find(id)->second);
    count(c, a, st);
    // The files come newest first, so the first one not noted is the latest. The move comes after
    // count, which still needs the alert.
    if (!out.Latest && a.Status != kNoted) out.Latest = std::move(a);
  }
  // Records not carried over belong to alerts that were deleted or are no longer among those
  // counted, and go here.
  kept_ = std::move(now);
  out.Open = c.Open;
  out.Waiting = c.Waiting;
  out.CutOff = c.CutOff;
  return out;
}

std::size_t Tally::Kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

Counts CountsOf(const std::vector<Alert>& list, const config::State* st) {
  Counts c;
  for (const auto& a : list) count(c, a, st);
  return c;
}

const Alert* Latest(const std::vector<Alert>& list) {
  // Relies on the list being newest first, as List returns it. The pointer leads into the caller's
  // list.
  for (const auto& a : list) {
    if (a.Status != kNoted) return &a;
  }
  return nullptr;
}

bool CutOff(const Alert& a, const config::State* st) {
  if (!st || a.Status != kOpen || a.Test || !a.Process || a.Process->Image.empty()) return false;
  // Matched by the program's path and not by alert id, so an alert also counts as cut off when its
  // program was blocked over another alert.
  return std::any_of(st->Blocked.begin(), st->Blocked.end(),
                     [&](const config::BlockedProgram& b) { return paths::Same(b.Path, a.Process->Image); });
}

std::vector<std::string> Answers(const Alert& a, const config::State* st) {
  std::vector<std::string> out;
  // An empty list means there is nothing to answer, and count then doesn't add the alert to
  // Waiting.
  if (a.Status != kOpen || a.Test || !a.Process) return out;
  bool frozen = false, blocked = false, isolating = false;
  if (st) {
    // Holds are matched by alert id, so a program frozen or blocked over another alert offers no
    // kill or resume here.
    frozen = std::any_of(st->Frozen.begin(), st->Frozen.end(),
                         [&](const config::FrozenProcess& f) { return f.AlertID == a.ID; });
    blocked = std::any_of(st->Blocked.begin(), st->Blocked.end(),
                          [&](const config::BlockedProgram& b) { return b.AlertID == a.ID; });
    isolating = st->Isolation && st->Isolation->AlertID == a.ID;
  }
  bool held = frozen || blocked;
  const std::string& k = a.Kind;
  if (a.Verdict.KeepRunning) {
    // A program judged fit to keep running can be killed only while frozen; a block alone offers
    // just resume.
    if (frozen) out.emplace_back("kill");
    if (held) out.emplace_back("resume");
  } else if (a.Verdict.Host || k == "miner" || k == "password" || k == "elevate") {
    // These alerts never offer trust, so a "miner" alert with nothing held gets no answer from
    // this branch.
    if (held) {
      out.emplace_back("kill");
      out.emplace_back("resume");
    }
  } else if (k == "read" || k == "clipper" || k == "write" || k == "delete" || k == "defender") {
    if (!a.Process->Image.empty()) {
      if (held) {
        out.emplace_back("kill");
        out.emplace_back("resume");
      }
      // Trust needs a program path but no hold: a "read" alert gives kill, resume and trust while
      // its program is frozen, and trust alone otherwise.
      out.emplace_back("trust");
    }
  }
  // Depends on neither the kind nor the verdict, only on this alert being the one that isolated
  // the machine.
  if (isolating) out.emplace_back("release");
  return out;
}

}  // namespace veq::alerts
