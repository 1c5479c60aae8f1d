// The engine's host inside the service: process facts and control, file facts, defences, storage
// and telling the person, over the service's parts and state that it is handed explicitly.
//   EngineHost host(HostDeps{...});
//   engine::Engine eng(host, selfPid);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "config/secrets.h"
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
  std::size_t size();

 private:
  std::mutex mu_;
  std::size_t max_;
  std::uint64_t next_ = 0;
  std::map<std::uint32_t, std::pair<std::int64_t, std::uint64_t>> byPID_;  // creation time, age
  std::map<std::uint64_t, std::uint32_t> byAge_;
};

// What the host is handed by the service.
struct HostDeps {
  std::shared_ptr<logx::Logger> log;
  // What the service's other subsystems do for the host; set after the host is made, before the
  // engine's first call.
  const std::shared_ptr<HostNeighbours>& parts;
  // What the host's saves could not save; the service's retries and holds read it.
  UnsavedSaves& unsaved;
  std::function<Time()> now;
  std::function<std::optional<config::Config>()> settings;
  // The phone channel when one is set up and on.
  std::function<std::optional<config::PhoneConfig>()> phoneChannel;
  // The say-once limiter.
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  // Runs fn here; a crash in it is logged and swallowed.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  std::function<void()> publishSoon;
  // The ID the bait index remembers for a path.
  std::function<std::optional<std::string>(const std::string& path)> baitFileID;
  // The engine's details of a process; its parent chain and tree from the list when one is given.
  std::function<void(std::uint32_t pid, alerts::Process& p, const procinfo::Snap* list)> processDetails;
  std::function<void(const std::string& baitID, const std::string& reason)> retireDecoy;
  // This program, and the command program started in sessions.
  std::string selfExe, cliExe;
  // The command program the file checks count as the system's own (veq.exe found beside this one).
  std::string looksCliExe;
  // Unset: made for selfExe and looksCliExe.
  std::shared_ptr<FileChecks> files;
  std::chrono::nanoseconds WindowCheckWait = std::chrono::milliseconds(1500);
  // Unset: the service's own app and the phone sender.
  std::shared_ptr<CompanionApp> app;
  std::shared_ptr<Phone> phone;
  // The phone retries' waits; false when stop came first. Unset: a wait that stop cuts short.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> phoneWait;
};

