// Reports that someone weakened the antivirus or a browser's password protection: one "defender"
// alert per writer (or per ancestor blamed for it), with later changes within 120 s joining it,
// the writer and its blamed ancestor frozen or killed as the settings ask, and the setting put back.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

using namespace std::chrono_literals;

// An open tamper case: the alert later changes join (changed only under the engine lock).
struct blindCase {
  std::shared_ptr<alerts::Alert> alert;
  // When the latest change was handled. join moves it on, so the 120 s count from the last change
  // and not from the first.
  Time last;
};

// One tamper report on its way through the road.
struct blindRun {
  // Keeps references, so the access and its Blind must outlive the run; Handle's by-value
  // parameter sees to that.
  blindRun(const detect::Access& access, const detect::Blind& blind) : a(access), b(blind) {}

  const detect::Access& a;
  const detect::Blind& b;
  Time t;
  // Both are taken once under the lock, so a report is handled with the same settings and
  // classifier to its end, even if new ones are put in place meanwhile.
  std::shared_ptr<const config::Config> settings;
  std::shared_ptr<const classify::Classifier> judge;

  // The writer.
  std::uint32_t pid = 0;
  std::int64_t ct = 0;  // its creation time; 0 when unknown or reused
  bool alive = false;
  std::string image;
  provenance::Result sig;

  // The verdict and the process it blames.
  classify::Verdict verdict;
  Ancestor blamed;
  // The blamed pid still has the creation time on record; without this check a later process with
  // the same pid could be frozen.
  bool blamedLive = false;
  // Names the case can be found by, such as w4242:5000 for the writer and a4100:4000 for the
  // blamed process. One match is enough to join.
  std::vector<std::string> keys;

  // The responses.
  std::vector<config::Action> actions;
  bool learning = false;
  bool critical = false;
  // The blame lies with a process other than the writer, and one whose image isn't a Windows
  // program. The alert then shows that process in the writer's place.
  bool blameOther = false;
  bool writerTouchable = false;
  bool freezeBlamed = false;
  provenance::Result blamedSig;
  // Each pid once, though the trees of the blamed process and the writer can overlap.
  std::vector<std::uint32_t> frozen;
  std::vector<std::string> withIt;
  std::vector<std::string> blocked;
  std::vector<std::string> adapters;
  bool isolated = false;
  std::shared_ptr<alerts::Alert> alert;

  bool has(std::string_view action) const {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
  }
};

namespace {

constexpr auto kRepeatWindow = 30s;
constexpr auto kCaseWindow = 120s;
// A process that started this long after the change is not the one that made it.
constexpr auto kReusedAfter = 1s;

std::string hitName(std::string_view kind) {
  if (kind == "abe") return "App-Bound Encryption";
  if (kind == "exclusion") return "Defender exclusion";
  if (kind == "protection") return "Defender protection";
  if (kind == "browser-file") return "Browser install folder";
  return "Defender and browser protection (VEQ's watch)";
}

alerts::BaitHit changeHit(const detect::Access& a, const detect::Blind& b) {
  // These two kinds are recorded by what they cover or switch off; for the others the setting or
  // file that changed says more.
  bool byTarget = b.Kind == "exclusion" || b.Kind == "protection";
  return alerts::BaitHit{"defender", hitName(b.Kind), byTarget ? b.Target : b.Setting, "change", a.Time};
}

std::string fileOrProgram(const std::string& image) {
  return image.empty() ? "a program" : procinfo::BaseName(image);
}

}  // namespace

// ---- wording ----

std::string browserOfFile(std::string_view path) {
  // Lowercased because Windows paths vary in case. The closing backslash makes the folder name
  // match whole: a path under "\Google\Chrome Beta\" gives "the browser", not "Chrome".
  std::string p = str::ToLower(path);
  if (p.find("\\google\\chrome\\") != std::string::npos) return "Chrome";
  if (p.find("\\microsoft\\edge\\") != std::string::npos) return "Edge";
  if (p.find("\\bravesoftware\\") != std::string::npos) return "Brave";
  return "the browser";
}

