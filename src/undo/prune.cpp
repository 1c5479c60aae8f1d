// Pruning, vanished copies, holds, and turning undo off.
#include "undo/prune.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "undo/manage.h"
#include "undo/planfor.h"
#include "undo/status.h"

namespace veq::undo {
namespace {

// Upper bound on the Vanished list in the state; the entries added first are dropped first.
constexpr std::size_t kVanishedKept = 64;

// Ours and Kind stay at their defaults, as the record has no such fields to fill them from.
Copy copyOf(const config::UndoCopy& u) {
  Copy c;
  c.ID = u.ID;
  c.Volume = u.Volume;
  c.Device = u.Device;
  c.Created = u.Created;
  return c;
}

bool sameID(const config::UndoCopy& c, std::string_view id) { return str::EqualFold(c.ID, id); }

// Takes the copy off the record when the record still has it and it is not held now: a hold made
// since the policy looked wins. The record as it was, when it was taken off.
std::optional<config::UndoCopy> forget(const std::string& id, const Time& now) {
  std::optional<config::UndoCopy> taken;
  auto stored = update([&](config::UndoState& u) {
    // Each run of the callback starts from nothing, so taken reflects only the record that run was
    // given.
    taken.reset();
    auto it = std::find_if(u.Copies.begin(), u.Copies.end(), [&](const config::UndoCopy& c) { return sameID(c, id); });
    if (it == u.Copies.end() || it->Held.After(now)) return;
    taken = *it;
    std::erase_if(u.Copies, [&](const config::UndoCopy& c) { return sameID(c, id); });
  });
  // A change that was not stored counts as not taken, which keeps the caller from deleting a copy
  // still on the record.
  if (!stored || !taken) return std::nullopt;
  logf(fmt::format("ransomware undo: off VEQ's record: {}", id));
  return taken;
}

void putBack(const std::vector<config::UndoCopy>& copies) {
  if (copies.empty()) return;
  (void)update([&](config::UndoState& u) {  // a copy not put back now comes back through the journal
    for (const auto& c : copies) u.Copies.push_back(c);
  });
}

}  // namespace

// The ending that follows "cop": 1 gives "copy", 0 or 2 gives "copies".
std::string plural(std::int64_t n) { return n == 1 ? "y" : "ies"; }

// Runs whether undo is on or off, so copies left behind by switching it off still age out. Only
// the refit of the storage limit depends on the setting.
Pruned PruneNow(const Held& lock, System& sys, const config::Config& cfg, const Time& now) {
  if (cfg.Undo.On) (void)Refit(lock, sys, cfg);  // a limit not fitted now is fitted at the next pass
  Policy p = PolicyOf(cfg.Undo);
  auto own = Copies();
  std::vector<std::string> volumes;
  for (const auto& c : own)
    if (std::find(volumes.begin(), volumes.end(), c.Volume) == volumes.end()) volumes.push_back(c.Volume);
  Pruned out;
  std::vector<std::string> failures;
  for (const auto& volume : volumes) {
    Space s = sys.Space(volume).Space;  // figures that could not be read are used as they came
    s.Others = baseline(volume);
    // Prune judges the list read at the start; forget checks the record again for each choice, and
    // a copy gone from it or held by now is passed over.
    for (const auto& d : Prune(p, volume, own, s, now)) {
      auto taken = forget(d.Copy.ID, now);
      if (!taken) continue;
      // The record is changed before the system is asked to delete. If the deletion fails, the
      // copy goes back on the record, its message joins Err, and the remaining copies are still
      // tried.
      if (auto del = sys.Delete(copyOf(*taken)); !del) {
        failures.push_back(del.error().message());
        putBack({*taken});
        continue;
      }
      note("deleted", *taken);
      out.Drops.push_back({*taken, d.Why});
    }
  }
  if (!failures.empty()) out.Err = Fail(str::Join(failures, "; "));
  return out;
}

// Finds recorded copies the system no longer has, judges whether Windows removed them, takes them
// off the record and returns those not reported before.
GoneCopies Vanished(System& sys, const config::Config& cfg) {
  GoneCopies out;
  auto own = Copies();
  std::vector<config::UndoCopy> gone;
  for (const auto& c : own)
    if (sys.Gone(copyOf(c))) gone.push_back(c);
  if (gone.empty()) return out;

  // Only what the system's own list confirms counts.
  std::set<std::string> listed;
  std::set<std::string> asked;
  for (const auto& c : gone) {
    if (!asked.insert(c.Volume).second) continue;
    auto l = sys.List(c.Volume);
    // One disk that can't be listed ends the whole check with an empty result and the record
    // untouched, so a failed read is not taken for lost copies.
    if (!l) return out;
    for (const auto& x : *l) listed.insert(str::ToLower(x.ID));
  }
  std::erase_if(gone, [&](const config::UndoCopy& c) { return listed.contains(str::ToLower(c.ID)); });
  if (gone.empty()) return out;

  std::vector<config::UndoCopy> byAge = own;
  std::stable_sort(byAge.begin(), byAge.end(),
                   [](const config::UndoCopy& a, const config::UndoCopy& b) { return a.Created.Before(b.Created); });
  auto isGone = [&](const config::UndoCopy& c) {
    return std::any_of(gone.begin(), gone.end(), [&](const config::UndoCopy& g) { return g.ID == c.ID; });
  };
  bool oldestFirst = true;
  // True when the gone copies are exactly the oldest ones. With 2 gone of 5, places 0 and 1 must
  // be gone and 2 to 4 present; a gap anywhere makes it false.
  for (std::size_t i = 0; i < byAge.size(); ++i) oldestFirst = oldestFirst && isGone(byAge[i]) == (i < gone.size());
  bool remain = own.size() > gone.size();

  bool pressure = false;
  if (remain) {
    auto read = sys.Space(gone.front().Volume);
    const Space& s = read.Space;
    Policy p = PolicyOf(cfg.Undo);
    if (!(read.Err && s.Total == 0) && s.Total >= 1) {
      // The margin is 5 points above MinFree, so with the default of 10 a disk under 15% free
      // counts as short. Failing that, shadow storage filled past 85% of a real limit counts too.
      if (s.Free * 100 < s.Total * (p.MinFree + 5))
        pressure = true;
      else if (s.Known && s.Max > 0)
        pressure = s.Used * 100 > s.Max * 85;
    }
  }
  Time earliest = gone.front().Created;
  for (const auto& c : gone)
    if (c.Created.Before(earliest)) earliest = c.Created;
  // Removal in age order proves little by itself, so it needs surviving copies and a lack of space
  // beside it. What sys.Evicted reports for the earliest gone copy is enough alone.
  out.ByWindows = (oldestFirst && remain && pressure) || sys.Evicted(earliest);

  std::vector<std::string> ids;
  for (const auto& c : gone) ids.push_back(c.ID);
  logf(fmt::format("ransomware undo: gone from the system: {}", str::Join(ids, ", ")));
  for (const auto& c : gone) note("gone", c);
  (void)update([&](config::UndoState& u) {  // a copy left on the record is reported again next time
    // Cleared so that a repeated run of the callback does not list the same copies twice.
    out.Copies.clear();
    std::erase_if(u.Copies, [&](const config::UndoCopy& c) {
      return std::any_of(gone.begin(), gone.end(), [&](const config::UndoCopy& g) { return sameID(c, g.ID); });
    });
    for (const auto& g : gone) {
      bool known = std::any_of(u.Vanished.begin(), u.Vanished.end(),
                               [&](const config::UndoCopy& v) { return sameID(v, g.ID); });
      if (!known) out.Copies.push_back(g);
    }
    // Copies put down to Windows are returned but not remembered in Vanished; the others are,
    // which stops a second report of the same ID.
    if (out.ByWindows) return;
    for (const auto& c : out.Copies) u.Vanished.push_back(c);
    if (u.Vanished.size() > kVanishedKept)
      u.Vanished.erase(u.Vanished.begin(), u.Vanished.end() - static_cast<std::ptrdiff_t>(kVanishedKept));
  });
  return out;
}

::veq::Status HoldCopies(const alerts::Alert& a, const Time& now) {
  Time start = Window(a, now).Start;
  // HoldTime is not a setting, so the default Policy supplies it: 14 days from now, not from the
  // start of the alert's window.
  Time until = now.Add(Policy{}.HoldTime);
  // Hold works on the list inside the update, so copies recorded up to that moment are covered.
  return update([&](config::UndoState& u) { u.Copies = Hold(u.Copies, start, a.ID, until); });
}

::veq::Status ReleaseFor(const std::string& alertID) {
  return update([&](config::UndoState& u) { u.Copies = Release(u.Copies, alertID); });
}

std::vector<std::string> Off(System&) {
  auto n = Copies().size();
  if (n == 0) return {};
  if (n == 1) return {"VEQ's copy stays until it ages out"};
  return {fmt::format("VEQ's {} copies stay until they age out", n)};
}

// Decides whether a disk's shadow storage limit can return to what it was. An empty decision means
// there is nothing to restore, for instance because the limit is no longer the one in Set.
LimitDecision LimitBack(const config::UndoStorage& record, const Space& s) {
  if (record.Created || record.Theirs || record.Set == record.Before || !s.Known || s.Max != record.Set) return {};
  // -1 means no limit and always fits. Otherwise, with Before 100, Used 95 and a margin of 10, 100
  // < 105 leaves the limit as it is.
  if (record.Before != -1 && record.Before < s.Used + shrinkMargin(s.Total))
    return {false, Error("left as it is: putting it back now would make Windows delete shadow copies (System Restore "
                         "points too) to fit")};
  return {true, std::nullopt};
}

std::vector<std::string> PutLimitsBack(System& sys) {
  auto st = loadState();
  if (!st || !st->Undo || st->Undo->Storage.empty()) return {};
  std::set<std::string> carrying;
  for (const auto& c : st->Undo->Copies) carrying.insert(str::ToLower(c.Volume));
  std::vector<std::string> lines;
  std::vector<config::UndoStorage> kept;
  for (const auto& r : st->Undo->Storage) {
    // A disk with copies still on the record keeps its limit and its entry; the turn comes once
    // they are gone.
    if (carrying.contains(str::ToLower(r.Volume))) {
      kept.push_back(r);
      continue;
    }
    auto read = sys.Space(r.Volume);
    auto d = LimitBack(r, read.Space);
    if (read.Err) {
      kept.push_back(r);
      continue;
    }
    // Entries that are put back, or have nothing to restore, are left out of kept and so leave the
    // record. A failed resize or a limit that has to stay keeps its entry.
    if (d.Back) {
      if (!sys.Resize(r.Volume, r.Before)) {
        kept.push_back(r);  // tried again next time
        continue;
      }
      logf(fmt::format("ransomware undo: shadow storage limit of {} back to {}", r.Volume, Size(r.Before)));
      lines.push_back("put Windows' shadow storage limit back as it was");
    } else if (d.Stays) {
      kept.push_back(r);
      lines.push_back("Windows' shadow storage limit " + d.Stays->message());
    }
  }
  (void)update([&](config::UndoState& u) { u.Storage = kept; });  // the records are looked at again next time
  return lines;
}

// Deletes all recorded copies, held ones included, then restores the storage limits. Failed
// deletions are gathered in Err and do not stop the rest.
TurnedOff TurnOff(const Held& lock, System& sys) {
  TurnedOff out;
  auto st = loadState();
  if (!st) {
    out.Err = Fail(st.error());
    return out;
  }
  // When Reconcile returns nothing the state is read afresh, so the list below reflects the record
  // after that call.
  if (!Reconcile(lock, sys).empty()) {
    st = loadState();
    if (!st) {
      out.Err = Fail(st.error());
      return out;
    }
  }
  if (!st->Undo) {
    out.Lines = {"there were none"};
    return out;
  }
  const auto copies = st->Undo->Copies;
  logf(fmt::format("ransomware undo: turning off, deleting VEQ's {} copies", copies.size()));
  (void)update([](config::UndoState& u) { u.Copies.clear(); });  // copies still listed are put back below
  std::vector<std::string> failures;
  std::vector<config::UndoCopy> failed;
  std::int64_t deleted = 0;
  for (const auto& c : copies) {
    if (auto d = sys.Delete(copyOf(c)); !d) {
      failures.push_back(d.error().message());
      failed.push_back(c);
      continue;
    }
    note("deleted", c);
    ++deleted;
  }
  // Must come before PutLimitsBack, which leaves alone the disks that still have copies on the
  // record.
  putBack(failed);
  if (deleted > 0) out.Lines.push_back(fmt::format("deleted VEQ's {} cop{}", deleted, plural(deleted)));
  for (auto& l : PutLimitsBack(sys)) out.Lines.push_back(std::move(l));
  if (out.Lines.empty()) out.Lines = {"there were none"};
  if (auto cfg = config::LoadConfig()) NoteDisks(sys, *cfg);
  if (!failures.empty()) out.Err = Fail(str::Join(failures, "; "));
  return out;
}

}  // namespace veq::undo
