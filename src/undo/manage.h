// Taking VEQ's own copies of the disks that hold the person's folders, keeping VEQ's record of
// them, and sizing Windows' shadow storage so that they fit beside other programs' copies.
// Whatever changes copies or limits takes the held undo lock.
//   auto lock = undo::Lock(std::chrono::seconds(30));
//   if (lock) auto taken = undo::Take(*lock, sys, cfg, Now());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "undo/journal.h"
#include "undo/policy.h"
#include "undo/system.h"

namespace veq::undo {

// The distinct volumes of the person's folders, in first-seen order.
Result<std::vector<std::string>> Volumes(System& sys, const config::UserInfo& person);
// The own copies on record; empty when the state can't be read or has no undo record.
std::vector<config::UndoCopy> Copies();

struct Taken {
  std::vector<Copy> Made;
  std::vector<std::string> Skips;
  ::veq::Status Err;  // the failures joined with "; "
};
// At most one new copy per disk in scope.
Taken Take(const Held& lock, System& sys, const config::Config& cfg, const Time& now);
// Whether any disk in scope is due a copy.
bool DueNow(System& sys, const config::Config& cfg, const Time& now);
// Replaces the record's disk figures with those read now.
void NoteDisks(System& sys, const config::Config& cfg);
// Fits every disk's shadow-storage limit to the share in force.
::veq::Status Refit(const Held& lock, System& sys, const config::Config& cfg);

// The limit decision for one volume.
struct Fit {
  std::int64_t Limit = 0;
  bool Change = false;
  std::optional<config::UndoStorage> Record;
};
Fit FitLimit(const std::optional<config::UndoStorage>& record, const Space& s, std::int64_t wanted);
// -1, or at least half of a known disk.
bool huge(std::int64_t limit, std::int64_t total);
// 0.5 % of the disk.
std::int64_t shrinkMargin(std::int64_t total);
// The records without the volume's, the given one appended last.
std::vector<config::UndoStorage> withStorage(const std::vector<config::UndoStorage>& records, std::string_view volume,
                                             const std::optional<config::UndoStorage>& record);
// Records the figures, asks for the limit and sets it.
::veq::Status fitLimit(System& sys, std::string_view volume, std::int64_t wanted, bool created, const Space& s);
// What other programs' copies take on the volume, as last measured; 0 when unknown.
std::int64_t baseline(std::string_view volume);
void setBaseline(std::string_view volume, std::int64_t bytes);

}  // namespace veq::undo
