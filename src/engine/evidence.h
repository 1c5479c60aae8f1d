// What an alert learns about its program once raised: the program's hash and origin, what a host
// process ran, the parents' signers, the loaded modules and a late signature, each step bounded in
// time. Every file goes through the host's bounded look with the bait map, so no bait is ever read.
// The looks run on workers of their own: a task that waits for its look never holds up the look.
//
//   Evidence evidence({insight, files, storage, telling}, clock, mu, setup, gate);
//   if (evidence.AfterAlert(alert, deep, cs)) evidence.SaveCopy(alert, "with its program's details");
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "classify/classify.h"
#include "engine/clock.h"
#include "engine/lock.h"
#include "engine/ops.h"
#include "engine/setup.h"
#include "engine/tasks.h"
#include "safefile/pool.h"

namespace veq::engine {

struct LookGate;

// The evidence one pass found; applied to the alert only when the pass ends in time.
struct found {
  std::optional<alerts::Hosted> hosted;
  std::optional<std::vector<procinfo::Parent>> parents;
  std::vector<alerts::Module> modules;
  int more = 0;
  bool listed = false;
  std::optional<origin::Origin> origin;
  bool incomplete = false;
  std::string sha256;
  std::optional<provenance::Result> signature;
};

class Evidence {
 public:
  // The host's roles the looks reach.
  struct Roles {
    ProcessInsight& insight;
    FileFacts& files;
    Storage& storage;
    Telling& telling;
  };
  // All but the gate must outlive the evidence; mu is the engine's lock, the gate its bounded steps'.
  Evidence(Roles host, Clock& clock, OwnedMutex& mu, Setup& setup, std::shared_ptr<LookGate> gate)
      : insight_(host.insight), files_(host.files), storage_(host.storage), telling_(host.telling), clock_(clock),
        mu_(mu), setup_(setup), gate_(std::move(gate)) {}

  // The program's origin from its download mark, within 200 ms, into the record; nothing saved.
  void QuickOrigin(const std::shared_ptr<alerts::Alert>& a, const std::string& program);
  // One pass over what the alerted program ran and loaded, within 10 s; true when it found
  // something and the alert's record now holds it (not yet saved).
  bool AfterAlert(const std::shared_ptr<alerts::Alert>& a, bool deep, const Case& c);
  // Saves the alert as it is now; a failure is logged with what was being saved.
  void SaveCopy(const std::shared_ptr<alerts::Alert>& a, std::string_view what);

 private:
  struct moduleList {
    std::vector<alerts::Module> list;
    int more = 0;
  };
  Time now() { return clock_.Now(); }
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    telling_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }
  found look(const classify::Classifier& c, const alerts::Process& p, bool listModules, bool deep,
             const Time& deadline, const Case& cs);
  std::optional<alerts::Hosted> hostedLook(const alerts::Process& p, const Time& deadline,
                                           const std::map<std::string, std::string>& bait);
  moduleList modules(const classify::Classifier& c, const std::vector<std::string>& paths,
                     const std::string& program, const std::string& payload, const std::string& signer,
                     const Time& deadline);
  std::map<std::string, std::string> baitIDs();
  // A bounded look within the step limit and the pass's deadline; none when it failed.
  std::optional<safefile::Facts> boundedLook(const std::string& path, safefile::Options opts,
                                             std::chrono::nanoseconds step, const Time& deadline,
                                             const std::map<std::string, std::string>& bait);

  ProcessInsight& insight_;
  FileFacts& files_;
  Storage& storage_;
  Telling& telling_;
  Clock& clock_;
  OwnedMutex& mu_;
  Setup& setup_;
  std::shared_ptr<LookGate> gate_;
  std::chrono::nanoseconds detailsWait_ = std::chrono::seconds(10);
  std::chrono::nanoseconds stepWait_ = std::chrono::seconds(3);
  // Last, so that looks still running are joined before the rest goes.
  Tasks looks_;
};

}  // namespace veq::engine
