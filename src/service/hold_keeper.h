// Holds across restarts: at start the processes frozen while a decision was pending are let go and
// the recorded ones held again; holds whose process left the record are released, and at an
// orderly stop every hold is, so that ending the service does not end the processes it holds.
//   HoldKeeper holds(log, unsaved);
//   holds.ResumePending(); holds.LetGoUnrecorded(); holds.Rehold();   // at start
//   holds.Reconcile(HoldKeeper::kNewHolds);   // every minute; Reconcile() on control 129
//   holds.ReleaseAll();                       // at stop
#pragma once

#include <chrono>

#include <memory>

#include "logx/logx.h"
#include "service/unsaved.h"

namespace veq::service {

class HoldKeeper {
 public:
  // unsaved: the Frozen entries waiting to be written count as on record.
  HoldKeeper(std::shared_ptr<logx::Logger> log, UnsavedSaves& unsaved) : log(std::move(log)), unsaved(unsaved) {}

  // Lets go of the processes frozen while a decision was pending, and empties Pending.
  void ResumePending();
  // Lets go of every process the last run stopped (its noted stops) that is still stopped and that
  // no Frozen entry names: a service killed between a stop and its record left it so. Then notes
  // this run's stops afresh.
  void LetGoUnrecorded();
  // Holds again every process of Frozen that still runs.
  void Rehold();
  // Releases the holds whose process is no longer in Frozen (nor waiting to be put there), and
  // forgets the noted stops of processes that have ended; holds not on record yet that are
  // younger than keepNewer stay. A look that no answer asked for keeps kNewHolds: a decision
  // stores its entry (or hands it to the retries) a while after it made the hold, longer on a busy
  // machine, and the reader would be let go in that gap. A hold its decision armed was on record
  // when it was armed: off the record now, an answer took it off, and it goes however young.
  static constexpr std::chrono::seconds kNewHolds{10};
  void Reconcile(std::chrono::seconds keepNewer = std::chrono::seconds(0));
  // Releases every hold; the processes stay as they are.
  void ReleaseAll();

 private:
  std::shared_ptr<logx::Logger> log;
  UnsavedSaves& unsaved;
};

}  // namespace veq::service
