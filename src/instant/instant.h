// The instant-freeze watcher: a guard per bait file keeps an oplock on it, so a program that
// opens the bait is held inside its open while the watcher finds out who it is and reports it,
// early enough to freeze it before it reads a byte. One thread waits for the breaks of every
// guard; a few workers handle them, one break of a file at a time.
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
#include <deque>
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
#include "base/task.h"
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
  // A guard whose file's users at the grant are known already.
  Guard(std::string path, std::unique_ptr<detail::Lock> lock, Pids before);
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();

  const std::string& Path() const { return path_; }
  // The processes that have the file open; empty once released.
  Pids Users() const;
  // Users without the own process, ids 0 to 4 and the users of the grant; ascending.
  Pids NewUsers(std::uint32_t self) const;
  // The same look run beside the caller; it shares the lock, so it may outlive the guard (a
  // released lock has no users).
  Task<Pids> NewUsersBeside(std::uint32_t self) const;
  // Lets the openers of the pending break go on and keeps guarding; they no longer count as new
  // users.
  Status Acknowledge(const Pids& openers);
  // Closes the oplock, which acknowledges a pending break. A second call does nothing.
  void Release();
  detail::Lock& lock() { return *lock_; }

 private:
  std::string path_;
  std::shared_ptr<detail::Lock> lock_;  // shared with a look beside, never with another guard
  Pids before_;
};

// Asks for the file's oplock (on the file `id` names, when given): the guard, or the open's error,
// or "oplock not granted (file is open elsewhere)" (code kOplockNotGranted).
Result<Guard> Arm(const std::string& path, const std::optional<platform::OplockFileId>& id = std::nullopt);
struct GuardedFile;
// Arm for several files at once, one answer per file in order: one look at who has them open.
std::vector<Result<Guard>> ArmAll(const std::vector<GuardedFile>& files);
// The processes that have the file open, the caller included; empty when that can't be told.
Pids Holders(const std::string& path);
// The threads of every process above id 4 other than skip that wait with reason Executive, in
// the order of the process list.
Result<std::vector<Thread>> StuckThreads(std::uint32_t skip);
// After the delay: the distinct processes, ascending, of the given threads that left their wait
// (gone, or another wait); empty when the snapshot fails or no threads are given.
Pids Woke(const std::vector<Thread>& threads, std::uint32_t skip, std::chrono::nanoseconds delay);

// One file to guard, and the file it must be when the caller knows it.
struct GuardedFile {
  std::string Path;
  std::optional<platform::OplockFileId> ID;
  friend bool operator==(const GuardedFile&, const GuardedFile&) = default;
};
// The file a file ID text names (volume serial, index high and low in eight hex digits each, as
// the system records its files; a 128-bit ID's "-" part is not needed to name it): nullopt for
// anything else.
std::optional<platform::OplockFileId> ParseFileID(std::string_view text);

// A break among the guards' locks: which one and the break.
struct LockBreak {
  std::size_t Index = 0;
  platform::OplockBreak Break;
};

// Replacements of the watcher's system facilities, for tests; unset ones use the system.
struct Hooks {
  // The clock of the blocked streak (tries to arm follow the real one).
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // Asks for an oplock (Arm).
  std::function<Result<Guard>(const std::string& path)> Arm;
  std::function<Pids(const std::string& path)> Holders;
  // StuckThreads(0).
  std::function<Result<std::vector<Thread>>()> Stuck;
  std::function<std::uint32_t()> Tick;
  // A pause after each break before its tick is read.
  std::chrono::nanoseconds WakeLate{0};
  // Waits for the first break among the locks (a stand-in's; the system's wait covers the
  // platform's oplocks only): nullopt when stopped or the timeout passed.
  std::function<Result<std::optional<LockBreak>>(const std::vector<detail::Lock*>& locks, std::stop_token stop,
                                                 std::chrono::milliseconds timeout)>
      Wait;
};

class Watcher {
 public:
  using OpenFunc = std::function<void(const std::string& path, const Time& at, Intent intent, const Pids& pids)>;
  using GhostFunc =
      std::function<void(const std::string& path, const Time& at, Intent intent, const Pids& pids, bool beforeAck)>;
  using OtherFunc = std::function<void(const std::string& path, std::uint32_t access)>;
  using BlockedFunc = std::function<void(const std::string& path, const Pids& holders)>;
  using SuspectFunc = std::function<std::uint32_t(const std::string& path, const Pids& paused)>;
  using HoldFunc = std::function<bool(const std::string& path, std::uint32_t pid)>;
  using LetFunc = std::function<void(const std::string& path, std::uint32_t pid)>;

  // Set before the first Sync; an unset one is skipped. Callbacks run on the workers, several at
  // once when several baits break together; the break waits for each to return.
  OpenFunc OnOpen;        // an open; pids holds the opener or is empty when none could be named
  GhostFunc OnGhost;      // processes that got the file open without being paused
  OtherFunc OnOther;      // a break asking for none of read, write or delete
  BlockedFunc OnBlocked;  // no oplock for 10 s because these processes hold the file open
  SuspectFunc Suspect;    // picks a paused process to report before the acknowledgement (0: none)
  // Runs on the waiting thread the moment a break names its opener (not Self, not ids 0 to 4),
  // before anything else is read: stops it at once; true when it did. Every opener it stopped
  // is passed to Let once its break is handled and acknowledged.
  HoldFunc Hold;
  LetFunc Let;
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

  // Makes the set of guarded files equal to the list; does not wait for stopped guards. A path
  // listed with another file than before is guarded afresh. After Stop it guards nothing more.
  void Sync(const std::vector<std::string>& paths);
  void SyncFiles(const std::vector<GuardedFile>& files);
  // Stops the guards of the listed paths and leaves the others.
  void Release(const std::vector<std::string>& paths);
  // Stops every guard and waits until all have ended; the watcher stays stopped.
  void Stop();
  // Guarded paths, and those whose oplock is granted and pending now.
  std::size_t Count() const;
  std::size_t Armed() const;
  // Why the watcher guards nothing now although it should (its oplocks can't be had or waited
  // for); "" when nothing is wrong.
  std::string Problem() const;

 private:
  struct Slot;
  struct Task;
  void start();
  void waitLoop(std::stop_token stop);
  void workLoop(std::stop_token stop);
  void armAll(const std::vector<std::shared_ptr<Slot>>& slots, std::chrono::steady_clock::time_point now,
              std::chrono::steady_clock::time_point& nextTry);
  void armed(Slot& slot, Result<Guard> g, std::chrono::steady_clock::time_point now,
             std::chrono::steady_clock::time_point& nextTry);
  void post(std::function<void()> job);
  void handleBreak(const std::shared_ptr<Slot>& slot, platform::OplockBreak brk, bool held);
  void interrupt();
  void setProblem(std::string why);
  void log(const std::string& line) const;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;                   // work for the workers
  std::map<std::string, std::shared_ptr<Slot>> active_;  // the guarded paths
  std::vector<std::shared_ptr<Slot>> retiring_;      // dropped slots the waiting thread ends
  std::deque<std::function<void()>> work_;
  std::stop_source round_;                           // ends the current wait early
  std::string problem_;
  bool stopped_ = false;
  std::stop_source stopping_;  // Stop began: a break's waits end and it reports nothing more
  std::jthread waiter_;
  std::vector<std::jthread> workers_;
  std::mutex releaseMu_;  // no two guards acknowledge a break at once
  friend struct BreakHandler;
};

}  // namespace veq::instant
