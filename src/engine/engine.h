// The detection engine: every bait access and trap report becomes one detect::Access, and the
// engine decides what it means and what to do. It reaches the machine only through Ops and has
// no thread of its own: each entry point runs on its caller's thread.
//
//   engine::Engine eng(host, selfPID);
//   eng.Configure(cfg, state);          // at start and on every settings change
//   eng.HandleAccess(std::move(access));
//
// One mutex guards the settings, the classifier and every map; it is never held across a host
// operation (except the quick CreateTime), a classifier call or a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "baits/catalog.h"
#include "baits/plant.h"
#include "classify/classify.h"
#include "config/config.h"
#include "config/state.h"
#include "detect/detect.h"
#include "engine/browser_reads.h"
#include "engine/claims.h"
#include "engine/clock.h"
#include "engine/family.h"
#include "engine/lock.h"
#include "engine/holds.h"
#include "engine/host.h"
#include "engine/ops.h"
#include "engine/patterns.h"
#include "engine/setup.h"
#include "engine/tasks.h"

namespace veq::engine {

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

// The instant road's answer.
struct InstantAnswer {
  bool freeze = false;
  std::string why;
};

// Tamper cases and one report on its way; their records belong to the tamper handling.
struct blindCase;
struct blindRun;

// One bait access decision under way.
struct Decision;

// A process as it was when frozen: ended later only while it is still that process.
struct liveProc {
  std::uint32_t pid = 0;
  std::int64_t ct = 0;
};

// Whether a reader is this system's own program, and with which rights.
struct OwnCopy {
  bool admin = false;
  bool plain = false;
};

// The programs an admin-prompt trick started, oldest first.
struct TrickStarted {
  std::string program;
  std::vector<std::uint32_t> pids;
};

// The judgement of a new folder open-command.
struct FolderJudgement {
  bool bad = false;
  std::string why;
};

// Who made a scheduled task, when that counts against it.
struct TaskMaker {
  std::string why;
  bool found = false;
};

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

struct LookGate;

class Engine {
 public:
  // ops must outlive the engine; clock defaults to the wall clock.
  Engine(Ops& ops, std::uint32_t selfPID, Clock* clock = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Waits for the bounded host calls still running for it (see LookGate).
  virtual ~Engine();

  // ---- hooks, set before events flow ----
  std::function<void(const Time& day, bool quiet)> Touched;
  std::function<std::string(const std::string& point)> Armed;
  std::function<std::optional<std::string>(const std::string& image, const std::string& commandLine)> TaskBorn;

  // ---- entry points ----

  // New settings and state: a new classifier, bait index and bait names; nothing else is reset.
  void Configure(const config::Config& cfg, const config::State& state);
  // The bait id of an audited file of a bait that is not retired, as of the last Configure.
  std::optional<std::string> IsBait(std::string_view path) { return setup_.BaitOf(path); }
  // Every event that is not an instant-path open; returns once decided and acted on.
  void HandleAccess(detect::Access access);

  // The instant road: whether to freeze an opener still held inside its open of a bait, and why
  // (the why goes to the service log).
  InstantAnswer DecideInstantOpWhy(std::uint32_t pid, std::string_view path, detect::Op op);
  InstantAnswer DecideInstantWhy(std::uint32_t pid, std::string_view path) {
    return DecideInstantOpWhy(pid, path, detect::Op::Read);
  }
  bool DecideInstant(std::uint32_t pid, std::string_view path) { return DecideInstantWhy(pid, path).freeze; }
  // The full decision and alert for an open the instant road froze.
  void HandleOpenOp(std::uint32_t pid, std::string path, detect::Op op, Time at, std::vector<std::uint32_t> frozen);
  void HandleOpen(std::uint32_t pid, std::string path, Time at, std::vector<std::uint32_t> frozen) {
    HandleOpenOp(pid, std::move(path), detect::Op::Read, at, std::move(frozen));
  }

  // Instant-path bookkeeping.
  void Unclaim(std::uint32_t pid) { claims_.Unclaim(pid); }
  // Runs `resume` for a process the instant road stopped at its open, unless a decision under
  // way or a freeze of either road a moment ago owns it: then that decision does.
  void LetHeldOpenerGo(std::uint32_t pid, const std::function<void()>& resume) {
    claims_.LetHeldOpenerGo(pid, resume);
  }
  void NoteEvasion(std::uint32_t pid, const std::string& why) { claims_.NoteEvasion(pid, why); }
  // The one candidate that is sweeping the baits, or 0.
  std::uint32_t SweepSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids);

