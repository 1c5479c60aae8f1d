// Planning for a catch: the program's window, the copy chosen for each folder, and the planner run
// over the person's folders with VEQ's baits left out.
#include "undo/planfor.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "undo/manage.h"
#include "undo/policy.h"

namespace veq::undo {
namespace {

// Turns a catch into a restore plan: Window works out when the program could have changed files,
// All lists the copies, and Choose picks one per volume from before that time. PlanFor runs this
// through a ForAlert, which holds the window, chosen copies and notes, and gives MakePlan a
// callback that opens copies on demand. Order matters: the window sets the start that copies are
// chosen against, and choosing may move the plan's From back before MakePlan gets it. Opened owns
// the readers and leaves with the plan only when the plan has copies.
bool killedOrFrozen(const alerts::ActionResult& r) {
  return r.OK && (r.Action == config::ActFreeze || r.Action == config::ActKill);
}

// Trims any run of braces at either end, so "{{cd-34}" and "{cd-34}" both become "cd-34".
std::string trimBraces(std::string_view id) { return std::string(str::Trim(id, "{}")); }

// A path without a backslash gives an empty folder, which BaitIDs skips; nameOf then returns the
// whole path as the name.
std::string folderOf(std::string_view path) {
  auto at = path.find_last_of('\\');
  return std::string(at == std::string_view::npos ? std::string_view() : path.substr(0, at));
}

std::string nameOf(std::string_view path) {
  auto at = path.find_last_of('\\');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The start the process facts give, when they are trusted over the window's.
bool takeLookedUp(const ProcessStart& got, const alerts::Alert& a, const TimeWindow& w) {
  // A start later than the catch can't belong to the caught process: the pid has since gone to a
  // new one.
  if (got.Start.IsZero() || got.Start.After(a.Time)) return false;
  // A start already known from the autopsy gives way only to a later one; a start guessed from the
  // hits gives way to either an earlier or a later one.
  if (!(w.Start.IsZero() || got.Start.After(w.Start) || !w.StartKnown)) return false;
  // Only the file name is compared, without letter case, so D:\x\LOCKER.EXE matches locker.exe in
  // another folder. The caller must have checked that a.Process is set.
  return got.Image.empty() || str::EqualFold(procinfo::BaseName(got.Image), procinfo::BaseName(a.Process->Image));
}

}  // namespace

// Needs a process, which Ransomware doesn't: a critical delete with no process counts as
// ransomware but gets no offer, while a critical read gets an offer but isn't ransomware.
bool Offer(const alerts::Alert& a) {
  return !a.Test && a.Tier == config::TierCritical && a.Process.has_value() &&
         (a.Kind == "read" || a.Kind == "write" || a.Kind == "delete");
}

bool Ransomware(const alerts::Alert& a) {
  return !a.Test && a.Tier == config::TierCritical && (a.Kind == "write" || a.Kind == "delete");
}

std::string noteTime(const Time& t) { return FormatClock(t.Local(), "%b %e %H:%M"); }

// One volume that can't be listed fails the whole call, so a caller never mistakes a partial list
// for the full one.
Result<std::vector<Copy>> All(System& sys, const config::UserInfo& person) {
  auto volumes = Volumes(sys, person);
  if (!volumes) return Fail(volumes.error());
  std::set<std::string> ours;
  for (const auto& c : Copies()) ours.insert(str::ToLower(c.ID));
  std::vector<Copy> out;
  for (const auto& v : *volumes) {
    auto listed = sys.List(v);
    if (!listed) return Fail(listed.error());
    for (auto c : *listed) {
      if (ours.contains(str::ToLower(c.ID))) {
        c.Ours = true;
        c.Kind = std::string(kKindOurs);
      }
      out.push_back(std::move(c));
    }
  }
  // The sort is stable, so copies with equal times stay in listed order, and Choose then takes the
  // first of them.
  std::stable_sort(out.begin(), out.end(), [](const Copy& a, const Copy& b) { return a.Created.After(b.Created); });
  return out;
}

// Start is the autopsy's when it has one, otherwise the earliest hit or the alert itself. End is
// the earliest successful freeze or kill, the alert time for an instant catch, the last hit for a
// process that exited, or else now.
TimeWindow Window(const alerts::Alert& a, const Time& now) {
  TimeWindow w;
  if (a.Autopsy && !a.Autopsy->ProcessStart.IsZero()) {
    w.Start = a.Autopsy->ProcessStart;
    w.StartKnown = true;
  }
  Time end;
  if (a.Instant) {
    end = a.Time;
    w.Stopped = true;
  }
  for (const auto& r : a.Actions) {
    // An action without its time can't end the window.
    if (!killedOrFrozen(r) || r.Time.IsZero()) continue;
    // The earliest stop wins whatever the order of the list: a freeze at +2 min followed by a kill
    // at +1 min ends the window at +1 min.
    if (!w.Stopped || r.Time.Before(end)) {
      end = r.Time;
      w.Stopped = true;
    }
  }
  // With no stop on record, an exited process can have done damage up to its last known hit, so
  // hits later than the alert push the end out.
  if (!w.Stopped && a.Process && a.Process->Exited) {
    end = a.Time;
    for (const auto& b : a.Baits)
      if (b.Time.After(end)) end = b.Time;
    w.Stopped = true;
  }
  if (!w.StartKnown) {
    Time first = a.Time;
    // Hits without a time are passed over, since a zero time would otherwise become the start.
    // With an alert at 0 and hits at +2 min, -3 min and no time, the start is -3 min.
    for (const auto& b : a.Baits)
      if (!b.Time.IsZero() && (first.IsZero() || b.Time.Before(first))) first = b.Time;
    w.Start = first;
  }
  w.End = w.Stopped ? end : now;
  return w;
}

std::optional<Copy> Choose(const std::vector<Copy>& copies, std::string_view volume, const Time& before) {
  const Copy* best = nullptr;
  for (const auto& c : copies) {
    // A copy made exactly at `before` is refused, because it may already hold the program's
    // changes.
    if (!str::EqualFold(c.Volume, volume) || !c.Created.Before(before)) continue;
    if (!best || c.Created.After(best->Created)) best = &c;
  }
  if (!best) return std::nullopt;
  return *best;
}

// An empty id matches only a copy whose own id is empty once its braces are off, so it doesn't
// pick an arbitrary copy.
std::optional<Copy> FindCopy(const std::vector<Copy>& copies, std::string_view id) {
  std::optional<Copy> found;
  std::string bare = trimBraces(id);
  for (const auto& c : copies)
    if (str::EqualFold(c.ID, id) || str::EqualFold(trimBraces(c.ID), bare)) found = c;
  return found;
}

void Opened::Close() {
  for (auto& [id, r] : Readers)
    if (r) (void)r->Close();  // a copy that fails to close holds nothing of ours
  // Emptying the map makes a second Close do nothing; the destructor calls it again after run has
  // closed the readers on its failure path.
  Readers.clear();
}

std::function<bool(std::string_view)> BaitTest(const config::State* state) {
  if (!state) return [](std::string_view) { return false; };
  std::set<std::string> keys;
  std::vector<std::string> folders;
  for (const auto& [id, b] : state->Baits) {
    for (const auto& f : b.Files) keys.insert(paths::Key(f.Path));
    // The whole tree under a folder VEQ created counts as bait, including files that aren't listed
    // in the state.
    for (const auto& d : b.CreatedDirs) {
      keys.insert(paths::Key(d));
      folders.push_back(d);
    }
  }
  // The test owns its keys and folders, so it stays valid after the state is gone or changed.
  return [keys = std::move(keys), folders = std::move(folders)](std::string_view p) {
    if (keys.contains(paths::Key(p))) return true;
    // Under compares by folder and not by text prefix: with ...\Wallets created,
    // ...\Wallets\other.txt is a bait but ...\WalletsX\a isn't.
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& d) { return paths::Under(p, d) || paths::Same(p, d); });
  };
}