// The first entry says who did what, and describeBlind takes it as the alert's summary, so nothing
// may be put before it.
std::vector<std::string> blindReasons(const detect::Blind& b, const std::string& image, std::string_view tier) {
  std::vector<std::string> out;
  out.push_back(image.empty() ? "A program running as administrator " + b.What
                              : procinfo::BaseName(image) + " " + b.What);
  // Below critical nothing is put back for the person, so the reasons tell them how to do it
  // themselves.
  bool advise = tier != config::TierCritical;
  if (b.Kind == "abe") {
    out.push_back(
        "nothing on a home PC needs this: stealers switch it off to read the browser's saved passwords and cookies");
    if (advise && !b.Setting.empty()) {
      out.push_back("if that wasn't you or your administrator, delete the policy value: " + b.Setting);
    }
  } else if (b.Kind == "exclusion") {
    out.push_back(
        "Defender doesn't look at what an exclusion covers: malware excludes the folder it lives in, or itself, so "
        "Defender can't find it");
    if (advise) {
      out.push_back(
          "if that wasn't you or an app you allowed, remove it: Windows Security > Virus & threat protection > Manage "
          "settings > Exclusions");
    }
  } else if (b.Kind == "protection") {
    // The setting never changed, so there is nothing to turn back on, and the text is the same for
    // every tier.
    if (b.Blocked) {
      out.push_back(
          "Defender's Tamper Protection kept it as it was. What matters is that a program tried: only malware and a "
          "few \"optimizer\" tools switch Defender off");
    } else if (advise) {
      out.push_back("if that wasn't you, turn it back on: Windows Security > Virus & threat protection > Manage settings");
    }
  } else if (b.Kind == "browser-file") {
    out.push_back("the file: " + b.Setting);
    if (advise) out.push_back("if you don't know what it is, delete it, then reinstall the browser");
  }
  return out;
}

// Call it once the actions are on the alert: the summary mentions a put-back only if a successful
// one is already there.
void describeBlind(alerts::Alert& a, const detect::Blind& b, bool withProgram, const classify::Verdict& v) {
  std::string phrase = "blinded Defender";
  if (b.Kind == "abe") {
    phrase = "switched off " + b.Target + "'s password protection";
  } else if (b.Kind == "exclusion") {
    phrase = "hid something from Defender";
  } else if (b.Kind == "protection") {
    phrase = b.Blocked ? "tried to switch Defender off" : "switched part of Defender off";
  } else if (b.Kind == "browser-file") {
    phrase = "put a program into " + browserOfFile(b.Setting) + "'s folder";
  }
  std::string name = a.ExeName();
  if (!a.Process) {
    a.Title = "Something " + phrase;
  } else if (withProgram) {
    // Tested before the tier, so even a critical alert doesn't call a Windows program a possible
    // stealer when somebody else may have used it.
    a.Title = "Something " + phrase + " (with " + name + ")";
  } else if (a.Tier == config::TierCritical) {
    a.Title = "Possible stealer: " + name + " " + phrase;
  } else {
    a.Title = name + " " + phrase;
  }
  a.Summary = v.Reasons.empty() ? "" : v.Reasons.front();
  bool putBack = std::any_of(a.Actions.begin(), a.Actions.end(),
                             [](const alerts::ActionResult& r) { return r.Action == config::ActPutBack && r.OK; });
  if (putBack) a.Summary += ". VEQ put it back";
}

// ---- the road ----

void TamperRoad::Handle(detect::Access access) {
  blindRun r(access, *access.Blind);
  r.t = now();
  bool repeat = false;
  {
    // Looking the key up and entering it share one hold of the lock, so two threads with the same
    // key can't both go on. The key is entered before the change is judged, so one that is later
    // ignored suppresses its repeats too.
    std::lock_guard lock(mu);
    std::erase_if(seen_, [&](const auto& e) { return r.t.Sub(e.second) >= kRepeatWindow; });
    if (!r.b.Key.empty()) {
      repeat = seen_.contains(r.b.Key);
      if (!repeat) seen_[r.b.Key] = r.t;  // a suppressed repeat does not renew the window
    }
    r.settings = setup_.cfg;
    r.judge = setup_.classifier;
  }
  if (repeat) {
    logf("defender watch: {} (reported already)", r.b.What);
    return;
  }
  if (!r.settings || !r.judge) return;
  if (!judge(r)) return;

  std::shared_ptr<blindCase> open;
  {
    std::lock_guard lock(mu);
    // A case quiet for exactly 120 s still takes a change, whereas a key is forgotten at exactly
    // 30 s.
    std::erase_if(cases_, [&](const auto& e) { return r.t.Sub(e.second->last) > kCaseWindow; });
    for (const auto& key : r.keys) {
      // If the keys lead to different cases the last one wins, which is the blamed ancestor's, as
      // judge adds it after the writer's.
      if (auto it = cases_.find(key); it != cases_.end()) open = it->second;
    }
  }
  if (open) {
    // A joined change freezes nothing and tells nobody again; the case's first change did both.
    join(r, open);
    return;
  }
  // The order is fixed: respond reads the flags and pids that freeze fills in, and conclude stores
  // the alert that respond builds.
  freeze(r);
  respond(r);
  conclude(r);
}

