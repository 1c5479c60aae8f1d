// The alerts still open by process: a later access of the same process joins its alert instead of
// raising a new one, a read through a browser joins the instance's alert, and hits that come
// while a process's alert is still being decided are kept for it. Also the baits the person
// deleted themselves. The records are guarded by the engine's lock: the methods take it
// themselves, but for the *Locked ones, which the caller calls with it held.
//
//   Incidents incidents(facts, storage, telling, clock, mu);
//   incidents.Open(alert, about, {.wrecked = false, .quiet = false, .own = false});
//   auto f = incidents.Follow(pid, hit);   // joins the open alert, or kept for the one to come
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "base/timex.h"
#include "engine/clock.h"
#include "engine/browser_records.h"
#include "engine/lock.h"
#include "engine/ops.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

// Later accesses of a process join its alert this long after the last one.
inline constexpr auto kIncidentWindow = std::chrono::seconds(120);

// The alert most recently raised about a process.
struct incident {
  std::shared_ptr<alerts::Alert> alert;
  std::int64_t createTime = 0;
  Time last;
  bool wrecked = false;
  bool quiet = false;
  bool own = false;
};

// A bait the person deleted themselves.
struct ownDel {
  Time at;
  bool used = false;
};

// How a new alert's incidents are marked.
struct incidentMarks {
  bool wrecked = false;
  bool quiet = false;
  bool own = false;
};

// What opening an alert's incidents changed: the alert with the kept hits (none when there were
// none), and whether they reopened a quiet alert.
struct opened {
  std::shared_ptr<alerts::Alert> changed;
  bool reopened = false;
};

// What a later access did: the hit added (copy to save), and whether to tell the person again.
struct followed {
  hitAdded added;
  bool tell = false;
};

class Incidents {
 public:
  // All must outlive the incidents; mu is the engine's lock.
  Incidents(ProcessFacts& facts, Storage& storage, Telling& telling, Clock& clock, OwnedMutex& mu)
      : facts_(facts), storage_(storage), telling_(telling), clock_(clock), mu_(mu) {}

  // The pid's open alert when what it did is undone by now and the access at `at` is not older
  // than the alert; else none. The incident is left open: Close ends it.
  std::shared_ptr<alerts::Alert> Undone(std::uint32_t pid, const Time& at);
  void Close(const std::shared_ptr<alerts::Alert>& a);
  // A read through a browser joins the instance's open alert of the last 120 s, and the reader
  // the incident; false when there is none to join.
  bool JoinHost(const procinfo::BrowserInstance& inst, std::uint32_t reader, const alerts::BaitHit& hit);
  // The new alert's incident for each process it is about; those past the window go, and the
  // hits kept for its processes join it.
  opened Open(const std::shared_ptr<alerts::Alert>& al, const std::vector<liveProc>& about, incidentMarks marks);
  // A later access's hit joins the pid's open alert, or is kept for the alert to come.
  followed Follow(std::uint32_t pid, const alerts::BaitHit& hit);
  // Lets go of the incidents past the window: a frozen process's waits for the person's answer
  // only while that process lives (each keeps its whole alert, autopsy and all).
  void Prune();

  // The person deleted the bait themselves (noted now).
  void NoteOwnDelete(const std::string& baitID);
  // True at most once per own delete of the bait in the last hour.
  bool OwnDeleted(const std::string& baitID);
  // No own delete of another bait in the last 10 minutes; when there was one, every own delete
  // counts as used.
  bool OnlyOwnDelete(const std::string& baitID);

  // ---- with the engine's lock held ----
  std::shared_ptr<incident> FindLocked(std::uint32_t pid);
  void DropLocked(std::uint32_t pid) { incidents_.erase(pid); }
  void UseOwnDeleteLocked(const std::string& baitID);

  // ---- for tests ----
  void Put(std::uint32_t pid, std::shared_ptr<incident> inc);
  bool Has(std::uint32_t pid);
  void Clear();
  std::vector<alerts::BaitHit> Kept(std::uint32_t pid);

 private:
  Time now() { return clock_.Now(); }
  // Something the alert did (a freeze, a block, isolation) is no longer on record.
  bool undone(const alerts::Alert& a);
  // Drops the incidents past the window, but a frozen process's (for a day); those kept past it.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<incident>>> pastLocked(const Time& t);

  ProcessFacts& facts_;
  Storage& storage_;
  Telling& telling_;
  Clock& clock_;
  OwnedMutex& mu_;
  std::map<std::uint32_t, std::shared_ptr<incident>> incidents_;
  std::map<std::uint32_t, std::vector<alerts::BaitHit>> later_;
  std::map<std::string, ownDel> ownDeletes_;
};

}  // namespace veq::engine
