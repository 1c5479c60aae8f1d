/*
 * Takes shadow copies of the disks that hold the person's folders and sizes each disk's shadow
 * storage to leave room for them. Take and Refit read a disk's figures from System; FitLimit
 * decides from those and the stored record alone, and fitLimit stores the decision before it
 * resizes anything. Copies, baselines, storage records and disk figures live in the undo state,
 * read through loadState and changed through update. Take and Refit ask for the held lock as a
 * parameter, though they don't use its value.
 */
#include "undo/manage.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "undo/status.h"

namespace veq::undo {
namespace {

config::UndoCopy recordOf(const Copy& c) {
  config::UndoCopy u;
  u.ID = c.ID;
  u.Volume = c.Volume;
  u.Device = c.Device;
  u.Created = c.Created;
  return u;
}

// Divides first, which keeps the product small and loses less than 100 bytes times Cap: 500 GB at
// a Cap of 3 gives 15 GB.
std::int64_t wantedShare(const Policy& p, const Space& s) { return s.Total / 100 * p.Cap; }

std::string localStamp(const Time& t) { return FormatLogStamp(t.Local()).substr(0, 19); }

}  // namespace

// A root that doesn't resolve is passed over; its error is returned only when no root resolves at
// all.
Result<std::vector<std::string>> Volumes(System& sys, const config::UserInfo& person) {
  auto scope = Scope(person);
  if (scope.Roots.empty()) return Fail("VEQ doesn't know whose files to protect");
  std::vector<std::string> out;
  std::optional<Error> first;
  for (const auto& root : scope.Roots) {
    auto v = sys.VolumeOf(root);
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    // Two folders on one disk must give one entry, whatever the case of the names, or Take would
    // copy that disk twice.
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& x) { return str::EqualFold(x, *v); });
    if (!seen) out.push_back(*v);
  }
  if (out.empty() && first) return Fail(*first);
  return out;
}

std::vector<config::UndoCopy> Copies() {
  auto st = loadState();
  if (!st || !st->Undo) return {};
  return st->Undo->Copies;
}

std::int64_t baseline(std::string_view volume) {
  auto st = loadState();
  if (!st || !st->Undo) return 0;
  auto it = st->Undo->Baselines.find(str::ToLower(volume));
  return it == st->Undo->Baselines.end() ? 0 : it->second;
}

void setBaseline(std::string_view volume, std::int64_t bytes) {
  (void)update([&](config::UndoState& u) { u.Baselines[str::ToLower(volume)] = bytes; });  // measured again next time
}

// Without the check on total, an unread disk size of 0 would make any limit from 0 up count as
// huge.
bool huge(std::int64_t limit, std::int64_t total) { return limit == -1 || (total > 0 && limit >= total / 2); }

std::int64_t shrinkMargin(std::int64_t total) { return total / 200; }

// Limit means something only when Change is true; Record is to be stored either way. Set holds the
// limit last seen or asked for, so a different s.Max means that someone else changed it.
Fit FitLimit(const std::optional<config::UndoStorage>& record, const Space& s, std::int64_t wanted) {
  if (!s.Known || s.Max == 0 || wanted <= 0) return {0, false, record};
  if (!record) {
    config::UndoStorage r;
    r.Before = s.Max;
    if (huge(s.Max, s.Total)) {
      r.Set = s.Max;
      return {0, false, r};
    }
    r.Set = s.Max + wanted;
    return {s.Max + wanted, true, r};
  }
  // Nothing here clears Theirs, so a limit once changed by someone else stays out of VEQ's hands.
  if (record->Theirs) return {0, false, record};
  if (record->Set != s.Max) {
    auto r = *record;
    r.Theirs = true;
    r.Set = s.Max;
    return {0, false, r};
  }
  if (!record->Created && huge(record->Before, s.Total)) return {0, false, record};
  // With 15 GB wanted, a limit that was 10 GB before becomes 25 GB; an area that VEQ's copy
  // created gets 15 GB.
  std::int64_t target = record->Created ? wanted : record->Before + wanted;
  bool raise = s.Max != -1 && s.Max <= target;
  // Windows deletes shadow copies to fit a smaller area, so the limit is lowered only to a target
  // above the use plus the margin. On 500 GB with 18 GB used, a target of 20 GB is under 20.5 GB
  // and the limit stays.
  bool roomy = target >= s.Used + shrinkMargin(s.Total);
  if ((raise || roomy) && s.Max != target) {
    auto r = *record;
    r.Set = target;
    return {target, true, r};
  }
  return {0, false, record};
}

