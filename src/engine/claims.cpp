// Instant claims, event-road freezes and noted evasions.
#include "engine/claims.h"

#include <chrono>

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kClaimBlocks = 2s;     // a claim blocks a new instant decision
constexpr auto kClaimOwns = 120s;     // a claim makes the instant path the owner
constexpr auto kEventFreeze = 120s;   // an event-log freeze blocks instant decisions
// Equal to the longest window the checks on these two maps use, so a purge never drops a mark that
// would still count.
constexpr auto kPurge = 120s;         // claims and event-log freezes are purged after
constexpr auto kDecisionWait = 2s;    // waiting for an instant decision under way
constexpr auto kEvasionCounts = 30min;
constexpr auto kClaimCounts = 120s;   // a claim makes the event road stand back

// The mark is the process's and younger than the window; a reused pid has another creation time.
bool valid(const pidMark& m, std::chrono::nanoseconds window, std::int64_t ct, const Time& now) {
  // The window's end lies outside it: with 120 s, a mark aged 119 s counts and one aged exactly
  // 120 s does not.
  if (m.at.IsZero() || now.Sub(m.at) >= window) return false;
  // A creation time of 0 on either side is taken as unknown and matches, so the mark then holds by
  // pid alone.
  return m.ct == 0 || ct == 0 || m.ct == ct;
}

void purge(std::map<std::uint32_t, pidMark>& marks, const Time& now) {
  std::erase_if(marks, [&](const auto& e) { return now.Sub(e.second.at) >= kPurge; });
}

}  // namespace

// Refuses a pid with a decision under way, a claim under 2 s old or an event-road freeze under 120
// s old. The checks and the new pending entry share one lock, so two threads cannot both begin for
// the same pid. The creation time is a host call, so it is read before locking.
std::function<void(bool)> Claims::Begin(std::uint32_t pid) {
  std::int64_t ct = facts_.CreateTime(pid);
  Time t = clock_.Now();
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mu_);
    if (pending_.contains(pid)) return {};
    if (auto it = claimed_.find(pid); it != claimed_.end() && valid(it->second, kClaimBlocks, ct, t)) return {};
    if (auto it = eventFrozen_.find(pid); it != eventFrozen_.end() && valid(it->second, kEventFreeze, ct, t)) return {};
    latch = std::make_shared<Latch>();
    pending_[pid] = latch;
  }
  // Until this is called the pending entry stays, since the upkeep does not clear it, and the pid
  // cannot be begun, event-frozen or let go.
  return [this, pid, ct, latch](bool claimIt) {
    {
      // The claim is written and the pending entry removed under one lock, so no other thread
      // finds the pid with neither.
      std::lock_guard lock(mu_);
      if (claimIt) claimed_[pid] = pidMark{clock_.Now(), ct};
      // Compares latches so that a repeated call cannot remove the entry of a later decision on
      // the same pid.
      if (auto it = pending_.find(pid); it != pending_.end() && it->second == latch) pending_.erase(it);
    }
    latch->Close();
  };
}

void Claims::Claim(std::uint32_t pid) {
  std::int64_t ct = facts_.CreateTime(pid);
  Time t = clock_.Now();
  std::lock_guard lock(mu_);
  purge(claimed_, t);
  claimed_[pid] = pidMark{t, ct};
}

void Claims::Unclaim(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  claimed_.erase(pid);
}

void Claims::LetHeldOpenerGo(std::uint32_t pid, const std::function<void()>& resume) {
  std::int64_t ct = facts_.CreateTime(pid);
  Time t = clock_.Now();
  // Resumed inside the lock: a freeze that begins now takes its claim first and stops it after.
  std::lock_guard lock(mu_);
  if (pending_.contains(pid)) return;
  if (auto it = claimed_.find(pid); it != claimed_.end() && valid(it->second, kClaimBlocks, ct, t)) return;
  // Uses the 2 s window, not the 120 s one of Begin: an event-road freeze made 119 s ago no longer
  // stops the resume.
  if (auto it = eventFrozen_.find(pid); it != eventFrozen_.end() && valid(it->second, kClaimBlocks, ct, t)) return;
  resume();
}

// An earlier event-road freeze does not refuse the call; it succeeds again and renews the mark.
bool Claims::OwnFreeze(std::uint32_t pid) {
  std::int64_t ct = facts_.CreateTime(pid);
  Time t = clock_.Now();
  std::lock_guard lock(mu_);
  if (pending_.contains(pid)) return false;
  if (auto it = claimed_.find(pid); it != claimed_.end() && valid(it->second, kClaimOwns, ct, t)) return false;
  purge(eventFrozen_, t);
  eventFrozen_[pid] = pidMark{t, ct};
  return true;
}

bool Claims::InstantOwns(std::uint32_t pid) {
  std::int64_t ct = facts_.CreateTime(pid);
  Time t = clock_.Now();
  std::lock_guard lock(mu_);
  if (pending_.contains(pid)) return true;
  auto it = claimed_.find(pid);
  return it != claimed_.end() && valid(it->second, kClaimOwns, ct, t);
}

void Claims::WaitDecision(std::uint32_t pid) {
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(pid);
    if (it == pending_.end()) return;
    // The shared copy keeps the latch alive during the wait outside the lock, which the finish
    // needs in order to end the decision.
    latch = it->second;
  }
  (void)clock_.WaitFor(*latch, kDecisionWait, stop_);  // either way the caller goes on
}

void Claims::NoteEvasion(std::uint32_t pid, const std::string& why) {
  std::int64_t ct = facts_.CreateTime(pid);
  Time t = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(marks_, [&](const auto& e) { return t.Sub(e.second.at) > kEvasionCounts; });
  marks_[pid] = mark{why, ct, t};
}

std::string Claims::Evasion(std::uint32_t pid) {
  std::int64_t ct = facts_.CreateTime(pid);
  Time t = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = marks_.find(pid);
  if (it == marks_.end()) return "";
  const mark& m = it->second;
  if (t.Sub(m.at) > kEvasionCounts) return "";
  if (m.createTime != 0 && ct != 0 && m.createTime != ct) return "";
  return m.why;
}

// Looks only at claims: a decision under way does not count here, as it does in InstantOwns.
bool Claims::ClaimedNow(std::uint32_t pid, std::int64_t ct) {
  Time t = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = claimed_.find(pid);
  if (it == claimed_.end() || t.Sub(it->second.at) >= kClaimCounts) return false;
  return ct == 0 || it->second.ct == 0 || ct == it->second.ct;
}

// Decisions under way are neither dropped nor counted.
std::size_t Claims::ForgetOld() {
  Time t = clock_.Now();
  std::lock_guard lock(mu_);
  purge(claimed_, t);
  purge(eventFrozen_, t);
  std::erase_if(marks_, [&](const auto& e) { return t.Sub(e.second.at) > kEvasionCounts; });
  return claimed_.size() + eventFrozen_.size() + marks_.size();
}

std::size_t Claims::Deciding() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool Claims::HasClaim(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  return claimed_.contains(pid);
}

}  // namespace veq::engine
