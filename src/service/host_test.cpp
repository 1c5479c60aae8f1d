// The engine host operations of the service record, its holds across restarts and the closing of
// alerts about programs trusted since, on a temporary machine root and real child processes.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/timeline.h"
#include "config/config.h"
#include "logx/logx.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/netns.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "safefile/safefile.h"
#include "service/engine_roles.h"
#include "service/filesafety.h"
#include "service/hold_keeper.h"
#include "service/internal.h"
#include "service/service.h"
#include "service/trusted.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessRunning;
using testing::ProcessStopped;
using testing::WaitFor;

// What the other subsystems do for the host, recording what the host hands them.
class Neighbours : public HostNeighbours {
 public:
  Isolation isolation;
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::optional<alerts::Autopsy> Autopsy(const engine::Case& c) override {
    note("autopsy " + c.AlertID);
    return alerts::Autopsy{};
  }
  std::vector<engine::Ancestor> Lineage(std::uint32_t, std::int64_t) override { return {}; }
  Status BlockProgram(const std::string&) override { return {}; }
  engine::AdapterResult DisableAdapters() override { return {}; }
  Isolation Isolate(const std::string& self) override {
    note("isolate " + self);
    return isolation;
  }
  void undoOnAlert(const alerts::Alert& a) override { note("undo " + a.ID); }
  void freeClipboard(const std::vector<std::uint32_t>& pids) override {
    note(fmt::format("clipboard [{}]", fmt::join(pids, " ")));
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class HostTest : public testing::MachineRootFixture {
 protected:
  std::shared_ptr<Neighbours> neighbours = std::make_shared<Neighbours>();
  Time now = Time::FromUnix(1'800'000'000);
  std::atomic<int> publishes{0};

  Options options() {
    Options o;
    o.neighbours = neighbours;
    o.now = [this] { return now; };
    o.writePublic = [this](const config::Public&) -> Status {
      ++publishes;
      return {};
    };
    return o;
  }
  std::string logText() { return platform::ReadFile(paths::LogFile()).value_or(""); }
  // Starts the test helper in the given mode and waits for its first line.
  void start(ChildProcess& c, std::vector<std::string> args) {
    args.insert(args.begin(), VEQ_PROC_CHILD);
    ASSERT_TRUE(c.Start(args));
    ASSERT_TRUE(c.ReadLine().has_value()) << "the helper did not get ready";
  }
  // The process control role on its own, logging to the service log.
  HostProcessControl::Deps controlDeps(FileChecks& checks) {
    EXPECT_TRUE(platform::MkdirAll(paths::DataDir()));
    return {.log = logx::New(paths::LogFile(), false),
            .files = checks,
            .freeClipboard = [](const std::vector<std::uint32_t>&) {}};
  }
  config::FrozenProcess entryOf(std::uint32_t pid, std::string alertID = "a1") {
    return {pid, procinfo::CreateTime(pid).value_or(0), fmt::format("C:\\p\\{}.exe", pid), std::move(alertID), now};
  }
};

// ---- pending self-test ----

TEST_F(HostTest, PendingTestCountsFor120Seconds) {
  struct Case {
    std::string name;
    std::string text;  // "{since}" is replaced by the request time
    std::chrono::seconds age;
    bool found;
  };
  const std::string good = R"({"pid": 42, "nonce": "n1", "since": "{since}", "clipboard": true})";
  const Case cases[] = {
      {"written 120 s ago", good, 120s, true},
      {"written 121 s ago", good, 121s, false},
      {"stamped ahead of the clock", good, -30s, true},
      {"damaged file", R"({"pid": 42, "since": )", 0s, false},
      {"since is no time", R"({"pid": 42, "since": "yesterday"})", 0s, false},
  };
  Server srv(false, options());
  for (const auto& c : cases) {
    std::string text = c.text;
    if (auto at = text.find("{since}"); at != std::string::npos)
      text.replace(at, 7, FormatRFC3339(now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(c.age))));
    ASSERT_TRUE(platform::WriteFile(paths::TestFile(), text)) << c.name;
    auto got = srv.roles().host.storage.PendingTest();
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->PID, 42u) << c.name;
      EXPECT_EQ(got->Nonce, "n1") << c.name;
      EXPECT_TRUE(got->Clipboard) << c.name;
      EXPECT_FALSE(got->Miner) << c.name;
    }
    EXPECT_TRUE(platform::Exists(paths::TestFile())) << c.name << ": reading never deletes the request";
  }
  srv.roles().host.storage.ClearTest();
  EXPECT_FALSE(platform::Exists(paths::TestFile()));
  EXPECT_FALSE(srv.roles().host.storage.PendingTest().has_value());
  srv.roles().host.storage.ClearTest();  // nothing to delete: no harm
}

// ---- files ----

