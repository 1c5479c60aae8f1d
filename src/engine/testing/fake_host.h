// A table-driven host for engine tests: a process table, a signer table, files, the shared
// state, recorded calls with their arguments, injectable failures per operation and a clock that
// moves only when told. Every operation but CreateTime fails the test when the engine's lock is
// held by the calling thread.
//
//   FakeClock clock;
//   FakeHost host(clock);
//   host.Add({.pid = 4242, .created = 100, .image = R"(C:\Users\alex\Downloads\x.exe)", .parent = 10});
//   TestEngine eng(host, clock);          // watched by the host
//   eng.Configure(cfg, state);
//   EXPECT_EQ(host.Count("KillTree"), 1);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace veq::engine::testing {

// A clock that stands still until Advance; waits end when their latch closes, time passes or a
// stop is asked for.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'800'000'000));
  Time Now() override;
  bool WaitFor(Latch& latch, std::chrono::nanoseconds span, std::stop_token stop) override;
  void Advance(std::chrono::nanoseconds d);
  // Threads waiting in WaitFor now.
  int Waiting();

 private:
  // mu_ guards the waiting list and is held while waking them; timeMu_ only the time, so that a
  // waiter may read it under its latch's lock.
  std::mutex mu_;
  std::mutex timeMu_;
  Time now_;
  std::set<Latch*> waiting_;
};

// The account of a process of the table that names none.
inline constexpr std::string_view kPersonSID = "S-1-5-21-1-2-3-1001";

// One process of the table.
struct Proc {
  std::uint32_t pid = 0;
  std::int64_t created = 0;
  std::string image{};
  std::uint32_t parent = 0;
  std::string cmdline{};
  bool elevated = false;
  bool session = true;  // runs for a signed-in person
  std::string sid{};      // "" stands for the person of the tests (kPersonSID); "?": unreadable
  std::uint32_t desk = 1;  // the desktop session it runs in
  std::string cwd{};
  std::vector<std::string> modules{};
  bool modulesComplete = true;
  std::vector<std::string> env{};  // NAME=value lines
};

// One call the engine made.
struct Call {
  std::string op;
  std::string args;
};

class FakeHost final : public Ops {
 public:
  explicit FakeHost(FakeClock& clock);

  // ---- the tables ----
  FakeHost& Add(Proc p);
  // The process ends (its pid no longer answers).
  void Exit(std::uint32_t pid);
  // A valid signature by the signer ("" signs nothing: the file is unsigned).
  FakeHost& Sign(const std::string& path, const std::string& signer, bool valid = true);
  FakeHost& SetSignature(const std::string& path, provenance::Result r);
  // What a look at the path finds; ID also answers FileID.
  FakeHost& File(const std::string& path, safefile::Facts f);
  // The network record's memory of a process's ancestors.
  FakeHost& Remember(std::uint32_t pid, std::int64_t created, std::vector<Ancestor> lineage);
  void SetTest(std::optional<TestRequest> t);
  void SetState(config::State s);
  config::State State();
  // Makes the operation of that name fail with the error (ops that can fail).
  void Fail(const std::string& op, Error err);
  // The operation works again.
  void Heal(const std::string& op);
  // Runs before each look at a file (to hold a look past its time limit).
  void OnExamine(std::function<void(const std::string& path)> gate);
  // Runs inside the autopsy and the long signature check (to change the machine meanwhile).
  void OnAutopsy(std::function<void(const Case&)> hook);
  void OnVerifyWithin(std::function<void(const std::string& path)> hook);
  // Runs inside the operations that wait (Verify, SideLoaded, VerifyWithin, VisibleWindow, Examine,
  // Modules) with the operation's name and the stop token the engine passed (to hold one until a
  // stop).
  void OnWaitingCall(std::function<void(const std::string& op, std::stop_token stop)> hook);
  // Runs at the start of each SuspendTree (to time the freeze request).
  void OnSuspendTree(std::function<void(std::uint32_t root)> hook);
  // Checks the engine's lock on every call.
  void Watch(const OwnedMutex& engineLock) { engineLock_ = &engineLock; }