std::vector<config::UndoStorage> withStorage(const std::vector<config::UndoStorage>& records, std::string_view volume,
                                             const std::optional<config::UndoStorage>& record) {
  std::vector<config::UndoStorage> out;
  for (const auto& r : records)
    if (!str::EqualFold(r.Volume, volume)) out.push_back(r);
  // With no record the volume just drops out, which is how a failed first resize restores the
  // list.
  if (record) out.push_back(*record);
  return out;
}

::veq::Status fitLimit(System& sys, std::string_view volume, std::int64_t wanted, bool created, const Space& s) {
  std::optional<config::UndoStorage> former;
  Fit fit;
  bool turnedTheirs = false;
  auto stored = update([&](config::UndoState& u) {
    // Cleared at the start of the callback, so that a repeated run can't keep a record found by an
    // earlier one.
    former.reset();
    for (const auto& r : u.Storage)
      if (str::EqualFold(r.Volume, volume)) former = r;
    std::optional<config::UndoStorage> start = former;
    if (created && !start) {
      config::UndoStorage r;
      r.Volume = std::string(volume);
      r.Created = true;
      // Set equals the limit the system chose, otherwise FitLimit would take it for someone's
      // change.
      r.Set = s.Max;
      start = r;
    }
    fit = FitLimit(start, s, wanted);
    if (fit.Record) fit.Record->Volume = std::string(volume);
    // True only on the turn to Theirs, so the change is logged once and not at each later fit.
    turnedTheirs = fit.Record && fit.Record->Theirs && !(start && start->Theirs);
    u.Storage = withStorage(u.Storage, volume, fit.Record);
  });
  // The record is stored before the resize: a limit set but not recorded would look like someone
  // else's at the next fit.
  if (!stored) return Fail(stored.error().WithMessage(
      fmt::format("VEQ's state: {} (the limit is left as it is)", stored.error().message())));
  if (turnedTheirs)
    logf(fmt::format("ransomware undo: someone changed the shadow storage limit of {} to {}: VEQ leaves it as it is",
                     volume, Size(s.Max)));
  if (!fit.Change) return {};
  if (auto r = sys.Resize(volume, fit.Limit); !r) {
    // The record goes back to what it was, so that it names the limit the system has.
    (void)update([&](config::UndoState& u) { u.Storage = withStorage(u.Storage, volume, former); });
    return r;
  }
  logf(fmt::format("ransomware undo: shadow storage of {}: at most {} (was {})", volume, Size(fit.Limit), Size(s.Max)));
  return {};
}

