// The main road end to end, with real baits planted for a person of a fresh machine root and a
// real reader process: the instant road in a running service record with the real watcher, and
// the event-log road in a real `veq service run --console` process.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <csignal>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "config/config.h"
#include "install/sync.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/netns.h"
#include "platform/testing/open_folder.h"
#include "procinfo/procinfo.h"
#include "service/service.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;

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
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
  }
  void TearDown() override {
    if (ns_) (void)netguard::Guard().RemoveAll();  // puts the caught programs back in their cgroups
    ns_.reset();
    MachineRootFixture::TearDown();
  }

  // Plants the default baits for a person made in the machine model; the planted bait files.
  std::vector<std::string> plant(bool instantFreeze) {
    // The person's programs reach their folders through the machine root.
    std::filesystem::permissions(root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    auto a = AddPerson("alex", kPersonUid);
    auto who = people::Lookup(a.sid.str());
    EXPECT_TRUE(who) << who.error().message();
    config::Config cfg = install::RecommendedSettings(*who);
    cfg.InstantFreeze = instantFreeze;
    EXPECT_TRUE(config::SaveConfig(cfg));
    auto said = install::SyncBaits(cfg);
    EXPECT_TRUE(said) << said.error().message();
    EXPECT_TRUE(winsec::EnsureFileSystemAudit());
    std::vector<std::string> files;
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files)
        if (f.Audit && b.Status != "retired") files.push_back(f.Path);
    return files;
  }

  // The person's program: this test's own copy of the test child. A service freezes the other
  // running copies of an unsigned reader, and must find none of another test's processes.
  std::string readerProgram() {
    if (reader_.empty()) {
      reader_ = programs_.host() + "/reader";
      std::filesystem::copy_file(VEQ_PROC_CHILD, reader_);
      std::filesystem::permissions(reader_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    }
    return reader_;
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

  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  bool logged(const std::string& part) { return logText().find(part) != std::string::npos; }

 private:
  testing::OpenFolder programs_;
  std::string reader_;
  std::unique_ptr<testing::NetNamespace> ns_;
};

// ---- the instant road: a running service record with the real watcher ----

// The engine's answer is steered (the test reader is frozen); everything else is the service's.
struct Steer {
  std::mutex mu;
  std::atomic<std::int64_t> frozenAt{0};
  std::atomic<int> decisions{0}, opens{0};
  std::function<void()> firstDecision;  // runs inside the first decision
  std::vector<std::string> handled;

  void tune(service::HandoffDeps& d) {
    d.decide = [this](std::uint32_t, std::string_view, detect::Op) {
      if (decisions++ == 0 && firstDecision) firstDecision();
      return engine::InstantAnswer{true, "the test reader is critical"};
    };
    d.suspendTree = [this](std::uint32_t root) {
      auto r = procinfo::SuspendTree(root);
      frozenAt = monoNs();
      return r;
    };
    d.handleOpen = [this](std::uint32_t pid, std::string path, detect::Op, Time, std::vector<std::uint32_t> f) {
      std::lock_guard lock(mu);
      handled.push_back(fmt::format("{} {} [{}]", pid, path, fmt::join(f, ",")));
    };
    auto saw = d.sawOpen;
    d.sawOpen = [this, saw](std::uint32_t pid, const std::string& path) {
      ++opens;
      saw(pid, path);
    };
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
  auto& w = svc.srv.watcher();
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

  // One reader, two baits: the second open waits for the first decision and follows it.
  steer.decisions = 0;
  steer.opens = 0;
  std::atomic<bool> inFirst{false};
  steer.firstDecision = [&] {
    inFirst = true;
    // Held until the second open is paused and waiting on this decision.
    (void)WaitFor([&] { return steer.opens.load() == 2 && svc.srv.handoff().holds().size() == 1; }, 20s);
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
  ASSERT_TRUE(service.Start({VEQ_BINARY, "service", "run", "--console"}));
  bool listening = false;
  for (auto line = service.ReadLine(60s); line; line = service.ReadLine(60s))
    if (line->find("watching Security log for bait access (resume=false)") != std::string::npos) {
      listening = true;
      break;
    }
  ASSERT_TRUE(listening) << logText();
  std::string bait = Host(files[0]);
  ChildProcess reader;  // a person's program, neither root nor signed
  ASSERT_TRUE(reader.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", readerProgram(),
                            "opener", bait}));
  ASSERT_TRUE(reader.ReadLine());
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
    EXPECT_TRUE(created) << created.error().message();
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

  ChildProcess reader;  // a person's program, neither root nor signed
  ASSERT_TRUE(reader.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", readerProgram(),
                            "opener", Host(files[0])}));
  ASSERT_TRUE(reader.ReadLine());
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

  // The popup helper ran as the person with the stored alert on its standard input.
  std::string shown;
  ASSERT_TRUE(WaitFor([&] {
    auto names = m.box.Files("shown-");
    if (names.size() != 1) return false;
    shown = m.box.Read(names[0]);
    return jsonx::Parse(shown).has_value();
  })) << logText();
  EXPECT_TRUE(m.box.Files("shown-")[0].starts_with(fmt::format("shown-{}-", kPersonUid)));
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
  ASSERT_TRUE(st) << st.error().message();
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

}  // namespace
}  // namespace veq
