#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::kChromeExe;

constexpr std::uint32_t kExplorer = 100;
constexpr std::uint32_t kMain = 500;
constexpr std::int64_t kMainCT = 1000;
constexpr std::uint32_t kRenderer = 501;
constexpr std::uint32_t kInjector = 600;
const std::string kLogins = testing::kFakeProfile + R"(\Login Data)";
const std::string kDropped = R"(C:\Users\alex\Downloads\inj.exe)";
constexpr std::uint32_t kWriteAndThreads = 0x2A;

// Reads of a fake profile through the person's Chrome, decided through HandleAccess.
class BrowserReads : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    cat = testing::BrowserCatalog();
    eng->PartsForTesting().setup.UseCatalogForTesting(&cat);
    cfg.User = testing::Person();
    cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill", "block-program"};
    addBait("chrome-profile", "Chrome profile", kLogins);
    host.Add({.pid = kExplorer, .created = 10, .image = R"(C:\Windows\explorer.exe)"});
    host.Add({.pid = kMain, .created = kMainCT, .image = kChromeExe, .parent = kExplorer});
    host.Add({.pid = kRenderer, .created = 1100, .image = kChromeExe, .parent = kMain});
    host.Sign(kChromeExe, "Google LLC");
    inst.Main = kMain;
    inst.MainCreate = kMainCT;
    inst.Image = kChromeExe;
    inst.PIDs = {kMain, kRenderer};
    inst.Starter = kExplorer;
    inst.StarterImage = R"(C:\Windows\explorer.exe)";
    inst.StarterCreate = 10;
  }
  void browser() {
    host.Browsers[kMain] = inst;
    host.Browsers[kRenderer] = inst;
    configure();
  }
  detect::Access read(std::uint32_t pid = kRenderer, const std::string& path = kLogins) {
    detect::Access a;
    a.Time = clock.Now();
    a.Op = detect::Op::Read;
    a.Path = path;
    a.PID = pid;
    a.Image = kChromeExe;
    a.User = R"(PC\alex)";
    return a;
  }
  // Decides on a thread of its own while moving the clock past every wait the decision makes by
  // it (the browser's 1.5 s to adopt the profile, 15 s to take it over).
  void decide(detect::Access a) {
    auto done = std::async(std::launch::async, [&] { eng->HandleAccess(std::move(a)); });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      if (clock.Waiting() > 0) clock.Advance(100ms);
      std::this_thread::yield();
    }
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the decision hangs";
  }
  alerts::Alert lastSaved() {
    auto saved = host.Saved();
    EXPECT_FALSE(saved.empty());
    return saved.empty() ? alerts::Alert{} : saved.back();
  }

  std::vector<baits::Spec> cat;
  procinfo::BrowserInstance inst;
};

std::vector<std::string> words(const alerts::Alert& a) {
  std::vector<std::string> out;
  for (const auto& r : a.Actions) out.push_back(r.Action + (r.OK ? "" : "!"));
  return out;
}

TEST_F(BrowserReads, InjectorsBlockedArePutInOrder) {
  const std::string second = R"(C:\Users\alex\Downloads\a-loader.exe)";
  host.Window = {.Visible = true, .Answered = true};
  host.Add({.pid = kInjector, .created = 2000, .image = kDropped, .parent = kExplorer});
  host.Add({.pid = kInjector + 1, .created = 2001, .image = second, .parent = kExplorer});
  host.Holders.push_back({kInjector, kMain, kWriteAndThreads});
  host.Holders.push_back({kInjector + 1, kMain, kWriteAndThreads});
  browser();
  decide(read());
  auto a = lastSaved();
  ASSERT_EQ(words(a), (std::vector<std::string>{"block-program", "freeze", "block-program", "left-running"}));
  EXPECT_EQ(a.Actions[2].Detail, "also: " + second + ", " + kDropped);
}