class EngineHost final : public engine::Ops {
 public:
  explicit EngineHost(HostDeps given);
  // Ends the desktop's and the phone's tasks, then the tasks beside engine calls, then the file
  // checks they use.
  ~EngineHost() override;
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  std::vector<engine::Ancestor> Ancestors(std::uint32_t pid) override;
  std::optional<alerts::Autopsy> Autopsy(const engine::Case& c) override;
  Status BlockProgram(const std::string& path) override;
  Result<procinfo::BrowserInstance> Browser(std::uint32_t pid, const std::string& image) override;
  void ClearTest() override;
  std::string CommandLine(std::uint32_t pid) override;
  std::int64_t CreateTime(std::uint32_t pid) override;
  engine::AdapterResult DisableAdapters() override;
  bool Elevated(std::uint32_t pid) override;
  safefile::Facts Examine(const std::string& path, const safefile::Options& opts, std::stop_token stop) override;
  std::optional<safefile::Attrs> FileAttrs(const std::string& path) override;
  std::optional<Time> DirCreated(const std::string& path) override;
  std::optional<std::string> FileID(const std::string& path) override;
  void Forensics(std::uint32_t pid, alerts::Process& p) override;
  void ForensicsIn(const procinfo::Snap& list, std::uint32_t pid, alerts::Process& p) override;
  std::vector<procinfo::Holder> HandleHolders(const std::vector<std::uint32_t>& pids) override;
  std::string Hash(const std::string& path) override;
  // Arms the holds the freezes made (or makes them): the processes are on record now.
  void Hold(const std::vector<std::uint32_t>& pids) override;
  Result<std::string> ImagePath(std::uint32_t pid) override;
  procinfo::Injection InjectedCode(std::uint32_t pid) override;
  bool IsSelf(const std::string& path) override;
  Status Isolate() override;
  Status KillTree(std::uint32_t pid, std::int64_t createTime = 0) override;
  std::vector<engine::Ancestor> Lineage(std::uint32_t pid, std::int64_t createTime) override;
  void Logf(const std::string& line) override;
  procinfo::ModuleList Modules(std::uint32_t pid, std::stop_token stop) override;
  void NotifyAutopsy(const alerts::Alert& a) override;
  void NotifyDesktop(const alerts::Alert& a) override;
  void NotifyPhone(const alerts::Alert& a) override;
  std::optional<engine::TestRequest> PendingTest() override;
  std::optional<hosted::Target> Resolve(const std::string& image, const std::string& commandLine,
                                        const std::string& cwd, const std::string& sid) override;
  // Resumes, and lets go of the holds of, only the processes this host's freezes stopped, each as
  // the process it stopped; any other pid is left as it is.
  void Resume(const std::vector<std::uint32_t>& pids) override;
  void RetireDecoy(const std::string& baitID, const std::string& reason) override;
  std::vector<std::uint32_t> RunningImage(const std::string& path) override;
  procinfo::Snap Processes() override;
  std::vector<engine::Ancestor> AncestorsIn(const procinfo::Snap& list, std::uint32_t pid) override;
  std::vector<engine::Ancestor> SiblingsIn(const procinfo::Snap& list, std::uint32_t pid) override;
  std::vector<std::uint32_t> RunningImageIn(const procinfo::Snap& list, const std::string& path) override;
  Status SaveAlert(const alerts::Alert& a) override;
  std::vector<engine::Ancestor> Siblings(std::uint32_t pid) override;
  engine::SideLoad SideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds limit,
                              std::stop_token stop) override;
  std::vector<std::uint32_t> SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen,
                                         std::int64_t createTime = 0) override;
  procinfo::TreeResult SuspendTree(std::uint32_t root, std::int64_t createTime = 0) override;
  std::vector<std::uint32_t> SuspendTreeSparing(
      std::uint32_t root, std::int64_t createTime,
      const std::function<bool(std::uint32_t pid, const std::string& image)>& spare) override;
  Status UpdateState(const engine::StateChange& change) override;
  bool UserSession(std::uint32_t pid) override;
  engine::Owner OwnerOf(std::uint32_t pid) override;
  provenance::Result Verify(const std::string& path, std::stop_token stop) override;
  provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit,
                                  std::stop_token stop) override;
  engine::WindowAnswer VisibleWindow(const std::vector<std::uint32_t>& pids, std::stop_token stop) override;

  // ---- the person's desktop and phone (notify.cpp) ----
  // Starts the app for the alert in every active session and watches each launch for 30 s; the
  // fallback shows the popup in a session where it did not show. True when it started anywhere.
  bool openApp(const alerts::Alert& a, const std::function<void(std::uint32_t session)>& fallback);
  // Starts the alert's popup in the session; one that could not start for want of room waits
  // with the unsaved work and starts with its retries.
  void popupIn(std::uint32_t session, const std::string& alertID, const std::string& envelope);
  // Looks the phone channel's hosts up again, on a task of its own, unless the PC is isolated.
  void refreshDial();
  // A phone message of the service's own, sent on the desk's tasks with the same sender, dial
  // cache and retry waits as the phone alerts; false when the task could not be queued.
  bool startPhoneTask(std::string_view what, PhoneTask fn);

  // Holds processes the moment they are frozen, before any road lets them go: a signal alone no
  // longer lets them run. Kill on close waits for Hold, once they are on record: a service that
  // dies before that leaves them suspended for its next start to let go.
  void HoldFrozen(const std::vector<std::uint32_t>& pids);

 private:
  // Frozen processes whose entry could not be written: kept on record until it is.
  void keepUnrecorded(const std::vector<config::FrozenProcess>& entries, const Error& why);
  void toast(const alerts::Alert& a);

  HostDeps deps;
  std::shared_ptr<FileChecks> files;
  ownFreezes frozen_;
  // Tasks started beside an engine call (the clipboard release after Hold).
  std::unique_ptr<GuardedRunner> beside;
  struct Desk;
  std::once_flag deskOnce;
  std::shared_ptr<Desk> desk;
  Desk& deskState();
};

}  // namespace veq::service
