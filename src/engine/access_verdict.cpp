// The access decision's second phase: the verdict on the reader. The reader is frozen as early
// as the settings allow, before any check that can take long.
#include "base/strings.h"
#include "engine/decision.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

constexpr auto kLongCheck = std::chrono::seconds(30);
constexpr auto kShortLook = std::chrono::seconds(3);

classify::Verdict criticalOverride(std::vector<std::string> reasons) {
  classify::Verdict v;
  v.Tier = std::string(config::TierCritical);
  v.Reasons = std::move(reasons);
  return v;
}

}  // namespace

classify::Verdict evasionVerdict(const std::string& why, const classify::Verdict& old) {
  classify::Verdict v;
  v.Tier = std::string(config::TierCritical);
  v.Evasion = true;
  v.Reasons.push_back(why);
  v.Reasons.insert(v.Reasons.end(), old.Reasons.begin(), old.Reasons.end());
  v.Swept = old.Swept;
  v.Elevation = old.Elevation;
  return v;
}

namespace {

bool critical(const classify::Verdict& v) { return v.Tier == config::TierCritical; }

}  // namespace

// The trap's own verdict for a trap access; the verdict in hand otherwise.
static classify::Verdict trapVerdict(const Decision& d, const classify::Classifier& c, classify::Verdict v) {
  const detect::Access& a = d.access;
  if (d.op == detect::Op::Swap) return swapVerdict(a.Swap.get());
  if (d.op == detect::Op::Mine) return mineVerdict(a.Mine.get(), d.image, c.SystemBinary(d.image));
  if (d.op == detect::Op::Password) return passwordVerdict(a.Password.get());
  if (d.op == detect::Op::Inject) return injectVerdict(a.Inject.get(), d.image, a.Path);
  if (d.op == detect::Op::Elevate) return elevateVerdict(a.Elevate.get());
  return v;
}

namespace {

std::chrono::nanoseconds sinceAccess(const detect::Access& a, const Time& now) {
  return a.Time.IsZero() ? std::chrono::nanoseconds(0) : now.Sub(a.Time);
}

// Some ignore rule lets its program use tricks.
bool tricksRule(const classify::Classifier& c) {
  return std::any_of(c.Ignore.begin(), c.Ignore.end(), [](const auto& r) { return r.Tricks; });
}

// The final verdict on the signature, overridden when a likely genuine app could not be checked
// even in 30 s; then the sweep, the wreck, the trap and a read from a shadow copy.
void finalVerdict(Decision& d, Patterns& patterns) {
  const detect::Access& a = d.access;
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = a.PID;
  classify::Verdict& v = d.verdict;
  v = c.Final(d.image, pid, d.bait, d.sig);
  if (d.stillUnsure) {
    v = criticalOverride({procinfo::BaseName(d.image) +
                              " is where the genuine app installs, but VEQ couldn't check its signature even in " +
                              "30s" + ": it isn't let go on its place alone",
                          d.sig.String()});
  }

  // Patterns on the final verdict.
  if (d.swept.size() >= 3 && !c.SweepExempt(d.image, pid, d.sig)) v = patterns.SweepVerdict(d.swept, v);
  if (d.wrecked.size() >= 2 && (v.NoStop || !c.SweepExempt(d.image, pid, d.sig)) &&
      (d.scriptDelete || !classify::OSVendorSigned(d.sig))) {
    v = patterns.WreckVerdict(d.wrecked, d.op, v);
  }
  v = trapVerdict(d, c, v);

  // Shadow copy.
  if (!a.Shadow.empty()) {
    v.Reasons.push_back("it read this file's copy in a shadow copy (" + a.Shadow +
                        "), a snapshot of the drive Windows keeps: a way some stealers get at files that are "
                        "locked, or watched on the drive");
  }
}

// A Windows program running foreign code that reads a bait is critical.
void foreignCode(Decision& d, ProcessFacts& facts, ProcessInsight& insight) {
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = d.access.PID;
  classify::Verdict& v = d.verdict;
  if (d.test || v.Builtin || v.DecoyOwner || critical(v) || d.op != detect::Op::Read || !c.SystemBinary(d.image) ||
      !facts.UserSession(pid) || facts.Elevated(pid)) {
    return;
  }
  auto found = insight.InjectedCode(pid);
  if (found.Injected) {
    std::vector<std::string> reasons{procinfo::BaseName(d.image) + " is part of Windows, but " + found.Reason};
    reasons.insert(reasons.end(), v.Reasons.begin(), v.Reasons.end());
    v = criticalOverride(reasons);
  } else if (!found.Reason.empty()) {
    v.Reasons.push_back(found.Reason);
  }
}

// A read in disguise: through this program's own copy, a hard link, or after a trick noted for
// the process, unless an ignore rule allows its program tricks.
void disguiseOnRead(Decision& d, Claims& claims) {
  const detect::Access& a = d.access;
  const classify::Classifier& c = *d.judge;
  classify::Verdict& v = d.verdict;
  if (d.test || v.Builtin || d.op != detect::Op::Read) return;
  if (d.masquerade) {
    v = evasionVerdict(
        "it's a copy of VEQ's own program reading a bait without admin rights: VEQ never does that, so something "
        "is using it as a disguise",
        v);
    return;
  }
  bool allowed = d.tricksAllowed;
  if (!allowed && !d.image.empty()) allowed = tricksRule(c) && c.TricksAllowed(d.image, a.PID, d.baitID, d.sig);
  if (allowed) return;
  if (!a.Alias.empty()) {
    v = evasionVerdict("it read this through a second name it gave the file (" + a.Alias +
                           ", a hard link): a trick to read a file without appearing to",
                       v);
  } else if (std::string why = claims.Evasion(a.PID); !why.empty()) {
    v = evasionVerdict(why, v);
  }
}

}  // namespace

