// The engine's host roles inside the service, one small class each, holding only what its role
// needs: who a process is, where it stands, what runs inside it, the evidence an alert keeps,
// file facts, process control, defences, storage and telling the person. EngineHost
// (engine_host.h) owns one of each and hands them to the engine.
//   LiveProcessFacts facts;
//   auto image = facts.ImagePath(pid);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/runner.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "engine/ops.h"
#include "logx/logx.h"
#include "service/neighbours.h"
#include "service/unsaved.h"

namespace veq::service {

class FileChecks;

// The processes this host's freezes stopped, each with its creation time, the newest `max` of
// them: the engine's resume reaches only these, each only while its pid is still that process.
class ownFreezes {
 public:
  explicit ownFreezes(std::size_t max = 1024) : max_(max) {}
  void note(std::uint32_t pid, std::int64_t ct);
  // The creation time noted for the pid, no longer noted after; none when no freeze here stopped it.
  std::optional<std::int64_t> take(std::uint32_t pid);
  // Whether a freeze here stopped this process (pid and creation time) and it is still noted.
  bool has(std::uint32_t pid, std::int64_t ct);
  // Forgets the processes that have ended (a released catch that ran on to its end, a killed
  // one): nothing is left to resume or hold. The processes still noted.
  std::size_t forgetEnded(const std::function<bool(std::uint32_t pid, std::int64_t ct)>& alive);
  std::size_t size();

 private:
  std::mutex mu_;
  std::size_t max_;
  std::uint64_t next_ = 0;
  struct noted {
    std::int64_t createTime = 0;
    std::uint64_t age = 0;  // its key in byAge_
  };
  std::map<std::uint32_t, noted> byPID_;
  std::map<std::uint64_t, std::uint32_t> byAge_;
};

// Who a process is, read from the live process.
class LiveProcessFacts final : public engine::ProcessFacts {
 public:
  std::string CommandLine(std::uint32_t pid) override;
  std::int64_t CreateTime(std::uint32_t pid) override;
  Result<std::string> ImagePath(std::uint32_t pid) override;
  bool Elevated(std::uint32_t pid) override;
  bool UserSession(std::uint32_t pid) override;
  engine::Owner OwnerOf(std::uint32_t pid) override;
  std::vector<std::string> Environ(std::uint32_t pid) override;
};

// The network record's memory of a process's ancestors (empty without one).
using LineageFn = std::function<std::vector<engine::Ancestor>(std::uint32_t pid, std::int64_t createTime)>;

// Where a process stands among the others: the live list, and the network record's memory.
class LiveProcessTree final : public engine::ProcessTree {
 public:
  explicit LiveProcessTree(LineageFn lineage) : lineage_(std::move(lineage)) {}

  std::vector<engine::Ancestor> Ancestors(std::uint32_t pid) override;
  std::vector<engine::Ancestor> Lineage(std::uint32_t pid, std::int64_t createTime) override;
  std::vector<engine::Ancestor> Siblings(std::uint32_t pid) override;
  std::vector<std::uint32_t> RunningImage(const std::string& path) override;
  // With names: the copies search looks at the images of only the processes named like the program.
  procinfo::Snap Processes() override;
  std::vector<engine::Ancestor> AncestorsIn(const procinfo::Snap& list, std::uint32_t pid) override;
  std::vector<engine::Ancestor> SiblingsIn(const procinfo::Snap& list, std::uint32_t pid) override;
  std::vector<std::uint32_t> RunningImageIn(const procinfo::Snap& list, const std::string& path) override;

 private:
  LineageFn lineage_;
};

// What runs inside a process and what it shows; the window check asks a helper in the person's
// session (window_check.cpp).
class LiveProcessInsight final : public engine::ProcessInsight {
 public:
  struct Deps {
    std::shared_ptr<logx::Logger> log;
    FileChecks& files;  // the side-load checks
    std::string cliExe;  // the command program, started in the person's session for the window check
    std::chrono::nanoseconds windowCheckWait;
  };
  explicit LiveProcessInsight(Deps deps) : deps_(std::move(deps)) {}

