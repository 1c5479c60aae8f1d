// What follows an alert: telling the person, later accesses of the same process joining it (a
// write or delete turns a read alert into a ransomware one), and the autopsy, which ends what was
// kept frozen for it.
//
//   FollowUp followUp({facts, forensics, control, storage, telling}, mu, setup, browsers, incidents, evidence);
//   followUp.Tell(alert);
//   tasks.StartOrRunHere([&] { followUp.Autopsy(alert, ends, cs); });
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "detect/detect.h"
#include "engine/browser_reads.h"
#include "engine/evidence.h"
#include "engine/incidents.h"
#include "engine/lock.h"
#include "engine/ops.h"
#include "engine/setup.h"

namespace veq::engine {

class FollowUp {
 public:
  // The host's roles the follow-up reaches.
  struct Roles {
    ProcessFacts& facts;
    ProcessEvidence& forensics;
    ProcessControl& control;
    Storage& storage;
    Telling& telling;
  };
  // All must outlive the follow-up; mu is the engine's lock.
  FollowUp(Roles host, OwnedMutex& mu, Setup& setup, BrowserReads& browsers, Incidents& incidents, Evidence& evidence)
      : facts_(host.facts), forensics_(host.forensics), control_(host.control), storage_(host.storage),
        telling_(host.telling), mu_(mu), setup_(setup), browsers_(browsers), incidents_(incidents),
        evidence_(evidence) {}

  // The desktop always; the phone from the settings' lowest tier on (warn unless set), a test always.
  void Tell(const alerts::Alert& a);
  // A read, write or delete of a bait by a process with an open alert joins it, told again when
  // that changes the alert's kind or reopens a quiet one; kept for the alert to come otherwise.
  void NoteAfter(const detect::Access& a);
  // The deep evidence pass (not for a test), the host's autopsy, then ending the processes kept
  // frozen for it while each is still the process frozen. A failing step is logged, never thrown.
  void Autopsy(std::shared_ptr<alerts::Alert> a, std::vector<liveProc> killAfter, Case c);

 private:
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    telling_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }

  ProcessFacts& facts_;
  ProcessEvidence& forensics_;
  ProcessControl& control_;
  Storage& storage_;
  Telling& telling_;
  OwnedMutex& mu_;
  Setup& setup_;
  BrowserReads& browsers_;
  Incidents& incidents_;
  Evidence& evidence_;
};

}  // namespace veq::engine