bool AccessDecision::judgeAccess(Decision& d) {
  if (!d.judge) return false;
  if (!firstLook(d)) return false;
  if (!freezeEarly(d)) return false;
  checkSignature(d);
  finalVerdict(d, patterns_);
  foreignCode(d, facts, insight);
  disguiseOnRead(d, claims_);
  sideLoad(d);

  // Ignored at the end.
  if (d.verdict.Ignored) {
    if (!d.frozen.empty()) control.Resume(d.frozen);
    d.frozen.clear();
    logIgnored(d);
    return false;
  }

  joinTeam(d);
  if (!browserReader(d)) return false;
  planVerdict(d);

  // 21.
  if (!d.startedAs.empty()) {
    d.verdict.Reasons.push_back("its file was renamed after it started (it was started as " + d.startedAs + ")");
  }
  return true;
}

void AccessDecision::logIgnored(const Decision& d) {
  const detect::Access& a = d.access;
  logf("ignored {} of {} by {} ({})", detect::AccessWord(d.op), a.Path, d.image, str::Join(d.verdict.Reasons, "; "));
  if (!d.test) readers_.TouchCount(a, true);
}

// Takes the pending record once, when something is frozen (not for a test).
void AccessDecision::recordPending(Decision& d) {
  if (d.releasePending || d.frozen.empty() || d.test) return;
  auto rec = longChecks_.Record(d.frozen, d.image);
  d.releasePending = Release([this, release = std::move(rec.release), image = d.image] {
    if (auto st = release(); !st) logf("{}: removing the record of a long check: {}", image, st.error());
  });
  if (!rec.recorded) {
    // Never leave processes frozen that a restart would not know to let go: the freeze is
    // taken again after the check when the verdict still wants it.
    logf("{}: no record of the processes frozen during the long check: resumed them", d.image);
    control.Resume(d.frozen);
    d.frozen.clear();
  }
}

// A long-check slot for the decision, kept until it ends; false when none is free.
bool AccessDecision::longCheckSlot(Decision& d) {
  if (d.releaseSlot) return true;
  auto slot = longChecks_.LongCheck();
  if (!slot) return false;
  d.releaseSlot = std::move(slot);
  return true;
}