  Result<procinfo::BrowserInstance> Browser(std::uint32_t pid, const std::string& image) override;
  std::optional<hosted::Target> Resolve(const std::string& image, const std::string& commandLine,
                                        const std::string& cwd, const std::string& sid) override;
  std::vector<procinfo::Holder> HandleHolders(const std::vector<std::uint32_t>& pids) override;
  procinfo::Injection InjectedCode(std::uint32_t pid) override;
  procinfo::ModuleList Modules(std::uint32_t pid, std::stop_token stop) override;
  engine::SideLoad SideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds limit,
                              std::stop_token stop) override;
  engine::WindowAnswer VisibleWindow(const std::vector<std::uint32_t>& pids, std::stop_token stop) override;

 private:
  Deps deps_;
};

// The autopsy of a caught program (none when there is nothing to store).
using AutopsyFn = std::function<std::optional<alerts::Autopsy>(const engine::Case& c)>;

// The record an alert keeps of a caught process, read from the live process; and its autopsy,
// while settings are loaded.
class ProcessForensics final : public engine::ProcessEvidence {
 public:
  ProcessForensics(std::function<std::optional<config::Config>()> settings, AutopsyFn autopsy)
      : settings_(std::move(settings)), autopsy_(std::move(autopsy)) {}

  // Marks a gone process as exited; fills the command line, what a script host runs, the parent
  // chain, the tree and the tree's connections.
  void Forensics(std::uint32_t pid, alerts::Process& p) override;
  // The same; an empty list is one that could not be read, and a list of its own is tried then.
  void ForensicsIn(const procinfo::Snap& list, std::uint32_t pid, alerts::Process& p) override;
  std::optional<alerts::Autopsy> Autopsy(const engine::Case& c) override;

 private:
  void details(std::uint32_t pid, alerts::Process& p, const procinfo::Snap* list);

  std::function<std::optional<config::Config>()> settings_;
  AutopsyFn autopsy_;
};

// The ID the bait index remembers for a path.
using BaitFileIDFn = std::function<std::optional<std::string>(const std::string& path)>;

// What the engine reads about files, through the service's file checks (and their hash cache).
class HostFileFacts final : public engine::FileFacts {
 public:
  HostFileFacts(FileChecks& files, BaitFileIDFn baitFileID) : files_(files), baitFileID_(std::move(baitFileID)) {}

  safefile::Facts Examine(const std::string& path, const safefile::Options& opts, std::stop_token stop) override;
  std::optional<safefile::Attrs> FileAttrs(const std::string& path) override;
  std::optional<Time> DirCreated(const std::string& path) override;
  std::optional<std::string> FileID(const std::string& path) override;
  std::string Hash(const std::string& path) override;
  bool IsSelf(const std::string& path) override;
  provenance::Result Verify(const std::string& path, std::stop_token stop) override;
  provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit,
                                  std::stop_token stop) override;
  std::string Product(const std::string& path) override;

 private:
  FileChecks& files_;
  BaitFileIDFn baitFileID_;
};

// Freezes, holds, resumes and ends processes; a resume reaches only what its own freezes stopped.
class HostProcessControl final : public engine::ProcessControl {
 public:
  struct Deps {
    std::shared_ptr<logx::Logger> log;
    FileChecks& files;  // the system's own programs are never frozen
    // Takes the clipboard back from held processes; run on a task of its own.
    std::function<void(const std::vector<std::uint32_t>& pids)> freeClipboard;
  };
  explicit HostProcessControl(Deps deps);
  // Ends the tasks started beside engine calls.
  ~HostProcessControl() override;
  HostProcessControl(const HostProcessControl&) = delete;
  HostProcessControl& operator=(const HostProcessControl&) = delete;