TEST_F(HostTest, FileIDOfABaitThatIsGoneComesFromTheIndex) {
  const std::string bait = "C:\\Users\\Public\\Documents\\Wallet.txt";
  ASSERT_TRUE(platform::MkdirAll("C:\\Users\\Public\\Documents"));
  ASSERT_TRUE(platform::WriteFile(bait, "x"));
  auto live = safefile::ID(bait);
  ASSERT_TRUE(live.ok);
  Server srv(false, options());
  EXPECT_EQ(srv.roles().host.files.FileID(bait), live.id) << "a file that is there answers with its own ID";
  ASSERT_TRUE(platform::RemoveFile(bait));
  // The index learns the gone file's ID from the state's former IDs.
  config::State st;
  config::BaitState b;
  b.Status = "ok";
  config::BaitFile f;
  f.Path = bait;
  f.Audit = true;
  b.Files.push_back(f);
  st.Baits["wallet"] = b;
  st.FormerFileIDs = {{"remembered-id", bait}, {"other-id", "C:\\other.txt"}};
  srv.roles().router.indexBaitFiles(st);
  struct Case {
    std::string name, path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"same letters", bait, "remembered-id"},
      {"other case", "c:\\USERS\\public\\documents\\WALLET.TXT", "remembered-id"},
      {"not a bait", "C:\\Users\\Public\\Documents\\nothing.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.roles().host.files.FileID(c.path), c.want) << c.name;
}

TEST_F(HostTest, HashAndIsSelfOfAnEmptyPathTouchNothing) {
  std::atomic<int> touched{0};
  FileLooks looks;
  looks.Stat = [&](std::string_view p) {
    ++touched;
    return safefile::Stat(p);
  };
  looks.Look = [&](std::string_view p, const safefile::Options& o) {
    ++touched;
    return safefile::Look(p, o);
  };
  looks.Own = [&](std::string_view p) {
    ++touched;
    return safefile::Own(p);
  };
  looks.ServicePath = "C:\\Program Files\\Tessivar\\tevsvc.exe";
  Options o = options();
  o.files = std::make_shared<FileChecks>(looks);
  Server srv(false, o);
  EXPECT_EQ(srv.roles().host.files.Hash(""), "");
  EXPECT_FALSE(srv.roles().host.files.IsSelf(""));
  EXPECT_EQ(touched.load(), 0);
  // The same operations on a real file do look (so the count above means something).
  ASSERT_TRUE(platform::WriteFile("C:\\x.txt", "abc"));
  EXPECT_EQ(srv.roles().host.files.Hash("C:\\x.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_GT(touched.load(), 0);
}

// ---- processes ----

TEST_F(HostTest, ProcessFactsOfAnExitedProcess) {
  ChildProcess c;
  start(c, {"sleep"});
  const std::uint32_t pid = c.pid();
  Server srv(false, options());
  EXPECT_NE(srv.roles().host.facts.CreateTime(pid), 0);
  EXPECT_TRUE(srv.roles().host.facts.Elevated(pid)) << "the helper runs as the system account here";
  c.KillGroup();
  EXPECT_EQ(srv.roles().host.facts.CreateTime(pid), 0);
  EXPECT_TRUE(srv.roles().host.facts.Elevated(pid)) << "an unreadable level counts as elevated";
  EXPECT_EQ(srv.roles().host.facts.CommandLine(pid), "");
  EXPECT_TRUE(srv.roles().host.tree.Ancestors(pid).empty());

  const std::size_t held = procinfo::Held();
  srv.roles().host.control.Hold({pid});
  EXPECT_EQ(procinfo::Held(), held);
  EXPECT_EQ(logText().find("hold pid"), std::string::npos) << logText();
  // The clipboard task runs for every call, beside the caller.
  EXPECT_TRUE(WaitFor([&] {
    auto got = neighbours->calls();
    return std::find(got.begin(), got.end(), fmt::format("clipboard [{}]", pid)) != got.end();
  }));
}

TEST_F(HostTest, HoldKeepsALiveProcessFrozen) {
  ChildProcess c;
  start(c, {"sleep"});
  Server srv(false, options());
  const std::size_t held = procinfo::Held();
  srv.roles().host.control.Hold({c.pid()});
  EXPECT_EQ(procinfo::Held(), held + 1);
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(c.pid()); }));
  srv.releaseHolds();
  EXPECT_EQ(procinfo::Held(), 0u);
}

TEST(Spare, MaySuspend) {
  struct Case {
    std::string name;
    bool imageReadable;
    std::string image;
    bool self, elevated, spareElevated, spareSays;
    bool want;
  };
  const Case cases[] = {
      {"plain program", true, "C:\\a.exe", false, false, true, false, true},
      {"image unreadable", false, "", false, false, false, false, false},
      {"own program", true, "C:\\veq.exe", true, false, false, false, false},
      {"empty image is not asked about self", true, "", true, false, false, false, true},
      {"elevated, more", true, "C:\\a.exe", false, true, true, false, false},
      {"elevated, sparing", true, "C:\\a.exe", false, true, false, false, true},
      {"spare test says keep", true, "C:\\a.exe", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SpareFacts f{[&](std::uint32_t) -> Result<std::string> {
                   if (!c.imageReadable) return Fail("gone");
                   return c.image;
                 },
                 [&](const std::string&) { return c.self; }, [&](std::uint32_t) { return c.elevated; }};
    std::function<bool(std::uint32_t, const std::string&)> spare = [&](std::uint32_t, const std::string& img) {
      EXPECT_EQ(img, c.image) << c.name;
      return c.spareSays;
    };
    EXPECT_EQ(maySuspend(7, f, c.spareElevated, spare), c.want) << c.name;
  }
}

std::uint32_t nodePid(const std::string& line) {
  std::uint32_t v = 0;
  if (line.starts_with("node ")) std::from_chars(line.data() + 5, line.data() + line.size(), v);
  return v;
}

TEST_F(HostTest, SparingSuspensionsOnARealTree) {
  ChildProcess c;
  ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "tree", "1", "2"}));
  std::vector<std::uint32_t> kids;
  std::uint32_t root = 0;
  for (int i = 0; i < 3; ++i) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line);
    std::uint32_t pid = nodePid(*line);
    if (pid == c.pid()) root = pid;
    else kids.push_back(pid);
  }
  ASSERT_EQ(root, c.pid());
  ASSERT_EQ(kids.size(), 2u);
  FileChecks checks;
  HostProcessControl control(controlDeps(checks));
  // Sparing: the spare test keeps the first child running; elevation does not matter.
  const std::int64_t rootCT = procinfo::CreateTime(root).value_or(0);
  ASSERT_NE(rootCT, 0);
  // A root of another creation time is a pid another process took: nothing of it is frozen.
  EXPECT_TRUE(control.SuspendTreeSparing(root, rootCT + 1, nullptr).empty());
  EXPECT_FALSE(ProcessStopped(root));
  auto frozen = control.SuspendTreeSparing(root, rootCT,
                                           [&](std::uint32_t pid, const std::string&) { return pid == kids[0]; });
  EXPECT_EQ(std::set<std::uint32_t>(frozen.begin(), frozen.end()), (std::set<std::uint32_t>{root, kids[1]}));
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(kids[1]); }));
  EXPECT_FALSE(ProcessStopped(kids[0]));
  // More: every process here runs elevated (the system account), so nothing more is taken.
  EXPECT_TRUE(control.SuspendMore(root, frozen).empty());
  EXPECT_FALSE(ProcessStopped(kids[0]));
  control.Resume({root, kids[1], 999999});
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(kids[1]); }));
}

