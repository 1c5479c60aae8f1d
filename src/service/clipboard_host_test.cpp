// The clipboard bait's service side with fake guard helpers (shell scripts) as real processes:
// helpers kept matched to the sessions, their lines, catches, the self-test's bait, the release
// after a hold, the seed, and a pass's and a release's waits for a helper giving way to the
// service's stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>

#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/open_folder.h"
#include "service/clipboard_host.h"
#include "service/components.h"

namespace veq::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using veq::testing::WaitFor;
using namespace std::chrono_literals;

class ClipboardHostTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting helpers in a session needs root";
    ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
  }

  // The fake guard prints `out` and then appends every input line to a file of its own pid.
  void Guard(const std::string& out) {
    ASSERT_TRUE(platform::WriteFile(box.Program("lines.txt", ""), out));
    program = box.Program("guard.sh", "cat '" + box.host() + "/lines.txt'\nwhile read -r l; do echo \"$l\" >> '" +
                                          box.host() + "/got-'$$; done\n");
  }
  std::string Got(std::uint32_t pid) { return box.Read("got-" + std::to_string(pid)); }
  // Ends a helper of the test's that the host left running, so that a failed test leaves none.
  static void EndLeftover(std::uint32_t pid) {
    if (!veq::testing::ProcessRunning(pid)) return;
    if (auto h = platform::OpenProcess(platform::kProcessTerminate, pid)) (void)platform::TerminateProcess(*h, 1);
  }

  ClipboardDeps Deps() {
    ClipboardDeps d;
    d.log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logged.push_back(l);
    };
    d.sessions = [this]() -> Result<std::vector<std::uint32_t>> {
      std::lock_guard lock(mu);
      return sessions;
    };
    d.start = [this](std::uint32_t s, const std::vector<std::string>& args) {
      {
        std::lock_guard lock(mu);
        starts.push_back(fmt::format("{}: {}", s, str::Join(args, " ")));
      }
      return session::StartSystem(s, program, args);
    };
    d.handleAccess = [this](detect::Access a) {
      std::lock_guard lock(mu);
      accesses.push_back(std::move(a));
    };
    d.alert = [this](const std::string& kind, const std::string&, const std::string&, const std::string& summary,
                     std::vector<alerts::BaitHit>) {
      std::lock_guard lock(mu);
      alerts.push_back(kind + ": " + summary);
    };
    d.pendingTest = [this]() -> std::optional<engine::TestRequest> {
      if (!testPending) return std::nullopt;
      engine::TestRequest t;
      t.Clipboard = true;
      t.PID = testPID;
      return t;
    };
    d.sessionOf = [this](std::uint32_t pid) -> Result<std::uint32_t> {
      if (!sessionOfPID.contains(pid)) return Fail("gone");
      return sessionOfPID.at(pid);
    };
    d.image = [](std::uint32_t pid) { return fmt::format("C:\\p{}.exe", pid); };
    d.createTime = [this](std::uint32_t pid) -> Result<std::int64_t> {
      if (!created.contains(pid)) return Fail("gone");
      return created.at(pid);
    };
    d.loadSecrets = [this]() -> Result<config::Secrets> { return secrets; };
    d.saveSecrets = [this](const config::Secrets& s) -> Status {
      ++saves;
      secrets = s;
      return {};
    };
    d.testFile = paths::ClipboardTestFile();
    d.stopWait = 2s;
    return d;
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }
  bool LoggedLine(const std::string& line) {
    auto l = Logged();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  veq::testing::OpenFolder box;
  std::string program;
  std::mutex mu;
  std::vector<std::string> logged, starts, alerts;
  std::vector<detect::Access> accesses;
  std::vector<std::uint32_t> sessions;
  std::map<std::uint32_t, std::int64_t> created;
  config::Secrets secrets;
  int saves = 0;
  bool testPending = false;
  std::uint32_t testPID = 0;
  std::map<std::uint32_t, std::uint32_t> sessionOfPID;
};

