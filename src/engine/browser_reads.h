// Reads of bait through a browser: the instance that read a fake profile and the plan for it,
// the adoption of a fake profile by its real browser, the one decision per instance at a time,
// the processes to suspend for a reader on the instant road, a browser or app reading its own or
// another's data for a good reason, the profile snapshots a browser makes when it starts, and
// the code put into a browser in use. Kept under the engine's lock, never held across a host
// call.
//
//   BrowserReads browsers({facts, tree, insight, files}, clock, mu, setup, looks, selfPID);
//   auto plan = browsers.PlanFor(*classifier, pid, image, true);
//   auto release = browsers.LockHost(*plan.inst);   // decisions on one instance, one at a time
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"
#include "base/error.h"
#include "base/scope.h"
#include "base/timex.h"
#include "classify/classify.h"
#include "config/config.h"
#include "detect/detect.h"
#include "engine/clock.h"
#include "engine/browser_records.h"
#include "engine/lock.h"
#include "engine/ops.h"
#include "engine/setup.h"
#include "provenance/provenance.h"

namespace veq::engine {

struct LookGate;

class BrowserReads {
 public:
  // How long the reads wait: for a browser to adopt a new fake profile, to take one over after
  // a delete, and for a profile snapshot to appear.
  struct Waits {
    std::chrono::nanoseconds adopt = std::chrono::milliseconds(1500);
    std::chrono::nanoseconds take = std::chrono::seconds(15);
    std::chrono::nanoseconds snap = std::chrono::seconds(2);
  };

  // All must outlive the reads; mu is the engine's lock, looks the gate of its bounded steps.
  // The host's roles the reads ask.
  struct Roles {
    ProcessFacts& facts;
    ProcessTree& tree;
    ProcessInsight& insight;
    FileFacts& files;
  };
  BrowserReads(Roles host, Clock& clock, OwnedMutex& mu, Setup& setup, std::shared_ptr<LookGate> looks,
               std::uint32_t selfPID)
      : facts_(host.facts), tree_(host.tree), insight_(host.insight), files_(host.files), clock_(clock), mu_(mu),
        setup_(setup), looks_(std::move(looks)), selfPID_(selfPID) {}

  // ---- the instance and its plan ----
  // The instance the pid belongs to, as the host describes it; kept a little while per pid.
  Result<std::shared_ptr<const procinfo::BrowserInstance>> HostFacts(std::uint32_t pid, const std::string& image);
  instancePlan PlanFor(const classify::Classifier& c, std::uint32_t pid, const std::string& image, bool windowCheck);
  starterJudgement JudgeStarter(const classify::Classifier& c, const procinfo::BrowserInstance& inst);
  starterWording StarterWords(const instancePlan& p);
  bool StarterFreezable(const classify::Classifier& c, std::uint32_t pid, const std::string& image,
                        const instancePlan& p);
  // The pid is the instance's main process or one of its children.
  bool InInstance(std::uint32_t pid, const instancePlan& p);
  // The verdict for a browser that made a fake profile's folder its own.
  classify::Verdict TookVerdict(const std::string& image, const std::string& baitID);

  // ---- adoption ----
  bool Embedded(const std::string& baitID);
  bool TakenOver(const std::string& baitID);
  // Waits for the browser to adopt the profile (or, for a delete, to take it over).
  bool StillUnadopted(const std::string& baitID, bool take);
  // The fake profile's own browser reading it, before it adopted it.
  bool HostRead(const detect::Access& a, const std::string& baitID);
  // Held until the returned release goes; decisions on one instance run one after another.
  Release LockHost(const procinfo::BrowserInstance& inst);

  // ---- the instant road ----
  // The processes to suspend for a reader (stored ones are taken), else just the reader as given.
  rootList TakeRoots(std::uint32_t pid, std::int64_t ct);
  void SetRoots(std::uint32_t pid, std::vector<liveProc> list);
  // The one waiting opener of the bait that its owner browser created suspended, or 0.
  std::uint32_t HostSuspect(const std::string& baitID, const std::vector<std::uint32_t>& pids);
  // The pids that are a fake profile's own app, by bait id; none when there are none.
  std::optional<std::map<std::uint32_t, std::string>> OwnApps(const classify::Classifier& c,
                                                              const std::vector<std::uint32_t>& pids);

  // ---- reads that are the app's own business ----
  quietAnswer QuietAccess(const std::string& image, std::uint32_t pid, const std::string& baitID,
                          const std::string& path);
  bool AtHome(const std::string& image, const std::string& baitID, const std::string& path,
              const provenance::Result& sig);
  bool ImportProbe(const std::string& image, const std::string& baitID, const std::string& path,
                   const provenance::Result& sig);

  // ---- profile snapshots ----
  bool SnapshotReader(const detect::Access& a, const instancePlan* p);
  // The snapshot copy a starting browser made of the read file, or "".
  std::string SnapshotCopy(const std::string& baitID, const std::string& path, const Time& at);
  snapMatch MatchSnapshot(const std::string& path, const Time& at, const Time& deadline, const baits::Spec& entry,
                          const config::UserInfo& person);

  // ---- code put into a browser in use ----
  std::vector<injector> Injectors(const classify::Classifier& c, std::uint32_t reader, const instancePlan& p);
  // Reads the suspended list at each call, so processes frozen meanwhile are spared too.
  std::function<bool(std::uint32_t pid, const std::string& image)> SpareForInjector(
      std::uint32_t reader, const std::vector<std::uint32_t>& suspended, const instancePlan& p);

  // ---- for tests ----
  void SetWaitsForTesting(Waits w);
  // Decisions holding or waiting for the instance's lock (by its hold name); instances locked.
  int LockHolders(const std::string& key);
  std::size_t LockedHosts();
  std::size_t StoredRoots();

 private:
  injector browserCopy(const classify::Classifier& c, std::uint32_t pid, std::int64_t createTime,
                       const std::string& image);
  std::vector<baits::Spec> browserCandidates(const std::string& image);
  std::vector<baits::Spec> homeCandidates(const std::string& image, const std::string& baitID,
                                          const std::string& path);
  bool probeFile(const std::string& baitID, const std::string& path, const std::vector<baits::Spec>& candidates);
  bool localStateProbe(const std::string& baitID, const std::string& path);
  bool useSnapshot(const std::string& key);
  fileInfo fileFacts(const std::string& path, std::chrono::nanoseconds limit);
  dirInfo dirBorn(const std::string& path, std::chrono::nanoseconds limit);

  ProcessFacts& facts_;
  ProcessTree& tree_;
  ProcessInsight& insight_;
  FileFacts& files_;
  Clock& clock_;
  OwnedMutex& mu_;
  Setup& setup_;
  std::shared_ptr<LookGate> looks_;
  std::uint32_t selfPID_;
  Waits waits_;
  std::map<std::uint32_t, std::shared_ptr<instanceSeen>> hosts_;
  std::map<std::string, std::shared_ptr<instanceLock>> hostLocks_;
  std::map<std::uint32_t, std::vector<liveProc>> roots_;
  std::map<std::string, Time> snapUsed_;
};

}  // namespace veq::engine
