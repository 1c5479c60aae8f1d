// What follows an alert: later accesses of the same process join it, a write or delete turns it
// into a ransomware alert, and the autopsy ends what was kept frozen for it.
#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

constexpr std::size_t kLaterProcesses = 256;
constexpr std::size_t kLaterHits = 16;

std::string wordOf(detect::Op op) {
  switch (op) {
    case detect::Op::Read: return "read";
    case detect::Op::Delete: return "delete";
    case detect::Op::Write: return "write";
    default: return "";
  }
}

}  // namespace

bool hasPID(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

hitAdded did(alerts::Alert& a, const alerts::BaitHit& hit) {
  for (const auto& h : a.Baits) {
    if (str::EqualFold(h.Path, hit.Path) && h.Access == hit.Access) return {};
  }
  a.Baits.push_back(hit);
  bool escalate = hit.Access == "write" || hit.Access == "delete";
  if (escalate && a.Kind == "read" && !a.Test) {
    bool write = hit.Access == "write";
    std::string lead = write ? "Possible ransomware" : "Possible wiper or ransomware";
    std::string verb = write ? "overwrite" : "delete";
    std::string past = write ? "overwrote" : "deleted";
    if (a.Instant) past = "went to " + verb;
    a.Kind = hit.Access;
    if (a.Tier == config::TierCritical) {
      a.Title = fmt::format("{}: {} {} your bait", lead, a.ExeName(), past);
    } else {
      a.Title = fmt::format("{} {} a bait", a.ExeName(), past);
    }
    a.Verdict.Reasons.push_back(fmt::format(
        "it went on to {} the bait: that's what ransomware and wipers do to a file, not what a stealer does", verb));
  }
  return {std::make_shared<alerts::Alert>(a), true};
}

void Engine::noteAfter(const detect::Access& a) {
  std::string word = wordOf(a.Op);
  if (word.empty()) return;
  auto id = setup_.BaitOf(a.Path);
  if (!id) return;
  if (!browsers_.QuietAccess(a.Image, a.PID, *id, a.Path).home.empty()) return;

  hitAdded added;
  bool toTell = false;
  {
    std::lock_guard lock(mu);
    alerts::BaitHit hit{*id, setup_.baitNames[*id], a.Path, word, a.Time};
    auto it = incidents.find(a.PID);
    if (it == incidents.end()) {
      if (later.size() > kLaterProcesses) later.clear();
      auto& kept = later[a.PID];
      if (kept.size() < kLaterHits) kept.push_back(hit);
      return;
    }
    auto inc = it->second;
    std::string before = inc->alert->Kind;
    added = did(*inc->alert, hit);
    if (added.added) {
      if (inc->own && word == "delete") {
        for (auto& [bait, d] : ownDeletes) d.used = true;
      }
      if (inc->quiet && added.copy->Kind != "read") {
        inc->alert->Status = std::string(alerts::kOpen);
        added.copy->Status = std::string(alerts::kOpen);
        for (auto& [pid, other] : incidents) {
          if (other->alert == inc->alert) other->quiet = false;
        }
        toTell = true;
      } else {
        toTell = added.copy->Kind != before;
      }
    }
  }
  if (!added.added) return;
  (void)ops.SaveAlert(*added.copy);  // kept in memory; saved again with its next change
  if (toTell) tell(*added.copy);
}

bool Engine::wantsAutopsy(const alerts::Alert& a, const std::vector<std::uint32_t>& frozen,
                          const classify::Verdict& v) {
  static const std::set<std::string, std::less<>> kinds{"read",    "test",    "miner",   "write",
                                                        "delete",  "clipper", "elevate", "password"};
  if (!a.Process) return false;
  if (v.DecoyOwner || v.Ignored || v.KeepRunning) return false;
  if (!kinds.contains(a.Kind)) return false;
  return a.Tier == config::TierCritical || !frozen.empty() || a.Test;
}

void Engine::autopsy(std::shared_ptr<alerts::Alert> a, std::vector<liveProc> killAfter, Case c) {
  try {
    if (!c.Test && afterAlert(a, true, c)) saveCopy(a, "with what it ran and loaded");
    auto result = ops.Autopsy(c);
    if (result) {
      alerts::Alert copy;
      {
        std::lock_guard lock(mu);
        a->Autopsy = *result;
        copy = *a;
      }
      if (auto st = ops.SaveAlert(copy); !st) logf("save alert {} with its autopsy: {}", c.AlertID, st.error());
      if (result->Answer == "read" && !c.Test) ops.NotifyAutopsy(copy);
    }
  } catch (const std::exception& e) {
    logf("PANIC in the autopsy of {}: {}", c.AlertID, e.what());
  } catch (...) {
    logf("PANIC in the autopsy of {}: {}", c.AlertID, "unknown");
  }
  for (const auto& p : killAfter) {
    // A pid freed meanwhile may name a new, innocent process: end only the one that was frozen.
    if (p.ct == 0 || ops.CreateTime(p.pid) != p.ct) {
      logf("alert {}: pid {} is no longer the process frozen for it: left alone", c.AlertID, p.pid);
      continue;
    }
    if (auto st = ops.KillTree(p.pid); !st) {
      logf("alert {}: ending pid {} after the autopsy: {}", c.AlertID, p.pid, st.error());
    }
  }
}

bool Engine::ownerSlow(const classify::Classifier& c, const std::string& image, const classify::Bait& bait,
                       const provenance::Result& sig) {
  if (image.empty()) return false;
  if (sig.Unchecked != "busy" && sig.Unchecked != "slow" && sig.Unchecked != "error") return false;
  if (!c.UserWritable(image)) return false;
  return c.OwnerCandidate(image, bait);
}

}  // namespace veq::engine
