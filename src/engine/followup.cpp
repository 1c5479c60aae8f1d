// What follows an alert: telling, later accesses joining it, the autopsy.
#include <algorithm>
#include <exception>
#include <set>

#include "base/strings.h"
#include "engine/followup.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

// Carries an alert onward: it goes out to the desktop and perhaps the phone, takes in later bait
// accesses, and is completed by an autopsy. NoteAfter turns an access into a hit and hands it to
// Incidents, which calls did under the engine's lock; the copy did returns is what gets saved and
// told once that lock is free. Autopsy runs last and ends the processes kept frozen for it.
// wantsAutopsy and ownerSlow are plain decisions that touch no shared state.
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

// Changes the alert in place, so callers hold the lock that guards it. A path differing only in
// case with the same access is a duplicate and returns an empty result with a null copy.
hitAdded did(alerts::Alert& a, const alerts::BaitHit& hit) {
  for (const auto& h : a.Baits) {
    if (str::EqualFold(h.Path, hit.Path) && h.Access == hit.Access) return {};
  }
  a.Baits.push_back(hit);
  bool escalate = hit.Access == "write" || hit.Access == "delete";
  // Only a "read" alert escalates, so the first write or delete fixes the kind: a delete after a
  // write is added to the baits but leaves kind and title alone.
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
  // Copied after all the changes, so the caller can save and tell it without the lock while the
  // shared alert goes on changing.
  return {std::make_shared<alerts::Alert>(a), true};
}

void FollowUp::Tell(const alerts::Alert& a) {
  telling_.NotifyDesktop(a);
  std::string minimum;
  {
    std::lock_guard lock(mu_);
    if (setup_.cfg) minimum = setup_.cfg->PhoneMinTier;
  }
  // Covers both missing settings and an unset tier. An alert ranking equal to the minimum still
  // reaches the phone.
  if (minimum.empty()) minimum = config::TierWarn;
  if (!a.Test && config::Rank(a.Tier) < config::Rank(minimum)) return;
  telling_.NotifyPhone(a);
}

void FollowUp::NoteAfter(const detect::Access& a) {
  std::string word = wordOf(a.Op);
  if (word.empty()) return;
  auto id = setup_.BaitOf(a.Path);
  if (!id) return;
  // A non-empty home marks the access as quiet, and it must not become a hit.
  if (!browsers_.QuietAccess(a.Image, a.PID, *id, a.Path).home.empty()) return;

  alerts::BaitHit hit;
  {
    std::lock_guard lock(mu_);
    hit = alerts::BaitHit{*id, setup_.baitNames[*id], a.Path, word, a.Time};
  }
  // Follow takes the lock itself, so the scope above has to end first. Without an open alert it
  // keeps the hit and reports nothing added, and the copy must not be touched.
  auto f = incidents_.Follow(a.PID, hit);
  if (!f.added.added) return;
  (void)storage_.SaveAlert(*f.added.copy);  // kept in memory; saved again with its next change
  if (f.tell) Tell(*f.added.copy);
}

bool wantsAutopsy(const alerts::Alert& a, const std::vector<std::uint32_t>& frozen,
                          const classify::Verdict& v) {
  static const std::set<std::string, std::less<>> kinds{"read",    "test",    "miner",   "write",
                                                        "delete",  "clipper", "elevate", "password"};
  if (!a.Process) return false;
  if (v.DecoyOwner || v.Ignored || v.KeepRunning) return false;
  if (!kinds.contains(a.Kind)) return false;
  // A warn alert with nothing frozen gets no autopsy unless it is a test.
  return a.Tier == config::TierCritical || !frozen.empty() || a.Test;
}

void FollowUp::Autopsy(std::shared_ptr<alerts::Alert> a, std::vector<liveProc> killAfter, Case c) {
  try {
    if (!c.Test && evidence_.AfterAlert(a, true, c)) evidence_.SaveCopy(a, "with what it ran and loaded");
    auto result = forensics_.Autopsy(c);
    if (result) {
      alerts::Alert copy;
      {
        // The result is written to the shared alert and the copy taken under one lock; saving and
        // notifying then work on the copy.
        std::lock_guard lock(mu_);
        a->Autopsy = *result;
        copy = *a;
      }
      if (auto st = storage_.SaveAlert(copy); !st) logf("save alert {} with its autopsy: {}", c.AlertID, st.error());
      if (result->Answer == "read" && !c.Test) telling_.NotifyAutopsy(copy);
    }
  } catch (const std::exception& e) {
    logf("PANIC in the autopsy of {}: {}", c.AlertID, e.what());
  } catch (...) {
    logf("PANIC in the autopsy of {}: {}", c.AlertID, "unknown");
  }
  // Stands outside the try block so that the frozen processes are still ended when the autopsy
  // throws.
  for (const auto& p : killAfter) {
    // A pid freed meanwhile may name a new, innocent process: end only the one that was frozen.
    if (p.ct == 0 || facts_.CreateTime(p.pid) != p.ct) {
      logf("alert {}: pid {} is no longer the process frozen for it: left alone", c.AlertID, p.pid);
      continue;
    }
    if (auto st = control_.KillTree(p.pid, p.ct); !st) {
      logf("alert {}: ending pid {} after the autopsy: {}", c.AlertID, p.pid, st.error());
    }
  }
}

bool ownerSlow(const classify::Classifier& c, const std::string& image, const classify::Bait& bait,
                       const provenance::Result& sig) {
  if (image.empty()) return false;
  // Only a signature check that didn't finish counts as slow; any other outcome is an answer and
  // returns false.
  if (sig.Unchecked != "busy" && sig.Unchecked != "slow" && sig.Unchecked != "error") return false;
  if (!c.UserWritable(image)) return false;
  return c.OwnerCandidate(image, bait);
}

}  // namespace veq::engine