// ---- alerts ----

// The engine's resume lets go only of what this host's freezes stopped: a process stopped by
// someone else, or resumed once already and stopped again since, stays as it is.
// A freeze holds what it froze before it returns, stamping the road's timeline when the tree is
// stopped and again once it is held; a root named with another creation time is neither.
TEST_F(HostTest, AFreezeHoldsWhatItFrozeAndNothingElse) {
  ChildProcess mine, other;
  for (auto* c : {&mine, &other}) start(*c, {"sleep"});
  FileChecks checks;
  HostProcessControl host(controlDeps(checks));
  const std::int64_t created = procinfo::CreateTime(mine.pid()).value_or(0);
  const std::int64_t otherCreated = procinfo::CreateTime(other.pid()).value_or(0);
  Timeline timing;
  ASSERT_FALSE(host.FreezeHeld(mine.pid(), created, &timing).PIDs.empty());
  EXPECT_TRUE(timing.Has("frozen") && timing.Has("held")) << timing.Line();
  EXPECT_LT(timing.Line().find("frozen"), timing.Line().find("held")) << timing.Line();
  EXPECT_TRUE(procinfo::UnrecordedHolds().contains(procinfo::HoldName(mine.pid(), created)));

  EXPECT_TRUE(host.SuspendTree(other.pid(), otherCreated + 1).PIDs.empty());
  for (const auto& key : procinfo::UnrecordedHolds())
    EXPECT_FALSE(key.starts_with(std::to_string(other.pid()) + "-")) << key;
  EXPECT_FALSE(ProcessStopped(other.pid()));
  host.Resume({mine.pid()});
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(mine.pid()); }));
  EXPECT_FALSE(procinfo::UnrecordedHolds().contains(procinfo::HoldName(mine.pid(), created)));
}

// An opener stopped in its open is held at once, beside the decision on it: the freeze the
// decision orders finds the hold made. One the decision lets go runs on and its hold goes; a
// late let-go of one a freeze took since leaves the freeze's hold alone.
TEST_F(HostTest, AnOpenersHoldIsBegunAtItsStopAndGoesWhenItIsLetGo) {
  ChildProcess let, taken;
  for (auto* c : {&let, &taken}) start(*c, {"sleep"});
  const std::int64_t letCT = procinfo::CreateTime(let.pid()).value_or(0);
  const std::int64_t takenCT = procinfo::CreateTime(taken.pid()).value_or(0);
  const std::string letKey = procinfo::HoldName(let.pid(), letCT), takenKey = procinfo::HoldName(taken.pid(), takenCT);
  FileChecks checks;
  {
    HostProcessControl host(controlDeps(checks));
    for (auto [pid, ct] : {std::pair{let.pid(), letCT}, std::pair{taken.pid(), takenCT}}) {
      ASSERT_TRUE(procinfo::SuspendHeld(pid));
      host.HoldStopped(pid, ct);
    }
    EXPECT_TRUE(WaitFor([&] {
      auto held = procinfo::UnrecordedHolds();
      return held.contains(letKey) && held.contains(takenKey);
    })) << "held with no freeze asked for";
    ASSERT_FALSE(host.SuspendTree(taken.pid(), takenCT).PIDs.empty());
    host.LetOpenerGo(let.pid(), letCT);
    host.LetOpenerGo(taken.pid(), takenCT);
    EXPECT_TRUE(WaitFor([&] { return !procinfo::UnrecordedHolds().contains(letKey); }));
    EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(let.pid()); })) << "let go, it runs on";
  }  // every task it began has ended
  EXPECT_TRUE(procinfo::UnrecordedHolds().contains(takenKey)) << "the freeze's hold was let go with the late let-go";
  EXPECT_TRUE(ProcessStopped(taken.pid()));
  ASSERT_TRUE(procinfo::DropHolds(Now().Add(std::chrono::hours(1)), [&](const std::string& k) { return k != takenKey; }));
}

