// Inside the watcher: the oplock as a guard uses it, and the rules that tell paused threads and
// the opener apart, kept pure for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "instant/instant.h"
#include "platform/oplock.h"
#include "procinfo/procinfo.h"

namespace veq::instant::detail {

// One granted oplock: the platform's, or a test's stand-in.
struct Lock {
  virtual ~Lock() = default;
  virtual Pids Users() const = 0;
  // Whether this process has the file open (the platform may answer it cheaper than Users).
  virtual bool UsedBy(std::uint32_t pid) const = 0;
  virtual Status Acknowledge() = 0;
  virtual void Release() = 0;
  // The platform's oplock behind it, which the watcher's one wait covers; null for a stand-in.
  virtual platform::Oplock* System() { return nullptr; }
};

inline constexpr std::chrono::seconds kBlockedDelay{10};
inline constexpr std::chrono::milliseconds kDefaultSettle{60};
inline constexpr std::chrono::milliseconds kWokeWithin{3};
// The longest wait of the guard thread with every bait guarded: nothing it does comes due meanwhile.
inline constexpr std::chrono::seconds kIdleWait{60};
// Workers that handle breaks: a few baits break at once at most; more wait their turn, their
// openers held inside their opens.
inline constexpr std::size_t kWorkers = 4;
inline constexpr char kNotGranted[] = "oplock not granted (file is open elsewhere)";

// The threads waiting with reason Executive of every process above id 4 other than skip.
std::vector<Thread> StuckFrom(const std::vector<procinfo::SysProcess>& procs, std::uint32_t skip);

// Threads of the first snapshot still in the same wait in the second, split by when the wait
// began relative to the wake tick (and, for the earlier ones, not before the arm tick).
struct Paused {
  std::vector<Thread> Now;
  std::vector<Thread> Earlier;
};
Paused FindPaused(const std::vector<Thread>& first, const std::vector<Thread>& second, std::uint32_t wakeTick,
                  std::uint32_t armTick);
// The given threads found again in the same wait, in their order.
std::vector<Thread> StillIn(const std::vector<Thread>& threads, const std::vector<Thread>& snapshot);
// Distinct processes, ascending, of the given threads that are not in the same wait any more.
Pids LeftWait(const std::vector<Thread>& threads, const std::vector<Thread>& snapshot);
// Distinct processes in order of first appearance.
Pids ProcessesOf(const std::vector<Thread>& threads);
// Users without self, ids 0 to 4 and the earlier users; ascending and distinct.
Pids NewFrom(const Pids& users, std::uint32_t self, const Pids& before);
// The intent of a break; nullopt for an access that asks for none of read, write or delete.
std::optional<Intent> IntentOf(const platform::OplockBreak& b);
// "[1 2 3]".
std::string PidList(const Pids& pids);

}  // namespace veq::instant::detail
