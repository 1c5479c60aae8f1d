// Giving VEQ's copies up again: pruning by the policy, noticing copies that vanished without VEQ,
// holding the copy from before a catch until the person restored from it, and turning undo off
// gently (copies age out) or at once (copies deleted, storage limits put back).
//   auto lock = undo::Lock(std::chrono::seconds(30));
//   if (lock) auto pruned = undo::PruneNow(*lock, sys, cfg, Now());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "undo/journal.h"
#include "undo/policy.h"
#include "undo/system.h"

namespace veq::undo {

struct Pruned {
  std::vector<Drop> Drops;  // the deletes carried out
  ::veq::Status Err;        // the failures joined with "; "
};
// Deletes the own copies the policy no longer wants. A copy leaves the record before its delete
// (and comes back when the delete fails), and only while the record still has it unheld.
Pruned PruneNow(const Held& lock, System& sys, const config::Config& cfg, const Time& now);

struct GoneCopies {
  std::vector<config::UndoCopy> Copies;  // newly vanished
  bool ByWindows = false;                // Windows' own records explain the loss
};
// The own copies that disappeared without VEQ, taken off the record; each is told once.
GoneCopies Vanished(System& sys, const config::Config& cfg);

// On each disk, the newest own copy made before the catch's window is held for the alert for
// the policy's hold time. The error when the hold could not be stored.
::veq::Status HoldCopies(const alerts::Alert& a, const Time& now);
// The alert's holds let go.
::veq::Status ReleaseFor(const std::string& alertID);

// Turning off gently: nothing changes; a line about the copies left to age out, if any.
std::vector<std::string> Off(System& sys);
// Windows' storage limits VEQ changed put back where no own copy is left; lines for the person.
std::vector<std::string> PutLimitsBack(System& sys);
// Whether the record's former limit goes back now; else why not (none: nothing to do).
struct LimitDecision {
  bool Back = false;
  std::optional<Error> Stays;
};
LimitDecision LimitBack(const config::UndoStorage& record, const Space& s);

struct TurnedOff {
  std::vector<std::string> Lines;
  ::veq::Status Err;  // the delete failures joined with "; "
};
// Turning off at once: every own copy deleted and the storage limits put back.
TurnedOff TurnOff(const Held& lock, System& sys);

// "y" for one, "ies" otherwise (after "cop").
std::string plural(std::int64_t n);

}  // namespace veq::undo
