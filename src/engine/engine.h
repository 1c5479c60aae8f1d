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
#include "engine/evidence.h"
#include "engine/family.h"
#include "engine/followup.h"
#include "engine/lock.h"
#include "engine/holds.h"
#include "engine/host.h"
#include "engine/incidents.h"
#include "engine/ops.h"
#include "engine/patterns.h"
#include "engine/setup.h"
#include "engine/tasks.h"

namespace veq::engine {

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
  Evidence& evidence() { return evidence_; }
  Incidents& incidents() { return incidents_; }
  FollowUp& followUp() { return followUp_; }

  // ---- for hosts in tests ----
  bool LockHeldHere() const { return mu.HeldHere(); }

 protected:
  // ---- process tests both roads share, for tests through a subclass ----
  // This program's own copy reading, and whether with admin rights.
  OwnCopy ownCopy(std::uint32_t pid, const std::string& image);
  // Counts a touch once per pid, path and second.
  void touchCount(const detect::Access& a, bool quiet);
  // The person deleting their own bait with a file manager, the only own delete in 10 minutes.
  bool ownDelete(const config::Config* settings, const classify::Classifier* c, const detect::Access& a,
                 const std::string& baitID, const std::string& image, const provenance::Result& sig,
                 const classify::Verdict& v);
  // What an admin-prompt trick started.
  TrickStarted trickStarted(const detect::Access& a);

 private:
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
  Incidents incidents_{ops, clock, mu};
  std::set<std::string> touchSeen;
  std::map<std::string, Time> blindSeen;
  std::map<std::string, std::shared_ptr<blindCase>> blindCases;
  // The evidence looks have workers of their own: a task waits for its look, and a look waiting
  // behind the tasks that wait for it would never run. They go after the tasks that start them.
  Evidence evidence_{ops, clock, mu, setup_, looks_};
  FollowUp followUp_{ops, mu, setup_, browsers_, incidents_, evidence_};
  // Last, so that tasks still running are joined before the rest of the record goes.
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
  // The steps of intake: joined to the instant road's alert; which bait and access; the
  // cross-process counts; joined to the process's open alert; who the reader is.
  bool joinedClaimedAlert(Decision& d);
  bool nameAccess(Decision& d);
  void countPatterns(Decision& d);
  bool joinedOpenAlert(Decision& d);
  bool knowReader(Decision& d);
  bool judgeAccess(Decision& d);
  // The steps of judging: the first look; the early freeze; the signature; a side-loaded DLL; a
  // team of readers; a browser reader and what its plan makes of the verdict.
  bool firstLook(Decision& d);
  bool freezeEarly(Decision& d);
  bool freezeNow(Decision& d);
  void checkSignature(Decision& d);
  void sideLoad(Decision& d);
  void joinTeam(Decision& d);
  bool browserReader(Decision& d);
  void planVerdict(Decision& d);
  void logIgnored(const Decision& d);
  // The long-check slot and the record of what stays frozen during the check, each taken once.
  bool longCheckSlot(Decision& d);
  void recordPending(Decision& d);
  bool freezeReach(Decision& d);
  // The steps of the freeze's reach: the responses and the freeze to match; what an admin-prompt
  // trick started; the start chain; running copies; what runs beside the reader.
  bool chooseResponses(Decision& d);
  void freezeTrickStarted(Decision& d);
  void freezeStartChain(Decision& d);
  void freezeCopies(Decision& d);
  void freezeBeside(Decision& d);
  void respond(Decision& d);
  // The steps of responding to a browser kept running: the programs that put code into it.
  void freezeInjectors(Decision& d);
  injectorRoot rootOf(const Decision& d, const injector& inj);
  void freezeInjector(Decision& d, const injector& inj, std::uint32_t root);
  void conclude(Decision& d);
  // The steps of concluding: noted quietly or as the person's own delete; the evidence look;
  // telling and the autopsy that follows.
  void noteQuietly(Decision& d);
  void lookAfterAlert(const Decision& d);
  void tellAndFollow(Decision& d);
  std::vector<config::Action> actionsFor(const Decision& d, std::string_view tier);
  // Freezes one more process's tree for the decision and notes it.
  void freezeMore(Decision& d, std::uint32_t pid, const std::string& image, std::string_view note = "");
  bool injectedNow(std::uint32_t pid);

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
