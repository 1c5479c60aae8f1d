// The access decision's fourth phase: the alert record, one action result per response asked
// for (failures included), and the program that put code into a browser that keeps running.
#include <algorithm>

#include "base/strings.h"
#include "engine/decision.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

std::string kindOf(const Decision& d) {
  if (d.test) return "test";
  if (d.op == detect::Op::Read || d.op == detect::Op::Inject) return "read";
  if (d.op == detect::Op::Swap) return "clipper";
  if (d.op == detect::Op::Mine) return "miner";
  return std::string(detect::AccessWord(d.op));  // delete, write, password, elevate
}

std::int64_t ms(std::chrono::nanoseconds n) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(n).count();
}

std::string sortedJoin(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return str::Join(paths, ", ");
}

bool anyResponse(const config::Config* s, std::string_view tier) {
  if (s == nullptr) return false;
  auto it = s->Responses.find(std::string(tier));
  return it != s->Responses.end() && !it->second.empty();
}

// The alert record of the decision.
std::shared_ptr<alerts::Alert> newAlert(const Decision& d) {
  const detect::Access& a = d.access;
  const classify::Verdict& v = d.verdict;
  auto al = std::make_shared<alerts::Alert>();
  al->ID = alerts::NewID(d.at);
  al->Time = d.at;
  al->Kind = kindOf(d);
  al->Tier = v.Tier;
  al->Verdict = v;
  al->Learning = d.learning && v.Tier != config::TierCritical && anyResponse(d.settings.get(), v.Tier);
  al->Test = d.test;
  al->Status = std::string(alerts::kOpen);
  al->Baits = {d.hit};
  alerts::Process proc;
  proc.PID = a.PID;
  proc.Image = d.image;
  proc.User = a.User;
  proc.Signature = d.sig;
  al->Process = proc;
  al->Instant = !d.frozenIn.empty() && !d.frozen.empty();
  if (d.op == detect::Op::Mine && a.Mine) al->Mine = alerts::Mine{a.Mine->Pool, a.Mine->Wallet, a.Mine->Agent};
  return al;
}

// The freeze's result, always the first: what was frozen, or why nothing was.
void freezeResult(const Decision& d, alerts::Alert& al) {
  if (d.has(config::ActFreeze)) {
    if (!d.frozen.empty()) {
      std::string detail = fmt::format("{} process(es) frozen", d.frozen.size());
      if (d.stop) {
        detail += fmt::format(": that whole {} (from its main process, pid {})", alerts::BrowserName(d.image), d.target);
        if (!d.alsoFrozen.empty()) detail += " and what started it: " + str::Join(d.alsoFrozen, ", ");
        if (!d.frozenIn.empty()) detail += ", the moment it opened the bait";
      } else if (d.gone) {
        detail += ": " + str::Join(d.alsoFrozen, ", ") + " (it had exited itself)";
      } else {
        if (!d.frozenIn.empty()) detail += " the moment it opened the bait";
        if (!d.alsoFrozen.empty()) detail += "; with it: " + str::Join(d.alsoFrozen, ", ");
      }
      al.AddAction(config::ActFreeze, std::nullopt, detail);
    } else if (d.gone) {
      al.AddAction(config::ActFreeze, Error("it had already exited"), "");
    } else if (d.touchable) {
      al.AddAction(config::ActFreeze, Error("could not suspend"), "");
    } else {
      al.AddAction(config::ActFreeze, Error("refused"), "protected system process");
    }
  }
  if (d.goneInstance) al.AddAction(config::ActFreeze, Error("it had already exited"), "");
}

// The kill: refused for a protected process, after the autopsy when one follows, else now.
void killReader(Decision& d, alerts::Alert& al, ProcessControl& control) {
  if (!d.touchable) {
    al.AddAction(config::ActKill, Error("refused"), "protected system process");
  } else if (!d.frozen.empty() && wantsAutopsy(al, d.frozen, d.verdict)) {
    al.AddAction(config::ActKill, std::nullopt, "once the evidence was saved");
    d.killLater = true;
  } else {
    std::optional<Error> err;
    if (auto st = control.KillTree(d.target, d.targetCT); !st) err = st.error();
    if (d.stop && d.plan->freezeStarter && d.plan->inst && hasPID(d.frozen, d.plan->inst->Starter)) {
      if (auto st = control.KillTree(d.plan->inst->Starter, d.plan->inst->StarterCreate); !st && !err) err = st.error();
    }
    al.AddAction(config::ActKill, err, "");
    if (!err) d.frozen.clear();
  }
}