// Works out who made the change, whom to blame and which keys the case goes by. False means there
// is nothing to report: VEQ made the change itself, or a rule has it ignored.
bool TamperRoad::judge(blindRun& r) {
  const classify::Classifier& c = *r.judge;
  const detect::Access& a = r.a;

  // The writer: alive only while its pid still names the process that made the change.
  r.pid = a.PID;
  r.image = a.Image;
  if (r.pid != 0) {
    std::int64_t ct = facts.CreateTime(r.pid);
    if (ct != 0 && a.Created != 0) {
      // With a creation time in the report, only an exact match will do; the estimate below serves
      // reports without one.
      r.alive = ct == a.Created;
    } else if (ct != 0) {
      Time born = FromFiletime(ct);
      Time at = a.Time.IsZero() ? r.t : a.Time;
      // For a change at 12:00:00, a process born at 12:00:00.5 passes and one born at 12:00:05
      // doesn't. A birth before 1970 is accepted without comparing.
      r.alive = born.Before(Time::FromUnix(0)) || born.Sub(at) <= kReusedAfter;
    }
    r.ct = r.alive ? ct : a.Created;
  }
  if (r.alive) {
    // The path of the live process replaces the reported one; for a writer that is gone, the
    // reported path is all there is.
    if (auto p = facts.ImagePath(r.pid); p && !p->empty()) r.image = *p;
  }
  // Comes after the path is settled, because IsSelf goes by path.
  if ((r.pid != 0 && r.pid == SelfPID) || files.IsSelf(r.image)) return false;
  // A bare name gives no file to verify, so the signature stays at its default.
  if (r.image.find('\\') != std::string::npos) r.sig = files.Verify(r.image, stop);

  // Its ancestors: the live chain, or what the network record remembers of a gone writer.
  std::vector<Ancestor> chain;
  if (r.alive) {
    chain = family_.Ancestors(r.pid);
  } else if (r.pid != 0 && r.ct != 0) {
    chain = tree.Lineage(r.pid, r.ct);
    // The remembered chain may be out of date: a member counts as running only if its pid still
    // has the same creation time.
    for (auto& m : chain) m.Exited = m.CreateTime == 0 || facts.CreateTime(m.PID) != m.CreateTime;
    family_.WithCommandLines(chain);
  }

  auto judged = c.Changer(r.image, r.pid, r.sig, chain, r.b.Strong);
  r.verdict = std::move(judged.verdict);
  r.blamed = std::move(judged.blamed);
  // When the blame falls on the writer itself, its identity comes from what was found above, so
  // the liveness check below is about the same process.
  if (r.blamed.PID != 0 && r.blamed.PID == r.pid && r.blamed.Image == r.image) {
    r.blamed.CreateTime = r.ct;
    r.blamed.Exited = !r.alive;
  }
  r.blamedLive = r.blamed.PID != 0 && !r.blamed.Exited && r.blamed.CreateTime != 0 &&
                 facts.CreateTime(r.blamed.PID) == r.blamed.CreateTime;
  if (r.verdict.Ignored) {
    logf("defender watch: {} {}: ignored ({})", fileOrProgram(r.image), r.b.What, str::Join(r.verdict.Reasons, "; "));
    return false;
  }

  if (r.pid != 0) r.keys.push_back(fmt::format("w{}:{}", r.pid, r.ct));
  // A Windows program gets no key, or unrelated changes made through the same one would land in a
  // single case. Without a pid or creation time the lowercased path serves as the key.
  if (!r.blamed.Image.empty() && c.Env.locate(r.blamed.Image, r.blamed.PID) != classify::locWindows) {
    r.keys.push_back(r.blamed.PID != 0 && r.blamed.CreateTime != 0
                         ? fmt::format("a{}:{}", r.blamed.PID, r.blamed.CreateTime)
                         : "a" + str::ToLower(r.blamed.Image));
  }
  return true;
}