// The preliminary verdict, the evasion noted, and an early ignore; a disguised reader is critical.
bool AccessDecision::firstLook(Decision& d) {
  const detect::Access& a = d.access;
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = a.PID;
  classify::Verdict& v = d.verdict;
  v = c.Prelim(d.image, pid, d.bait);
  if (d.swept.size() >= 3 && !c.SweepExempt(d.image, pid, std::nullopt)) v = patterns_.SweepVerdict(d.swept, v);
  v = trapVerdict(d, c, v);

  // Evasion.
  std::string evaded = claims_.Evasion(pid);
  d.evasive = !a.Alias.empty() || !evaded.empty();
  if (d.evasive && !d.masquerade && !d.image.empty()) {
    d.tricksAllowed = tricksRule(c) && c.TricksAllowed(d.image, pid, d.baitID, files.Verify(d.image, stop));
  }
  d.disguise = d.masquerade || (d.evasive && !d.tricksAllowed);

  // Ignored early.
  if (v.Ignored && d.frozenIn.empty() && (v.Builtin || (!d.disguise && d.wrecked.size() <= 1))) {
    logIgnored(d);
    return false;
  }

  // A disguised reader is critical.
  if (d.disguise && !v.Builtin && !critical(v)) v = criticalOverride(v.Reasons);
  return true;
}

// 5. The reader frozen as early as the settings allow, before any check that can take long;
// false when the instant road owns it.
bool AccessDecision::freezeEarly(Decision& d) {
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = d.access.PID;
  d.touchable = !d.gone && setup_.Touchable(pid, d.image);
  d.ownerCandidate = d.bait.Unadopted && d.swept.size() <= 2 && !d.disguise && !d.trap &&
                     c.OwnerCandidate(d.image, d.bait);
  if (!d.frozenIn.empty()) {
    d.latency = sinceAccess(d.access, now());
    return true;
  }
  if (!d.touchable || d.ownerCandidate) return true;
  auto acts = keepGoing(actionsFor(d, d.verdict.Tier), d.verdict);
  if (std::find(acts.begin(), acts.end(), config::ActFreeze) == acts.end()) return true;
  return freezeNow(d);
}

// This decision takes the freeze unless the instant path owns the process; false ends it.
bool AccessDecision::freezeNow(Decision& d) {
  const detect::Access& a = d.access;
  std::uint32_t pid = a.PID;
  if (claims_.OwnFreeze(pid) || (claims_.WaitDecision(pid), claims_.OwnFreeze(pid))) {
    auto r = control.SuspendTree(pid, d.createTime, a.Timing.get());
    d.frozen = r.PIDs;
    d.latency = sinceAccess(a, now());
    return true;
  }
  return !claims_.ClaimedNow(pid, d.createTime);
}

// The signature; a program that may be the genuine app, whose check did not finish, is frozen
// when a critical verdict would freeze it and checked again for up to 30 s.
void AccessDecision::checkSignature(Decision& d) {
  const detect::Access& a = d.access;
  std::uint32_t pid = a.PID;
  if (!d.image.empty()) d.sig = files.Verify(d.image, stop);
  if (!ownerSlow(*d.judge, d.image, d.bait, d.sig)) return;
  if (d.frozen.empty() && d.touchable) {
    auto acts = actionsFor(d, config::TierCritical);
    bool freezes = std::find(acts.begin(), acts.end(), config::ActFreeze) != acts.end();
    if (freezes && (!d.frozenIn.empty() || claims_.OwnFreeze(pid))) {
      auto r = control.SuspendTree(pid, d.createTime, a.Timing.get());
      d.frozen = r.PIDs;
      d.latency = sinceAccess(a, now());
    }
  }
  if (longCheckSlot(d)) {
    recordPending(d);
    d.sig = files.VerifyWithin(d.image, kLongCheck, stop);
  } else {
    logf("{}: {} long checks under way already; not checked longer", d.image, 4);
  }
  d.stillUnsure = d.sig.Unknown;
}

