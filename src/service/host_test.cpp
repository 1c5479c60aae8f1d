// The engine host operations of the service record, its holds across restarts and the closing of
// alerts about programs trusted since, on a temporary machine root and real child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "safefile/safefile.h"
#include "service/filesafety.h"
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

// Neighbours that do nothing, recording what the host operations hand them.
class Neighbours : public Parts {
 public:
  Isolation isolation;
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return seen;
  }
  Status EnablePrivilege(const std::string&) override { return {}; }
  Result<bool> Harden() override { return false; }
  void startActivity() override {}
  Status PrepareSelf(const std::string&) override { return {}; }
  void subscribeLoop(std::stop_token) override {}
  void startDefenderWatch(std::stop_token) override {}
  void elevationLoop(std::stop_token) override {}
  void trayLoop(std::stop_token) override {}
  void updateLoop(std::stop_token) override {}
  void undoLoop(std::stop_token) override {}
  Result<bool> EnsureWatchdog() override { return false; }
  void refreshDial(std::stop_token) override {}
  void guard(const std::vector<std::string>&) override {}
  void clipboardBait(bool) override {}
  void minerTrap(bool) override {}
  void razAriraz(const config::Config*) override {}
  void baitsChanged(const config::State&) override {}
  void syncRecorder(const config::State&) override {}
  void undoNoticeOff(const config::Config&) override {}
  void kickUndo() override {}
  void saveProgress() override {}
  void saveActivity() override {}
  void learningCheck() override {}
  void appNewsCheck() override {}
  void weeklyCheck() override {}
  void clipboardBaitNow() override {}
  void saveShieldStats() override {}
  void stopWatching() override {}
  void minerTrapStop() override {}
  void razArirazStop() override {}
  void dnsListen(bool) override {}
  void netOff(const std::string&) override {}
  std::optional<alerts::Autopsy> Autopsy(const engine::Case& c) override {
    note("autopsy " + c.AlertID);
    return alerts::Autopsy{};
  }
  std::vector<engine::Ancestor> Lineage(std::uint32_t, std::int64_t) override { return {}; }
  void NotifyAutopsy(const alerts::Alert&) override {}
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
  std::shared_ptr<Neighbours> parts = std::make_shared<Neighbours>();
  Time now = Time::FromUnix(1'800'000'000);
  std::atomic<int> publishes{0};

  Options options() {
    Options o;
    o.parts = parts;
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
    auto got = srv.PendingTest();
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->PID, 42u) << c.name;
      EXPECT_EQ(got->Nonce, "n1") << c.name;
      EXPECT_TRUE(got->Clipboard) << c.name;
      EXPECT_FALSE(got->Miner) << c.name;
    }
    EXPECT_TRUE(platform::Exists(paths::TestFile())) << c.name << ": reading never deletes the request";
  }
  srv.ClearTest();
  EXPECT_FALSE(platform::Exists(paths::TestFile()));
  EXPECT_FALSE(srv.PendingTest().has_value());
  srv.ClearTest();  // nothing to delete: no harm
}

// ---- files ----