TEST_F(ClipboardHostTest, OneHelperPerSessionKeptMatched) {
  Guard("");
  sessions = {1, 2};
  ClipboardHost host(Deps());
  host.set(true);
  auto two = host.helpers();
  ASSERT_EQ(two.size(), 2u);
  // The seed was made before the first helper started, once.
  EXPECT_EQ(secrets.ClipboardSeed.size(), 64u);
  const std::string seed = secrets.ClipboardSeed;

  sessions = {1};  // the person of session 2 signed out
  host.set(true);
  EXPECT_THAT(host.helpers(), ElementsAre(std::pair{1u, two[1]}));
  EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(two[2]); }));

  ASSERT_TRUE(platform::TerminateProcess(*platform::OpenProcess(0x1, two[1]), 9));  // killed
  EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(two[1]); }));
  host.set(true);
  auto replaced = host.helpers();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[1], two[1]);
  EXPECT_EQ(secrets.ClipboardSeed, seed);
  EXPECT_EQ(saves, 1);

  host.baitNow();
  EXPECT_TRUE(WaitFor([&] { return Got(replaced[1]) == "bait\n"; }));

  host.set(false);
  EXPECT_TRUE(host.helpers().empty());
  EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(replaced[1]); }));
}

// A guard that does not end when its input closes holds a minute's pass of the clipboard bait; the
// service's stop ends that wait within a second and leaves the guard to the orderly stop, which
// gives it its time and ends it.
TEST_F(ClipboardHostTest, APassWaitingForAGuardToEndGivesWayToTheServicesStop) {
  program = box.Program("stubborn.sh", "exec sleep 600\n");
  sessions = {1};
  ClipboardDeps d = Deps();
  d.stopWait = 3s;
  ClipboardHost host(d);
  ClipboardBait bait(host);
  std::stop_source stop;
  bait.start(Starting{.stop = stop.get_token(), .task = {}});
  config::Config on = config::Default();
  on.ClipboardBait = true;
  bait.tick(Tick::Minute, on);
  ASSERT_EQ(host.helpers().size(), 1u);
  const std::uint32_t pid = host.helpers().at(1);

  sessions = {};  // the person signed out
  auto pass = std::async(std::launch::async, [&] { bait.tick(Tick::Minute, on); });
  ASSERT_EQ(pass.wait_for(300ms), std::future_status::timeout) << "the pass waits for the guard to end";
  stop.request_stop();
  EXPECT_EQ(pass.wait_for(1s), std::future_status::ready) << "still waiting a second after the stop";
  pass.get();
  EXPECT_THAT(host.helpers(), ElementsAre(std::pair{1u, pid})) << "the guard is left to the orderly stop";

  bait.stop();
  EXPECT_TRUE(host.helpers().empty());
  EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(pid); })) << "the orderly stop ended it";
  EndLeftover(pid);
}

// Taking the clipboard back after a hold waits for the helper's words and then for its end; the
// service's stop ends either wait within a second and leaves the helper to the orderly stop, which
// gives it its time and ends it.
TEST_F(ClipboardHostTest, FreeingTheClipboardGivesWayToTheServicesStop) {
  struct Case {
    std::string name;
    std::string script;
  };
  const Case cases[] = {
      {"a helper that keeps its output open", "exec sleep 600\n"},
      {"a helper that closed its output and goes on", "exec sleep 600 >/dev/null 2>&1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(box.host() + "/pid");
    program = box.Program("free.sh", "echo $$ > '" + box.host() + "/pid'\n" + c.script);
    sessions = {1};
    ClipboardDeps d = Deps();
    d.stopWait = 3s;
    ClipboardHost host(d);
    ClipboardBait bait(host);
    std::stop_source stop;
    bait.start(Starting{.stop = stop.get_token(), .task = {}});

    auto freeing = std::async(std::launch::async, [&] { host.freeClipboard({12}); });
    ASSERT_TRUE(WaitFor([&] { return !box.Read("pid").empty(); })) << "the helper started";
    const auto pid = static_cast<std::uint32_t>(std::stoul(box.Read("pid")));
    ASSERT_EQ(freeing.wait_for(300ms), std::future_status::timeout) << "the freeing waits for the helper";
    stop.request_stop();
    const bool ended = freeing.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting a second after the stop";
    if (!ended) EndLeftover(pid);  // so that the freeing ends
    freeing.get();
    if (ended) {
      EXPECT_TRUE(veq::testing::ProcessRunning(pid)) << "the helper is left to the orderly stop";
    }

    bait.stop();
    EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(pid); })) << "the orderly stop ended it";
    EndLeftover(pid);
  }
}

