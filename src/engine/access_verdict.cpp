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
  if (d.word == "swap") return swapVerdict(a.Swap.get());
  if (d.word == "mine") return mineVerdict(a.Mine.get(), d.image, c.SystemBinary(d.image));
  if (d.word == "password") return passwordVerdict(a.Password.get());
  if (d.word == "inject") return injectVerdict(a.Inject.get(), d.image, a.Path);
  if (d.word == "elevate") return elevateVerdict(a.Elevate.get());
  return v;
}

bool Engine::judgeAccess(Decision& d) {
  const detect::Access& a = d.access;
  if (!d.judge) return false;
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = a.PID;
  auto ignoredLine = [&](const classify::Verdict& v) {
    logf("ignored {} of {} by {} ({})", d.word, a.Path, d.image, str::Join(v.Reasons, "; "));
    if (!d.test) touchCount(a, true);
  };
  auto sinceAccess = [&] { return a.Time.IsZero() ? std::chrono::nanoseconds(0) : now().Sub(a.Time); };
  // Takes the pending record once, when something is frozen (not for a test).
  auto takePending = [&] {
    if (d.releasePending || d.frozen.empty() || d.test) return;
    auto rec = holds_.Record(d.frozen, d.image);
    d.releasePending = rec.release;
    if (!rec.recorded) {
      // Never leave processes frozen that a restart would not know to let go: the freeze is
      // taken again after the check when the verdict still wants it.
      logf("{}: no record of the processes frozen during the long check: resumed them", d.image);
      ops.Resume(d.frozen);
      d.frozen.clear();
    }
  };
  auto takeSlot = [&]() -> bool {
    if (d.releaseSlot) return true;
    auto slot = holds_.LongCheck();
    if (!slot) return false;
    d.releaseSlot = *slot;
    return true;
  };
  // This decision takes the freeze unless the instant path owns the process; false ends it.
  auto freezeNow = [&]() -> bool {
    if (claims_.OwnFreeze(pid) || (claims_.WaitDecision(pid), claims_.OwnFreeze(pid))) {
      auto r = ops.SuspendTree(pid);
      if (a.Timing) a.Timing->Mark("frozen");
      d.frozen = r.PIDs;
      d.latency = sinceAccess();
      return true;
    }
    return !claims_.ClaimedNow(pid, d.createTime);
  };

  // Preliminary verdict.
  classify::Verdict v = c.Prelim(d.image, pid, d.bait);
  if (d.swept.size() >= 3 && !c.SweepExempt(d.image, pid, std::nullopt)) v = patterns_.SweepVerdict(d.swept, v);
  v = trapVerdict(d, c, v);

  // Evasion.
  std::string evaded = claims_.Evasion(pid);
  d.evasive = !a.Alias.empty() || !evaded.empty();
  if (d.evasive && !d.masquerade && !d.image.empty()) {
    bool someRule = std::any_of(c.Ignore.begin(), c.Ignore.end(), [](const auto& r) { return r.Tricks; });
    d.tricksAllowed = someRule && c.TricksAllowed(d.image, pid, d.baitID, ops.Verify(d.image));
  }
  d.disguise = d.masquerade || (d.evasive && !d.tricksAllowed);

  // Ignored early.
  if (v.Ignored && d.frozenIn.empty() && (v.Builtin || (!d.disguise && d.wrecked.size() <= 1))) {
    ignoredLine(v);
    return false;
  }

  // A disguised reader is critical.
  if (d.disguise && !v.Builtin && !critical(v)) v = criticalOverride(v.Reasons);

  // 5.
  d.touchable = !d.gone && setup_.Touchable(pid, d.image);
  d.ownerCandidate = d.bait.Unadopted && d.swept.size() <= 2 && !d.disguise && !d.trap &&
                     c.OwnerCandidate(d.image, d.bait);

  // Early freeze.
  if (d.frozenIn.empty()) {
    if (d.touchable && !d.ownerCandidate) {
      auto acts = keepGoing(actionsFor(d, v.Tier), v);
      if (std::find(acts.begin(), acts.end(), config::ActFreeze) != acts.end() && !freezeNow()) return false;
    }
  } else {
    d.latency = sinceAccess();
  }

  // Signature.
  if (!d.image.empty()) d.sig = ops.Verify(d.image);

  // A program that may be the genuine app, whose signature check did not finish.
  if (ownerSlow(c, d.image, d.bait, d.sig)) {
    if (d.frozen.empty() && d.touchable) {
      auto acts = actionsFor(d, config::TierCritical);
      bool freezes = std::find(acts.begin(), acts.end(), config::ActFreeze) != acts.end();
      if (freezes && (!d.frozenIn.empty() || claims_.OwnFreeze(pid))) {
        auto r = ops.SuspendTree(pid);
        if (a.Timing) a.Timing->Mark("frozen");
        d.frozen = r.PIDs;
        d.latency = sinceAccess();
      }
    }
    if (takeSlot()) {
      takePending();
      d.sig = ops.VerifyWithin(d.image, kLongCheck);
    } else {
      logf("{}: {} long checks under way already; not checked longer", d.image, 4);
    }
    d.stillUnsure = d.sig.Unknown;
  }

  // Final verdict.
  v = c.Final(d.image, pid, d.bait, d.sig);
  if (d.stillUnsure) {
    v = criticalOverride({procinfo::BaseName(d.image) +
                              " is where the genuine app installs, but VEQ couldn't check its signature even in " +
                              "30s" + ": it isn't let go on its place alone",
                          d.sig.String()});
  }

  // Patterns on the final verdict.
  if (d.swept.size() >= 3 && !c.SweepExempt(d.image, pid, d.sig)) v = patterns_.SweepVerdict(d.swept, v);
  if (d.wrecked.size() >= 2 && (v.NoStop || !c.SweepExempt(d.image, pid, d.sig)) &&
      (d.scriptDelete || !classify::OSVendorSigned(d.sig))) {
    v = patterns_.WreckVerdict(d.wrecked, d.word, v);
  }
  v = trapVerdict(d, c, v);

  // Shadow copy.
  if (!a.Shadow.empty()) {
    v.Reasons.push_back("it read this file's copy in a shadow copy (" + a.Shadow +
                        "), a snapshot of the drive Windows keeps: a way some stealers get at files that are "
                        "locked, or watched on the drive");
  }

  // A Windows program running foreign code.
  if (!d.test && !v.Builtin && !v.DecoyOwner && !critical(v) && d.word == "read" && c.SystemBinary(d.image) &&
      ops.UserSession(pid) && !ops.Elevated(pid)) {
    auto found = ops.InjectedCode(pid);
    if (found.Injected) {
      std::vector<std::string> reasons{procinfo::BaseName(d.image) + " is part of Windows, but " + found.Reason};
      reasons.insert(reasons.end(), v.Reasons.begin(), v.Reasons.end());
      v = criticalOverride(reasons);
    } else if (!found.Reason.empty()) {
      v.Reasons.push_back(found.Reason);
    }
  }

  // Disguise on a read.
  if (!d.test && !v.Builtin && d.word == "read") {
    if (d.masquerade) {
      v = evasionVerdict(
          "it's a copy of VEQ's own program reading a bait without admin rights: VEQ never does that, so something "
          "is using it as a disguise",
          v);
    } else {
      bool allowed = d.tricksAllowed;
      if (!allowed && !d.image.empty()) {
        bool someRule = std::any_of(c.Ignore.begin(), c.Ignore.end(), [](const auto& r) { return r.Tricks; });
        allowed = someRule && c.TricksAllowed(d.image, pid, d.baitID, d.sig);
      }
      if (!allowed) {
        if (!a.Alias.empty()) {
          v = evasionVerdict("it read this through a second name it gave the file (" + a.Alias +
                                 ", a hard link): a trick to read a file without appearing to",
                             v);
        } else if (std::string why = claims_.Evasion(pid); !why.empty()) {
          v = evasionVerdict(why, v);
        }
      }
    }
  }

  // A signed program carrying a DLL nothing vouches for.
  if (!v.Evasion && !v.ByRule && d.sig.Valid && c.UserWritable(d.image) &&
      (v.DecoyOwner || (!v.Ignored && !critical(v)))) {
    std::chrono::nanoseconds limit = kShortLook;
    if (takeSlot()) {
      limit = kLongCheck;
      takePending();
    }
    auto side = ops.SideLoaded(pid, d.image, limit);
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

  // Ignored at the end.
  if (v.Ignored) {
    if (!d.frozen.empty()) ops.Resume(d.frozen);
    d.frozen.clear();
    ignoredLine(v);
    return false;
  }

  // A team of readers.
  if (!d.test && d.word == "read" && !v.DecoyOwner && !v.Builtin && !v.Host && !d.quiet.quiet && family_.Sweepable(pid) &&
      !c.SweepExempt(d.image, pid, d.sig)) {
    Team t = patterns_.JoinTeam(pid, d.baitID, d.image, d.at);
    if (!t.members.empty() && v.Swept.size() < 3) {
      v = patterns_.TeamVerdict(t.units, static_cast<int>(t.members.size()), v);
      for (const auto& m : t.members) {
        if (m.pid != pid) d.mates.push_back(m);
      }
    }
  }

  // A browser reader.
  if (v.Host && !d.test) {
    auto inst = browsers_.HostFacts(pid, d.image);
    if (inst && *inst) {
      d.unlockHost = browsers_.LockHost(**inst);
      d.inst = *inst;
      if (d.frozenIn.empty() && joinHost(**inst, pid, d.hit)) {
        if (!d.frozen.empty()) ops.Resume(d.frozen);
        d.frozen.clear();
        logf("{} of {} by {} (pid {}) joins the alert about its browser", d.word, a.Path, d.image, pid);
        return false;
      }
    }
    auto plan = browsers_.PlanFor(c, pid, d.image, d.frozenIn.empty());
    if (!plan.unsupported) d.plan = plan;
  }

  // A read of a copy the browser made of its own profile.
  if (d.word == "read" && d.frozenIn.empty() && browsers_.SnapshotReader(a, d.plan ? &*d.plan : nullptr)) {
    std::string copy = browsers_.SnapshotCopy(d.baitID, a.Path, a.Time);
    if (!copy.empty()) {
      if (!d.frozen.empty()) ops.Resume(d.frozen);
      d.frozen.clear();
      logf("{} (pid {}): {}", d.image, pid, snapshotWhy(d.image, a.Path, copy));
      touchCount(a, true);
      return false;
    }
  }

  // What the browser plan makes of it.
  if (d.plan) {
    if (d.plan->gone) {
      v = goneVerdict(d.image, v);
    } else if (d.plan->stop) {
      v = d.plan->stopVerdict(v);
    } else if (browsers_.StillUnadopted(d.baitID, d.word == "delete" || d.word == "write")) {
      v = d.plan->keepVerdict(v);
    } else {
      v = browsers_.TookVerdict(d.image, d.baitID);
      d.plan.reset();
    }
  }

  // 20.
  if (v.DecoyOwner && !v.Host && browsers_.Embedded(d.baitID)) v = browsers_.TookVerdict(d.image, d.baitID);

  // 21.
  if (!d.startedAs.empty()) {
    v.Reasons.push_back("its file was renamed after it started (it was started as " + d.startedAs + ")");
  }
  d.verdict = std::move(v);
  return true;
}

}  // namespace veq::engine