// The engine's freeze goes on while its holds are made: they come a moment later, and a let-go
// at once after the freeze waits for them, so that none comes after it and keeps the tree frozen.
TEST_F(HostTest, AFreezesHoldsComeBesideItAndALetGoWaitsForThem) {
  FileChecks checks;
  HostProcessControl host(controlDeps(checks));
  // A let-go at once meets the hold before or while it is made: a few rounds meet both.
  for (bool answeredAtOnce : {false, true, true, true, true}) {
    SCOPED_TRACE(answeredAtOnce ? "let go at once" : "let go once held");
    ChildProcess child;
    start(child, {"sleep"});
    const std::int64_t created = procinfo::CreateTime(child.pid()).value_or(0);
    const std::string key = procinfo::HoldName(child.pid(), created);
    Timeline timing;
    ASSERT_FALSE(host.SuspendTree(child.pid(), created, &timing).PIDs.empty());
    EXPECT_FALSE(timing.Has("held")) << "the freeze waited for its holds";
    if (!answeredAtOnce) {
      EXPECT_TRUE(WaitFor([&] { return procinfo::UnrecordedHolds().contains(key); }));
    }
    host.Resume({child.pid()});
    EXPECT_FALSE(procinfo::UnrecordedHolds().contains(key));
    EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(child.pid()); }, 10s)) << "a hold made after the let-go";
  }
}

TEST_F(HostTest, ResumeReachesOnlyWhatItsFreezesStopped) {
  ChildProcess mine, other;
  for (auto* c : {&mine, &other}) start(*c, {"sleep"});
  FileChecks checks;
  HostProcessControl host(controlDeps(checks));
  ASSERT_FALSE(host.SuspendTree(mine.pid(), procinfo::CreateTime(mine.pid()).value_or(0)).PIDs.empty());
  ASSERT_TRUE(procinfo::Suspend(other.pid()));
  ASSERT_TRUE(WaitFor([&] { return ProcessStopped(other.pid()); }));  // a stop lands a moment after its signal
  host.Resume({mine.pid(), other.pid()});
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(mine.pid()); }));
  EXPECT_TRUE(ProcessStopped(other.pid())) << "stopped by someone else: not this host's to resume";
  EXPECT_NE(logText().find(fmt::format("resume pid {}: no freeze of this service stopped it", other.pid())),
            std::string::npos)
      << logText();
  ASSERT_TRUE(procinfo::Suspend(mine.pid()));
  ASSERT_TRUE(WaitFor([&] { return ProcessStopped(mine.pid()); }));
  host.Resume({mine.pid()});
  EXPECT_TRUE(ProcessStopped(mine.pid())) << "its freeze was let go of already";
  for (auto* c : {&mine, &other}) ASSERT_TRUE(procinfo::Resume(c->pid()));
}