// Adds the change to the open alert and saves it. The lock is taken in short stretches, so the
// undo and the save run without it.
void TamperRoad::join(blindRun& r, const std::shared_ptr<blindCase>& open) {
  std::shared_ptr<alerts::Alert> al;
  bool critical = false;
  {
    std::lock_guard lock(mu);
    open->last = r.t;
    al = open->alert;
    al->Baits.push_back(changeHit(r.a, r.b));
    al->Verdict.Reasons.push_back("it also " + r.b.What);
    // What counts is the tier of the open case, not the verdict on this change: a milder change
    // joining a critical case is put back too.
    critical = al->Tier == config::TierCritical;
  }
  if (critical && r.b.Undo && !r.b.Blocked) {
    auto undone = r.b.Undo();
    std::lock_guard lock(mu);
    al->AddAction(config::ActPutBack, undone.Err, undone.Detail);
  }
  alerts::Alert copy;
  {
    std::lock_guard lock(mu);
    // Saved from a copy, since another change or the case's autopsy may alter the alert during the
    // save.
    copy = *al;
  }
  // The change stays on the case's alert, so the next save of the case carries it.
  if (auto st = storage.SaveAlert(copy); !st) logf("save alert {}: {}", copy.ID, st.error());
  logf("alert {}: it also {}", copy.ID, r.b.What);
}

// Completes the reasons and sets the flags respond needs for every tier; it suspends processes
// only when the tier is critical and the settings ask for a freeze.
void TamperRoad::freeze(blindRun& r) {
  const classify::Classifier& c = *r.judge;
  const classify::Verdict& v = r.verdict;

  std::vector<std::string> reasons = blindReasons(r.b, r.image, v.Tier);
  reasons.insert(reasons.end(), v.Reasons.begin(), v.Reasons.end());
  if (!r.b.How.empty()) reasons.push_back("how VEQ knows which program it was: " + r.b.How);
  // The order is what happened, the classifier's reasons, then how the program was identified. The
  // old reasons were copied in above, since v refers to this same verdict.
  r.verdict.Reasons = std::move(reasons);

  r.learning = r.settings->Learning(r.t);
  r.actions = keepGoing(r.settings->ActionsFor(v.Tier, r.t), v);
  r.critical = v.Tier == config::TierCritical;
  bool blamedIsWriter = r.blamed.PID != 0 && r.blamed.PID == r.pid && r.blamed.Image == r.image;
  r.blameOther = !r.blamed.Image.empty() && !blamedIsWriter &&
                 c.Env.locate(r.blamed.Image, r.blamed.PID) != classify::locWindows;
  r.writerTouchable = r.alive && setup_.Touchable(r.pid, r.image);
  r.freezeBlamed = r.blameOther && r.blamedLive && setup_.Touchable(r.blamed.PID, r.blamed.Image) &&
                   !files.IsSelf(r.blamed.Image);
  if (r.blameOther) r.blamedSig = files.Verify(r.blamed.Image, stop);

  if (!r.critical || !r.has(config::ActFreeze)) return;
  // Each as the process that was judged: a pid another process took since is left alone.
  auto freezeOne = [&](std::uint32_t pid, std::int64_t created, const std::string& image, bool noted) {
    // A creation time of 0 leaves the identity open, so nothing is suspended. A process frozen
    // earlier, in this run or before it, is skipped.
    if (created == 0 || hasPID(r.frozen, pid) || family_.IsFrozen(pid, created)) return;
    auto tree = control.SuspendTree(pid, created);  // what it froze counts, also when it failed halfway
    bool added = false;
    for (auto p : tree.PIDs) {
      if (hasPID(r.frozen, p)) continue;
      r.frozen.push_back(p);
      added = true;
    }
    if (added && noted) r.withIt.push_back(fmt::format("{} (pid {})", procinfo::BaseName(image), pid));
  };
  // The ancestor goes first because its tree can take the writer along: with 4242 a child of 4100,
  // freezing 4100 brings in both and the next call returns at once. It is named in the alert only
  // if the writer is touchable as well.
  if (r.freezeBlamed) freezeOne(r.blamed.PID, r.blamed.CreateTime, r.blamed.Image, r.writerTouchable);
  if (r.writerTouchable) freezeOne(r.pid, r.ct, r.image, false);
  if (r.blameOther && c.Env.locate(r.blamed.Image, r.blamed.PID) == classify::locWritable && !r.blamedSig.Valid) {
    // Copies run by the blamed program's own account in its session only: the same program run by
    // another person is theirs.
    const Owner owner = r.blamedLive ? facts.OwnerOf(r.blamed.PID) : r.alive ? facts.OwnerOf(r.pid) : Owner{};
    // If the blamed process has exited, the writer's owner stands in. With both gone the SID is
    // empty and no copy is touched.
    for (auto copy : tree.RunningImage(r.blamed.Image)) {
      const std::int64_t created = facts.CreateTime(copy);
      if (owner.SID.empty() || facts.OwnerOf(copy) != owner || !setup_.Touchable(copy, r.blamed.Image)) continue;
      freezeOne(copy, created, r.blamed.Image, true);
    }
  }
}

