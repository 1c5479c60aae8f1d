// The instant-freeze watcher: one guard task per bait file keeps an oplock on it, so a program
// that opens the bait is held inside its open while the watcher finds out who it is and reports
// it, early enough to freeze it before it reads a byte.
//   instant::Watcher w;
//   w.Self = platform::CurrentProcessId();
//   w.OnOpen = [](const std::string& path, const Time& at, instant::Intent i, const instant::Pids& pids) {...};
//   w.Sync({"C:\\Users\\alex\\Documents\\passwords.txt"});
//   ... w.Stop();
//
// Where the system names the opener with the break (the Linux oplocks do), that process is the
// opener. Otherwise the opener is found by time: the threads that began a wait (Waiting,
// Executive) right at the break are the paused ones, and the one that leaves its wait within
// 3 ms of the acknowledgement is the opener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "logx/logx.h"
#include "platform/oplock.h"

namespace veq::instant {

using Pids = std::vector<std::uint32_t>;

// What the opener asked for.
enum class Intent : std::uint8_t { Read = 0, Write = 1, Delete = 2 };
// "read", "write", "delete".
std::string_view String(Intent i);

// One waiting thread; the same wait in two snapshots has equal WaitTime and CtxSwitches.
struct Thread {
  std::uint32_t PID = 0;
  std::uint32_t TID = 0;
  std::uint32_t WaitTime = 0;  // interrupt tick at which the wait began
  std::uint32_t CtxSwitches = 0;
  friend bool operator==(const Thread&, const Thread&) = default;
};

namespace detail {
struct Lock;  // one granted oplock as the guard sees it (internal.h)
}

// One granted oplock on one file, owned by its guard task.
class Guard {
 public:
  Guard(std::string path, std::unique_ptr<detail::Lock> lock);
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();

  const std::string& Path() const { return path_; }
  // The processes that have the file open; empty once released.
  Pids Users() const;
  // Users without the own process, ids 0 to 4 and the users of the grant; ascending.
  Pids NewUsers(std::uint32_t self) const;
  // Closes the oplock, which acknowledges a pending break. A second call does nothing.
  void Release();
  detail::Lock& lock() { return *lock_; }

 private:
  std::string path_;
  std::unique_ptr<detail::Lock> lock_;
  Pids before_;
};

// Asks for the file's oplock: the guard, or the open's error, or "oplock not granted (file is
// open elsewhere)" (code kOplockNotGranted).
Result<Guard> Arm(const std::string& path);
// The processes that have the file open, the caller included; empty when that can't be told.
Pids Holders(const std::string& path);
// The threads of every process above id 4 other than skip that wait with reason Executive, in
// the order of the process list.
Result<std::vector<Thread>> StuckThreads(std::uint32_t skip);
// After the delay: the distinct processes, ascending, of the given threads that left their wait
// (gone, or another wait); empty when the snapshot fails or no threads are given.
Pids Woke(const std::vector<Thread>& threads, std::uint32_t skip, std::chrono::nanoseconds delay);

// Replacements of the watcher's system facilities, for tests; unset ones use the system.
struct Hooks {
  // The clock of the blocked streak.
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // Asks for an oplock (Arm).
  std::function<Result<Guard>(const std::string& path)> Arm;
  std::function<Pids(const std::string& path)> Holders;
  // StuckThreads(0).
  std::function<Result<std::vector<Thread>>()> Stuck;
  std::function<std::uint32_t()> Tick;
  // A pause after each break before its tick is read.
  std::chrono::nanoseconds WakeLate{0};
};

class Watcher {
 public:
  using OpenFunc = std::function<void(const std::string& path, const Time& at, Intent intent, const Pids& pids)>;
  using GhostFunc =
      std::function<void(const std::string& path, const Time& at, Intent intent, const Pids& pids, bool beforeAck)>;
  using OtherFunc = std::function<void(const std::string& path, std::uint32_t access)>;
  using BlockedFunc = std::function<void(const std::string& path, const Pids& holders)>;
  using SuspectFunc = std::function<std::uint32_t(const std::string& path, const Pids& paused)>;

  // Set before the first Sync; an unset one is skipped. Callbacks run on the guard tasks, several
  // at once when several baits break together; the guard waits for each to return.
  OpenFunc OnOpen;        // an open; pids holds the opener or is empty when none could be named
  GhostFunc OnGhost;      // processes that got the file open without being paused
  OtherFunc OnOther;      // a break asking for none of read, write or delete
  BlockedFunc OnBlocked;  // no oplock for 10 s because these processes hold the file open
  SuspectFunc Suspect;    // picks a paused process to report before the acknowledgement (0: none)
  logx::LogFunc Logf;
  std::uint32_t Self = 0;                 // the service's own process (0: none)
  // Where the system names the opener with the break, report it before the acknowledgement,
  // while its open is still held, as a suspect is: it can then be frozen before it reads a byte.
  // Off: a named opener nobody suspects is reported after the acknowledgement.
  bool HoldNamedOpener = false;
  std::chrono::nanoseconds Settle{0};     // how long paused threads are watched; 0 means 60 ms
  Hooks Test;

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Makes the set of guarded files equal to the list; does not wait for stopped guards. After
  // Stop it guards nothing more.
  void Sync(const std::vector<std::string>& paths);
  // Stops the guards of the listed paths and leaves the others.
  void Release(const std::vector<std::string>& paths);
  // Stops every guard and waits until all have ended; the watcher stays stopped.
  void Stop();
  // Guarded paths, and those whose oplock is granted and pending now.
  std::size_t Count() const;
  std::size_t Armed() const;

 private:
  // One guard task's flags, read and written under mu_.
  struct TaskState {
    bool armed = false;  // its oplock is granted and pending
    bool done = false;   // the task has ended
  };
  struct Active {
    std::stop_source stop;
    std::shared_ptr<TaskState> state;
  };
  struct Task {
    std::jthread thread;
    std::shared_ptr<TaskState> state;
  };
  void guard(std::stop_token stop, const std::string& path, const std::shared_ptr<TaskState>& state);
  void setArmed(TaskState& state, bool on);
  void stopLocked(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, Active> active_;
  std::vector<Task> tasks_;
  bool stopped_ = false;
  std::mutex releaseMu_;  // no two guards acknowledge a break at once
  friend struct BreakHandler;
};

}  // namespace veq::instant