  // Freezes the tree; its holds are made beside the decision that goes on (an answer that lets
  // the tree go waits for them).
  procinfo::TreeResult SuspendTree(std::uint32_t root, std::int64_t createTime = 0,
                                   Timeline* timing = nullptr) override;
  // Freezes the tree and returns once it is held: for a road that lets the process go on at once
  // (an open let through), where a signal alone must not let it run.
  procinfo::TreeResult FreezeHeld(std::uint32_t root, std::int64_t createTime, Timeline* timing);
  std::vector<std::uint32_t> SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen,
                                         std::int64_t createTime = 0) override;
  std::vector<std::uint32_t> SuspendTreeSparing(
      std::uint32_t root, std::int64_t createTime,
      const std::function<bool(std::uint32_t pid, const std::string& image)>& spare) override;
  // Resumes, and lets go of the holds of, only the processes this host's freezes stopped, each as
  // the process it stopped; any other pid is left as it is.
  void Resume(const std::vector<std::uint32_t>& pids) override;
  // Arms the holds the freezes made (or makes them): the processes are on record now.
  void Hold(const std::vector<std::uint32_t>& pids) override;
  Status KillTree(std::uint32_t pid, std::int64_t createTime = 0) override;

  // Begins holding a process stopped in its open of a bait (pid and creation time), beside the
  // decision on it: putting a process in a hold waits for the kernel to let the move through,
  // about as long as the decision takes, and a freeze the decision orders finds the hold made.
  void HoldStopped(std::uint32_t pid, std::int64_t createTime);
  // Lets an opener the decision left alone run on: resumed as the process it stopped (createTime),
  // and the hold begun at its stop let go once it is made, unless a freeze here took it since.
  void LetOpenerGo(std::uint32_t pid, std::int64_t createTime);
  // For the minute's upkeep: forgets the freezes of processes that have ended and the holds begun
  // over a minute ago, so that a catch let go and ended leaves nothing behind here.
  void ForgetEnded();

 private:
  // Holds processes the moment they are frozen, before any road lets them go: a signal alone no
  // longer lets them run. Kill on close waits for Hold, once they are on record: a service that
  // dies before that leaves them suspended for its next start to let go.
  void holdFrozen(const std::vector<std::uint32_t>& pids);
  // Notes the frozen processes as this host's freezes, with their creation times (the gone left out).
  std::vector<std::pair<std::uint32_t, std::int64_t>> noteFrozen(const std::vector<std::uint32_t>& pids);
  void holdNoted(const std::vector<std::pair<std::uint32_t, std::int64_t>>& procs);
  procinfo::TreeResult freeze(std::uint32_t root, std::int64_t createTime, Timeline* timing, bool waitHeld);
  // Holds begun and maybe not made yet, by pid: a let-go waits for them.
  void noteUnderWay(const std::vector<std::uint32_t>& pids, const std::shared_future<bool>& made);
  std::optional<std::shared_future<bool>> takeUnderWay(std::uint32_t pid);
  // Begins holding the root on a task of its own; the future says whether the hold was made. None
  // (an empty future) for a root the freeze would not take, or when no task could be started.
  std::future<bool> holdBeside(std::uint32_t root, std::int64_t createTime);
  bool maySuspendHere(std::uint32_t pid, bool spareElevated,
                      const std::function<bool(std::uint32_t, const std::string&)>& spare);

  Deps deps_;
  ownFreezes frozen_;
  // Holds begun beside a stop or a freeze, by pid: whether each was made, and when it was begun.
  struct underWay {
    std::shared_future<bool> made;
    std::chrono::steady_clock::time_point begun;
  };
  std::mutex underWayMu_;
  std::map<std::uint32_t, underWay> underWay_;
  // Tasks started beside an engine call (the clipboard release after Hold, holds begun early).
  std::unique_ptr<GuardedRunner> beside_;
};

// Machine-wide answers to a catch, carried by the network guard and the upkeep.
class HostDefences final : public engine::Defences {
 public:
  struct Deps {
    std::shared_ptr<logx::Logger> log;
    std::string selfExe;  // the program whose own exception isolation keeps
    std::function<Status(const std::string& path)> block;
    std::function<engine::AdapterResult()> disableAdapters;
    std::function<Isolation(const std::string& selfExe)> isolate;
    std::function<void(const std::string& baitID, const std::string& reason)> retireDecoy;
  };
  explicit HostDefences(Deps deps) : deps_(std::move(deps)) {}