// Builds the alert and carries out the other responses, adding each result as it comes. The title
// and summary are written last, because they depend on those results.
void TamperRoad::respond(blindRun& r) {
  const classify::Classifier& c = *r.judge;
  auto al = std::make_shared<alerts::Alert>();
  al->ID = alerts::NewID(r.t);
  al->Time = r.t;
  al->Kind = "defender";
  al->Tier = r.verdict.Tier;
  al->Verdict = r.verdict;
  al->Status = std::string(alerts::kOpen);
  al->Baits = {changeHit(r.a, r.b)};
  auto responses = r.settings->Responses.find(r.verdict.Tier);
  // Marks that responses set for this tier are being held back while VEQ learns; a critical alert
  // never carries the mark.
  al->Learning = r.learning && !r.critical && responses != r.settings->Responses.end() && !responses->second.empty();
  std::string program = r.blameOther ? r.blamed.Image : r.image;
  if (!program.empty()) {
    alerts::Process p;
    p.User = r.a.User;
    p.Image = program;
    if (r.blameOther) {
      // A pid of 0 for a process that is gone keeps a later holder of the number from being taken
      // for it.
      p.PID = r.blamedLive ? r.blamed.PID : 0;
      p.Signature = r.blamedSig;
      p.Exited = !r.blamedLive;
    } else {
      p.PID = r.alive ? r.pid : 0;
      p.Signature = r.sig;
      p.Exited = !r.alive;
    }
    al->Process = p;
  }
  r.alert = al;

  if (r.critical && r.has(config::ActFreeze)) {
    if (!r.frozen.empty()) {
      // For example "3 process(es) frozen; with it: evil.exe (pid 4100), evil.exe (pid 4300)": the
      // writer is counted but not named.
      std::string detail = fmt::format("{} process(es) frozen", r.frozen.size());
      if (!r.withIt.empty()) detail += "; with it: " + str::Join(r.withIt, ", ");
      al->AddAction(config::ActFreeze, std::nullopt, detail);
    } else if (al->Process) {
      al->AddAction(config::ActFreeze, Error("it had already exited"), "");
    }
  }
  // Runs after the freeze and before a kill, while the process is still there to be looked at.
  if (al->Process && al->Process->PID != 0) forensics.Forensics(al->Process->PID, *al->Process);

  for (const auto& act : r.actions) {
    if (act == config::ActKill) {
      // The blamed ancestor if it can be acted on, else the writer. With neither, no kill result
      // is added at all.
      std::uint32_t target = r.freezeBlamed ? r.blamed.PID : r.writerTouchable ? r.pid : 0;
      if (target == 0) continue;
      auto st = control.KillTree(target, target == r.pid ? r.ct : r.blamed.CreateTime);
      if (r.writerTouchable && target != r.pid) (void)control.KillTree(r.pid, r.ct);  // the blamed one's result stands
      al->AddAction(config::ActKill, st ? std::nullopt : std::optional<Error>(st.error()), "");
      if (st) r.frozen.clear();  // ended: nothing left to hold or examine
    } else if (act == config::ActIsolate) {
      auto st = defences.Isolate();
      al->AddAction(config::ActIsolate, st ? std::nullopt : std::optional<Error>(st.error()), "");
      r.isolated = r.isolated || st.has_value();
    } else if (act == config::ActBlockProgram) {
      // The program the alert shows and the writer. They are the same path when nobody else is
      // blamed, and a path blocked once isn't blocked again.
      std::vector<std::string> candidates{al->Process ? al->Process->Image : "", r.image};
      for (const auto& path : candidates) {
        if (path.empty() || std::find(r.blocked.begin(), r.blocked.end(), path) != r.blocked.end()) continue;
        // Nor a host program only administrators can change: every account runs it.
        if (c.Env.locate(path, 0) == classify::locWindows || c.Env.machineOwned(path) || files.Verify(path, stop).Valid)
          continue;
        auto st = defences.BlockProgram(path);
        al->AddAction(config::ActBlockProgram, st ? std::nullopt : std::optional<Error>(st.error()), path);
        if (st) r.blocked.push_back(path);
      }
    } else if (act == config::ActDisableAdapters) {
      auto res = defences.DisableAdapters();
      al->AddAction(config::ActDisableAdapters, res.Err, str::Join(res.Names, ", "));
      r.adapters = appendUnique(r.adapters, res.Names);
    }
  }
  // Comes after the freeze and any kill, so a program that was stopped can't make the change
  // again. It needs no entry in the settings' actions; a change that was blocked has nothing to
  // undo.
  if (r.critical && r.b.Undo && !r.b.Blocked) {
    auto undone = r.b.Undo();
    al->AddAction(config::ActPutBack, undone.Err, undone.Detail);
  }

  // Nobody is blamed and the writer is a Windows program, so the title names it only as the means.
  bool withProgram = r.blamed.Image.empty() && al->Process &&
                     c.Env.locate(al->Process->Image, al->Process->PID) == classify::locWindows;
  describeBlind(*al, r.b, withProgram, al->Verdict);
}