  // Alerts the service raises itself: saved once and told once before returning. A failed
  // save is logged and returned instead of the alert.
  Result<alerts::Alert> SystemAlertReport(std::string_view kind, std::string_view tier, std::string_view title,
                                          std::string_view summary, std::vector<alerts::BaitHit> hits,
                                          std::optional<alerts::Autopsy> autopsy);
  Result<alerts::Alert> SystemAlert(std::string_view kind, std::string_view tier, std::string_view title,
                                    std::string_view summary, std::vector<alerts::BaitHit> hits);
  // True at most once per own delete of the bait in the last hour.
  bool OwnDeleted(const std::string& baitID);
  // Fills an alert's process record from the live process (the host's Forensics).
  void ProcessDetails(std::uint32_t pid, alerts::Process& p);

  // Admin-prompt trap judgements.
  std::vector<Ancestor> Chain(std::uint32_t pid, std::int64_t createTime, const std::string& image);
  bool WindowsFront(const std::string& image);
  TaskMaker TaskMadeBy(std::uint32_t pid, std::int64_t createTime, const std::string& image, bool highest);
  FolderJudgement FolderCommandBad(const std::string& command, const std::map<std::string, std::string>& vars);

  // Reads through a browser on the instant path.
  // The pids to suspend for a reader (stored ones are taken), else just the reader.
  rootList InstantRoots(std::uint32_t pid) { return browsers_.TakeRoots(pid); }
  void ClaimAll(const std::vector<std::uint32_t>& pids);
  // The one waiting opener of the bait that is its owner browser created suspended, or 0.
  std::uint32_t HostSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids);

  // ---- the collaborators, for their tests ----
  Setup& setup() { return setup_; }
  BrowserReads& browsers() { return browsers_; }
  Claims& claims() { return claims_; }
  Family& family() { return family_; }
  Patterns& patterns() { return patterns_; }
  Holds& holds() { return holds_; }

  // ---- for hosts in tests ----
  bool LockHeldHere() const { return mu.HeldHere(); }

 protected:
  // ---- the record ----
  Ops& ops;
  // Bounded host calls the engine stopped waiting for pass it; closed when the engine goes.
  std::shared_ptr<LookGate> looks_;
  std::uint32_t SelfPID;
  Clock& clock;
  Holds holds_{ops, clock};

  mutable OwnedMutex mu;
  Setup setup_{mu, SelfPID};
  Family family_{ops, mu, setup_};
  BrowserReads browsers_{ops, clock, mu, setup_, looks_, SelfPID};
  Claims claims_{ops, clock, mu};
  Patterns patterns_{ops, mu, setup_.baitNames};
  std::map<std::uint32_t, std::shared_ptr<incident>> incidents;
  std::map<std::uint32_t, std::vector<alerts::BaitHit>> later;
  std::map<std::string, ownDel> ownDeletes;
  std::set<std::string> touchSeen;
  std::chrono::nanoseconds detailsWait = std::chrono::seconds(10);
  std::chrono::nanoseconds stepWait = std::chrono::seconds(3);
  std::map<std::string, Time> blindSeen;
  std::map<std::string, std::shared_ptr<blindCase>> blindCases;
  // Last, so that tasks still running are joined before the rest of the record goes. The
  // evidence looks have workers of their own: a task waits for its look, and a look waiting
  // behind the tasks that wait for it would never run. They go after the tasks that start them.
  Tasks looks;
  Tasks tasks;

