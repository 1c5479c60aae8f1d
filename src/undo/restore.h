// Putting the person's files back from shadow copies, file by file, never overwriting anything: a
// damaged file still there is moved aside beside it, a new file at the name stays and the restored
// one takes a free name; only folders the plan checked are written, through confined handles.
//   auto out = undo::Restore(plan, opened->Readers, undo::BaitTest(&state), cfg.User.SID, false, 0, progress);
//   undo::Record(out);  // undo\restore-<alert>-<stamp>.json
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/timex.h"
#include "undo/plan.h"
#include "undo/system.h"

namespace veq::undo {

// One file of a restore.
struct Done {
  std::string Path;  // as the plan names it
  std::string As;    // where it came back when its own name was taken
  std::string Kept;  // where the file that stood at Path was moved aside
  std::string Err;
};

struct Outcome {
  std::string Alert;
  Time At;
  std::vector<Done> Restored;
  std::vector<Done> Failed;
  std::int64_t Bytes = 0;
  std::string Record;
};
std::string OutcomeJSON(const Outcome& o, int indent = -1);

inline constexpr std::string_view kNoRoom =
    "not enough room on the disk: a restore keeps the damaged files, so it needs room for the restored ones too";
inline constexpr std::string_view kChangedAgain = "it changed again since the preview: left as it is (make a new preview)";

using Progress = std::function<void(std::int64_t done, std::int64_t all)>;
using Readers = std::map<std::string, std::unique_ptr<Reader>>;
// Restores the plan's Restore list (and its Unsure list with `unsure`). A least free share of 0 or
// less keeps a tenth of each disk free. Never fails as a whole: every file ends restored or failed.
Outcome Restore(const Plan& plan, const Readers& copies, const std::function<bool(std::string_view)>& isBait,
                std::string_view sid, bool unsure, int leastFreePercent, const Progress& progress);

// Finishes what a restore killed midway left, from its log: a restored file whose damaged one was
// already moved aside takes its name (when nothing else took it meanwhile), and every temporary
// file that restore made is removed; a temporary name that holds another file now is left alone.
// Run under the undo lock before planning; Restore runs it first and last.
void FinishInterrupted(std::string_view sid);

// Writes the outcome to the data folder's undo\restore-[<alert>-]<stamp>.json, never over another
// record, and sets its Record; a record that can't be written leaves Record empty.
void Record(Outcome& o);

}  // namespace veq::undo