TEST_F(BrowserReads, KeptBrowsersInjectorIsFrozenAndTheBrowserKeepsRunning) {
  host.Window = {.Visible = true, .Answered = true};
  host.Add({.pid = kInjector, .created = 2000, .image = kDropped, .parent = kExplorer});
  host.Holders.push_back({kInjector, kMain, kWriteAndThreads});
  browser();
  decide(read());

  auto a = lastSaved();
  EXPECT_EQ(a.Tier, config::TierCritical);
  EXPECT_TRUE(a.Verdict.KeepRunning);
  // The browser's own program loses the internet instead of being frozen.
  ASSERT_EQ(words(a), (std::vector<std::string>{"block-program", "freeze", "block-program", "left-running"}));
  EXPECT_EQ(a.Actions[0].Detail, kChromeExe);
  EXPECT_TRUE(a.Actions[1].Detail.starts_with("the program that put its code in: inj.exe (pid 600); 1 process(es) "
                                              "frozen, the Chrome itself keeps running"))
      << a.Actions[1].Detail;
  EXPECT_EQ(a.Actions[2].Detail, "also: " + kDropped);
  EXPECT_EQ(a.Actions[3].Detail, "it's the Chrome you're using; the internet of every Chrome window is cut instead");
  EXPECT_EQ(host.Count("SuspendTree"), 0) << "the browser is never frozen";
  EXPECT_EQ(host.Args("SuspendTreeSparing"), std::vector<std::string>{"600"});
  EXPECT_EQ(host.SuspendedAs(kInjector), 2000) << "frozen as the process found holding the handle";
  EXPECT_EQ(host.Count("KillTree"), 0);
  auto st = host.State();
  ASSERT_EQ(st.Frozen.size(), 1u);
  EXPECT_EQ(st.Frozen[0].PID, kInjector);
  EXPECT_EQ(host.Args("Hold"), std::vector<std::string>{"600"});
  EXPECT_NE(a.Summary.find("It froze inj.exe (pid 600), the program that put its code in"), std::string::npos)
      << a.Summary;

  eng.reset();  // joins the autopsy of the program that put its code in
  auto autopsies = host.Args("Autopsy");
  ASSERT_EQ(autopsies.size(), 1u);
  EXPECT_EQ(autopsies[0], a.ID + " 600");
}

// A second copy of the browser put its code in: its freeze starts from that copy's main process,
// named as the copy's instance found it, so a pid another process took since is not frozen.
struct SecondCopyCase {
  std::string name;
  std::int64_t mainNow;  // the creation time of the process at the copy's main pid now
  std::set<std::uint32_t> frozen;
};

class SecondCopy : public BrowserReads, public ::testing::WithParamInterface<SecondCopyCase> {};

TEST_P(SecondCopy, FreezeStartsFromItsMainAsFound) {
  const auto& c = GetParam();
  host.Window = {.Visible = true, .Answered = true};
  host.Add({.pid = 700, .created = c.mainNow, .image = kChromeExe, .parent = kExplorer});
  host.Add({.pid = 701, .created = 7010, .image = kChromeExe, .parent = 700});
  procinfo::BrowserInstance copy = inst;
  copy.Main = 700;
  copy.MainCreate = 7000;
  copy.PIDs = {700, 701};
  host.Browsers[700] = copy;
  host.Browsers[701] = copy;
  host.Holders.push_back({701, kMain, kWriteAndThreads});
  browser();
  decide(read());
  EXPECT_EQ(host.SuspendedAs(700), 7000) << "the copy's main frozen as its instance found it";
  std::set<std::uint32_t> frozen;
  for (const auto& f : host.State().Frozen) frozen.insert(f.PID);
  EXPECT_EQ(frozen, c.frozen);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, SecondCopy,
    ::testing::Values(SecondCopyCase{"MainAsFound", 7000, {700, 701}},
                      // Only the process holding the handle, named as it was found.
                      SecondCopyCase{"MainPidTakenSince", 7001, {701}}),
    [](const auto& info) { return info.param.name; });