TEST(OwnFreezes, KeepsTheNewestWithTheirCreationTimes) {
  ownFreezes f(3);
  for (std::uint32_t pid = 1; pid <= 4; ++pid) f.note(pid, pid * 10);
  f.note(2, 21);  // stopped again as another process: the newer time, and now the newest
  f.note(5, 50);
  EXPECT_EQ(f.size(), 3u);
  struct Case {
    std::uint32_t pid;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {{1, std::nullopt}, {3, std::nullopt}, {2, 21}, {4, 40}, {5, 50}, {5, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(f.take(c.pid), c.want) << "pid " << c.pid;
  EXPECT_EQ(f.size(), 0u);
}

// A process a freeze here stopped that has ended since (released and run to its end, killed) is
// forgotten by the upkeep; a living one, or a pid now another process's, is judged by its time.
TEST(OwnFreezes, ForgetsTheEndedAndKeepsTheLiving) {
  ownFreezes f;
  f.note(1, 10);  // ended
  f.note(2, 20);  // living
  f.note(3, 30);  // its pid now another process's
  std::vector<std::pair<std::uint32_t, std::int64_t>> asked;
  auto alive = [&](std::uint32_t pid, std::int64_t ct) {
    asked.emplace_back(pid, ct);
    return (pid == 2 && ct == 20) || (pid == 3 && ct == 31);
  };
  EXPECT_EQ(f.forgetEnded(alive), 1u);
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_TRUE(f.has(2, 20));
  EXPECT_FALSE(f.has(1, 10));
  EXPECT_FALSE(f.has(3, 30));
}

TEST_F(HostTest, SaveAlertThatFailsStillPublishesAndRunsUndo) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  Server srv(false, options());
  ASSERT_TRUE(srv.reload());
  // A file where the alerts folder should be: the save can't be made.
  ASSERT_TRUE(platform::RemoveAll(paths::AlertsDir()));
  ASSERT_TRUE(platform::WriteFile(paths::AlertsDir(), "in the way"));
  alerts::Alert a;
  a.ID = "20260101-000000-abcd";
  a.Time = now;
  a.Status = "open";
  const int before = publishes.load();
  auto s = srv.roles().host.storage.SaveAlert(a);
  EXPECT_FALSE(s);
  auto got = neighbours->calls();
  EXPECT_NE(std::find(got.begin(), got.end(), "undo " + a.ID), got.end());
  EXPECT_TRUE(WaitFor([&] { return publishes.load() > before; }));
}

TEST_F(HostTest, Isolate) {
  struct Case {
    std::string name;
    Isolation gives;
    std::string err;  // "" when none is returned
    bool line;
  };
  const Case cases[] = {
      {"isolated with the own exception", {}, "", false},
      {"isolated without the own exception", {std::nullopt, Error("no app id")}, "", true},
      {"isolation failed", {Error("filter refused"), Error("no app id")}, "filter refused", false},
  };
  for (const auto& c : cases) {
    (void)platform::RemoveFile(paths::LogFile());
    neighbours->isolation = c.gives;
    Server srv(false, options());
    auto s = srv.roles().host.defences.Isolate();
    EXPECT_EQ(s ? "" : s.error().message(), c.err) << c.name;
    bool logged = logText().find("isolated, but without VEQ's own exception (no app id): its phone alerts can't get "
                                 "out until the network is back") != std::string::npos;
    EXPECT_EQ(logged, c.line) << c.name;
  }
}

// A private copy of the helper that reads a bait; the service's own subsystems catch it for real, in a
// network namespace of the test's own.
class Containment : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    auto ns = testing::NetNamespace::Enter();
    if (!ns) GTEST_SKIP() << "the blocks are put in force for real: " << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(platform::MkdirAll("C:\\Temp"));
    std::string copy = Host("C:\\Temp") + "/reader.exe";
    std::filesystem::copy_file(VEQ_PROC_CHILD, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ASSERT_TRUE(listener.Start({VEQ_PROC_CHILD, "listen"}));
    auto line = listener.ReadLine();
    ASSERT_TRUE(line && line->starts_with("port ")) << "the listener did not get ready";
    port = std::stoi(line->substr(5));
    ASSERT_TRUE(reader.Start({copy, "dialer"}));
    ASSERT_TRUE(reader.ReadLine().has_value()) << "the reader did not get ready";
  }
  void TearDown() override {
    if (ns_) (void)netguard::Guard().RemoveAll();
    reader.KillGroup();
    ns_.reset();
    HostTest::TearDown();
  }
  // The errno of a fresh connection from the reader to the listener; "0" when it connected.
  std::string dial() {
    reader.WriteLine("dial " + std::to_string(port));
    auto line = reader.ReadLine();
    return line ? line->substr(line->find(' ') + 1) : "no answer";
  }

  const std::string image = "C:\\Temp\\reader.exe";
  ChildProcess listener, reader;
  int port = 0;
  std::unique_ptr<testing::NetNamespace> ns_;
};

constexpr std::string_view kRefused = "111";  // ECONNREFUSED: a block rejects at once

TEST_F(Containment, ACaughtProgramIsCutOffAndStaysSoOnceLetGo) {
  const std::string bait = "C:\\Users\\alex\\Documents\\seed.txt";
  config::Config c = config::Default();
  c.Responses[std::string(config::TierCritical)] = {std::string(config::ActFreeze), std::string(config::ActBlockProgram)};
  ASSERT_TRUE(config::SaveConfig(c));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    config::BaitState b;
    b.ID = "seed-phrase";
    b.Name = "Seed phrase";
    b.Status = "ok";
    b.Files.push_back({});
    b.Files[0].Path = bait;
    b.Files[0].Audit = true;
    st.Baits[b.ID] = b;
    return {};
  }));
  Options o = options();
  o.neighbours = nullptr;  // the service's own network containment
  Server srv(false, o);
  ASSERT_TRUE(srv.reload());
  ASSERT_EQ(dial(), "0");

  detect::Access a;
  a.Time = Now();
  a.Op = detect::Op::Read;
  a.Path = bait;
  a.PID = reader.pid();
  a.Image = image;
  a.User = "PC\\alex";
  srv.roles().engine.HandleAccess(std::move(a));

  auto list = alerts::List(10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& al = (*list)[0];
  std::vector<std::string> did;
  for (const auto& r : al.Actions) did.push_back(r.Action + (r.OK ? "" : "!") + " " + r.Detail);
  EXPECT_THAT(did, ::testing::Contains(::testing::StartsWith("block-program C:\\Temp\\reader.exe")));
  EXPECT_TRUE(ProcessStopped(reader.pid()));
  if (platform::JobFreezerKind() == "cgroup2") {
    EXPECT_TRUE(WaitFor([] { return platform::WfpTableForTests().find("veq-holds/") != std::string::npos; }))
        << "matched in its hold: " << platform::WfpTableForTests();
  }

  // Let go and running again, it still can't connect: the block is the guard's, not the freeze.
  srv.releaseHolds();
  srv.roles().host.control.Resume({reader.pid()});
  ASSERT_TRUE(WaitFor([&] { return !ProcessStopped(reader.pid()); }));
  EXPECT_EQ(dial(), kRefused);

  // Isolated, loopback still gets through; the health pass counts the rules in force.
  ASSERT_TRUE(srv.roles().host.defences.Isolate());
  EXPECT_EQ(dial(), "0");
  srv.roles().upkeep.healthCheck(false);
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  auto item = std::find_if(st->Health.begin(), st->Health.end(), [](const auto& h) { return h.Name == "Network guard"; });
  ASSERT_NE(item, st->Health.end());
  EXPECT_THAT(item->Detail, ::testing::StartsWith("PC is ISOLATED"));
  ASSERT_TRUE(netguard::Guard().Unisolate());
  EXPECT_EQ(dial(), kRefused);
  ASSERT_TRUE(netguard::Guard().UnblockProgram(image));
  EXPECT_EQ(dial(), "0");
}