// The self-test's bait comes from the guard of the fake clipper's session alone: a guard elsewhere
// would answer the test first with a bait nothing swapped. A clipper whose session has no guard,
// or can't be told, gets a bait from every guard.
TEST_F(ClipboardHostTest, TheSelfTestBaitsTheFakeClippersSession) {
  Guard("");
  sessions = {1, 2};
  sessionOfPID = {{700, 2}, {701, 5}};
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string want1, want2;
  } cases[] = {
      {"the clipper in session 2", 700, "", "bait\n"},
      {"its session has no guard", 701, "bait\n", "bait\n"},
      {"its session unknown", 702, "bait\n", "bait\n"},
  };
  for (const auto& c : cases) {
    ClipboardHost host(Deps());
    host.set(true);
    auto h = host.helpers();
    ASSERT_EQ(h.size(), 2u) << c.name;
    testPending = true;
    testPID = c.pid;
    host.baitNow();
    host.set(false);  // the helpers read all they were sent before they end
    EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(h[1]) && !veq::testing::ProcessRunning(h[2]); }));
    EXPECT_EQ(Got(h[1]), c.want1) << c.name;
    EXPECT_EQ(Got(h[2]), c.want2) << c.name;
  }
}

TEST_F(ClipboardHostTest, TheHelpersLines) {
  const std::string junk(400, 'x');
  created[4242] = 1;  // long before the finding
  Guard(std::string(R"({"log": "hello"})") + "\n" + R"({"log": ""})" + "\n" + junk + "\n" +
        R"({"test": {"time": "2026-05-01T10:00:00Z", "result": "untouched"}})" + "\n" +
        R"({"finding": {"time": "2026-05-01T10:00:01Z", "coin": "bitcoin", "bait": "1A", "replacement": "1B", "latency": 1999999, "pid": 4242, "how": "held"}})" +
        "\n");
  sessions = {1};
  ClipboardHost host(Deps());
  host.set(true);
  const auto pid = host.helpers()[1];
  ASSERT_TRUE(WaitFor([&] { return Got(pid) == "done\n"; }, 20s));
  EXPECT_TRUE(LoggedLine("session 1: hello"));
  EXPECT_FALSE(LoggedLine("session 1: "));
  EXPECT_TRUE(LoggedLine("clipboard guard (session 1): " + junk.substr(0, 300) + "…"));
  EXPECT_EQ(platform::ReadFile(paths::ClipboardTestFile()).value_or(""), R"({"time":"2026-05-01T10:00:00Z","result":"untouched"})")
      << str::Join(Logged(), "\n");
  std::lock_guard lock(mu);
  ASSERT_EQ(accesses.size(), 1u);
  EXPECT_EQ(accesses[0].Op, detect::Op::Swap);
  EXPECT_EQ(accesses[0].PID, 4242u);
  EXPECT_EQ(accesses[0].Created, 1);
  EXPECT_EQ(accesses[0].Image, "C:\\p4242.exe");
  ASSERT_TRUE(accesses[0].Swap);
  EXPECT_EQ(accesses[0].Swap->LatencyMS, 1);
  EXPECT_EQ(accesses[0].Swap->Replacement, "1B");
}