  // ---- small helpers ----
  Time now() { return clock.Now(); }
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    ops.Logf(fmt::format(f, std::forward<Args>(args)...));
  }

  // The bait access decision; the tamper road.
  void handle(detect::Access access, std::vector<std::uint32_t> frozenIn = {});
  void handleBlind(detect::Access access);
  // The phases of the access decision, each false when the decision ends there.
  void decide(Decision& d);
  bool intake(Decision& d);
  bool judgeAccess(Decision& d);
  bool freezeReach(Decision& d);
  void respond(Decision& d);
  void conclude(Decision& d);
  std::vector<config::Action> actionsFor(const Decision& d, std::string_view tier);
  // Freezes one more process's tree for the decision and notes it.
  void freezeMore(Decision& d, std::uint32_t pid, const std::string& image, std::string_view note = "");

  // ---- follow-up after an alert ----
  void noteAfter(const detect::Access& a);
  bool wantsAutopsy(const alerts::Alert& a, const std::vector<std::uint32_t>& frozen, const classify::Verdict& v);
  void autopsy(std::shared_ptr<alerts::Alert> a, std::vector<liveProc> killAfter, Case c);
  bool ownerSlow(const classify::Classifier& c, const std::string& image, const classify::Bait& bait,
                 const provenance::Result& sig);

  // ---- process tests both roads share ----
  OwnCopy ownCopy(std::uint32_t pid, const std::string& image);
  void touchCount(const detect::Access& a, bool quiet);

  // ---- the instant decision ----
  // The ladder once the decision is under way; the caller ends it with the answer.
  InstantAnswer instantLadder(std::uint32_t pid, const std::string& image, const std::string& baitID,
                              const std::string& path, detect::Op op, const config::Config& s,
                              const classify::Classifier& c);
  // The answer for a browser going through a fake profile; none when the host can't tell.
  std::optional<InstantAnswer> instantHost(const classify::Classifier& c, const config::Config& s, std::uint32_t pid,
                                           const std::string& image, bool admin, classify::Verdict& v, const Time& t);

  // ---- the tamper road ----
  // Who made the change and whom the classifier blames; false when the report ends there.
  bool blindJudge(blindRun& r);
  // A later change joins the open case's alert.
  void blindJoin(blindRun& r, const std::shared_ptr<blindCase>& open);
  // A new case: its reasons and responses, the freezes, the alert, then saving and telling.
  void blindFreeze(blindRun& r);
  void blindRespond(blindRun& r);
  void blindConclude(blindRun& r);

  // ---- service-raised alerts, telling, own deletes ----
  void tell(const alerts::Alert& a);
  bool ownDelete(const config::Config* settings, const classify::Classifier* c, const detect::Access& a,
                 const std::string& baitID, const std::string& image, const provenance::Result& sig,
                 const classify::Verdict& v);
  void noteOwnDelete(const std::string& baitID);
  bool injectedNow(std::uint32_t pid);

  // ---- open browser alerts ----
  bool joinHost(const procinfo::BrowserInstance& inst, std::uint32_t reader, const alerts::BaitHit& hit);
  void closeIncident(const std::shared_ptr<alerts::Alert>& a);
  bool undone(const alerts::Alert& a);

  // ---- admin-prompt trap ----
  TrickStarted trickStarted(const detect::Access& a);

  // ---- evidence after an alert ----
  void quickOrigin(const std::shared_ptr<alerts::Alert>& a, const std::string& program);
  bool afterAlert(const std::shared_ptr<alerts::Alert>& a, bool deep, const Case& c);
  found look(const classify::Classifier& c, const alerts::Process& p, bool listModules, bool deep,
             const Time& deadline, const Case& cs);
  struct moduleList {
    std::vector<alerts::Module> list;
    int more = 0;
  };
  moduleList modules(const classify::Classifier& c, const std::vector<std::string>& paths,
                     const std::string& program, const std::string& payload, const std::string& signer,
                     const Time& deadline);
  std::map<std::string, std::string> baitIDs();
  void saveCopy(const std::shared_ptr<alerts::Alert>& a, std::string_view what);
  // A bounded look within the step limit and the pass's deadline; none when it failed.
  std::optional<safefile::Facts> boundedLook(const std::string& path, safefile::Options opts,
                                             std::chrono::nanoseconds step, const Time& deadline,
                                             const std::map<std::string, std::string>& bait);
};

// ---- words other subsystems use ----

// The mining pool in words: "pool:port", "a mining pool (port N)" or "a mining pool".
std::string MinePlace(const detect::Mine* m);
// The bait hit's name of a password-prompt catch.
std::string PasswordTrapName(const detect::Password* p);
// The bait hit's name of a chat client's start-up file: "<client> (the file it starts from)",
// "Discord" standing for an empty client.
std::string ClientTrapName(std::string_view client);

}  // namespace veq::engine