  Status BlockProgram(const std::string& path) override;
  Status Isolate() override;
  engine::AdapterResult DisableAdapters() override;
  void RetireDecoy(const std::string& baitID, const std::string& reason) override;

 private:
  Deps deps_;
};

// What the engine keeps: alerts (kept and saved again until they are), the shared state, the
// pending self-test.
class HostStorage final : public engine::Storage {
 public:
  struct Deps {
    std::shared_ptr<logx::Logger> log;
    // What the saves could not save; the service's retries and holds read it.
    UnsavedSaves& unsaved;
    std::function<Time()> now;
    // The say-once limiter.
    std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
    std::function<void()> publishSoon;
    // Undo guards the files of every alert saved.
    std::function<void(const alerts::Alert& a)> undoOnAlert;
  };
  explicit HostStorage(Deps deps) : deps_(std::move(deps)) {}

  Status SaveAlert(const alerts::Alert& a) override;
  Status UpdateState(const engine::StateChange& change) override;
  std::optional<engine::TestRequest> PendingTest() override;
  void ClearTest() override;

 private:
  // Frozen processes whose entry could not be written: kept on record until it is.
  void keepUnrecorded(const std::vector<config::FrozenProcess>& entries, const Error& why);

  Deps deps_;
};

// Telling the person (notify.cpp): the service log, the desktop through the companion app or the
// popup, and the phone on tasks of its own.
class HostTelling final : public engine::Telling {
 public:
  struct Deps {
    std::shared_ptr<logx::Logger> log;
    // A popup that could not start for want of room waits with the unsaved work.
    UnsavedSaves& unsaved;
    std::string cliExe;  // the command program, started in sessions for popups and toasts
    // The phone channel when one is set up and on.
    std::function<std::optional<config::PhoneConfig>()> phoneChannel;
    // Runs fn here; a crash in it is logged and swallowed.
    std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
    // Unset: the service's own app and the phone sender.
    std::shared_ptr<CompanionApp> app;
    std::shared_ptr<Phone> phone;
    // The phone retries' waits; false when stop came first. Unset: a wait that stop cuts short.
    std::function<bool(std::stop_token, std::chrono::nanoseconds)> phoneWait;
  };
  explicit HostTelling(Deps deps) : deps_(std::move(deps)) {}
  // Ends the desktop's and the phone's tasks.
  ~HostTelling() override;
  HostTelling(const HostTelling&) = delete;
  HostTelling& operator=(const HostTelling&) = delete;

  void Logf(const std::string& line) override;
  void NotifyDesktop(const alerts::Alert& a) override;
  void NotifyPhone(const alerts::Alert& a) override;
  void NotifyAutopsy(const alerts::Alert& a) override;

  // Starts the app for the alert in every active session and watches each launch for 30 s; the
  // fallback shows the popup in a session where it did not show. True when it started anywhere.
  bool OpenApp(const alerts::Alert& a, const std::function<void(std::uint32_t session)>& fallback);
  // Starts the alert's popup in the session; one that could not start for want of room waits
  // with the unsaved work and starts with its retries.
  void PopupIn(std::uint32_t session, const std::string& alertID, const std::string& envelope);
  // Looks the phone channel's hosts up again, on a task of its own, unless the PC is isolated.
  void RefreshDial();
  // A phone message of the service's own, sent on the desk's tasks with the same sender, dial
  // cache and retry waits as the phone alerts; false when the task could not be queued.
  bool startPhoneTask(std::string_view what, PhoneTask fn);

 private:
  void toast(const alerts::Alert& a);

  Deps deps_;
  struct Desk;
  std::once_flag deskOnce_;
  std::shared_ptr<Desk> desk_;
  Desk& deskState();
};

}  // namespace veq::service
