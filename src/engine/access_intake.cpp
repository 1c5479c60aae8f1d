// The access decision's first phase: which bait, which access, the cross-process bookkeeping,
// the open incident it may belong to, and who the reader is.
#include <algorithm>

#include "base/strings.h"
#include "engine/decision.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace veq::engine {

namespace {

// The fixed bait id of a trap report with its payload; "" for everything else.
std::string trapBait(const detect::Access& a) {
  switch (a.Op) {
    case detect::Op::Swap: return a.Swap ? "clipboard" : "";
    case detect::Op::Mine: return a.Mine ? "miners" : "";
    case detect::Op::Password: return a.Password ? "password" : "";
    case detect::Op::Inject: return a.Inject ? "client-code" : "";
    case detect::Op::Elevate:
      if (!a.Elevate) return "";
      return a.Elevate->Point == "mock-folder" ? "windows-lookalike" : "admin-prompt";
    default: return "";
  }
}

bool trapOp(detect::Op op) {
  return op == detect::Op::Swap || op == detect::Op::Mine || op == detect::Op::Password ||
         op == detect::Op::Inject || op == detect::Op::Elevate;
}

bool sameHit(const alerts::Alert& a, const alerts::BaitHit& hit) {
  return std::any_of(a.Baits.begin(), a.Baits.end(), [&](const alerts::BaitHit& h) {
    return str::EqualFold(h.Path, hit.Path) && h.Access == hit.Access;
  });
}

bool frozeOK(const alerts::Alert& a) { return a.Did(config::ActFreeze); }

// The access's bait hit: a trap's own name and place, else the bait's name and file.
alerts::BaitHit baitHit(const detect::Access& a, detect::Op op, const std::string& id,
                        const std::string& name) {
  alerts::BaitHit hit{id, name, a.Path, std::string(detect::AccessWord(op)), a.Time};
  if (op == detect::Op::Swap) {
    hit.Name = "Clipboard (a fake wallet address)";
    hit.Path = "the clipboard";
  } else if (op == detect::Op::Mine) {
    hit.Name = "Mining pool (VEQ's fake one on this PC)";
    hit.Path = MinePlace(a.Mine.get());
  } else if (op == detect::Op::Password) {
    hit.Name = PasswordTrapName(a.Password.get());
    if (a.Password) hit.Path = a.Password->Did;
  } else if (op == detect::Op::Inject) {
    hit.Name = clientTrapName(a.Inject.get());
    if (!a.Inject || a.Inject->Code) {
      hit.Access = "inject";
    } else {
      hit.Access = a.Inject->Hidden.empty() ? "inject-load" : "inject-hide";
    }
  } else if (op == detect::Op::Elevate) {
    bool mock = a.Elevate && a.Elevate->Point == "mock-folder";
    hit.Name = mock ? "Look-alike Windows folder (a trap)" : "Admin prompt shortcut (a trap)";
    if (a.Elevate) hit.Path = a.Elevate->Where;
  }
  return hit;
}

// The process's open incident goes when this access starts something the alert did not cover: a
// sweep or a wreck it did not stop, a trap after a lesser alert, a write after a quiet one, a read
// through a browser after a lesser one. An own delete is spent by an access through an alias. The
// caller holds the engine lock.
void dropIncidents(const Decision& d, Incidents& incidents) {
  const detect::Access& a = d.access;
  auto current = [&] { return incidents.FindLocked(a.PID); };
  bool none = d.frozenIn.empty();
  auto critical = [](const incident& inc) { return inc.alert->Tier == config::TierCritical; };
  if (auto inc = current(); none && inc && d.swept.size() >= 3 && !inc->alert->Verdict.NoStop &&
                            (!critical(*inc) || inc->alert->Verdict.KeepRunning)) {
    incidents.DropLocked(a.PID);
  }
  if (auto inc = current();
      none && inc && !inc->wrecked && d.wrecked.size() >= 2 && (!critical(*inc) || !frozeOK(*inc->alert))) {
    incidents.DropLocked(a.PID);
  }
  if (auto inc = current(); d.trap && inc && !critical(*inc)) incidents.DropLocked(a.PID);
  if (!a.Alias.empty() && d.op != detect::Op::Delete) {
    incidents.UseOwnDeleteLocked(d.baitID);
  }
  if (auto inc = current(); inc && ((none && inc->quiet && d.op != detect::Op::Read) ||
                                    (!critical(*inc) && !inc->alert->Verdict.Host && d.hostRead))) {
    incidents.DropLocked(a.PID);
  }
}

// A pid that names no process now may be the reader that has since ended (its autopsy may have
// ended it while this access waited in the queue): the access's own creation time tells. Without
// one, nothing says it is the process alerted on, and it is not joined to that alert.
bool sameReader(const detect::Access& a, const incident& inc, ProcessFacts& facts) {
  if (inc.createTime == 0) return true;
  std::int64_t ct = facts.CreateTime(a.PID);
  if (ct == 0) ct = a.Created;
  return ct == inc.createTime;
}

// The person let this very process go on after its alert (resume, trust or release): the read it
// was caught in, and the reads that follow of the same bait, belong to that answer and are never a
// new catch. A pid that names no process by now can only be the one let go, which has since ended.
bool goingOn(const detect::Access& a, const std::shared_ptr<alerts::Alert>& answered, Incidents& incidents,
             OwnedMutex& mu, ProcessFacts& facts, const Time& now) {
  std::int64_t since = 0;
  {
    std::lock_guard lock(mu);
    auto inc = incidents.FindLocked(a.PID);
    if (!inc || inc->alert != answered) return false;
    bool sameBait = std::any_of(answered->Baits.begin(), answered->Baits.end(),
                                [&](const alerts::BaitHit& h) { return str::EqualFold(h.Path, a.Path); });
    if (!sameBait) return false;
    since = inc->createTime;
  }
  std::int64_t ct = facts.CreateTime(a.PID);
  if (ct == 0) ct = a.Created;
  if (since != 0 && ct != 0 && ct != since) return false;
  std::lock_guard lock(mu);
  if (auto inc = incidents.FindLocked(a.PID); inc && inc->alert == answered) inc->last = now;
  return true;
}

}  // namespace