std::set<std::string> BaitIDs(const config::State* state) {
  std::set<std::string> out;
  if (!state) return out;
  // Ids of former bait files are kept as well, so those files are still recognised when no current
  // bait path leads to them.
  for (const auto& [id, path] : state->FormerFileIDs) out.insert(str::ToLower(id));
  // Grouping the paths by folder lets a folder with several baits be listed once and its entries
  // matched by name.
  std::map<std::string, std::set<std::string>> byFolder;  // folder -> lower-cased names
  for (const auto& path : BaitPaths(state)) byFolder[folderOf(path)].insert(str::ToLower(nameOf(path)));
  for (const auto& [folder, names] : byFolder) {
    if (folder.empty()) continue;
    for (const auto& e : listDir(folder).Entries)
      if (!e.ID.empty() && names.contains(str::ToLower(e.Name))) out.insert(e.ID);
  }
  return out;
}

std::vector<std::string> BaitPaths(const config::State* state) {
  std::vector<std::string> out;
  if (!state) return out;
  for (const auto& [id, b] : state->Baits)
    for (const auto& f : b.Files) out.push_back(f.Path);
  return out;
}

namespace {

// The plan as it is being made: the window, the copy of each root, the notes.
class ForAlert {
 public:
  ForAlert(System& sys, const config::Config& cfg, const alerts::Alert* alert, const Time& now)
      : sys_(sys), cfg_(cfg), alert_(alert), now_(now) {}

