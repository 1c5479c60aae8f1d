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

constexpr auto kIncidentWindow = std::chrono::seconds(120);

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

}  // namespace

bool Decision::has(std::string_view action) const {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

void Decision::drop(const std::vector<std::string_view>& names) { actions = without(actions, names); }

void Engine::handle(detect::Access access, std::vector<std::uint32_t> frozenIn) {
  Decision d;
  d.access = std::move(access);
  d.frozenIn = std::move(frozenIn);
  decide(d);
}

void Engine::decide(Decision& d) {
  bool done = !intake(d) || !judgeAccess(d);
  if (!done && d.access.Timing) d.access.Timing->Mark("decided");
  done = done || !freezeReach(d);
  if (!done) {
    respond(d);
    conclude(d);
  }
  if (d.afterAlertStep) d.afterAlertStep();
  if (d.unlockHost) d.unlockHost();
  if (d.releaseSlot) d.releaseSlot();
  if (d.releasePending) {
    if (auto st = d.releasePending(); !st) logf("{}: removing the record of a long check: {}", d.image, st.error());
  }
}

std::vector<config::Action> Engine::actionsFor(const Decision& d, std::string_view tier) {
  if (d.test) return {std::string(config::ActFreeze)};
  if (d.word == "delete" && (tier != config::TierCritical || (d.scriptDelete && d.wrecked.size() < 2))) return {};
  if (!d.settings) return {};
  return d.settings->ActionsFor(tier, d.at);
}

bool Engine::intake(Decision& d) {
  detect::Access& a = d.access;
  d.frozen = d.frozenIn;

  // Gone: the process that made the access is no longer there.
  if (d.frozenIn.empty()) {
    d.gone = a.Exited || (a.Created != 0 && ops.CreateTime(a.PID) != a.Created);
  }

  // The instant path's own process: the access joins its alert.
  if (d.frozenIn.empty() && !d.gone) {
    claims_.WaitDecision(a.PID);
    std::int64_t ct = a.Created != 0 ? a.Created : ops.CreateTime(a.PID);
    if (claims_.ClaimedNow(a.PID, ct)) {
      std::shared_ptr<alerts::Alert> open;
      std::optional<alerts::Alert> seen;
      {
        std::lock_guard lock(mu);
        if (auto it = incidents.find(a.PID); it != incidents.end()) {
          open = it->second->alert;
          seen = *open;
        }
      }
      if (open && !oldNews(a.Time, *seen) && undone(*seen)) {
        Unclaim(a.PID);
        closeIncident(open);
      } else {
        noteAfter(a);
        return false;
      }
    }
  }

  d.start = now();
  // An access that carries no time is timed when its decision began: its hit has a time, and its
  // delivery took no time anyone can tell.
  if (d.access.Time.IsZero()) d.access.Time = d.start;
  std::string id = trapBait(a);
  if (id.empty()) {
    auto found = setup_.BaitOf(a.Path);
    if (!found) return false;
    id = *found;
  }
  if (a.PID == SelfPID) return false;
  d.word = std::string(detect::AccessWord(a.Op));
  if (d.word.empty()) return false;
  d.baitID = id;
  d.trap = trapOp(a.Op);

  if (!a.UserID.empty()) family_.NoteAccount(a.PID, a.UserID);

  d.hostRead = browsers_.HostRead(a, id);
  d.quiet = browsers_.QuietAccess(a.Image, a.PID, id, a.Path);
  if (!d.quiet.home.empty() && d.quiet.home != id && !d.trap) {
    logf("ignored {} of {} by {}: the genuine app, at home in its decoy {}", d.word, a.Path, a.Image, d.quiet.home);
    touchCount(a, true);
    return false;
  }

  Time t = now();
  if ((d.word == "read" || d.word == "write") && !d.hostRead && !d.quiet.quiet) {
    d.swept = patterns_.Touch(a.PID, id, t);
    if (d.swept.size() >= 3 && !family_.Sweepable(a.PID)) d.swept.clear();
  }

  if (d.word == "delete") {
    std::string current;
    if (auto p = ops.ImagePath(a.PID); p && !p->empty()) current = *p;
    d.scriptDelete = classify::ScriptHost(current.empty() ? a.Image : current);
  }

  if (d.word == "write" || d.scriptDelete) {
    d.wrecked = patterns_.Wreck(a.PID, id, a.Path, t);
    if (d.wrecked.size() >= 2 && !family_.Sweepable(a.PID)) d.wrecked.clear();
  }

  // A stale incident: the person already undid what its alert did.
  if (d.frozenIn.empty()) {
    std::shared_ptr<alerts::Alert> open;
    std::optional<alerts::Alert> seen;
    {
      std::lock_guard lock(mu);
      if (auto it = incidents.find(a.PID); it != incidents.end()) {
        open = it->second->alert;
        seen = *open;
      }
    }
    if (open && !oldNews(a.Time, *seen) && undone(*seen)) closeIncident(open);
  }

  // The bait hit, the incident drops and the later-hit test, in one stretch under the lock.
  std::optional<alerts::Alert> laterCopy;
  bool laterQuiet = false;
  {
    std::unique_lock lock(mu);
    std::string name = setup_.baitNames.contains(id) ? setup_.baitNames[id] : "";
    if (name.empty()) name = id;
    d.hit = alerts::BaitHit{id, name, a.Path, d.word, a.Time};
    if (d.word == "swap") {
      d.hit.Name = "Clipboard (a fake wallet address)";
      d.hit.Path = "the clipboard";
    } else if (d.word == "mine") {
      d.hit.Name = "Mining pool (VEQ's fake one on this PC)";
      d.hit.Path = MinePlace(a.Mine.get());
    } else if (d.word == "password") {
      d.hit.Name = PasswordTrapName(a.Password.get());
      if (a.Password) d.hit.Path = a.Password->Did;
    } else if (d.word == "inject") {
      d.hit.Name = clientTrapName(a.Inject.get());
      if (!a.Inject || a.Inject->Code) {
        d.hit.Access = "inject";
      } else {
        d.hit.Access = a.Inject->Hidden.empty() ? "inject-load" : "inject-hide";
      }
    } else if (d.word == "elevate") {
      bool mock = a.Elevate && a.Elevate->Point == "mock-folder";
      d.hit.Name = mock ? "Look-alike Windows folder (a trap)" : "Admin prompt shortcut (a trap)";
      if (a.Elevate) d.hit.Path = a.Elevate->Where;
    }

    auto current = [&]() -> std::shared_ptr<incident> {
      auto it = incidents.find(a.PID);
      return it == incidents.end() ? nullptr : it->second;
    };
    bool none = d.frozenIn.empty();
    auto critical = [](const incident& inc) { return inc.alert->Tier == config::TierCritical; };
    if (auto inc = current(); none && inc && d.swept.size() >= 3 && !inc->alert->Verdict.NoStop &&
                              (!critical(*inc) || inc->alert->Verdict.KeepRunning)) {
      incidents.erase(a.PID);
    }
    if (auto inc = current();
        none && inc && !inc->wrecked && d.wrecked.size() >= 2 && (!critical(*inc) || !frozeOK(*inc->alert))) {
      incidents.erase(a.PID);
    }
    if (auto inc = current(); d.trap && inc && !critical(*inc)) incidents.erase(a.PID);
    if (!a.Alias.empty() && d.word != "delete") {
      if (auto it = ownDeletes.find(id); it != ownDeletes.end()) it->second.used = true;
    }
    if (auto inc = current(); inc && ((none && inc->quiet && d.word != "read") ||
                                      (!critical(*inc) && !inc->alert->Verdict.Host && d.hostRead))) {
      incidents.erase(a.PID);
    }

    // A pid that names no process now may be the reader that has since ended (its autopsy may
    // have ended it while this access waited in the queue): the access's own creation time tells.
    // Without one, nothing says it is the process alerted on, and it is not joined to that alert.
    auto sameReader = [&](const incident& inc) {
      if (inc.createTime == 0) return true;
      std::int64_t ct = ops.CreateTime(a.PID);
      if (ct == 0) ct = a.Created;
      return ct == inc.createTime;
    };
    if (auto inc = current(); none && inc && now().Sub(inc->last) < kIncidentWindow && sameReader(*inc)) {
      inc->last = now();
      if (sameHit(*inc->alert, d.hit)) return false;
      inc->alert->Baits.push_back(d.hit);
      laterCopy = *inc->alert;
      laterQuiet = inc->quiet;
    }
  }
  if (laterCopy) {
    (void)ops.SaveAlert(*laterCopy);  // kept in memory; saved again with its next change
    if (!laterCopy->Test) touchCount(a, laterQuiet);
    return false;
  }

  d.at = now();

  // Who the reader is.
  auto current = d.gone ? Result<std::string>(std::unexpected(Error("gone"))) : ops.ImagePath(a.PID);
  if (!current || current->empty()) {
    d.image = a.Image;
  } else {
    d.image = *current;
    if (a.Image.find('\\') != std::string::npos && !paths::Same(paths::Long(a.Image), paths::Long(d.image))) {
      d.startedAs = a.Image;
    }
  }

  auto test = ops.PendingTest();
  const std::int64_t createTime = d.gone ? a.Created : ops.CreateTime(a.PID);
  d.test = test && test->Names(a.PID, createTime);
  if (!d.test) {
    OwnCopy own = ownCopy(a.PID, d.image);
    if (own.admin) return false;
    d.masquerade = own.plain;
  }

  d.createTime = createTime;
  d.bait = setup_.BaitRef(id);
  d.settings = setup_.Settings();
  d.judge = setup_.Judge();
  d.learning = d.settings && d.settings->Learning(d.at) && !d.test;
  return true;
}

}  // namespace veq::engine