TEST_F(ClipboardHostTest, AnOverLongLineStopsTheHelper) {
  // 2 MiB without an end of line, then it would wait for its input forever.
  program = box.Program("guard.sh", "head -c 2097152 /dev/zero | tr '\\0' x\nwhile read -r l; do :; done\n");
  sessions = {1};
  ClipboardHost host(Deps());
  host.set(true);
  const auto pid = host.helpers()[1];
  EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(pid); }, 20s));
  EXPECT_TRUE(LoggedLine("clipboard guard (session 1): a line over 1048576 bytes; stopping the guard"));
  host.set(true);
  EXPECT_NE(host.helpers()[1], pid) << "replaced on the next pass";
}

TEST_F(ClipboardHostTest, FindingsWithoutAProvenClipper) {
  ClipboardHost host(Deps());
  clipbait::Finding f;
  f.Time = Time::FromUnix(1'800'000'000);
  f.Coin = "ethereum";
  f.Bait = "0xbait";
  f.Replacement = "0xswap";
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::int64_t created;  // 0: gone
    std::vector<std::uint32_t> suspects;
    bool test;
    std::string replacement;
    int accesses;
    std::string alert;  // "" for none
  } cases[] = {
      {"proven", 7, ToFiletime(f.Time) - 1, {}, false, "0xswap", 1, ""},
      {"the pid started after the swap", 7, ToFiletime(f.Time) + 1, {}, false, "0xswap", 0, "clipper: A program swapped"},
      {"none in a test", 0, 0, {}, true, "0xswap", 0, ""},
      {"two suspects", 0, 0, {12, 34}, false, "0xswap", 0,
       "ethereum, which only clippers do, but VEQ couldn't tell which program it was. Until it's found, check every wallet "
       "address you paste, character by character, before you send anything. Windows pointed at: C:\\p12.exe (pid 12), "
       "C:\\p34.exe (pid 34)."},
      {"outside text cut and escaped", 0, 0, {}, false, "0x\n\x1b[31m" + std::string(300, 'a'), 0,
       "for 0x\\x0a\\x1b[31m" + std::string(192, 'a') + "…, which only"},
  };
  for (const auto& c : cases) {
    accesses.clear();
    alerts.clear();
    created.clear();
    if (c.created) created[c.pid] = c.created;
    f.PID = c.pid;
    f.Suspects = c.suspects;
    f.Replacement = c.name == "two suspects" ? "ethereum" : c.replacement;
    testPending = c.test;
    host.onClipper(f);
    EXPECT_EQ(static_cast<int>(accesses.size()), c.accesses) << c.name;
    if (c.alert.empty()) {
      EXPECT_TRUE(alerts.empty()) << c.name;
    } else {
      ASSERT_EQ(alerts.size(), 1u) << c.name;
      EXPECT_THAT(alerts[0], HasSubstr(c.alert)) << c.name;
    }
  }
}

TEST_F(ClipboardHostTest, TheClipboardReleaseInEverySession) {
  program = box.Program("free.sh", "echo \"freed $*\"\necho '  '\n");
  ClipboardHost host(Deps());
  sessions = {1, 2};
  host.freeClipboard({});
  EXPECT_TRUE(starts.empty());
  host.freeClipboard({12, 34});
  EXPECT_THAT(starts, ElementsAre("1: clipboard-free 12 34", "2: clipboard-free 12 34"));
  EXPECT_TRUE(LoggedLine("clipboard: session 1: freed clipboard-free 12 34"));
  EXPECT_TRUE(LoggedLine("clipboard: session 2: freed clipboard-free 12 34"));
  EXPECT_THAT(Logged(), Not(Contains("clipboard: session 1: ")));
}

TEST_F(ClipboardHostTest, AStoredSeedIsNeverReplaced) {
  secrets.ClipboardSeed = std::string(64, 'a');
  Guard("");
  sessions = {};
  ClipboardHost host(Deps());
  host.set(true);
  EXPECT_EQ(secrets.ClipboardSeed, std::string(64, 'a'));
  EXPECT_EQ(saves, 0);
}

}  // namespace
}  // namespace veq::service