bool AccessDecision::answered(const Decision& d, const std::shared_ptr<alerts::Alert>& undone) {
  const detect::Access& a = d.access;
  if (!goingOn(a, undone, incidents_, mu, facts, now())) return false;
  logf("{} (pid {}) went on with {} after you let it go (alert {}): not raised again", a.Image, a.PID, a.Path,
       undone->ID);
  return true;
}

bool Decision::has(std::string_view action) const {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

void Decision::drop(const std::vector<std::string_view>& names) { actions = without(actions, names); }

void AccessDecision::Handle(detect::Access access, std::vector<std::uint32_t> frozenIn) {
  Decision d;
  d.access = std::move(access);
  d.frozenIn = std::move(frozenIn);
  decide(d);
}

void AccessDecision::decide(Decision& d) {
  bool done = !intake(d) || !judgeAccess(d);
  if (!done && d.access.Timing) d.access.Timing->Mark("decided");
  done = done || !freezeReach(d);
  if (!done) {
    respond(d);
    conclude(d);
  }
  if (d.afterAlertStep) d.afterAlertStep();
  d.unlockHost.Run();
  d.releaseSlot.Run();
  d.releasePending.Run();
}

std::vector<config::Action> AccessDecision::actionsFor(const Decision& d, std::string_view tier) {
  if (d.test) return {std::string(config::ActFreeze)};
  if (d.op == detect::Op::Delete && (tier != config::TierCritical || (d.scriptDelete && d.wrecked.size() < 2))) return {};
  if (!d.settings) return {};
  return d.settings->ActionsFor(tier, d.at);
}

bool AccessDecision::intake(Decision& d) {
  const detect::Access& a = d.access;
  d.frozen = d.frozenIn;
  // Gone: the process that made the access is no longer there.
  if (d.frozenIn.empty()) {
    d.gone = a.Exited || (a.Created != 0 && facts.CreateTime(a.PID) != a.Created);
  }
  if (joinedClaimedAlert(d)) return false;

  d.start = now();
  // An access that carries no time is timed when its decision began: its hit has a time, and its
  // delivery took no time anyone can tell.
  if (d.access.Time.IsZero()) d.access.Time = d.start;
  if (!nameAccess(d)) return false;
  countPatterns(d);
  // A stale incident: the person already undid what its alert did.
  if (d.frozenIn.empty()) {
    if (auto undone = incidents_.Undone(a.PID, a.Time)) {
      if (answered(d, undone)) return false;
      incidents_.Close(undone);
    }
  }
  if (joinedOpenAlert(d)) return false;

  d.at = now();
  return knowReader(d);
}

// The instant path's own process: the access joins its alert, unless the person undid what that
// alert did (then the claim and the incident go, and the access is decided afresh).
bool AccessDecision::joinedClaimedAlert(Decision& d) {
  const detect::Access& a = d.access;
  if (!d.frozenIn.empty() || d.gone) return false;
  claims_.WaitDecision(a.PID);
  std::int64_t ct = a.Created != 0 ? a.Created : facts.CreateTime(a.PID);
  if (!claims_.ClaimedNow(a.PID, ct)) return false;
  if (auto undone = incidents_.Undone(a.PID, a.Time)) {
    if (answered(d, undone)) return true;
    claims_.Unclaim(a.PID);
    incidents_.Close(undone);
    return false;
  }
  followUp_.NoteAfter(a);
  return true;
}

// Which bait and which access; false for no bait, this program, an access word it has none for,
// or the genuine app at home in its own decoy.
bool AccessDecision::nameAccess(Decision& d) {
  const detect::Access& a = d.access;
  std::string id = trapBait(a);
  if (id.empty()) {
    auto found = setup_.BaitOf(a.Path);
    if (!found) return false;
    id = *found;
  }
  if (a.PID == SelfPID) return false;
  if (detect::AccessWord(a.Op).empty()) return false;
  d.op = a.Op;
  d.baitID = id;
  d.trap = trapOp(a.Op);

  if (!a.UserID.empty()) family_.NoteAccount(a.PID, a.UserID);

  d.hostRead = browsers_.HostRead(a, id);
  d.quiet = browsers_.QuietAccess(a.Image, a.PID, id, a.Path);
  if (!d.quiet.home.empty() && d.quiet.home != id && !d.trap) {
    logf("ignored {} of {} by {}: the genuine app, at home in its decoy {}", detect::AccessWord(d.op), a.Path, a.Image,
         d.quiet.home);
    readers_.TouchCount(a, true);
    return false;
  }
  return true;
}

// The cross-process counts: a sweep across apps' baits, a wreck of plain files.
void AccessDecision::countPatterns(Decision& d) {
  const detect::Access& a = d.access;
  const std::string& id = d.baitID;
  Time t = now();
  if ((d.op == detect::Op::Read || d.op == detect::Op::Write) && !d.hostRead && !d.quiet.quiet) {
    d.swept = patterns_.Touch(a.PID, id, t);
    if (d.swept.size() >= 3 && !family_.Sweepable(a.PID)) d.swept.clear();
  }

  if (d.op == detect::Op::Delete) {
    std::string current;
    if (auto p = facts.ImagePath(a.PID); p && !p->empty()) current = *p;
    d.scriptDelete = classify::ScriptHost(current.empty() ? a.Image : current);
  }

  if (d.op == detect::Op::Write || d.scriptDelete) {
    d.wrecked = patterns_.Wreck(a.PID, id, a.Path, t);
    if (d.wrecked.size() >= 2 && !family_.Sweepable(a.PID)) d.wrecked.clear();
  }
}

// The bait hit, the incident drops and the later-hit test, in one stretch under the lock; true
// when the access joined the process's open alert, which ends its decision.
bool AccessDecision::joinedOpenAlert(Decision& d) {
  const detect::Access& a = d.access;
  std::optional<alerts::Alert> laterCopy;
  bool laterQuiet = false;
  {
    std::unique_lock lock(mu);
    std::string name = setup_.baitNames.contains(d.baitID) ? setup_.baitNames[d.baitID] : "";
    if (name.empty()) name = d.baitID;
    d.hit = baitHit(a, d.op, d.baitID, name);
    dropIncidents(d, incidents_);
    auto inc = incidents_.FindLocked(a.PID);
    if (d.frozenIn.empty() && inc && now().Sub(inc->last) < kIncidentWindow && sameReader(a, *inc, facts)) {
      inc->last = now();
      if (sameHit(*inc->alert, d.hit)) return true;
      inc->alert->Baits.push_back(d.hit);
      laterCopy = *inc->alert;
      laterQuiet = inc->quiet;
    }
  }
  if (!laterCopy) return false;
  (void)storage.SaveAlert(*laterCopy);  // kept in memory; saved again with its next change
  if (!laterCopy->Test) readers_.TouchCount(a, laterQuiet);
  return true;
}

// Who the reader is: its image now (and the one it started as), a self-test's reader, this
// program's own copy (an administrator's is let be); then the bait, settings and classifier.
bool AccessDecision::knowReader(Decision& d) {
  const detect::Access& a = d.access;
  auto current = d.gone ? Result<std::string>(std::unexpected(Error("gone"))) : facts.ImagePath(a.PID);
  if (!current || current->empty()) {
    d.image = a.Image;
    // Ended before it was named: the program its open showed the instant road, if that saw it.
    if (d.image.empty()) d.image = readers_.OpenerImage(a.PID);
  } else {
    d.image = *current;
    if (a.Image.find('\\') != std::string::npos && !paths::Same(paths::Long(a.Image), paths::Long(d.image))) {
      d.startedAs = a.Image;
    }
  }

  auto test = storage.PendingTest();
  const std::int64_t createTime = d.gone ? a.Created : facts.CreateTime(a.PID);
  d.test = test && test->Names(a.PID, createTime);
  if (!d.test) {
    OwnCopy own = readers_.OwnCopyOf(a.PID, d.image);
    if (own.admin) return false;
    d.masquerade = own.plain;
  }

  d.createTime = createTime;
  d.bait = setup_.BaitRef(d.baitID);
  d.settings = setup_.Settings();
  d.judge = setup_.Judge();
  d.learning = d.settings && d.settings->Learning(d.at) && !d.test;
  return true;
}

}  // namespace veq::engine
