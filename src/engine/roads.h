// The engine's three decision roads, each a collaborator over the engine's parts: a bait access
// (intake, verdict, freeze, response, telling, as named steps over one Decision), the instant
// decision while an opener is held inside its open, and a report that protection was tampered with.
//
//   AccessDecision access(parts);
//   access.Handle(std::move(a));                     // decided and acted on before it returns
//   InstantAnswer answer = instant.Decide(pid, path, detect::Op::Read);
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/classify.h"
#include "config/config.h"
#include "detect/detect.h"
#include "engine/browser_reads.h"
#include "engine/claims.h"
#include "engine/clock.h"
#include "engine/evidence.h"
#include "engine/family.h"
#include "engine/followup.h"
#include "engine/long_checks.h"
#include "engine/browser_records.h"
#include "engine/incidents.h"
#include "engine/lock.h"
#include "engine/ops.h"
#include "engine/patterns.h"
#include "engine/readers.h"
#include "engine/setup.h"
#include "engine/tasks.h"

namespace veq::engine {

// The instant road's answer.
struct InstantAnswer {
  bool freeze = false;
  std::string why;
};

class AccessDecision;
class InstantDecision;
class TamperRoad;

// The engine's parts, as its roads and its tests reach them. The engine owns every one.
struct Parts {
  HostRoles host;
  Clock& clock;
  std::stop_token stop;  // the engine's: every wait ends on it
  OwnedMutex& mu;
  std::uint32_t selfPID;
  const TouchHook& touched;
  Setup& setup;
  Family& family;
  BrowserReads& browsers;
  Claims& claims;
  Patterns& patterns;
  LongCheckHolds& longChecks;
  Incidents& incidents;
  Evidence& evidence;
  FollowUp& followUp;
  Readers& readers;
  Tasks& tasks;
  AccessDecision& access;
  InstantDecision& instant;
  TamperRoad& tamper;
};

// What every road works with: the parts under the names its steps use.
class Road {
 protected:
  explicit Road(Parts& p)
      : facts(p.host.facts), tree(p.host.tree), insight(p.host.insight), forensics(p.host.forensics),
        files(p.host.files), control(p.host.control), defences(p.host.defences), storage(p.host.storage),
        telling(p.host.telling), clock(p.clock), stop(p.stop), mu(p.mu), SelfPID(p.selfPID), Touched(p.touched),
        setup_(p.setup), family_(p.family), browsers_(p.browsers), claims_(p.claims), patterns_(p.patterns),
        longChecks_(p.longChecks), incidents_(p.incidents), evidence_(p.evidence), followUp_(p.followUp), readers_(p.readers),
        tasks(p.tasks) {}
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;
  ~Road() = default;

  Time now() { return clock.Now(); }
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    telling.Logf(fmt::format(f, std::forward<Args>(args)...));
  }

  ProcessFacts& facts;
  ProcessTree& tree;
  ProcessInsight& insight;
  ProcessEvidence& forensics;
  FileFacts& files;
  ProcessControl& control;
  Defences& defences;
  Storage& storage;
  Telling& telling;
  Clock& clock;
  std::stop_token stop;
  OwnedMutex& mu;
  std::uint32_t SelfPID;
  const TouchHook& Touched;
  Setup& setup_;
  Family& family_;
  BrowserReads& browsers_;
  Claims& claims_;
  Patterns& patterns_;
  LongCheckHolds& longChecks_;
  Incidents& incidents_;
  Evidence& evidence_;
  FollowUp& followUp_;
  Readers& readers_;
  Tasks& tasks;
};

// One bait access decision under way.
struct Decision;

// A bait access: decided in phases (intake, verdict, freeze and its reach, response, telling),
// each false when the decision ends there.
class AccessDecision : Road {
 public:
  explicit AccessDecision(Parts& p) : Road(p) {}

  // Decides the access and acts on it; frozenIn is what the instant road froze for it.
  void Handle(detect::Access access, std::vector<std::uint32_t> frozenIn = {});

 private:
  void decide(Decision& d);
  bool intake(Decision& d);
  // The steps of intake: joined to the instant road's alert; which bait and access; the
  // cross-process counts; joined to the process's open alert; who the reader is.
  bool joinedClaimedAlert(Decision& d);
  bool nameAccess(Decision& d);
  void countPatterns(Decision& d);
  bool joinedOpenAlert(Decision& d);
  // The access goes on from a catch the person answered by letting it go: noted, never raised.
  bool answered(const Decision& d, const std::shared_ptr<alerts::Alert>& undone);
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
  void freezeInjector(Decision& d, const injector& inj, const injectorRoot& root);
  void conclude(Decision& d);
  // The steps of concluding: noted quietly or as the person's own delete; the evidence look;
  // telling and the autopsy that follows.
  void noteQuietly(Decision& d);
  void lookAfterAlert(const Decision& d);
  void tellAndFollow(Decision& d);
  std::vector<config::Action> actionsFor(const Decision& d, std::string_view tier);
  // Freezes one more process's tree for the decision and notes it.
  // createTime: the process as the decision found it (0: unknown).
  void freezeMore(Decision& d, std::uint32_t pid, const std::string& image, std::string_view note = "",
                  std::int64_t createTime = 0);
  // The decision's shared process list, taken once.
  const procinfo::Snap& processes(Decision& d);
  // The account and session of the process stopped for the reader, read once; and whether
  // another process runs as the same (never when either can't be read).
  const Owner& readerOwner(Decision& d);
  bool sameOwner(Decision& d, std::uint32_t pid);
};

// Whether to freeze an opener still held inside its open of a bait: quick checks only.
class InstantDecision : Road {
 public:
  explicit InstantDecision(Parts& p) : Road(p) {}

  // The answer and why (the why goes to the service log).
  InstantAnswer Decide(std::uint32_t pid, std::string_view path, detect::Op op = detect::Op::Read);

 private:
  // The ladder once the decision is under way; the caller ends it with the answer.
  InstantAnswer ladder(std::uint32_t pid, const std::string& image, const std::string& baitID,
                       const std::string& path, detect::Op op, const config::Config& s, const classify::Classifier& c);
  // The answer for a browser going through a fake profile; none when the host can't tell.
  std::optional<InstantAnswer> hostAnswer(const classify::Classifier& c, const config::Config& s, std::uint32_t pid,
                                          const std::string& image, bool admin, classify::Verdict& v, const Time& t);
};

// Tamper cases and one report on its way; their records belong to the tamper road.
struct blindCase;
struct blindRun;

// A report that the antivirus or a browser's protection was weakened: one alert per writer, later
// changes joining its open case.
class TamperRoad : Road {
 public:
  explicit TamperRoad(Parts& p) : Road(p) {}

  void Handle(detect::Access access);

 private:
  // Who made the change and whom the classifier blames; false when the report ends there.
  bool judge(blindRun& r);
  // A later change joins the open case's alert.
  void join(blindRun& r, const std::shared_ptr<blindCase>& open);
  // A new case: its reasons and responses, the freezes, the alert, then saving and telling.
  void freeze(blindRun& r);
  void respond(blindRun& r);
  void conclude(blindRun& r);

  std::map<std::string, Time> seen_;
  std::map<std::string, std::shared_ptr<blindCase>> cases_;
};

}  // namespace veq::engine