// Blocking: a browser copy's starters, else the program and the others found with it.
void block(Decision& d, alerts::Alert& al, Defences& defences) {
  auto blockSet = [&]() {
    std::vector<std::string> ok;
    for (const auto& path : d.blockSet) {
      if (defences.BlockProgram(path)) ok.push_back(path);
    }
    d.blockedPaths.insert(d.blockedPaths.end(), ok.begin(), ok.end());
    return ok;
  };
  if (d.stop) {
    auto ok = blockSet();
    if (!ok.empty()) al.AddAction(config::ActBlockProgram, std::nullopt, "what started it: " + sortedJoin(ok));
  } else if (!d.image.empty() && d.judge->Env.machineOwned(d.image)) {
    // A program no person can change is every account's: cutting it off would cut them all off,
    // and the freeze already answers for this run of it.
    al.AddAction(config::ActBlockProgram, Error("left on: a program of the whole machine, which every account runs"),
                 d.image);
    auto ok = blockSet();
    if (!ok.empty()) al.AddAction(config::ActBlockProgram, std::nullopt, "also: " + sortedJoin(ok));
  } else if (!d.image.empty()) {
    auto st = defences.BlockProgram(d.image);
    al.AddAction(config::ActBlockProgram, st ? std::nullopt : std::optional<Error>(st.error()), d.image);
    d.programBlocked = st.has_value();
    auto ok = blockSet();
    if (!ok.empty()) al.AddAction(config::ActBlockProgram, std::nullopt, "also: " + sortedJoin(ok));
  } else {
    al.AddAction(config::ActBlockProgram, Error("unknown executable"), "");
  }
}

// The responses other than the freeze, in the order the settings list them.
void otherResponses(Decision& d, alerts::Alert& al, ProcessControl& control, Defences& defences) {
  for (const auto& act : d.actions) {
    if (act == config::ActKill) {
      killReader(d, al, control);
    } else if (act == config::ActIsolate) {
      auto st = defences.Isolate();
      al.AddAction(config::ActIsolate, st ? std::nullopt : std::optional<Error>(st.error()), "");
      d.isolated = st.has_value();
    } else if (act == config::ActBlockProgram) {
      block(d, al, defences);
    } else if (act == config::ActDisableAdapters) {
      auto r = defences.DisableAdapters();
      al.AddAction(config::ActDisableAdapters, r.Err, str::Join(r.Names, ", "));
      d.adapters = r.Names;
    }
  }
}

}  // namespace

void AccessDecision::respond(Decision& d) {
  const detect::Access& a = d.access;
  d.alert = newAlert(d);
  auto& al = d.alert;
  freezeResult(d, *al);

  // Timing.
  if (d.latency.count() > 0) al->LatencyMS = ms(d.latency);
  if (!a.Time.IsZero()) al->DeliveryMS = ms(d.start.Sub(a.Time));

  // Process details, from the list the freeze's reach read (the machine as it froze it; one
  // taken now when the reach needed none).
  if (d.gone) {
    al->Process->Exited = true;
  } else {
    forensics.ForensicsIn(processes(d), a.PID, *al->Process);
  }
  if (d.plan && d.plan->gone) al->Process->Exited = true;

  otherResponses(d, *al, control, defences);
  if (d.plan && d.verdict.KeepRunning && !d.test && d.touchable) freezeInjectors(d);

  // A browser left running.
  if (d.verdict.KeepRunning && d.keptRunning) {
    std::string browser = alerts::BrowserName(d.image);
    std::string detail = "it's the " + browser + " you're using";
    if (d.programBlocked) detail += "; the internet of every " + browser + " window is cut instead";
    al->AddAction(config::ActLeftRunning, std::nullopt, detail);
  }
}