TEST_F(HostTest, AutopsyNeedsSettings) {
  Server srv(false, options());
  engine::Case c;
  c.AlertID = "a9";
  EXPECT_FALSE(srv.roles().host.forensics.Autopsy(c).has_value());
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  ASSERT_TRUE(srv.reload());
  EXPECT_TRUE(srv.roles().host.forensics.Autopsy(c).has_value());
  auto got = neighbours->calls();
  EXPECT_EQ(std::count(got.begin(), got.end(), "autopsy a9"), 1);
}

// ---- holds across restarts ----

TEST(Holds, LetGo) {
  auto fp = [](std::uint32_t pid, std::int64_t ct) { return config::FrozenProcess{pid, ct, "", "", {}}; };
  std::set<std::uint32_t> dead{3};
  auto alive = [&](std::uint32_t pid, std::int64_t) { return !dead.count(pid); };
  const std::vector<config::FrozenProcess> pending{fp(1, 10), fp(2, 20), fp(3, 30), fp(4, 40)};
  const std::vector<config::FrozenProcess> frozen{fp(2, 20), fp(4, 41)};
  auto got = letGo(pending, frozen, alive);
  std::vector<std::uint32_t> pids;
  for (const auto& p : got) pids.push_back(p.PID);
  // 2 is also frozen, 3 is gone; 4 in frozen has another creation time, so it is another process.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 4}));
}

TEST_F(HostTest, RestartHoldsAndLetsGo) {
  ChildProcess pendingOnly, both, frozenOnly, gone;
  for (auto* c : {&pendingOnly, &both, &frozenOnly, &gone}) start(*c, {"sleep"});
  for (auto* c : {&pendingOnly, &both, &frozenOnly}) ASSERT_TRUE(procinfo::Suspend(c->pid()));
  auto goneEntry = entryOf(gone.pid());
  gone.KillGroup();
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Pending = {entryOf(pendingOnly.pid()), entryOf(both.pid()), goneEntry};
    st.Frozen = {entryOf(both.pid()), entryOf(frozenOnly.pid()), goneEntry};
    return {};
  }));
  Server srv(false, options());
  const std::size_t held0 = procinfo::Held();
  srv.roles().holds.ResumePending();
  srv.roles().holds.Rehold();

  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Pending.empty());
  EXPECT_EQ(st->Frozen.size(), 3u) << "the entry of a process that exited stays";
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(pendingOnly.pid()); }));
  EXPECT_TRUE(ProcessStopped(both.pid()));
  EXPECT_TRUE(ProcessStopped(frozenOnly.pid()));
  EXPECT_EQ(procinfo::Held(), held0 + 2);
  const std::string log = logText();
  EXPECT_NE(log.find(fmt::format("let go of C:\\p\\{}.exe (pid {}): frozen while VEQ was deciding about it when the "
                                 "service stopped",
                                 pendingOnly.pid(), pendingOnly.pid())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(fmt::format("(pid {})", both.pid())), std::string::npos) << log;
  EXPECT_EQ(log.find("hold pid"), std::string::npos) << log;

  // The person resumed one: control 129 releases its hold at once.
  ASSERT_TRUE(config::UpdateState([&](config::State& s) -> Status {
    std::erase_if(s.Frozen, [&](const config::FrozenProcess& f) { return f.PID == both.pid(); });
    return {};
  }));
  srv.afterRelease();
  EXPECT_EQ(procinfo::Held(), held0 + 1);
  EXPECT_NE(logText().find("let go of 1 hold(s) no longer on record"), std::string::npos);
  // It was that one's hold: resumed as the person's answer resumes it, it runs again.
  ASSERT_TRUE(procinfo::Resume(both.pid(), procinfo::CreateTime(both.pid()).value_or(0)));
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(both.pid()); }));

  // An orderly stop releases every hold; the processes stay suspended.
  srv.releaseHolds();
  EXPECT_EQ(procinfo::Held(), 0u);
  EXPECT_TRUE(ProcessStopped(frozenOnly.pid()));
  EXPECT_TRUE(ProcessRunning(frozenOnly.pid()));
}

// A service killed between a stop and its record: the next start lets go of what it stopped that
// no record names, leaves what is on record stopped, and says nothing of what already runs.
TEST_F(HostTest, AStartLetsGoOfWhatTheLastRunStoppedWithoutARecord) {
  const std::string file = paths::DataDir() + "\\stopped.txt";
  ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
  ChildProcess unrecorded, recorded, running;
  for (auto* c : {&unrecorded, &recorded, &running}) start(*c, {"sleep"});
  ASSERT_TRUE(procinfo::NoteStopsIn(file));
  for (auto* c : {&unrecorded, &recorded, &running}) ASSERT_TRUE(procinfo::Suspend(c->pid()));
  ASSERT_TRUE(procinfo::Resume(running.pid()));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Frozen = {entryOf(recorded.pid())};
    return {};
  }));
  Server srv(false, options());
  srv.roles().holds.LetGoUnrecorded();
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(unrecorded.pid()); }));
  EXPECT_TRUE(ProcessStopped(recorded.pid()));
  const std::string log = logText();
  EXPECT_NE(log.find(fmt::format("(pid {}): VEQ stopped it, and the service ended before it was on record",
                                 unrecorded.pid())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(fmt::format("(pid {})", recorded.pid())), std::string::npos) << log;
  EXPECT_EQ(log.find(fmt::format("(pid {})", running.pid())), std::string::npos) << log;
  auto left = procinfo::NotedStops(file);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "this run notes its own stops afresh";
  ASSERT_TRUE(procinfo::Resume(recorded.pid()));
}

