// The access decision's third phase: the responses for the final tier, the freeze made to match
// them, and for a critical verdict the reach past the reader: what started it, its other running
// copies, Windows programs carrying foreign code beside it, and the rest of a team of readers.
#include "base/strings.h"
#include "engine/decision.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

bool critical(const classify::Verdict& v) { return v.Tier == config::TierCritical; }

// A process's creation time as the decision's list has it; 0 when the list lacks it.
std::int64_t listedAt(const procinfo::Snap& list, std::uint32_t pid) {
  auto it = list.find(pid);
  return it == list.end() ? 0 : it->second.CreateTime;
}

// Another process of a script host is a copy of the one judged only when both run the same
// script target: the same interpreter runs the person's own scripts too.
bool sameTarget(const std::string& image, const std::string& judgedCommand, const std::string& copyCommand) {
  std::string judged = classify::ScriptTarget(image, judgedCommand);
  return !judged.empty() && str::EqualFold(judged, classify::ScriptTarget(image, copyCommand));
}

// A user-writable program that is not validly signed goes into the block set.
bool blockable(const classify::Classifier& c, FileFacts& files, const std::string& image, std::stop_token stop) {
  return !image.empty() && c.UserWritable(image) && !files.Verify(image, std::move(stop)).Valid;
}

}  // namespace

void AccessDecision::freezeMore(Decision& d, std::uint32_t pid, const std::string& image, std::string_view note,
                                std::int64_t createTime) {
  std::string line = note.empty() ? fmt::format("{} (pid {})", procinfo::BaseName(image), pid) : std::string(note);
  if (d.stop && hasPID(d.frozen, pid)) {
    d.alsoFrozen.push_back(line);
    return;
  }
  auto fresh = control.SuspendMore(pid, d.frozen, createTime);
  if (fresh.empty()) return;
  d.frozen.insert(d.frozen.end(), fresh.begin(), fresh.end());
  d.alsoFrozen.push_back(line);
}

const Owner& AccessDecision::readerOwner(Decision& d) {
  if (!d.owner) d.owner = facts.OwnerOf(d.target);
  return *d.owner;
}

bool AccessDecision::sameOwner(Decision& d, std::uint32_t pid) {
  const Owner& reader = readerOwner(d);
  return !reader.SID.empty() && facts.OwnerOf(pid) == reader;
}

const procinfo::Snap& AccessDecision::processes(Decision& d) {
  if (!d.procs) d.procs = tree.Processes();
  return *d.procs;
}

bool AccessDecision::freezeReach(Decision& d) {
  if (!chooseResponses(d)) return false;
  bool reach = critical(d.verdict) && !d.test;
  if (d.op == detect::Op::Elevate && reach && d.has(config::ActFreeze)) freezeTrickStarted(d);
  if (!d.frozen.empty() && reach && !d.gone) freezeStartChain(d);
  if (reach && d.has(config::ActFreeze)) {
    freezeCopies(d);
    freezeBeside(d);
  }
  // 14.
  std::erase_if(d.blockSet, [&](const std::string& p) { return sameImage(p, d.image) || p == d.image; });
  return true;
}

// 1-4. The responses for the final tier, and the freeze made to match them: what the instant
// road froze is let go when no freeze is asked for; false when the instant road owns the reader.
bool AccessDecision::chooseResponses(Decision& d) {
  const detect::Access& a = d.access;
  const classify::Verdict& v = d.verdict;
  std::uint32_t pid = a.PID;
  d.actions = v.DecoyOwner ? std::vector<config::Action>{} : keepGoing(actionsFor(d, v.Tier), v);
  if (d.plan && v.KeepRunning) {
    d.keptRunning = d.has(config::ActFreeze) || d.has(config::ActKill);
    d.drop({config::ActFreeze, config::ActKill});
  }
  if (d.plan && d.plan->gone) {
    d.goneInstance = d.has(config::ActFreeze);
    d.drop({config::ActFreeze, config::ActKill, config::ActBlockProgram});
  }
  if (d.gone) d.drop({config::ActKill});

  // The freeze made to match.
  d.stop = d.plan && d.plan->stop && d.plan->inst;
  d.target = d.stop ? d.plan->inst->Main : pid;
  d.targetCT = d.stop ? d.plan->inst->MainCreate : d.createTime;
  if (!d.frozen.empty() && !d.has(config::ActFreeze)) {
    control.Resume(d.frozen);
    d.frozen.clear();
  } else if (d.frozen.empty() && d.touchable && d.has(config::ActFreeze)) {
    bool mine = !d.frozenIn.empty() || claims_.OwnFreeze(pid) || (claims_.WaitDecision(pid), claims_.OwnFreeze(pid));
    if (!mine && claims_.ClaimedNow(pid, d.createTime)) return false;
    if (mine) {
      auto r = control.SuspendTree(d.target, d.targetCT, a.Timing.get());
      d.frozen = r.PIDs;
      d.latency = a.Time.IsZero() ? std::chrono::nanoseconds(0) : now().Sub(a.Time);
    }
  }
  return true;
}

// What an admin-prompt trick started.
void AccessDecision::freezeTrickStarted(Decision& d) {
  const detect::Access& a = d.access;
  TrickStarted started = readers_.StartedByTrick(a);
  for (std::size_t i = 0; i < started.pids.size(); ++i) {
    const std::uint32_t p = started.pids[i];
    if (hasPID(d.frozen, p)) continue;
    // As it was found: a pid another process took since is not the trick's.
    auto r = control.SuspendTree(p, i < started.created.size() ? started.created[i] : 0);
    if (r.PIDs.empty()) continue;
    d.frozen.insert(d.frozen.end(), r.PIDs.begin(), r.PIDs.end());
    d.alsoFrozen.push_back(fmt::format("{} (pid {}), started as administrator by the trick",
                                       procinfo::BaseName(started.program), p));
  }
  if (!started.pids.empty() && !sameImage(started.program, d.image)) d.blockSet.insert(started.program);
}

