// Ransomware undo's model and policy: the copies VEQ keeps of the disks holding the person's
// folders, how often they are made, how long and how many are kept, how much of a disk they may
// take, which are held after a catch, and which folders a restore covers. Every function here is
// pure: the state, the journal and Windows are read and written around them.
//   auto p = undo::PolicyOf(cfg.Undo);
//   if (undo::Due(p, volume, own, now)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::undo {

// A shadow copy as the system reports it.
inline constexpr std::string_view kKindOurs = "VEQ";
inline constexpr std::string_view kKindOthers = "Windows (System Restore or another program)";
struct Copy {
  std::string ID;
  std::string Volume;
  std::string Device;
  Time Created;
  bool Ours = false;
  std::string Kind;
  friend bool operator==(const Copy&, const Copy&) = default;
};

// The values offered for the three settings, the default first.
struct Choices {
  std::vector<std::int64_t> EveryHours;
  std::vector<std::int64_t> KeepDays;
  std::vector<std::int64_t> CapPercent;
  friend bool operator==(const Choices&, const Choices&) = default;
};
Choices Offered();

// A copy chosen for deletion and why.
struct Drop {
  config::UndoCopy Copy;
  std::string Why;
};

// A disk's size, free bytes and shadow-storage figures. Others is never filled by the system: the
// caller sets it to the disk's baseline (what other programs' copies take).
struct Space {
  std::int64_t Total = 0;
  std::int64_t Free = 0;
  bool Known = false;
  std::int64_t Used = 0;
  std::int64_t Max = 0;  // -1 no limit, 0 no storage area
  std::int64_t Others = 0;
  // The storage VEQ's own copies take: Used less Others, never below 0.
  std::int64_t veqUsed() const { return Used - Others > 0 ? Used - Others : 0; }
};

struct Policy {
  std::chrono::hours Every{4};
  std::chrono::hours Keep{72};
  std::int64_t Cap = 3;  // percent
  std::int64_t MinFree = 10;  // percent
  std::int64_t MaxCopies = 32;
  std::chrono::hours HoldTime{14 * 24};
  std::chrono::hours Slack{1};
};

Policy PolicyOf(const config::Undo& settings);
// Whether the disk needs a new copy.
bool Due(const Policy& p, std::string_view volume, const std::vector<config::UndoCopy>& own, const Time& now);
// Why there is no room for a new copy on the disk; empty when there is.
std::string Room(const Policy& p, const Space& s);
// The own copies of the disk to delete now, in the order decided.
std::vector<Drop> Prune(const Policy& p, std::string_view volume, const std::vector<config::UndoCopy>& own,
                        const Space& s, const Time& now);
// "a day", "3 days", "an hour", "36 hours".
std::string days(std::chrono::nanoseconds d);
// On each disk, the newest copy made before `before` is held until at least `until` for the alert.
std::vector<config::UndoCopy> Hold(const std::vector<config::UndoCopy>& own, const Time& before,
                                   const std::string& alertID, const Time& until);
// The alert's holds taken off; a copy left with no holder is no longer held.
std::vector<config::UndoCopy> Release(const std::vector<config::UndoCopy>& own, const std::string& alertID);

// The folders a restore covers and the paths it leaves out.
struct ScopeOf {
  std::vector<std::string> Roots;
  std::function<bool(std::string_view)> Skip;
};
ScopeOf Scope(const config::UserInfo& person);
// Whether the Windows path lies in the folder or is the folder, letter case ignored.
bool within(std::string_view path, std::string_view folder);
// The relative path from a folder to a path inside it ("." for the folder itself), letter case
// ignored; nullopt when the path is not within the folder.
std::optional<std::string> relIn(std::string_view folder, std::string_view path);

// Names the planner never looks at, compared lower-cased.
bool ignoredName(std::string_view name);

}  // namespace veq::undo