// A look that no answer asked for (the console service's, every second) keeps a young hold whose
// decision has not armed it (its entry may still be on its way), but an armed one was on record
// when it was armed: off the record, it was answered and goes at once, not when it is old enough.
TEST_F(HostTest, AYoungArmedHoldOffTheRecordGoesAtOnce) {
  ChildProcess onRecord, answered, unrecorded;
  for (auto* c : {&onRecord, &answered, &unrecorded}) start(*c, {"sleep"});
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Frozen = {entryOf(onRecord.pid())};
    return {};
  }));
  Server srv(false, options());
  const std::size_t held0 = procinfo::Held();
  auto created = [](ChildProcess& c) { return procinfo::CreateTime(c.pid()).value_or(0); };
  ASSERT_TRUE(procinfo::HoldUnrecorded(unrecorded.pid(), created(unrecorded)));
  ASSERT_TRUE(procinfo::HoldUnrecorded(answered.pid(), created(answered)));
  ASSERT_TRUE(procinfo::Hold(answered.pid(), created(answered)));  // its decision arms it
  ASSERT_TRUE(procinfo::Hold(onRecord.pid(), created(onRecord)));

  srv.roles().holds.Reconcile(HoldKeeper::kNewHolds);
  EXPECT_EQ(procinfo::Held(), held0 + 2) << "the answered hold stayed until it was old enough";
  EXPECT_NE(logText().find("let go of 1 hold(s) no longer on record"), std::string::npos) << logText();
  EXPECT_EQ(procinfo::UnrecordedHolds().count(procinfo::HoldName(unrecorded.pid(), created(unrecorded))), 1u)
      << "a young hold waiting for its record was let go";

  srv.roles().holds.Reconcile();
  EXPECT_EQ(procinfo::Held(), held0 + 1) << "only the hold on record stays";
  srv.releaseHolds();
}

// A hold whose process ended holds nothing: it goes at the next look, however young, and the
// process's entry stays on record for the person to answer; a live process's hold stays.
TEST_F(HostTest, AHoldWhoseProcessEndedGoesAndItsEntryStays) {
  ChildProcess live, killed;
  for (auto* c : {&live, &killed}) start(*c, {"sleep"});
  const auto liveEntry = entryOf(live.pid()), killedEntry = entryOf(killed.pid());
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Frozen = {liveEntry, killedEntry};
    return {};
  }));
  Server srv(false, options());
  const std::size_t held0 = procinfo::Held();
  ASSERT_TRUE(procinfo::Hold(live.pid(), liveEntry.CreateTime));
  ASSERT_TRUE(procinfo::Hold(killed.pid(), killedEntry.CreateTime));
  killed.KillGroup();  // and reaped
  ASSERT_FALSE(procinfo::Alive(killed.pid(), killedEntry.CreateTime));

  srv.roles().holds.Reconcile(HoldKeeper::kNewHolds);
  EXPECT_EQ(procinfo::Held(), held0 + 1) << logText();
  EXPECT_NE(logText().find("let go of 1 hold(s) of processes that ended"), std::string::npos) << logText();
  EXPECT_EQ(config::LoadState().value().Frozen.size(), 2u) << "the ended process's entry waits for its answer";
  srv.releaseHolds();
}

TEST_F(HostTest, ReconcileWithoutHoldsSaysNothing) {
  Server srv(false, options());
  ASSERT_EQ(procinfo::Held(), 0u);
  srv.roles().holds.Reconcile();
  EXPECT_EQ(logText(), "");
}

// ---- alerts about programs trusted since ----

alerts::Alert readAlert(std::string id, std::vector<std::string> baits) {
  alerts::Alert a;
  a.ID = std::move(id);
  a.Kind = "read";
  a.Status = "open";
  a.Process = alerts::Process{};
  a.Process->Image = "C:\\Tools\\grab.exe";
  a.Process->CommandLine = "grab.exe --all";
  a.Process->Dir = "C:\\Tools";
  a.Process->SHA256 = "ABCDEF";
  a.Process->Signature.Valid = true;
  a.Process->Signature.Signer = "Grab Software Ltd";
  for (auto& b : baits) {
    alerts::BaitHit h;
    h.ID = b;
    a.Baits.push_back(h);
  }
  return a;
}

// A rule made by the given edit.
config::IgnoreRule rule(const std::function<void(config::IgnoreRule&)>& edit) {
  config::IgnoreRule r;
  edit(r);
  return r;
}