// Each disk is handled on its own: a failure or skip on one moves on to the next, so Made and Err
// can both be filled.
Taken Take(const Held&, System& sys, const config::Config& cfg, const Time& now) {
  Taken t;
  if (auto s = sys.Supported(); !s) {
    t.Err = Fail(s.error());
    return t;
  }
  auto volumes = Volumes(sys, cfg.User);
  if (!volumes) {
    t.Err = Fail(volumes.error());
    return t;
  }
  Policy p = PolicyOf(cfg.Undo);
  auto own = Copies();
  std::vector<std::string> failures;
  for (const auto& volume : *volumes) {
    auto read = sys.Space(volume);
    if (read.Err && read.Space.Total == 0) {
      failures.push_back(read.Err->message());
      continue;
    }
    Space s = read.Space;
    auto count = std::count_if(own.begin(), own.end(),
                               [&](const config::UndoCopy& c) { return str::EqualFold(c.Volume, volume); });
    if (count >= p.MaxCopies) {
      t.Skips.push_back(fmt::format("VEQ already has {} copies of this disk", count));
      continue;
    }
    // With no copy of VEQ's on the disk, all the space in use belongs to others. Later the two
    // can't be told apart, so the stored figure serves.
    if (count == 0) setBaseline(volume, s.Used);
    s.Others = baseline(volume);
    if (auto why = Room(p, s); !why.empty()) {
      t.Skips.push_back(why);
      continue;
    }
    std::int64_t wanted = wantedShare(p, s);
    // A limit of 0 means there is no storage area yet; it can be sized only once the first copy
    // has created it.
    bool fresh = s.Known && s.Max == 0;
    if (!fresh) {
      if (auto f = fitLimit(sys, volume, wanted, false, s); !f) {
        failures.push_back("setting the space limit: " + f.error().message());
        continue;
      }
    }
    auto made = sys.Create(volume);
    if (!made) {
      failures.push_back(made.error().message());
      continue;
    }
    if (fresh) {
      auto again = sys.Space(volume);
      if (!again.Err) (void)fitLimit(sys, volume, wanted, true, again.Space);  // sized again at the next copy
    }
    made->Ours = true;
    made->Kind = std::string(kKindOurs);
    logf(fmt::format("ransomware undo: made {} ({})", made->ID, localStamp(made->Created)));
    auto rec = recordOf(*made);
    // The journal first: a copy whose state write is lost is found again from it.
    note("made", rec);
    // A copy missing from the state wouldn't count towards MaxCopies, so it is deleted and
    // reported as a failure.
    if (auto s2 = update([&](config::UndoState& u) { u.Copies.push_back(rec); }); !s2) {
      (void)sys.Delete(*made);  // a copy left behind is found by Reconcile from its "made" line
      failures.push_back("recording it: " + s2.error().message());
      continue;
    }
    t.Made.push_back(*made);
  }
  std::string failed = str::Join(failures, "; ");
  std::string skipped = str::Join(t.Skips, "; ");
  (void)update([&](config::UndoState& u) {  // the copies stand whether or not the summary is stored
    u.LastTry = now;
    u.LastError = failed;
    u.LastSkip = skipped;
  });
  NoteDisks(sys, cfg);
  if (!failures.empty()) t.Err = Fail(failed);
  return t;
}

bool DueNow(System& sys, const config::Config& cfg, const Time& now) {
  auto volumes = Volumes(sys, cfg.User);
  if (!volumes) return false;
  Policy p = PolicyOf(cfg.Undo);
  auto own = Copies();
  return std::any_of(volumes->begin(), volumes->end(), [&](const std::string& v) { return Due(p, v, own, now); });
}

// The list is replaced whole: a disk that can't be read now drops out, but when no volume resolves
// the old list stays.
void NoteDisks(System& sys, const config::Config& cfg) {
  auto volumes = Volumes(sys, cfg.User);
  if (!volumes) return;
  std::vector<config::UndoDisk> disks;
  for (const auto& v : *volumes) {
    auto read = sys.Space(v);
    if (read.Err && read.Space.Total == 0) continue;
    config::UndoDisk d;
    d.Volume = v;
    d.Total = read.Space.Total;
    d.Free = read.Space.Free;
    d.Known = read.Space.Known;
    d.Used = read.Space.Used;
    d.Max = read.Space.Max;
    d.At = Now();
    disks.push_back(d);
  }
  (void)update([&](config::UndoState& u) { u.Disks = disks; });  // figures are read again next time
}

::veq::Status Refit(const Held&, System& sys, const config::Config& cfg) {
  auto volumes = Volumes(sys, cfg.User);
  if (!volumes) return Fail(volumes.error());
  Policy p = PolicyOf(cfg.Undo);
  std::vector<std::string> failures;
  for (const auto& v : *volumes) {
    auto read = sys.Space(v);
    // Stricter than Take: any reading error passes the disk over, even with a known Total, and
    // isn't reported.
    if (read.Err) continue;
    if (auto f = fitLimit(sys, v, wantedShare(p, read.Space), false, read.Space); !f)
      failures.push_back(f.error().message());
  }
  if (!failures.empty()) return Fail(str::Join(failures, "; "));
  return {};
}

}  // namespace veq::undo