TEST_F(BrowserReads, BrowserStartedSuspendedIsStoppedWholeWithItsStarter) {
  host.Sign(R"(C:\Windows\explorer.exe)", "Microsoft Windows");
  host.Add({.pid = 400, .created = 900, .image = kDropped, .parent = kExplorer});
  host.Add({.pid = kMain, .created = kMainCT, .image = kChromeExe, .parent = 400});
  inst.CreatedSuspended = true;
  inst.Starter = 400;
  inst.StarterImage = kDropped;
  inst.StarterCreate = 900;
  browser();
  decide(read());

  auto a = lastSaved();
  EXPECT_EQ(a.Tier, config::TierCritical);
  EXPECT_EQ(a.Title.find(" inside Chrome: a copy of it"), std::string::npos) << a.Title;
  EXPECT_NE(a.Title.find("a Chrome started suspended by inj.exe"), std::string::npos) << a.Title;
  ASSERT_EQ(words(a), (std::vector<std::string>{"freeze", "kill", "block-program"}));
  EXPECT_EQ(a.Actions[0].Detail,
            "3 process(es) frozen: that whole Chrome (from its main process, pid 500) and what started it: inj.exe "
            "(pid 400)");
  EXPECT_EQ(a.Actions[1].Detail, "once the evidence was saved");
  EXPECT_EQ(a.Actions[2].Detail, "what started it: " + kDropped) << "never the browser itself";
  EXPECT_EQ(host.Args("SuspendTree"), std::vector<std::string>{"500"}) << "from the main process";
  EXPECT_EQ(host.SuspendedAs(kMain), kMainCT) << "the main process as the browser's instance found it";

  eng.reset();  // joins the autopsy
  auto kills = host.Args("KillTree");
  std::sort(kills.begin(), kills.end());
  EXPECT_EQ(kills, (std::vector<std::string>{"400", "500"}));
  EXPECT_EQ(host.KilledAs(kMain), kMainCT);
  // The autopsy runs beside the test: only the order of the calls says what came first.
  bool autopsied = false;
  for (const auto& c : host.Calls()) {
    if (c.op == "Autopsy") autopsied = true;
    if (c.op == "KillTree") {
      EXPECT_TRUE(autopsied) << "pid " << c.args << " ended before the autopsy";
    }
  }
}

// The real app reading its own decoy retires the decoy; no tier's freeze or kill reaches it.
// A decision that fails midway (a fault below it throws) must not keep its browser locked: the
// next read through the same browser is decided, not queued forever behind the lost unlock.
TEST_F(BrowserReads, ADecisionThatThrowsLetsGoOfItsBrowser) {
  browser();
  std::atomic<bool> armed{true};
  // Once it has thrown it looks at nothing: the engine's looks still under way at the teardown
  // call it while the engine goes.
  host.OnWaitingCall([&](const std::string&, std::stop_token) {
    if (armed && eng->PartsForTesting().browsers.LockedHosts() > 0 && armed.exchange(false))
      throw std::runtime_error("a fault mid-decision");
  });
  decide(read());
  ASSERT_FALSE(armed) << "the fault never ran while the browser was locked";
  // Checked before deciding again: a lost unlock would make the next decision wait for ever.
  ASSERT_EQ(eng->PartsForTesting().browsers.LockedHosts(), 0u);
  EXPECT_EQ(eng->PartsForTesting().longChecks.LongChecks(), 0);

  decide(read());
  EXPECT_EQ(lastSaved().Baits.front().Path, kLogins);
}

TEST_F(BrowserReads, TheRealAppReadingItsDecoyIsNeitherFrozenNorKilled) {
  const std::string telegram = testing::kTelegramHome + R"(\Telegram.exe)";
  const std::string keys = testing::kTelegramHome + R"(\tdata\key_datas)";
  constexpr std::uint32_t kApp = 700;
  addBait("telegram", "Telegram", keys);
  cfg.Responses[std::string(config::TierWarn)] = {"freeze", "kill"};
  host.Add({.pid = kApp, .created = 7000, .image = telegram, .parent = kExplorer});
  host.Sign(telegram, "Telegram FZ-LLC");
  configure();
  auto a = read(kApp, keys);
  a.Image = telegram;
  decide(a);

  auto got = lastSaved();
  EXPECT_EQ(got.Kind, "decoy-retired");
  EXPECT_EQ(got.Tier, config::TierWarn);
  EXPECT_EQ(words(got), std::vector<std::string>{});
  // Frozen before its signature was checked, it is let go once the check says it is the real app.
  EXPECT_EQ(host.Args("SuspendTree"), std::vector<std::string>{"700"});
  EXPECT_EQ(host.Args("Resume"), std::vector<std::string>{"700"});
  EXPECT_TRUE(host.State().Frozen.empty());
  EXPECT_EQ(host.Count("Hold"), 0);
  EXPECT_EQ(host.Count("RetireDecoy"), 1);
  eng.reset();  // joins whatever the decision started
  EXPECT_EQ(host.Count("KillTree"), 0);
}

}  // namespace
}  // namespace veq::engine