// Programs that put code into a browser that keeps running: frozen (from the copy's starter when
// it came through another copy), their programs blocked when unsigned in a folder the person writes.
void AccessDecision::freezeInjectors(Decision& d) {
  const classify::Classifier& c = *d.judge;
  auto& al = d.alert;
  std::uint32_t pid = d.access.PID;
  std::string browser = alerts::BrowserName(d.image);
  std::vector<std::string> injectorBlocked;
  auto blockIfBad = [&](const std::string& image) {
    if (!d.has(config::ActBlockProgram) || image.empty() || !c.UserWritable(image)) return;
    auto sig = files.Verify(image, stop);
    if (sig.Valid || sig.Unchecked == "busy" || sig.Unchecked == "slow" || sig.Unchecked == "error") return;
    if (defences.BlockProgram(image)) {
      d.blockedPaths.push_back(image);
      injectorBlocked.push_back(image);
    }
  };
  for (const auto& inj : browsers_.Injectors(c, pid, *d.plan)) {
    std::string note = fmt::format("{} (pid {})", procinfo::BaseName(inj.image), inj.pid);
    std::string lead = inj.image + " holds a handle that can write into this " + browser +
                       "'s memory and start threads in it, so it";
    if (!inj.stop) {
      al->Verdict.Reasons.push_back("also has access to this " + browser + ": " + note +
                                    (inj.why.empty() ? "" : ", " + inj.why) + " (usually normal: left alone)");
      continue;
    }
    if (!d.keptRunning) {
      al->Verdict.Reasons.push_back(lead +
                                    "'s most likely what put its code there (your settings don't freeze programs: "
                                    "it's still running)");
      continue;
    }
    if (facts.CreateTime(inj.pid) != inj.ct) continue;
    if (std::string by = family_.FrozenBy(inj.pid, inj.ct); !by.empty()) {
      al->Verdict.Reasons.push_back(lead + "'s what put its code there: already frozen by alert " + alerts::ShortID(by));
      continue;
    }
    injectorRoot root = rootOf(d, inj);
    freezeInjector(d, inj, root);
    d.injectorNotes.push_back(note);
    al->Verdict.Reasons.push_back(lead + "'s what put its code there" + (inj.why.empty() ? "" : ": " + inj.why));
    if (!root.starterImage.empty()) {
      d.starterNotes.push_back(fmt::format("{} (pid {})", procinfo::BaseName(root.starterImage), root.starterPID));
      blockIfBad(root.starterImage);
    }
    blockIfBad(inj.image);
  }
  if (!d.injectorNotes.empty()) {
    std::string detail = "the program that put its code in: " + str::Join(d.injectorNotes, ", ");
    if (!d.starterNotes.empty()) detail += "; started by: " + str::Join(d.starterNotes, ", ");
    detail += fmt::format("; {} process(es) frozen, the {} itself keeps running", d.injectorFrozen.size(), browser);
    al->AddAction(config::ActFreeze, std::nullopt, detail);
  }
  if (!injectorBlocked.empty()) {
    al->AddAction(config::ActBlockProgram, std::nullopt, "also: " + sortedJoin(injectorBlocked));
  }
}

// Where an injector's freeze starts: the injector, or the main process of another copy of the
// browser it came through, or that copy's starter when it may be frozen.
injectorRoot AccessDecision::rootOf(const Decision& d, const injector& inj) {
  injectorRoot r;
  r.pid = inj.pid;
  r.ct = inj.ct;
  if (inj.copy && inj.copy->inst && inj.copy->inst->Main != d.plan->inst->Main &&
      !browsers_.InInstance(inj.copy->inst->Main, *d.plan)) {
    const auto& ci = *inj.copy->inst;
    r.pid = ci.Main;
    r.ct = ci.MainCreate;
    if ((inj.copy->starter == starterWarn || inj.copy->starter == starterCritical) && ci.Starter != 0 &&
        facts.CreateTime(ci.Starter) == ci.StarterCreate && setup_.Touchable(ci.Starter, ci.StarterImage) &&
        !files.IsSelf(ci.StarterImage) && family_.FrozenBy(ci.Starter, ci.StarterCreate).empty()) {
      r.pid = ci.Starter;
      r.ct = ci.StarterCreate;
      r.starterImage = ci.StarterImage;
      r.starterPID = ci.Starter;
    }
  }
  return r;
}

// Freezes the injector's tree from its root, sparing the browser the person uses, and the
// injector itself when the root's tree left it out.
void AccessDecision::freezeInjector(Decision& d, const injector& inj, const injectorRoot& root) {
  std::uint32_t pid = d.access.PID;
  auto sparing = [&](std::uint32_t forRoot) {
    auto test = browsers_.SpareForInjector(pid, d.frozen, *d.plan);
    bool rootSpareable = forRoot == pid || (d.plan->inst && forRoot == d.plan->inst->Main);
    return [test, forRoot, rootSpareable](std::uint32_t p, const std::string& image) {
      if (p == forRoot && !rootSpareable) return false;
      return test(p, image);
    };
  };
  auto fresh = control.SuspendTreeSparing(root.pid, root.ct, sparing(root.pid));
  if (!hasPID(fresh, inj.pid) && !hasPID(d.frozen, inj.pid) && inj.pid != root.pid) {
    auto more = control.SuspendTreeSparing(inj.pid, inj.ct, sparing(inj.pid));
    fresh.insert(fresh.end(), more.begin(), more.end());
  }
  if (d.injectorFrozen.empty()) d.firstInjector = inj;
  d.frozen.insert(d.frozen.end(), fresh.begin(), fresh.end());
  d.injectorFrozen.insert(d.injectorFrozen.end(), fresh.begin(), fresh.end());
}

}  // namespace veq::engine
