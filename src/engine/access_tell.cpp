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

// 1-4. The alert's wording: a copy of a browser named as such (and why its window froze), a decoy
// retired, a browser left running and what was frozen instead.
void wordAlert(Decision& d, ProcessInsight& insight, BrowserReads& browsers, std::stop_token stop) {
  auto& al = d.alert;
  const classify::Verdict& v = d.verdict;
  std::string browser = alerts::BrowserName(d.image);
  describe(*al, al->Verdict);
  if (d.stop) {
    std::string from = " inside " + browser + ": a copy of it";
    if (auto at = al->Title.find(from); at != std::string::npos) al->Title.replace(at, from.size(), ": " + d.plan->which());
    const auto& inst = *d.plan->inst;
    if (!d.frozen.empty() && !d.test && d.plan->starter == starterCritical && !inst.CreatedSuspended &&
        inst.Hidden.empty()) {
      auto w = insight.VisibleWindow(inst.PIDs, stop);
      if (w.Answered && w.Visible) {
        starterWording words = browsers.StarterWords(*d.plan);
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
}

// The processes the incident is about: the reader while it runs, and a browser instance's own.
std::vector<liveProc> incidentProcesses(const Decision& d, ProcessFacts& facts) {
  std::vector<liveProc> about;
  if (!d.gone) about.push_back({d.access.PID, d.createTime});
  if (d.inst) {
    for (auto p : d.inst->PIDs) about.push_back({p, facts.CreateTime(p)});
    about.push_back({d.inst->Main, d.inst->MainCreate});
    for (auto p : d.frozen) about.push_back({p, facts.CreateTime(p)});
  }
  return about;
}

// The autopsy of the reader, and the processes to end after it while each is still the one frozen.
std::pair<Case, std::vector<liveProc>> readerAutopsy(const Decision& d, const alerts::Alert& told,
                                                     BrowserReads& browsers, ProcessFacts& facts) {
  const detect::Access& a = d.access;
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
  if (d.op == detect::Op::Swap && a.Swap) cs.Wallet = a.Swap->Replacement;
  if (d.op == detect::Op::Mine && a.Mine) {
    cs.Wallet = a.Mine->Wallet;
    cs.WalletNote = "the wallet it mines for";
  }
  cs.Blocked = told.Did(config::ActBlockProgram);
  std::vector<std::uint32_t> mine{a.PID};
  mine.insert(mine.end(), d.frozen.begin(), d.frozen.end());
  mine.insert(mine.end(), cs.Tree.begin(), cs.Tree.end());
  if (!d.plan && !d.test) cs.Own = browsers.OwnApps(*d.judge, mine).has_value();
  if (d.stop && !d.plan->inst->CreatedSuspended) cs.Running = browsers.OwnApps(*d.judge, mine).has_value();
  std::vector<liveProc> ends;
  if (d.killLater) {
    ends.push_back({d.target, d.targetCT != 0 ? d.targetCT : facts.CreateTime(d.target)});
    if (d.stop && d.plan->freezeStarter && hasPID(d.frozen, d.plan->inst->Starter)) {
      ends.push_back({d.plan->inst->Starter, d.plan->inst->StarterCreate});
    }
  }
  return {cs, ends};
}

// The autopsy of the program that put its code into a browser left running.
Case injectorAutopsy(const Decision& d, const alerts::Alert& told, BrowserReads& browsers) {
  Case cs;
  cs.AlertID = told.ID;
  cs.PID = d.firstInjector->pid;
  cs.Image = d.firstInjector->image;
  cs.Frozen = d.injectorFrozen;
  cs.BaitAt = d.access.Time;
  cs.Blocked =
      std::find(d.blockedPaths.begin(), d.blockedPaths.end(), d.firstInjector->image) != d.blockedPaths.end();
  cs.Hijacked = true;
  cs.HijackedName = alerts::BrowserName(d.image);
  std::vector<std::uint32_t> mine{d.access.PID};
  if (d.inst) {
    mine.insert(mine.end(), d.inst->PIDs.begin(), d.inst->PIDs.end());
    mine.push_back(d.inst->Main);
  }
  cs.Running = browsers.OwnApps(*d.judge, mine).has_value();
  return cs;
}

// The self-test's reader has done its part: it ends, and its frozen records go.
void endSelfTest(const Decision& d, const alerts::Alert& told, ProcessControl& control, Storage& storage,
                 Telling& telling) {
  (void)control.KillTree(d.access.PID, d.createTime);  // failing leaves it to the person
  Status st = storage.UpdateState([&](config::State& s) -> Status {
    std::erase_if(s.Frozen, [&](const config::FrozenProcess& f) { return f.AlertID == told.ID; });
    return {};
  });
  if (!st) telling.Logf(fmt::format("alert {}: removing the self-test's frozen records: {}", told.ID, st.error()));
}

alerts::Alert copyOf(OwnedMutex& mu, const std::shared_ptr<alerts::Alert>& a) {
  std::lock_guard lock(mu);
  return *a;
}

// A quiet alert, or a repeat of one already told, is logged instead of told; true then.
bool untold(const Decision& d, const alerts::Alert& told, Patterns& patterns, Telling& telling, Defences& defences) {
  const classify::Verdict& v = d.verdict;
  if (d.quietAlert) {
    telling.Logf(fmt::format("alert {}: {} read {}, which looks legitimate: noted quietly, no popup, no phone alert",
                         told.ID, d.image, d.baitID));
    return true;
  }
  if (v.DecoyOwner && !d.test && patterns.Repeat(d.image, d.baitID, d.at)) {
    telling.Logf(fmt::format("alert {}: repeat of {} reading its own decoy {}, not notified again", told.ID, d.image,
                         d.baitID));
    defences.RetireDecoy(d.baitID, told.Summary);
    return true;
  }
  if (!d.test && told.Actions.empty() && !v.DecoyOwner && told.Tier != config::TierCritical &&
      !classify::ScriptHost(d.image) && patterns.Repeat(d.image, d.baitID, d.at)) {
    telling.Logf(fmt::format("alert {}: repeat of {} reading {}, not notified again", told.ID, d.image, d.baitID));
    return true;
  }
  return false;
}

}  // namespace

void recordChanges(ProcessFacts& facts, Storage& storage, Telling& telling, const std::string& alertID, const Time& at,
                   const std::vector<std::uint32_t>& frozenPIDs, const std::vector<std::string>& blocked, bool isolated,
                   const std::vector<std::string>& adapters) {
  std::vector<config::FrozenProcess> frozen;
  for (auto p : frozenPIDs) {
    auto image = facts.ImagePath(p);
    frozen.push_back({p, facts.CreateTime(p), image ? *image : "", alertID, at});
  }
  if (frozen.empty() && blocked.empty() && !isolated && adapters.empty()) return;
  Status st = storage.UpdateState([&](config::State& s) -> Status {
    s.Frozen.insert(s.Frozen.end(), frozen.begin(), frozen.end());
    for (const auto& path : blocked) {
      bool listed = std::any_of(s.Blocked.begin(), s.Blocked.end(),
                                [&](const config::BlockedProgram& b) { return paths::Same(b.Path, path); });
      if (!listed) s.Blocked.push_back({path, alertID, at});
    }
    if (isolated && !s.Isolation) s.Isolation = config::Isolation{at, alertID, "wfp"};
    if (!adapters.empty()) {
      s.DisabledAdapters = appendUnique(s.DisabledAdapters, adapters);
      if (!s.Isolation) s.Isolation = config::Isolation{at, alertID, "adapters"};
    }
    return {};
  });
  if (!st) telling.Logf(fmt::format("alert {}: recording what it changed: {}", alertID, st.error()));
}

void AccessDecision::conclude(Decision& d) {
  wordAlert(d, insight, browsers_, stop);
  noteQuietly(d);
  std::vector<std::string> blocked;
  if (d.programBlocked) blocked.push_back(d.image);
  blocked.insert(blocked.end(), d.blockedPaths.begin(), d.blockedPaths.end());
  recordChanges(facts, storage, telling, d.alert->ID, d.at, d.frozen, blocked, d.isolated, d.adapters);
  // 8, 17. The evidence look after the alert, unless an autopsy takes its place. The step lives in
  // the record, which outlives this phase; it is dropped when an autopsy starts.
  d.afterAlertStep = [this, &d] { lookAfterAlert(d); };

  // 9-11.
  // The hold is whole before the alert is out: an answer to it always finds the hold to let go.
  if (!d.frozen.empty() && !d.test) control.Hold(d.frozen);
  alerts::Alert saved = copyOf(mu, d.alert);
  if (auto st = storage.SaveAlert(saved); !st) logf("save alert: {}", st.error());
  if (!d.test) readers_.TouchCount(d.access, d.quietAlert);

  // 13-14. Incidents, and accesses kept while the decision ran.
  auto [changed, reopened] = incidents_.Open(d.alert, incidentProcesses(d, facts),
                                             {.wrecked = d.wrecked.size() >= 2, .quiet = d.quietAlert, .own = d.own});
  if (changed) (void)storage.SaveAlert(*changed);  // kept in memory; saved again with its next change

  if (reopened) {
    followUp_.Tell(*changed);
  } else if (!d.own && !untold(d, copyOf(mu, d.alert), patterns_, telling, defences)) {
    tellAndFollow(d);
  }
}

// 5-6. An alert noted quietly, or the person's own delete of their bait.
void AccessDecision::noteQuietly(Decision& d) {
  auto& al = d.alert;
  d.quietAlert = quietly(*al, d.verdict);
  if (!d.test && d.op == detect::Op::Delete && al->Actions.empty() && d.wrecked.size() <= 1 &&
      readers_.OwnDelete(d.settings.get(), d.judge.get(), d.access, d.baitID, d.image, d.sig, d.verdict)) {
    d.own = true;
    incidents_.NoteOwnDelete(d.baitID);
    logf("alert {}: {} deleted {} as the person whose bait it is: noted quietly; put back without an alert if it "
         "was deleted for good or to the Recycle Bin",
         al->ID, d.image, d.baitID);
    d.quietAlert = true;
  }
  if (d.quietAlert) al->Status = std::string(alerts::kNoted);
}

// The evidence look on a task of its own; a full task line leaves it out.
void AccessDecision::lookAfterAlert(const Decision& d) {
  if (d.test || !d.alert->Process) return;
  bool serious = d.alert->Tier == config::TierCritical || !d.frozen.empty();
  Case cs;
  cs.AlertID = d.alert->ID;
  cs.PID = d.access.PID;
  cs.Image = d.image;
  bool started = tasks.Start([this, al = d.alert, serious, cs] {
    try {
      if (evidence_.AfterAlert(al, serious, cs)) evidence_.SaveCopy(al, "with its program's details");
    } catch (const std::exception& e) {
      logf("PANIC looking at what {} ran: {}", cs.AlertID, e.what());
    } catch (...) {
      logf("PANIC looking at what {} ran: {}", cs.AlertID, "unknown");
    }
  });
  if (!started) logf("alert {}: too many tasks under way; its program's details are left out", cs.AlertID);
}

// Telling the person, then the autopsy that follows (in place of the evidence look), the end of a
// self-test, and the alert's line in the log.
void AccessDecision::tellAndFollow(Decision& d) {
  auto al = d.alert;
  if (!d.test) evidence_.QuickOrigin(al, d.image);
  alerts::Alert told = copyOf(mu, al);
  followUp_.Tell(told);
  if (d.verdict.DecoyOwner) defences.RetireDecoy(d.baitID, told.Summary);
  if (d.test) storage.ClearTest();
  bool autopsyStarted = true;
  if (wantsAutopsy(told, d.frozen, d.verdict)) {
    auto [cs, ends] = readerAutopsy(d, told, browsers_, facts);
    if (d.test) {
      followUp_.Autopsy(al, {}, cs);
    } else {
      tasks.StartOrRunHere([this, al, ends, cs] { followUp_.Autopsy(al, ends, cs); });
    }
  } else if (!d.injectorFrozen.empty() && d.firstInjector) {
    Case cs = injectorAutopsy(d, told, browsers_);
    tasks.StartOrRunHere([this, al, cs] { followUp_.Autopsy(al, {}, cs); });
  } else {
    autopsyStarted = false;
  }
  if (d.test) endSelfTest(d, told, control, storage, telling);
  logf("alert {}: {} [{}] actions={} latency={}ms (delivery {}ms)", told.ID, told.Title, told.Tier,
       told.Actions.size(), told.LatencyMS, told.DeliveryMS);
  // The after-alert step reads the flag when the decision ends.
  if (autopsyStarted) d.afterAlertStep = nullptr;
}

}  // namespace veq::engine