// The start chain: parents that take part in it are frozen and blocked, gone ones blocked; the
// chain ends at the first that does not.
void AccessDecision::freezeStartChain(Decision& d) {
  const classify::Classifier& c = *d.judge;
  const classify::Verdict& v = d.verdict;
  auto chain = d.stop ? tree.AncestorsIn(processes(d), d.target) : family_.Ancestors(d.target, &processes(d));
  if (chain.size() > 8) chain.resize(8);
  for (const auto& anc : chain) {
    if (anc.Exited) {
      if (family_.GoneButPartOfIt(c, anc.Image)) {
        if (blockable(c, files, anc.Image, stop)) {
          d.blockSet.insert(anc.Image);
          d.starters.push_back(anc.Image);
          d.starterRuns[anc.Image] = anc.CmdLine;
        }
        continue;
      }
      if (c.PassesOn(anc.Image)) continue;
      break;
    }
    if (d.stop && anc.PID != d.plan->inst->Starter && sameImage(anc.Image, d.plan->inst->Image)) continue;
    if (d.stop && anc.PID == d.plan->inst->Starter) {
      if (!browsers_.StarterFreezable(c, anc.PID, anc.Image, *d.plan)) break;
      freezeMore(d, anc.PID, anc.Image, "", anc.CreateTime);
      if (blockable(c, files, anc.Image, stop)) d.blockSet.insert(anc.Image);
      continue;
    }
    if (family_.PartOfIt(c, anc.PID, anc.Image, readerOwner(d))) {
      freezeMore(d, anc.PID, anc.Image, "", anc.CreateTime);
      if (blockable(c, files, anc.Image, stop)) {
        d.blockSet.insert(anc.Image);
        d.starters.push_back(anc.Image);
        d.starterRuns[anc.Image] = anc.CmdLine.empty() ? facts.CommandLine(anc.PID) : anc.CmdLine;
      }
      continue;
    }
    if (!v.Elevation.empty() && c.PassesOn(anc.Image)) continue;
    break;
  }
}

// Other running copies of the starters and of the reader.
void AccessDecision::freezeCopies(Decision& d) {
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = d.access.PID;
  // Other running copies of the starters.
  for (const auto& path : d.starters) {
    for (auto p : tree.RunningImageIn(processes(d), path)) {
      if (hasPID(d.frozen, p) || family_.IsFrozen(p, facts.CreateTime(p)) || !family_.PartOfIt(c, p, path, readerOwner(d)))
        continue;
      if (classify::ScriptHost(path) && !sameTarget(path, d.starterRuns[path], facts.CommandLine(p))) continue;
      freezeMore(d, p, path, "", listedAt(processes(d), p));
    }
  }
  // Other running copies of the reader.
  if (!d.sig.Valid && c.UserWritable(d.image)) {
    const bool host = classify::ScriptHost(d.image);
    const std::string readerRun = host ? facts.CommandLine(pid) : "";
    for (auto p : tree.RunningImageIn(processes(d), d.image)) {
      if (p == pid || hasPID(d.frozen, p) || !family_.PartOfIt(c, p, d.image, readerOwner(d))) continue;
      if (host && !sameTarget(d.image, readerRun, facts.CommandLine(p))) continue;
      freezeMore(d, p, d.image, "", listedAt(processes(d), p));
    }
  }
}

// Beside the reader: Windows programs carrying foreign code started with it, the processes the
// access names, and the rest of a team of readers.
void AccessDecision::freezeBeside(Decision& d) {
  const detect::Access& a = d.access;
  const classify::Classifier& c = *d.judge;
  std::uint32_t pid = a.PID;
  // Windows programs with foreign code started beside it.
  if (c.SystemBinary(d.image) && (d.op == detect::Op::Mine || readers_.InjectedNow(pid))) {
    for (const auto& sib : tree.SiblingsIn(processes(d), pid)) {
      if (hasPID(d.frozen, sib.PID) || !c.SystemBinary(sib.Image) || !setup_.Touchable(sib.PID, sib.Image) ||
          family_.IsFrozen(sib.PID, sib.CreateTime)) {
        continue;
      }
      auto found = insight.InjectedCode(sib.PID);
      if (found.Injected && !found.Reason.starts_with("it has its memory mapped in so many pieces")) {
        freezeMore(d, sib.PID, sib.Image, "", sib.CreateTime);
      }
    }
  }
  // Processes the access names, each as it runs now: its image read between two looks at its
  // creation time, and only one of the reader's own account.
  for (auto p : a.Helpers) {
    if (hasPID(d.frozen, p)) continue;
    const std::int64_t created = facts.CreateTime(p);
    auto image = facts.ImagePath(p);
    if (created == 0 || !image || image->empty() || facts.CreateTime(p) != created || !setup_.Touchable(p, *image) ||
        !sameOwner(d, p))
      continue;
    freezeMore(d, p, *image, "", created);
    if (d.op == detect::Op::Password && blockable(c, files, *image, stop)) d.blockSet.insert(*image);
  }
  // The rest of the team.
  for (const auto& m : d.mates) {
    if (hasPID(d.frozen, m.pid) || facts.CreateTime(m.pid) != m.createTime || !setup_.Touchable(m.pid, m.image) ||
        family_.IsFrozen(m.pid, m.createTime) || claims_.InstantOwns(m.pid) || !sameOwner(d, m.pid)) {
      continue;
    }
    freezeMore(d, m.pid, m.image, "", m.createTime);
    d.blockSet.insert(m.image);
  }
}

}  // namespace veq::engine