  // ---- what happened ----
  std::vector<Call> Calls();
  int Count(const std::string& op);
  std::vector<std::string> Args(const std::string& op);
  std::vector<alerts::Alert> Saved();
  std::vector<alerts::Alert> Desktop();
  std::vector<alerts::Alert> Phone();
  std::vector<std::string> Log();
  // Paths whose content a look read (hash, signature or zone).
  std::set<std::string> Read();
  int StateWrites();
  int LockViolations() { return violations_.load(); }

  // ---- every role ----
  std::vector<Ancestor> Ancestors(std::uint32_t pid) override;
  std::optional<alerts::Autopsy> Autopsy(const Case& c) override;
  Status BlockProgram(const std::string& path) override;
  Result<procinfo::BrowserInstance> Browser(std::uint32_t pid, const std::string& image) override;
  void ClearTest() override;
  std::string CommandLine(std::uint32_t pid) override;
  std::int64_t CreateTime(std::uint32_t pid) override;
  AdapterResult DisableAdapters() override;
  bool Elevated(std::uint32_t pid) override;
  std::vector<std::string> Environ(std::uint32_t pid) override;
  safefile::Facts Examine(const std::string& path, const safefile::Options& opts, std::stop_token stop) override;
  std::optional<safefile::Attrs> FileAttrs(const std::string& path) override;
  std::optional<Time> DirCreated(const std::string& path) override;
  std::optional<std::string> FileID(const std::string& path) override;
  // Forensics takes a list of its own as the service's does; ForensicsIn reads only the list given.
  void Forensics(std::uint32_t pid, alerts::Process& p) override;
  void ForensicsIn(const procinfo::Snap& list, std::uint32_t pid, alerts::Process& p) override;
  std::vector<procinfo::Holder> HandleHolders(const std::vector<std::uint32_t>& pids) override;
  std::string Hash(const std::string& path) override;
  void Hold(const std::vector<std::uint32_t>& pids) override;
  Result<std::string> ImagePath(std::uint32_t pid) override;
  procinfo::Injection InjectedCode(std::uint32_t pid) override;
  bool IsSelf(const std::string& path) override;
  Status Isolate() override;
  Status KillTree(std::uint32_t pid, std::int64_t createTime = 0) override;
  std::vector<Ancestor> Lineage(std::uint32_t pid, std::int64_t createTime) override;
  void Logf(const std::string& line) override;
  procinfo::ModuleList Modules(std::uint32_t pid, std::stop_token stop) override;
  std::string Product(const std::string& path) override;
  void NotifyAutopsy(const alerts::Alert& a) override;
  void NotifyDesktop(const alerts::Alert& a) override;
  void NotifyPhone(const alerts::Alert& a) override;
  std::optional<TestRequest> PendingTest() override;
  std::optional<hosted::Target> Resolve(const std::string& image, const std::string& commandLine,
                                        const std::string& cwd, const std::string& sid) override;
  void Resume(const std::vector<std::uint32_t>& pids) override;
  void RetireDecoy(const std::string& baitID, const std::string& reason) override;
  std::vector<std::uint32_t> RunningImage(const std::string& path) override;
  // The table as a list (Exe holds the whole image); the forms below read only the list given.
  procinfo::Snap Processes() override;
  std::vector<Ancestor> AncestorsIn(const procinfo::Snap& list, std::uint32_t pid) override;
  std::vector<Ancestor> SiblingsIn(const procinfo::Snap& list, std::uint32_t pid) override;
  std::vector<std::uint32_t> RunningImageIn(const procinfo::Snap& list, const std::string& path) override;
  Status SaveAlert(const alerts::Alert& a) override;
  std::vector<Ancestor> Siblings(std::uint32_t pid) override;
  SideLoad SideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds limit,
                      std::stop_token stop) override;
  std::vector<std::uint32_t> SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen,
                                         std::int64_t createTime = 0) override;
  procinfo::TreeResult SuspendTree(std::uint32_t root, std::int64_t createTime = 0,
                                   Timeline* timing = nullptr) override;
  // The creation time the last freeze (SuspendTree, SuspendMore or SuspendTreeSparing) of the root was given.
  std::int64_t SuspendedAs(std::uint32_t root);
  // The creation time the last KillTree of the root named it by (0: none); -1 when never killed.
  std::int64_t KilledAs(std::uint32_t root);
  // As the real host: a root whose creation time is not the one given has no tree to freeze.
  std::vector<std::uint32_t> SuspendTreeSparing(
      std::uint32_t root, std::int64_t createTime,
      const std::function<bool(std::uint32_t, const std::string&)>& spare) override;
  Status UpdateState(const StateChange& change) override;
  bool UserSession(std::uint32_t pid) override;
  Owner OwnerOf(std::uint32_t pid) override;
  provenance::Result Verify(const std::string& path, std::stop_token stop) override;
  provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit,
                                  std::stop_token stop) override;
  WindowAnswer VisibleWindow(const std::vector<std::uint32_t>& pids, std::stop_token stop) override;

  // Answers for the operations the tables above do not cover.
  std::string SelfPath;  // IsSelf answers true for it (letter case ignored)
  std::map<std::string, hosted::Target> Targets;  // Resolve by image path
  std::map<std::uint32_t, procinfo::Injection> Injected;
  // Browser answers by pid (else one made from the process table); holders of handles into a
  // target; the window check's answer; file and folder facts by lower-cased path.
  std::map<std::uint32_t, procinfo::BrowserInstance> Browsers;
  std::vector<procinfo::Holder> Holders;
  WindowAnswer Window;
  std::map<std::string, safefile::Attrs> Attrs;
  std::map<std::string, Time> Dirs;
  // Product names of version resources by lower-cased path.
  std::map<std::string, std::string> Products;

 private:
  // Records the call and checks the engine's lock; the host's lock is not held.
  void enter(const std::string& op, std::string args);
  std::optional<Error> failure(const std::string& op);
  std::optional<Proc> proc(std::uint32_t pid);
  std::vector<std::uint32_t> tree(std::uint32_t root);

  FakeClock& clock_;
  const OwnedMutex* engineLock_ = nullptr;
  std::atomic<int> violations_{0};
  std::mutex mu_;
  std::map<std::uint32_t, Proc> procs_;
  std::map<std::string, provenance::Result> sigs_;
  std::map<std::string, safefile::Facts> files_;
  std::map<std::pair<std::uint32_t, std::int64_t>, std::vector<Ancestor>> lineage_;
  std::optional<TestRequest> test_;
  config::State state_;
  int stateWrites_ = 0;
  std::map<std::string, Error> fail_;
  std::function<void(const std::string&)> gate_;
  std::function<void(const Case&)> autopsyHook_;
  std::function<void(const std::string&)> verifyHook_;
  std::function<void(const std::string&, std::stop_token)> waitHook_;
  void waiting(const std::string& op, std::stop_token stop);
  std::function<void(std::uint32_t)> suspendHook_;
  std::map<std::uint32_t, std::int64_t> suspendedAs_;
  std::map<std::uint32_t, std::int64_t> killedAs_;
  std::vector<Call> calls_;
  std::vector<alerts::Alert> saved_, desktop_, phone_;
  std::vector<std::string> log_;
  std::set<std::string> read_;
};

// The engine on a fake host and clock; the host checks on every call that the engine's lock is not held.
class TestEngine : public Engine {
 public:
  TestEngine(FakeHost& host, FakeClock& clock, std::uint32_t selfPID = 7) : Engine(host, selfPID, &clock) {
    host.Watch(PartsForTesting().mu);
  }
};

}  // namespace veq::engine::testing