  Planned run(const config::State* state, std::string_view copyID, const std::vector<std::string>& only,
              const StartLookup& lookup) {
    Planned out;
    if (auto s = sys_.Supported(); !s) {
      out.err = s.error();
      return out;
    }
    auto scope = Scope(cfg_.User);
    // This check comes before the copies are listed, since All needs the person's folders to know
    // which volumes to ask.
    if (scope.Roots.empty()) {
      out.err = Error("VEQ doesn't know whose files to protect");
      return out;
    }
    auto all = All(sys_, cfg_.User);
    if (!all) {
      out.err = all.error().Wrap("listing the copies");
      return out;
    }
    copies_ = std::move(*all);
    if (!copyID.empty()) {
      named_ = FindCopy(copies_, copyID);
      if (!named_) {
        out.err = Error(fmt::format("there's no copy {} (see `veq undo list`)", Quote(copyID)));
        return out;
      }
      // Without an alert the named copy sets the window itself: from its creation until now,
      // treated as stopped because there is no program to wait for. With an alert, the window
      // still comes from the alert.
      if (!alert_) {
        plan_.Manual = true;
        plan_.From = named_->Created;
        plan_.To = now_;
        plan_.Stopped = true;
      }
    } else if (!alert_) {
      out.err = Error("say which copy to restore from (--from, see `veq undo list`)");
      return out;
    }
    if (alert_) window(lookup);
    chooseCopies(scope.Roots);

    auto opened = std::make_unique<Opened>();
    opened->Roots = scope.Roots;
    PlanInput in;
    in.Roots = scope.Roots;
    in.SID = cfg_.User.SID;
    std::string profile = winpath::Clean(cfg_.User.Profile);
    // True for a root that isn't the profile folder itself. The cleaned profile is captured by
    // value and compared without letter case.
    in.IsMoved = [profile](std::string_view root) { return !str::EqualFold(winpath::Clean(root), profile); };
    in.LeftOut = scope.Skip;
    in.IsBaitPath = BaitTest(state);
    in.BaitFileIDs = std::make_shared<std::set<std::string>>(BaitIDs(state));
    in.BaitFiles = BaitPaths(state);
    // Read after chooseCopies, which may have moved From back to the time of a chosen copy.
    in.From = plan_.From;
    in.To = plan_.To;
    in.Manual = plan_.Manual;
    in.OnlyPaths = only;
    // The callback refers to this object and to the local `opened`, so it must not be called after
    // run returns.
    in.OpenCopy = [this, &opened](std::string_view root) { return openFor(std::string(root), *opened); };
    MakePlan(plan_, std::move(in));

    if (!plan_.Copies.empty()) {
      if (!missing_.empty()) plan_.Notes.push_back("No copy from before it started for: " + str::Join(missing_, ", "));
      // Two roots on one volume add the same note twice in a row. unique drops only neighbouring
      // repeats, so the order of the notes is kept.
      plan_.Notes.erase(std::unique(plan_.Notes.begin(), plan_.Notes.end()), plan_.Notes.end());
      out.plan = std::move(plan_);
      out.opened = std::move(opened);
      return out;
    }
    // The error goes out with the plan and its notes but without readers. Missing copies take
    // precedence over failed opens in the message.
    opened->Close();
    if (!missing_.empty())
      out.err = Error(fmt::format("there's no copy from before {} started ({}): ransomware undo can't bring these files back",
                                  plan_.Program, noteTime(plan_.From)));
    else
      out.err = Error("no copy could be opened: " + str::Join(plan_.Notes, " "));
    out.plan = std::move(plan_);
    return out;
  }