TEST_F(HostTest, FileIDOfABaitThatIsGoneComesFromTheIndex) {
  const std::string bait = "C:\\Users\\Public\\Documents\\Wallet.txt";
  ASSERT_TRUE(platform::MkdirAll("C:\\Users\\Public\\Documents"));
  ASSERT_TRUE(platform::WriteFile(bait, "x"));
  auto live = safefile::ID(bait);
  ASSERT_TRUE(live.ok);
  Server srv(false, options());
  EXPECT_EQ(srv.FileID(bait), live.id) << "a file that is there answers with its own ID";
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
  srv.router().indexBaitFiles(st);
  struct Case {
    std::string name, path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"same letters", bait, "remembered-id"},
      {"other case", "c:\\USERS\\public\\documents\\WALLET.TXT", "remembered-id"},
      {"not a bait", "C:\\Users\\Public\\Documents\\nothing.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.FileID(c.path), c.want) << c.name;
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
  EXPECT_EQ(srv.Hash(""), "");
  EXPECT_FALSE(srv.IsSelf(""));
  EXPECT_EQ(touched.load(), 0);
  // The same operations on a real file do look (so the count above means something).
  ASSERT_TRUE(platform::WriteFile("C:\\x.txt", "abc"));
  EXPECT_EQ(srv.Hash("C:\\x.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_GT(touched.load(), 0);
}

// ---- processes ----

TEST_F(HostTest, ProcessFactsOfAnExitedProcess) {
  ChildProcess c;
  start(c, {"sleep"});
  const std::uint32_t pid = c.pid();
  Server srv(false, options());
  EXPECT_NE(srv.CreateTime(pid), 0);
  EXPECT_TRUE(srv.Elevated(pid)) << "the helper runs as the system account here";
  c.KillGroup();
  EXPECT_EQ(srv.CreateTime(pid), 0);
  EXPECT_TRUE(srv.Elevated(pid)) << "an unreadable level counts as elevated";
  EXPECT_EQ(srv.CommandLine(pid), "");
  EXPECT_TRUE(srv.Ancestors(pid).empty());

  const std::size_t held = procinfo::Held();
  srv.Hold({pid});
  EXPECT_EQ(procinfo::Held(), held);
  EXPECT_EQ(logText().find("hold pid"), std::string::npos) << logText();
  // The clipboard task runs for every call, beside the caller.
  EXPECT_TRUE(WaitFor([&] {
    auto got = parts->calls();
    return std::find(got.begin(), got.end(), fmt::format("clipboard [{}]", pid)) != got.end();
  }));
}

TEST_F(HostTest, HoldKeepsALiveProcessFrozen) {
  ChildProcess c;
  start(c, {"sleep"});
  Server srv(false, options());
  const std::size_t held = procinfo::Held();
  srv.Hold({c.pid()});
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
  Server srv(false, options());
  // Sparing: the spare test keeps the first child running; elevation does not matter.
  auto frozen = srv.SuspendTreeSparing(root, [&](std::uint32_t pid, const std::string&) { return pid == kids[0]; });
  EXPECT_EQ(std::set<std::uint32_t>(frozen.begin(), frozen.end()), (std::set<std::uint32_t>{root, kids[1]}));
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(kids[1]); }));
  EXPECT_FALSE(ProcessStopped(kids[0]));
  // More: every process here runs elevated (the system account), so nothing more is taken.
  EXPECT_TRUE(srv.SuspendMore(root, frozen).empty());
  EXPECT_FALSE(ProcessStopped(kids[0]));
  srv.Resume({root, kids[1], 999999});
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(kids[1]); }));
}

// ---- alerts ----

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
  auto s = srv.SaveAlert(a);
  EXPECT_FALSE(s);
  auto got = parts->calls();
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
    parts->isolation = c.gives;
    Server srv(false, options());
    auto s = srv.Isolate();
    EXPECT_EQ(s ? "" : s.error().message(), c.err) << c.name;
    bool logged = logText().find("isolated, but without VEQ's own exception (no app id): its phone alerts can't get "
                                 "out until the network is back") != std::string::npos;
    EXPECT_EQ(logged, c.line) << c.name;
  }
  // Without the neighbour the isolation fails: an alert records it as failed, never as done.
  Options o = options();
  o.parts = nullptr;
  Server bare(false, o);
  auto s = bare.Isolate();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "network containment is not built yet");
  EXPECT_FALSE(bare.BlockProgram("C:\\a.exe"));
  EXPECT_TRUE(bare.DisableAdapters().Err.has_value());
}

TEST_F(HostTest, AutopsyNeedsSettings) {
  Server srv(false, options());
  engine::Case c;
  c.AlertID = "a9";
  EXPECT_FALSE(srv.Autopsy(c).has_value());
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  ASSERT_TRUE(srv.reload());
  EXPECT_TRUE(srv.Autopsy(c).has_value());
  auto got = parts->calls();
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
  srv.resumePending();
  srv.rehold();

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
  // It was that one's hold: resumed, it runs again.
  srv.Resume({both.pid()});
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(both.pid()); }));

  // An orderly stop releases every hold; the processes stay suspended.
  srv.releaseHolds();
  EXPECT_EQ(procinfo::Held(), 0u);
  EXPECT_TRUE(ProcessStopped(frozenOnly.pid()));
  EXPECT_TRUE(ProcessRunning(frozenOnly.pid()));
}

TEST_F(HostTest, ReconcileWithoutHoldsSaysNothing) {
  Server srv(false, options());
  ASSERT_EQ(procinfo::Held(), 0u);
  srv.reconcileHolds();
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
  Server srv(false, options());
  auto closed = srv.closeTrusted(c, st, {trusted, stillFrozen, trap, answered, gone});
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
