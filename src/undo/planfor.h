// From a catch to a restore plan: the time in which the caught program could touch the person's
// files, the copy from before it started for each folder, the copies opened for the plan, and the
// tests that keep VEQ's own bait files out of every plan.
//   auto got = undo::PlanFor(sys, cfg, &state, &alert, "", {}, Now(), lookup);
//   if (got.Err) ...; else undo::Restore(*got.plan, got.opened->Readers, ...);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "undo/plan.h"
#include "undo/system.h"

namespace veq::undo {

// Whether undo offers a restore for this catch: a real critical catch of a program reading,
// writing or deleting the person's files.
bool Offer(const alerts::Alert& a);
// A ransomware-like catch: a real critical write or delete.
bool Ransomware(const alerts::Alert& a);

// Every shadow copy of the disks holding the person's folders, VEQ's own marked, newest first.
Result<std::vector<Copy>> All(System& sys, const config::UserInfo& person);

// When the caught program could have changed files.
struct TimeWindow {
  Time Start;
  Time End;            // the given now when not stopped
  bool Stopped = false;
  bool StartKnown = false;
};
TimeWindow Window(const alerts::Alert& a, const Time& now);

// The copy of the volume made last strictly before `before`; none when there is none.
std::optional<Copy> Choose(const std::vector<Copy>& copies, std::string_view volume, const Time& before);

// The copies opened for a plan, handed on to the restore; closed when it goes.
struct Opened {
  std::map<std::string, std::unique_ptr<Reader>> Readers;  // by copy id
  std::vector<std::string> Roots;
  Opened() = default;
  Opened(Opened&&) = default;
  Opened& operator=(Opened&&) = default;
  ~Opened() { Close(); }
  void Close();
};

// A process's start as the process facts tell it; nullopt when they can't.
struct ProcessStart {
  Time Start;
  std::string Image;  // empty when unknown
};
using StartLookup = std::function<std::optional<ProcessStart>(std::uint32_t pid)>;

// What PlanFor gives: a plan may come with an error (no copy could be used); Opened only with a
// plan that has copies.
struct Planned {
  std::optional<Plan> plan;
  std::unique_ptr<Opened> opened;
  std::optional<Error> err;
};
// The plan for the alert (or, with no alert, for the named copy), over the person's folders.
Planned PlanFor(System& sys, const config::Config& cfg, const config::State* state, const alerts::Alert* alert,
                std::string_view copyID, const std::vector<std::string>& onlyPaths, const Time& now,
                const StartLookup& lookup);

// The copy named by an id given by a person: braces and letter case don't matter; the last match
// wins.
std::optional<Copy> FindCopy(const std::vector<Copy>& copies, std::string_view id);

// Tests for VEQ's bait files, from the state (null: nothing is a bait).
std::function<bool(std::string_view)> BaitTest(const config::State* state);
std::set<std::string> BaitIDs(const config::State* state);
std::vector<std::string> BaitPaths(const config::State* state);

// "Mar 5 14:07" in local time, as plan notes and errors write times.
std::string noteTime(const Time& t);

}  // namespace veq::undo