 private:
  void window(const StartLookup& lookup) {
    const alerts::Alert& a = *alert_;
    TimeWindow w = Window(a, now_);
    // An exited process isn't looked up, since its pid may by now belong to another program.
    if (lookup && a.Process && !a.Process->Exited) {
      if (auto got = lookup(a.Process->PID); got && takeLookedUp(*got, a, w)) {
        w.Start = got->Start;
        w.StartKnown = true;
      }
    }
    known_ = w.StartKnown;
    // Kept apart from plan_.From, which chooseCopies can move back: later volumes must still be
    // judged against the real start and not the moved one.
    start_ = w.Start;
    plan_.Alert = a.ID;
    plan_.Program = a.ExeName();
    plan_.From = w.Start;
    plan_.To = w.End;
    plan_.Stopped = w.Stopped;
    if (!w.StartKnown)
      plan_.Notes.push_back("VEQ doesn't know when " + plan_.Program +
                            " started: everything that changed since the copy, up to when it was stopped, counts.");
    if (!w.Stopped)
      plan_.Notes.push_back(plan_.Program + " wasn't stopped: end it first (Kill it), or it can damage the files again.");
  }

  // A named copy serves its own volume alone, and roots elsewhere get none. Past that branch
  // alert_ is set, because run refuses a call with neither a copy nor an alert.
  std::optional<Copy> copyForVolume(const std::string& volume) {
    if (named_) {
      if (str::EqualFold(volume, named_->Volume)) return named_;
      return std::nullopt;
    }
    if (auto c = Choose(copies_, volume, start_)) return c;
    // No copy predates the start, so the newest one from before the catch is taken: with a start
    // at -2 h and a copy at -10 min, that copy is used and From stays at -2 h.
    auto later = Choose(copies_, volume, alert_->Time);
    if (!later) return std::nullopt;
    known_ = false;
    plan_.Notes.push_back(fmt::format(
        "{} (or another copy of it) was already running before the oldest copy: everything that changed since the "
        "copy of {} counts.",
        plan_.Program, noteTime(later->Created)));
    return later;
  }

  void chooseCopies(const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
      auto volume = sys_.VolumeOf(root);
      if (!volume) continue;  // a folder whose disk can't be told is not looked in
      auto c = copyForVolume(*volume);
      if (!c) {
        missing_.push_back(root);
        continue;
      }
      // With an unknown start, whatever changed since the copy counts, so From drops to the oldest
      // chosen copy: an alert at 0 and a copy at -1 h give From -1 h.
      if (!known_ && c->Created.Before(plan_.From)) plan_.From = c->Created;
      chosen_[root] = *c;
    }
  }

  CopyFor openFor(const std::string& root, Opened& opened) {
    auto it = chosen_.find(root);
    if (it == chosen_.end()) return {};
    const Copy& c = it->second;
    // Roots on the same volume share one reader, so a copy is opened once. The returned pointer is
    // borrowed from Readers and is valid until Close.
    if (auto r = opened.Readers.find(c.ID); r != opened.Readers.end()) return {r->second.get(), c};
    auto r = sys_.Open(c);
    if (!r) {
      // The note has to be written before the erase, because c refers into the entry being erased.
      plan_.Notes.push_back("Couldn't open the copy from " + noteTime(c.Created) + ": " + r.error().message());
      chosen_.erase(it);
      return {};
    }
    Reader* reader = r->get();
    opened.Readers[c.ID] = std::move(*r);
    return {reader, c};
  }

  System& sys_;
  const config::Config& cfg_;
  const alerts::Alert* alert_;
  Time now_;
  Plan plan_;
  std::vector<Copy> copies_;
  std::optional<Copy> named_;
  // Whether the start can be relied on. While it is true, choosing a copy leaves plan_.From alone.
  bool known_ = true;
  Time start_;
  std::map<std::string, Copy> chosen_;
  std::vector<std::string> missing_;
};

}  // namespace

Planned PlanFor(System& sys, const config::Config& cfg, const config::State* state, const alerts::Alert* alert,
                std::string_view copyID, const std::vector<std::string>& onlyPaths, const Time& now,
                const StartLookup& lookup) {
  // Used for a single run: run moves the plan and the copy list out of the object.
  ForAlert f(sys, cfg, alert, now);
  return f.run(state, copyID, onlyPaths, lookup);
}

}  // namespace veq::undo
