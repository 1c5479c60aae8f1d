// The instant road's decision: asked while the opener of a bait is still held inside its open, or
// just after, so it uses only quick checks (a 5 s signature check at most, no window check, no
// process details). What needs longer is left to the full decision after the freeze.
#include <algorithm>

#include <fmt/format.h>

#include "base/scope.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace veq::engine {

namespace {

const std::string kAsAdmin = " runs as administrator";

bool freezes(const std::vector<config::Action>& actions) {
  return std::find(actions.begin(), actions.end(), config::ActFreeze) != actions.end();
}

// A list of pids the way the service log shows lists: "[5 6]".
std::string pidList(const std::vector<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

// The opener on the last rungs of the ladder.
struct opener {
  std::uint32_t pid = 0;
  const std::string& image;
  const std::string& baitID;
  detect::Op op;
  bool mayTeam = false;  // not exempt from patterns, not probing its own data, not an administrator's
};

// The last rungs once the verdict stands: ignored or the real app, a team of readers, a delete not
// stopped inside its open, a coding agent never frozen, and whether the tier freezes now.
InstantAnswer lastRungs(Patterns& patterns, const config::Config& s, const opener& o, classify::Verdict v,
                        const Time& t) {
  const std::string& image = o.image;
  if (v.Ignored || v.DecoyOwner) return {false, image + " is ignored or the real app"};

  if (o.op == detect::Op::Read && o.mayTeam && v.Tier != config::TierCritical) {
    Team team = patterns.JoinTeam(o.pid, o.baitID, image, t);
    if (!team.members.empty()) v = patterns.TeamVerdict(team.units, 0, v);
  }
  if (o.op == detect::Op::Delete && (v.Tier != config::TierCritical || classify::ScriptHost(image))) {
    return {false, fmt::format("{} is {}; deleting a bait isn't stopped inside the open for it", image, v.Tier)};
  }
  if (v.NoStop) return {false, fmt::format("{} is {}, a coding agent at work ({}): never frozen", image, v.Tier, v.Agent)};
  if (!freezes(s.ActionsFor(v.Tier, t))) {
    return {false, fmt::format("{} is {}; that tier doesn't freeze right now", image, v.Tier)};
  }
  return {true, fmt::format("{} is {}", image, v.Tier)};
}

}  // namespace

InstantAnswer InstantDecision::Decide(std::uint32_t pid, std::string_view path, detect::Op op) {
  std::string key = paths::Key(path);
  std::shared_ptr<const config::Config> s;
  std::shared_ptr<const classify::Classifier> c;
  std::string baitID;
  {
    std::lock_guard lock(mu);
    s = setup_.cfg;
    c = setup_.classifier;
    if (setup_.index) {
      if (auto it = setup_.index->find(key); it != setup_.index->end()) baitID = it->second;
    }
  }
  if (!s || !c || baitID.empty() || pid == SelfPID) return {false, "not a bait / VEQ itself"};

  auto current = facts.ImagePath(pid);
  if (!current || current->empty()) return {false, "can't see its executable"};
  const std::string image = *current;
  // The event log's record of this open may come once the opener has ended: then only this says
  // who it was.
  readers_.NoteOpener(pid, image);
  if (!setup_.Touchable(pid, image)) return {false, image + " is a protected system process"};

  // The self-test's reader is frozen whatever the settings and wherever it runs.
  if (auto test = storage.PendingTest(); test && test->Names(pid, facts.CreateTime(pid))) {
    claims_.Claim(pid);
    return {true, image + " is the `veq test` reader"};
  }
  if (!s->InstantFreeze) return {false, "instant freeze is off"};

  auto finish = claims_.Begin(pid);
  if (!finish) return {false, image + " is already being handled (another bait or the event log got there first)"};
  InstantAnswer out;
  {
    // Waiters on this decision must wake even if the ladder throws.
    ScopeExit ended([&] { finish(false); });
    out = ladder(pid, image, baitID, std::string(path), op, *s, *c);
    ended.Dismiss();
  }
  finish(out.freeze);
  return out;
}

InstantAnswer InstantDecision::ladder(std::uint32_t pid, const std::string& image, const std::string& baitID,
                                    const std::string& path, detect::Op op, const config::Config& s,
                                    const classify::Classifier& c) {
  // The signature is asked at most once: the dropped-service test may need it first.
  std::optional<provenance::Result> sigOnce;
  auto signature = [&]() -> const provenance::Result& {
    if (!sigOnce) sigOnce = files.Verify(image, stop);
    return *sigOnce;
  };

  // Session 0 holds services; only one dropped where users can write is judged there.
  if (!facts.UserSession(pid)) {
    bool dropped = c.UserWritable(image) && !files.IsSelf(image) && !signature().Valid;
    if (!dropped) return {false, image + " runs in session 0 (system/service)"};
  }

  bool elevated = facts.Elevated(pid);
  if (elevated && readers_.OwnCopyOf(pid, image).admin) return {false, image + " is VEQ's own tool" + kAsAdmin};
  const provenance::Result& sig = signature();
  bool admin = false;
  if (elevated) {
    if (auto trick = c.ElevatedByTrick(pid, image)) {
      logf("{} (pid {}) runs as administrator through {}: judged as any other program", image, pid, trick->Route);
    } else {
      admin = true;
    }
  }
  if (admin && sig.Unchecked == "slow" && c.Env.locate(image, pid) != classify::locWritable) {
    return {false, image + "'s signature couldn't be checked in time" + kAsAdmin};
  }
  if (admin && classify::OSVendorSigned(sig)) {
    return {false, image + " is part of " + "Windows" + kAsAdmin + ": left to the event log"};
  }

  Time t = now();
  classify::Bait bait = setup_.BaitRef(baitID);
  if (ownerSlow(c, image, bait, sig)) {
    if (freezes(s.ActionsFor(config::TierCritical, t))) {
      return {true, image + " is where the genuine app installs, but its signature couldn't be checked in time: held "
                            "while VEQ checks it"};
    }
    return {false, image + " is where the genuine app installs, its signature not checked yet; critical readers "
                           "aren't frozen right now"};
  }

  classify::Verdict v = c.Final(image, pid, bait, sig);
  bool exempt = c.SweepExempt(image, pid, sig);
  bool home = browsers_.AtHome(image, baitID, path, sig);
  if (home && !v.DecoyOwner && !v.Host) return {false, image + " is the genuine app, at home in the decoy it moved into"};
  bool probe = v.DecoyOwner || home || browsers_.ImportProbe(image, baitID, path, sig);

  // Patterns across baits.
  if (op != detect::Op::Delete && !v.Host && !probe) {
    auto units = patterns_.Touch(pid, baitID, t);
    if (units.size() >= 3 && !exempt && !admin) v = patterns_.SweepVerdict(units, v);
  }
  if (op == detect::Op::Write && (!exempt || v.NoStop) && !admin && !classify::OSVendorSigned(sig)) {
    auto folders = patterns_.Wreck(pid, baitID, path, t);
    if (folders.size() >= 2) v = patterns_.WreckVerdict(folders, detect::Op::Write, v);
  }

  // A disguise or a trick seen earlier.
  if (!v.Builtin && !v.DecoyOwner) {
    if (readers_.OwnCopyOf(pid, image).plain) {
      v = evasionVerdict(
          "it's a copy of VEQ's own program reading a bait without admin rights: VEQ never does that, so something "
          "is using it as a disguise",
          v);
    } else if (std::string why = claims_.Evasion(pid); !why.empty() && !c.TricksAllowed(image, pid, baitID, sig)) {
      v = evasionVerdict(why, v);
    }
  }

  if (v.Host) {
    if (auto answer = hostAnswer(c, s, pid, image, admin, v, t)) return *answer;
  }
  return lastRungs(patterns_, s, {pid, image, baitID, op, !exempt && !probe && !admin}, v, t);
}

std::optional<InstantAnswer> InstantDecision::hostAnswer(const classify::Classifier& c, const config::Config& s,
                                                 std::uint32_t pid, const std::string& image, bool admin,
                                                 classify::Verdict& v, const Time& t) {
  const std::string browsing = image + " (a browser going through a fake profile)";
  if (admin) return InstantAnswer{false, browsing + kAsAdmin + ": left to the event log"};
  instancePlan p = browsers_.PlanFor(c, pid, image, false);
  if (p.unsupported) return std::nullopt;
  if (p.gone || !p.inst) return InstantAnswer{false, browsing + " has already exited"};
  if (!p.stop) {
    return InstantAnswer{false, image + " went through a fake profile, but may be the browser you're using: left to "
                                        "the event log, which checks its windows"};
  }
  if (!freezes(s.ActionsFor(config::TierCritical, t))) {
    return InstantAnswer{false, image + " is a browser started by a stealer, but critical readers aren't frozen right now"};
  }
  const procinfo::BrowserInstance& in = *p.inst;
  std::vector<liveProc> list{{in.Main, in.MainCreate}};
  if (browsers_.StarterFreezable(c, in.Starter, in.StarterImage, p)) list.push_back({in.Starter, in.StarterCreate});
  browsers_.SetRoots(pid, list);
  v = p.stopVerdict(v);
  std::vector<std::uint32_t> rest;
  for (std::size_t i = 1; i < list.size(); ++i) rest.push_back(list[i].pid);
  return InstantAnswer{true, fmt::format("{} is a browser that isn't the one you're using ({}): freezing it from its "
                                         "main process {}, with {}",
                                         image, v.Reasons.empty() ? "" : v.Reasons.front(), in.Main, pidList(rest))};
}

}  // namespace veq::engine
