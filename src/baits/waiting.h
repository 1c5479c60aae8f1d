// Baits that Windows did not let the system plant yet: how a refusal is told from a failure, the
// waiting records, planting them again later, Controlled folder access, and the words that tell
// the person why baits wait and what to do.
//   if (baits::Refused(err) && baits::Discard(&partial, person)) baits::Wait(state, entry, person, err, now);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "baits/catalog.h"
#include "baits/persona.h"
#include "baits/plant.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::baits {

// The error is, or wraps, a refusal by Windows or a missing folder of the person's.
bool Refused(const Error& err);
// Records that the entry's bait waits for the person because of err.
void Wait(config::State& state, const Spec& entry, const UserInfo& person, const Error& err, const Time& now);
// Takes away what a refused planting made; true when nothing is left. A stop in the waits ends
// the tries at a busy file, which then stays on the record.
bool Discard(config::BaitState* bait, const UserInfo& person, const RemoveWaits& waits = {});

struct WaitingPlanted {
  std::vector<std::string> Planted;   // display names
  std::vector<std::string> Failures;  // failure texts
  std::string Journal;                // this planting's mark in the planting journal
};
// Tries every waiting bait once, in the settings' order, inside the caller's state update. What
// it is about to make goes into the planting journal first (and what an earlier planting left
// unrecorded is taken away); once the update has saved the state, the caller tells the journal:
//   PlantingJournal().Committed(out.Journal);
// What a refused planting made is taken away with the given waits.
WaitingPlanted PlantWaiting(config::State& state, const config::Config& settings, const Gen& gen, const Time& now,
                            const RemoveWaits& waits = {});

// Display names of the waiting baits in ascending byte order; empty for no state.
std::vector<std::string> WaitingNames(const config::State* state);

struct WaitReason {
  std::string Why;
  std::string Hint;  // empty when the person can do nothing
};
WaitReason WaitingWhy(const config::State& state, const UserInfo& person);

// Controlled folder access is on and the program is not allowed through.
bool FolderAccessBlocks(std::string_view program);
// The service executable in the install folder.
std::string ServiceExe();
// Empty, or a sentence (beginning ". ") for the uninstall's summary when Controlled folder
// access blocks the program at selfPath.
std::string LeftBehindHint(std::string_view selfPath);

}  // namespace veq::baits