TEST(Trusted, TrustedBy) {
  using config::IgnoreRule;
  auto unsignedAlert = readAlert("x", {"b1"});
  unsignedAlert.Process->Signature = {};
  auto invalid = readAlert("x", {"b1"});
  invalid.Process->Signature.Valid = false;
  auto noImage = readAlert("x", {"b1"});
  noImage.Process->Image = "";
  struct Case {
    std::string name;
    IgnoreRule rule;
    alerts::Alert alert;
    bool want;
  };
  const Case cases[] = {
      {"path pattern", rule([](auto& r) { r.Path = "c:\\tools\\*.exe"; }), readAlert("x", {"b1"}), true},
      {"path does not match", rule([](auto& r) { r.Path = "C:\\Other\\*.exe"; }), readAlert("x", {"b1"}), false},
      {"signer in other case", rule([](auto& r) { r.Signer = "grab software"; }), readAlert("x", {"b1"}), true},
      {"signer against unsigned", rule([](auto& r) { r.Signer = "grab software"; }), unsignedAlert, false},
      {"signer against invalid signature", rule([](auto& r) { r.Signer = "grab software"; }), invalid, false},
      {"hash ignoring case", rule([](auto& r) { r.SHA256 = "abcdef"; }), readAlert("x", {"b1"}), true},
      {"hash differs", rule([](auto& r) { r.SHA256 = "abcde0"; }), readAlert("x", {"b1"}), false},
      {"only a command line", rule([](auto& r) { r.CommandLine = "grab.exe --all"; }), readAlert("x", {"b1"}), false},
      {"only a folder", rule([](auto& r) { r.Dir = "C:\\Tools"; }), readAlert("x", {"b1"}), false},
      {"path and command line", rule([](auto& r) { r.Path = "**"; r.CommandLine = " GRAB.exe --all "; }), readAlert("x", {"b1"}), true},
      {"path and other command line", rule([](auto& r) { r.Path = "**"; r.CommandLine = "grab.exe"; }), readAlert("x", {"b1"}), false},
      {"folder case counts", rule([](auto& r) { r.Path = "**"; r.Dir = "c:\\tools"; }), readAlert("x", {"b1"}), false},
      {"baits covered", rule([](auto& r) { r.Path = "**"; r.Baits = std::vector<std::string>{"B1", "b2"}; }), readAlert("x", {"b1", "b2"}), true},
      {"one bait outside the list", rule([](auto& r) { r.Path = "**"; r.Baits = std::vector<std::string>{"b1"}; }), readAlert("x", {"b1", "b3"}), false},
      {"no bait hits", rule([](auto& r) { r.Path = "**"; }), readAlert("x", {}), false},
      {"no image", rule([](auto& r) { r.Path = "**"; }), noImage, false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedBy({c.rule}, c.alert), c.want) << c.name;
  EXPECT_TRUE(trustedBy({rule([](auto& r) { r.Dir = "C:\\Tools"; }), rule([](auto& r) { r.SHA256 = "abcdef"; })},
                        readAlert("x", {"b1"})))
      << "a later rule may pass";
}

TEST_F(HostTest, CloseTrusted) {
  config::Config c = config::Default();
  c.Ignore = {rule([](auto& r) { r.Path = "C:\\Tools\\grab.exe"; })};
  auto trusted = readAlert("20260101-000001-0001", {"b1"});
  auto stillFrozen = readAlert("20260101-000002-0002", {"b1"});
  auto trap = readAlert("20260101-000003-0003", {});
  auto answered = readAlert("20260101-000004-0004", {"b1"});
  auto gone = readAlert("20260101-000005-0005", {"b1"});
  for (auto* a : {&trusted, &stillFrozen, &trap, &answered}) ASSERT_TRUE(alerts::Save(*a));
  // The person answered this one after the list was read.
  ASSERT_TRUE(alerts::Update(answered.ID, [](alerts::Alert& a) { a.Status = "resolved"; }));
  config::State st = config::NewState();
  st.Frozen.push_back(config::FrozenProcess{1, 2, "C:\\Tools\\grab.exe", stillFrozen.ID, {}});
  auto closed = closeTrusted(c, st, {trusted, stillFrozen, trap, answered, gone});
  EXPECT_EQ(closed, std::vector<std::string>{trusted.ID});
  struct Want {
    std::string id, status, note;
  };
  const Want wants[] = {{trusted.ID, "resolved", "you trusted this program"},
                        {stillFrozen.ID, "open", ""},
                        {trap.ID, "open", ""},
                        {answered.ID, "resolved", ""}};
  for (const auto& w : wants) {
    auto a = alerts::Load(w.id);
    ASSERT_TRUE(a) << w.id;
    EXPECT_EQ(a->Status, w.status) << w.id;
    EXPECT_EQ(a->Note, w.note) << w.id;
  }
}

TEST_F(HostTest, ReloadClosesWhatWasTrustedSince) {
  auto a = readAlert("20260101-000001-0001", {"b1"});
  ASSERT_TRUE(alerts::Save(a));
  config::Config c = config::Default();
  c.Ignore = {rule([](auto& r) { r.SHA256 = "abcdef"; })};
  ASSERT_TRUE(config::SaveConfig(c));
  Server srv(false, options());
  ASSERT_TRUE(srv.reload());
  EXPECT_EQ(alerts::Load(a.ID).value_or(alerts::Alert{}).Status, "resolved");
  EXPECT_NE(logText().find("closed 1 open alert(s) about programs you've trusted since: [" + a.ID + "]"),
            std::string::npos)
      << logText();
}

TEST_F(HostTest, Hint) {
  EXPECT_EQ(hint("Settings > Traps", "veq recorder on"), "`veq recorder on`");
  ASSERT_TRUE(platform::MkdirAll(paths::InstallDir()));
  ASSERT_TRUE(platform::WriteFile(paths::InstalledApp(), "app"));
  EXPECT_EQ(hint("Settings > Traps", "veq recorder on"), "in VEQ: Settings > Traps");
}

}  // namespace
}  // namespace veq::service