// A signed program in a folder the person writes carrying a DLL nothing vouches for is critical.
void AccessDecision::sideLoad(Decision& d) {
  const classify::Classifier& c = *d.judge;
  classify::Verdict& v = d.verdict;
  if (v.Evasion || v.ByRule || !d.sig.Valid || !c.UserWritable(d.image) ||
      !(v.DecoyOwner || (!v.Ignored && !critical(v)))) {
    return;
  }
  std::chrono::nanoseconds limit = kShortLook;
  if (longCheckSlot(d)) {
    limit = kLongCheck;
    recordPending(d);
  }
  auto side = insight.SideLoaded(d.access.PID, d.image, limit, stop);
  if (!side.Path.empty()) {
    std::vector<std::string> reasons{
        procinfo::BaseName(d.image) + " is signed, but it's running a DLL from its own folder that nothing vouches for (" +
            procinfo::BaseName(side.Path) + ": " + side.Why + "): that's how stealers ride inside legitimate programs",
        "the DLL: " + side.Path};
    reasons.insert(reasons.end(), v.Reasons.begin(), v.Reasons.end());
    auto swept = v.Swept;
    v = criticalOverride(reasons);
    v.Swept = swept;
  } else if (!side.Unchecked.empty()) {
    v.Reasons.push_back("VEQ couldn't check everything it loaded from its own folder: " + side.Unchecked);
  }
}

// A team of readers: processes reading other apps' baits together count as one sweep.
void AccessDecision::joinTeam(Decision& d) {
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = d.access.PID;
  classify::Verdict& v = d.verdict;
  if (d.test || d.op != detect::Op::Read || v.DecoyOwner || v.Builtin || v.Host || d.quiet.quiet || !family_.Sweepable(pid) ||
      c.SweepExempt(d.image, pid, d.sig)) {
    return;
  }
  Team t = patterns_.JoinTeam(pid, d.baitID, d.image, d.at);
  if (!t.members.empty() && v.Swept.size() < 3) {
    v = patterns_.TeamVerdict(t.units, static_cast<int>(t.members.size()), v);
    for (const auto& m : t.members) {
      if (m.pid != pid) d.mates.push_back(m);
    }
  }
}

// A browser reader: its instance locked for the decision and its plan; false when the read joins
// the instance's open alert, or is a read of a copy the browser made of its own profile.
bool AccessDecision::browserReader(Decision& d) {
  const detect::Access& a = d.access;
  std::uint32_t pid = a.PID;
  if (d.verdict.Host && !d.test) {
    auto inst = browsers_.HostFacts(pid, d.image);
    if (inst && *inst) {
      d.unlockHost = browsers_.LockHost(**inst);
      d.inst = *inst;
      if (d.frozenIn.empty() && incidents_.JoinHost(**inst, pid, d.hit)) {
        if (!d.frozen.empty()) control.Resume(d.frozen);
        d.frozen.clear();
        logf("{} of {} by {} (pid {}) joins the alert about its browser", detect::AccessWord(d.op), a.Path, d.image, pid);
        return false;
      }
    }
    auto plan = browsers_.PlanFor(*d.judge, pid, d.image, d.frozenIn.empty());
    if (!plan.unsupported) d.plan = plan;
  }

  // A read of a copy the browser made of its own profile.
  if (d.op == detect::Op::Read && d.frozenIn.empty() && browsers_.SnapshotReader(a, d.plan ? &*d.plan : nullptr)) {
    std::string copy = browsers_.SnapshotCopy(d.baitID, a.Path, a.Time);
    if (!copy.empty()) {
      if (!d.frozen.empty()) control.Resume(d.frozen);
      d.frozen.clear();
      logf("{} (pid {}): {}", d.image, pid, snapshotWhy(d.image, a.Path, copy));
      readers_.TouchCount(a, true);
      return false;
    }
  }
  return true;
}

// What the browser plan makes of the verdict; 20. an embedded decoy taken over by its app.
void AccessDecision::planVerdict(Decision& d) {
  classify::Verdict& v = d.verdict;
  if (d.plan) {
    if (d.plan->gone) {
      v = goneVerdict(d.image, v);
    } else if (d.plan->stop) {
      v = d.plan->stopVerdict(v);
    } else if (browsers_.StillUnadopted(d.baitID, d.op == detect::Op::Delete || d.op == detect::Op::Write)) {
      v = d.plan->keepVerdict(v);
    } else {
      v = browsers_.TookVerdict(d.image, d.baitID);
      d.plan.reset();
    }
  }
  if (v.DecoyOwner && !v.Host && browsers_.Embedded(d.baitID)) v = browsers_.TookVerdict(d.image, d.baitID);
}

}  // namespace veq::engine
