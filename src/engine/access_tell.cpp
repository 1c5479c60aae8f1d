// The access decision's last phase: the alert's wording, whether it is noted quietly, the state
// records of what the responses changed, saving, the hold, the incidents, and telling the person;
// then the autopsy or the evidence look that follows.
#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "engine/decision.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

constexpr auto kIncidentWindow = std::chrono::seconds(120);

}  // namespace

void Engine::conclude(Decision& d) {
  const detect::Access& a = d.access;
  auto& al = d.alert;
  const classify::Verdict& v = d.verdict;
  std::string browser = alerts::BrowserName(d.image);

  // 1-4. Wording.
  describe(*al, al->Verdict);
  if (d.stop) {
    std::string from = " inside " + browser + ": a copy of it";
    if (auto at = al->Title.find(from); at != std::string::npos) al->Title.replace(at, from.size(), ": " + d.plan->which());
    const auto& inst = *d.plan->inst;
    if (!d.frozen.empty() && !d.test && d.plan->starter == starterCritical && !inst.CreatedSuspended &&
        inst.Hidden.empty()) {
      auto w = ops.VisibleWindow(inst.PIDs);
      if (w.Answered && w.Visible) {
        starterWording words = browsers_.StarterWords(*d.plan);
        std::string note = "Your " + browser + " window froze because " + words.label +
                           " started it, and then it opened VEQ's fake profile. Resume gives it back.";
        al->Verdict.OnScreen = true;
        al->Verdict.StartedBy = words.by;
        al->Verdict.StartedWhere = words.where;
        al->Verdict.Reasons.insert(al->Verdict.Reasons.begin(), note);
        al->Summary = note + " " + al->Summary;
      }
    }
  }
  if (v.DecoyOwner) al->Kind = "decoy-retired";
  if (v.KeepRunning) {
    al->Summary += d.programBlocked ? ". VEQ left it running, since it's the browser you're using, and cut the "
                                      "internet of every " + browser + " window instead"
                                    : ". VEQ left it running: it's the browser you're using";
    if (!d.injectorNotes.empty()) {
      al->Summary += ". It froze " + str::Join(d.injectorNotes, ", ") + ", the program that put its code in";
    }
    if (!d.starterNotes.empty()) al->Summary += ", and " + str::Join(d.starterNotes, ", ") + ", which started it";
  }

  // 5-6. Quiet, or the person's own delete.
  d.quietAlert = quietly(*al, v);
  if (!d.test && d.word == "delete" && al->Actions.empty() && d.wrecked.size() <= 1 &&
      ownDelete(d.settings.get(), d.judge.get(), a, d.baitID, d.image, d.sig, v)) {
    d.own = true;
    noteOwnDelete(d.baitID);
    logf("alert {}: {} deleted {} as the person whose bait it is: noted quietly; put back without an alert if it "
         "was deleted for good or to the Recycle Bin",
         al->ID, d.image, d.baitID);
    d.quietAlert = true;
  }
  if (d.quietAlert) al->Status = std::string(alerts::kNoted);

  // What the responses changed, in one state update.
  std::vector<config::FrozenProcess> frozen;
  for (auto p : d.frozen) {
    auto image = ops.ImagePath(p);
    frozen.push_back({p, ops.CreateTime(p), image ? *image : "", al->ID, d.at});
  }
  std::vector<std::string> blocked;
  if (d.programBlocked) blocked.push_back(d.image);
  blocked.insert(blocked.end(), d.blockedPaths.begin(), d.blockedPaths.end());
  if (!frozen.empty() || !blocked.empty() || d.isolated || !d.adapters.empty()) {
    Status st = ops.UpdateState([&](config::State& s) -> Status {
      s.Frozen.insert(s.Frozen.end(), frozen.begin(), frozen.end());
      for (const auto& path : blocked) {
        bool listed = std::any_of(s.Blocked.begin(), s.Blocked.end(),
                                  [&](const config::BlockedProgram& b) { return paths::Same(b.Path, path); });
        if (!listed) s.Blocked.push_back({path, al->ID, d.at});
      }
      if (d.isolated && !s.Isolation) s.Isolation = config::Isolation{d.at, al->ID, "wfp"};
      if (!d.adapters.empty()) {
        s.DisabledAdapters = appendUnique(s.DisabledAdapters, d.adapters);
        if (!s.Isolation) s.Isolation = config::Isolation{d.at, al->ID, "adapters"};
      }
      return {};
    });
    if (!st) logf("alert {}: recording what it changed: {}", al->ID, st.error());
  }

  // 8, 17. The evidence look after the alert, unless an autopsy takes its place.
  bool autopsyStarted = false;
  // The step lives in the record, which outlives this phase; it is dropped when an autopsy starts.
  d.afterAlertStep = [this, &d] {
    if (d.test || !d.alert->Process) return;
    bool serious = d.alert->Tier == config::TierCritical || !d.frozen.empty();
    Case cs;
    cs.AlertID = d.alert->ID;
    cs.PID = d.access.PID;
    cs.Image = d.image;
    bool started = tasks.Start([this, al = d.alert, serious, cs] {
      try {
        if (afterAlert(al, serious, cs)) saveCopy(al, "with its program's details");
      } catch (const std::exception& e) {
        logf("PANIC looking at what {} ran: {}", cs.AlertID, e.what());
      } catch (...) {
        logf("PANIC looking at what {} ran: {}", cs.AlertID, "unknown");
      }
    });
    if (!started) logf("alert {}: too many tasks under way; its program's details are left out", cs.AlertID);
  };

  // 9-11.
  alerts::Alert saved;
  {
    std::lock_guard lock(mu);
    saved = *al;
  }
  if (auto st = ops.SaveAlert(saved); !st) logf("save alert: {}", st.error());
  if (!d.test) touchCount(a, d.quietAlert);
  if (!d.frozen.empty() && !d.test) ops.Hold(d.frozen);

  // The processes the incident is about.
  std::vector<liveProc> about;
  if (!d.gone) about.push_back({a.PID, d.createTime});
  if (d.inst) {
    for (auto p : d.inst->PIDs) about.push_back({p, ops.CreateTime(p)});
    about.push_back({d.inst->Main, d.inst->MainCreate});
    for (auto p : d.frozen) about.push_back({p, ops.CreateTime(p)});
  }

  // 13-14. Incidents, and accesses kept while the decision ran.
  std::shared_ptr<alerts::Alert> changed;
  bool reopened = false;
  {
    std::lock_guard lock(mu);
    Time t = now();
    for (const auto& p : about) {
      incidents[p.pid] = std::make_shared<incident>(
          incident{al, p.ct, t, d.wrecked.size() >= 2, d.quietAlert, d.own});
    }
    std::erase_if(incidents, [&](const auto& kv) { return t.Sub(kv.second->last) > kIncidentWindow; });
    for (const auto& p : about) {
      auto it = later.find(p.pid);
      if (it == later.end()) continue;
      for (const auto& hit : it->second) {
        if (auto added = did(*al, hit); added.added) changed = added.copy;
      }
      later.erase(it);
    }
    if (d.quietAlert && changed && changed->Kind != "read") {
      al->Status = std::string(alerts::kOpen);
      changed->Status = std::string(alerts::kOpen);
      for (auto& [pid, inc] : incidents) {
        if (inc->alert == al) inc->quiet = false;
      }
      reopened = true;
    }
  }
  if (changed) (void)ops.SaveAlert(*changed);  // kept in memory; saved again with its next change

  // Telling.
  alerts::Alert told;
  {
    std::lock_guard lock(mu);
    told = *al;
  }
  if (reopened) {
    tell(*changed);
  } else if (d.own) {
  } else if (d.quietAlert) {
    logf("alert {}: {} read {}, which looks legitimate: noted quietly, no popup, no phone alert", told.ID, d.image,
         d.baitID);
  } else if (v.DecoyOwner && !d.test && patterns_.Repeat(d.image, d.baitID, d.at)) {
    logf("alert {}: repeat of {} reading its own decoy {}, not notified again", told.ID, d.image, d.baitID);
    ops.RetireDecoy(d.baitID, told.Summary);
  } else if (!d.test && told.Actions.empty() && !v.DecoyOwner && told.Tier != config::TierCritical &&
             !classify::ScriptHost(d.image) && patterns_.Repeat(d.image, d.baitID, d.at)) {
    logf("alert {}: repeat of {} reading {}, not notified again", told.ID, d.image, d.baitID);
  } else {
    if (!d.test) {
      quickOrigin(al, d.image);
      std::lock_guard lock(mu);
      told = *al;
    }
    tell(told);
    if (v.DecoyOwner) ops.RetireDecoy(d.baitID, told.Summary);
    if (d.test) ops.ClearTest();
    if (wantsAutopsy(told, d.frozen, v)) {
      Case cs;
      cs.AlertID = told.ID;
      cs.Test = d.test;
      cs.PID = a.PID;
      cs.Image = d.image;
      if (told.Process) {
        cs.Tree = told.Process->TreePIDs;
        cs.Conns = told.Process->Connections;
      }
      cs.Frozen = d.frozen;
      cs.BaitAt = a.Time;
      if (d.word == "swap" && a.Swap) cs.Wallet = a.Swap->Replacement;
      if (d.word == "mine" && a.Mine) {
        cs.Wallet = a.Mine->Wallet;
        cs.WalletNote = "the wallet it mines for";
      }
      cs.Blocked = told.Did(config::ActBlockProgram);
      std::vector<std::uint32_t> mine{a.PID};
      mine.insert(mine.end(), d.frozen.begin(), d.frozen.end());
      mine.insert(mine.end(), cs.Tree.begin(), cs.Tree.end());
      if (!d.plan && !d.test) cs.Own = browsers_.OwnApps(*d.judge, mine).has_value();
      if (d.stop && !d.plan->inst->CreatedSuspended) cs.Running = browsers_.OwnApps(*d.judge, mine).has_value();
      std::vector<liveProc> ends;
      if (d.killLater) {
        ends.push_back({d.target, d.target == a.PID ? d.createTime : ops.CreateTime(d.target)});
        if (d.stop && d.plan->freezeStarter && hasPID(d.frozen, d.plan->inst->Starter)) {
          ends.push_back({d.plan->inst->Starter, d.plan->inst->StarterCreate});
        }
      }
      autopsyStarted = true;
      if (d.test) {
        autopsy(al, {}, cs);
      } else {
        tasks.StartOrRunHere([this, al, ends, cs] { autopsy(al, ends, cs); });
      }
    } else if (!d.injectorFrozen.empty() && d.firstInjector) {
      Case cs;
      cs.AlertID = told.ID;
      cs.PID = d.firstInjector->pid;
      cs.Image = d.firstInjector->image;
      cs.Frozen = d.injectorFrozen;
      cs.BaitAt = a.Time;
      cs.Blocked = std::find(d.blockedPaths.begin(), d.blockedPaths.end(), d.firstInjector->image) !=
                   d.blockedPaths.end();
      cs.Hijacked = true;
      cs.HijackedName = browser;
      std::vector<std::uint32_t> mine{a.PID};
      if (d.inst) {
        mine.insert(mine.end(), d.inst->PIDs.begin(), d.inst->PIDs.end());
        mine.push_back(d.inst->Main);
      }
      cs.Running = browsers_.OwnApps(*d.judge, mine).has_value();
      autopsyStarted = true;
      tasks.StartOrRunHere([this, al, cs] { autopsy(al, {}, cs); });
    }
    if (d.test) {
      (void)ops.KillTree(a.PID);  // the self-test's reader has done its part; failing leaves it to the person
      Status st = ops.UpdateState([&](config::State& s) -> Status {
        std::erase_if(s.Frozen, [&](const config::FrozenProcess& f) { return f.AlertID == told.ID; });
        return {};
      });
      if (!st) logf("alert {}: removing the self-test's frozen records: {}", told.ID, st.error());
    }
    logf("alert {}: {} [{}] actions={} latency={}ms (delivery {}ms)", told.ID, told.Title, told.Tier,
         told.Actions.size(), told.LatencyMS, told.DeliveryMS);
  }
  // The after-alert step reads the flag when the decision ends.
  if (autopsyStarted) d.afterAlertStep = nullptr;
}

}  // namespace veq::engine
