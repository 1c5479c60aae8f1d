// Code put into the browser the person is using: the processes holding a handle that can write
// into it and start threads in it, judged one by one, and the rule that keeps the browser itself
// out of any tree suspended for them.
#include <set>

#include "base/strings.h"
#include "engine/browser_reads.h"
#include "engine/internal.h"

namespace veq::engine {
namespace {

// Finds the programs that could have put code into a browser and says for each why it is named and
// whether it may be stopped. Injectors asks who holds handles into the reader and the browser's
// main process, drops what belongs to the instance or must not be touched, and judges the rest by
// signature, place and session. Another process of the same browser image goes to browserCopy
// instead. SpareForInjector then gives the test that keeps the browser and protected processes out
// of a suspended tree.
bool notItsDoing(std::string_view unchecked) {
  return unchecked == "busy" || unchecked == "slow" || unchecked == "error";
}

}  // namespace

injector BrowserReads::browserCopy(const classify::Classifier& c, std::uint32_t pid, std::int64_t createTime,
                             const std::string& image) {
  // The plan is shared with the returned injector, so it lives on after this call.
  auto plan = std::make_shared<instancePlan>(PlanFor(c, pid, image, false));
  std::string why = "a second copy of " + alerts::BrowserName(image) + ", not part of the one you're using";
  if (plan->inst) {
    std::string starter = plan->starter == starterNone ? "a program that has since exited"
                                                       : procinfo::BaseName(plan->inst->StarterImage);
    if (plan->inst->CreatedSuspended) {
      why += ", started suspended by " + starter;
    } else if (!plan->inst->Hidden.empty()) {
      why += ", started hidden by " + starter;
    } else {
      why += ", started by " + starter;
    }
  }
  // The true stands where Injectors puts its stopper flag: a second copy outside the instance is
  // always one to stop.
  return {pid, createTime, image, why, true, std::move(plan)};
}

std::vector<injector> BrowserReads::Injectors(const classify::Classifier& c, std::uint32_t reader, const instancePlan& p) {
  std::vector<std::uint32_t> targets{reader};
  if (p.inst && p.inst->Main != reader) targets.push_back(p.inst->Main);
  std::vector<injector> out;
  std::set<std::uint32_t> taken;
  for (const auto& h : insight_.HandleHolders(targets)) {
    // A holder may be listed once per target or handle; the first entry decides.
    if (!taken.insert(h.PID).second) continue;
    if (std::find(targets.begin(), targets.end(), h.PID) != targets.end()) continue;
    std::int64_t ct = facts_.CreateTime(h.PID);
    // Without a creation time the pid couldn't later be told from a new process using the same
    // number.
    if (ct == 0) continue;
    auto image = facts_.ImagePath(h.PID);
    if (!image || image->find_first_of("\\/") == std::string::npos) continue;
    if (InInstance(h.PID, p)) continue;
    if (!setup_.Touchable(h.PID, *image) || files_.IsSelf(*image)) continue;
    // The instance's own processes were dropped above, so the same image here means a separate
    // copy.
    if (p.inst && sameImage(*image, p.inst->Image)) {
      out.push_back(browserCopy(c, h.PID, ct, *image));
      continue;
    }
    bool session = facts_.UserSession(h.PID);
    auto sig = files_.Verify(*image, looks_->stop);
    auto v = c.Final(*image, h.PID, classify::Bait{}, sig);
    // Only a critical verdict makes a stopper; lesser ones are at most named. An unsigned warn
    // program in the person's session is listed with false.
    bool stopper = !v.Ignored && v.Tier == config::TierCritical;
    if (v.Ignored || v.Tier == config::TierInfo) continue;
    auto where = c.Env.locate(*image, h.PID);
    // Non-stoppers from the Windows folders, or validly signed ones outside the session, are left
    // out as ordinary handle holders.
    if (!stopper && (where == classify::locWindows || (!session && sig.Valid))) continue;
    std::string why = v.Reasons.empty() ? "" : v.Reasons.front();
    if (!stopper && sig.Valid) why = "signed by " + sig.Signer;
    // An unfinished check says nothing against the program, so it loses its stopper mark unless it
    // lies where the user can write.
    if (stopper && notItsDoing(sig.Unchecked) && where != classify::locWritable) {
      why += "; its signature couldn't be checked in time: named, not frozen";
      stopper = false;
    }
    if (!session) {
      why += "; it runs outside your session (a service or scheduled task)";
      if (stopper && sig.Valid && where == classify::locWindows) {
        why += ", which is how a PC's management software runs it too: named, not frozen";
        stopper = false;
      }
    }
    out.push_back({h.PID, ct, *image, why, stopper, nullptr});
  }
  return out;
}

std::function<bool(std::uint32_t, const std::string&)> BrowserReads::SpareForInjector(
    std::uint32_t reader, const std::vector<std::uint32_t>& suspended, const instancePlan& p) {
  // True means spare. The suspended list is held by reference and must outlive the returned
  // function, which also sees pids added to it later; the plan is copied. An empty image is spared
  // because it can't be judged.
  return [this, reader, &suspended, plan = p](std::uint32_t pid, const std::string& image) {
    if (pid == reader || image.empty()) return true;
    if (std::find(suspended.begin(), suspended.end(), pid) != suspended.end()) return true;
    if (!setup_.Touchable(pid, image) || files_.IsSelf(image)) return true;
    return InInstance(pid, plan);
  };
}

}  // namespace veq::engine