void TamperRoad::conclude(blindRun& r) {
  auto& al = r.alert;
  recordChanges(facts, storage, telling, al->ID, r.t, r.frozen, r.blocked, r.isolated, r.adapters);

  // Nobody else sees the alert before the case is stored, so no copy is needed up to there.
  if (auto st = storage.SaveAlert(*al); !st) logf("save alert: {}", st.error());
  if (!r.frozen.empty()) control.Hold(r.frozen);
  // Copied before the case becomes visible: once cases_ holds it, a joining change may alter *al,
  // so the telling and the autopsy's facts come from this copy.
  alerts::Alert told = *al;
  {
    std::lock_guard lock(mu);
    auto open = std::make_shared<blindCase>(blindCase{al, r.t});
    // Both keys lead to the same case and replace an older case under the same key.
    for (const auto& key : r.keys) cases_[key] = open;
  }
  if (Touched) Touched(r.a.Time, false);
  followUp_.Tell(told);

  // The autopsy examines frozen processes, so without one there is nothing to start.
  if (!r.frozen.empty() && told.Process) {
    Case cs;
    cs.AlertID = told.ID;
    cs.PID = r.freezeBlamed ? r.blamed.PID : r.pid;
    cs.Image = r.freezeBlamed ? r.blamed.Image : r.image;
    cs.Tree = told.Process->TreePIDs;
    cs.Frozen = r.frozen;
    std::sort(cs.Frozen.begin(), cs.Frozen.end());
    cs.BaitAt = r.a.Time;
    cs.Conns = told.Process->Connections;
    cs.Blocked = !r.blocked.empty();
    // Takes the shared alert, so its findings go onto the same alert that later changes join. cs
    // is copied because r lives on Handle's stack and may be gone when the task runs.
    tasks.StartOrRunHere([this, al, cs] { followUp_.Autopsy(al, {}, cs); });
  }
  logf("alert {}: {} [{}] actions={}", told.ID, told.Title, told.Tier, told.Actions.size());
}

}  // namespace veq::engine
