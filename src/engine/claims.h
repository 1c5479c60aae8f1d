// Who owns a process the instant road stopped: its claims, the freezes the event road made, the
// instant decisions under way and the evasions noted. Kept under the engine's lock, which is
// never held across a host call.
//
//   Claims claims(facts, clock, mu, stop);
//   if (auto finish = claims.Begin(pid)) { ...; finish(true); }   // claims the pid
//   bool mine = claims.OwnFreeze(pid);                             // the event road's freeze
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "base/timex.h"
#include "engine/clock.h"
#include "engine/lock.h"
#include "engine/ops.h"

namespace veq::engine {

// A mark of a process by pid: when it was made and the process's creation time then.
struct pidMark {
  Time at;
  std::int64_t ct = 0;
};

// Evasive behaviour noted for a process.
struct mark {
  std::string why;
  std::int64_t createTime = 0;
  Time at;
};

class Claims {
 public:
  // All three must outlive the claims; mu is the engine's lock.
  Claims(ProcessFacts& facts, Clock& clock, OwnedMutex& mu, std::stop_token stop)
      : facts_(facts), clock_(clock), mu_(mu), stop_(std::move(stop)) {}

  // The finish of an instant decision (claim flag), or an empty function when none may begin.
  std::function<void(bool claim)> Begin(std::uint32_t pid);
  void Claim(std::uint32_t pid);
  void Unclaim(std::uint32_t pid);
  // Runs `resume` unless a decision under way or a freeze of either road a moment ago owns the pid.
  void LetHeldOpenerGo(std::uint32_t pid, const std::function<void()>& resume);
  // The event road takes the pid for its freeze; false when the instant road owns it.
  bool OwnFreeze(std::uint32_t pid);
  bool InstantOwns(std::uint32_t pid);
  // Waits a little for an instant decision under way on the pid.
  void WaitDecision(std::uint32_t pid);
  // A claim of the instant path on the pid, younger than 120 s, matching the creation time.
  bool ClaimedNow(std::uint32_t pid, std::int64_t ct);
  void NoteEvasion(std::uint32_t pid, const std::string& why);
  // The evasion noted for this process in the last half hour, or "".
  std::string Evasion(std::uint32_t pid);

  // Forgets the claims, event-road freezes and evasions past their windows (the engine's upkeep,
  // once a minute: otherwise they go only at the next of their kind); the marks still kept.
  std::size_t ForgetOld();

  // What is kept, for tests: instant decisions under way, and whether the pid has a claim.
  std::size_t Deciding();
  bool HasClaim(std::uint32_t pid);

 private:
  ProcessFacts& facts_;
  Clock& clock_;
  OwnedMutex& mu_;
  std::stop_token stop_;
  std::map<std::uint32_t, pidMark> claimed_;
  std::map<std::uint32_t, pidMark> eventFrozen_;
  std::map<std::uint32_t, std::shared_ptr<Latch>> pending_;
  std::map<std::uint32_t, mark> marks_;
};

}  // namespace veq::engine
