#include "service/companion.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "config/config.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/wts.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/open_folder.h"
#include "platform/testing/web_runtime.h"
#include "service/service.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;

// A launched app on a fake clock: it writes the marker, or exits, once that much time was slept.
struct FakeApp {
  std::optional<std::chrono::nanoseconds> markerAt, exitAt;
  std::uint32_t code = 0;
  std::chrono::nanoseconds clock{0};
  bool terminated = false;
  int looks = 0;

  bool wait(bool terminateOnTimeout) {
    AppProcess proc{[this] {
                      if (terminated) return session::ExitState{true, 1};
                      if (exitAt && clock >= *exitAt) return session::ExitState{true, code};
                      return session::ExitState{};
                    },
                    [this] { terminated = true; }};
    auto shown = [this] {
      ++looks;
      return markerAt && clock >= *markerAt;
    };
    return waitAppShown(proc, shown, terminateOnTimeout, true, 30s, 500ms, [this](auto d) { clock += d; });
  }
};

TEST(WaitAppShown, MarkerExitAndTimeOut) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> markerAt, exitAt;
    std::uint32_t code;
    bool admin;  // ended on time-out
    bool shown, terminated;
    std::chrono::nanoseconds waited;
  };
  const std::vector<Case> cases = {
      {"marker at once", 0s, {}, 0, true, true, false, 0s},
      {"marker after 29 s", 29s, {}, 0, true, true, false, 29s},
      {"marker at 30 s, the last look", 30s, {}, 0, true, true, false, 30s},
      {"none in 30 s: ended", {}, {}, 0, true, false, true, 30s},
      {"a clean exit without the marker", {}, 2s, 0, true, true, false, 2s},
      {"exit code 3 without the marker", {}, 2s, 3, true, false, false, 2s},
      {"exit code 3 with the marker written just before", 2s, 2s, 3, true, true, false, 2s},
      {"a standard user's app is left running", {}, {}, 0, false, true, false, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app{c.markerAt, c.exitAt, c.code};
    EXPECT_EQ(app.wait(c.admin), c.shown);
    EXPECT_EQ(app.terminated, c.terminated);
    EXPECT_EQ(app.clock, c.waited);
  }
  // 61 looks before the time-out, one after ending it.
  FakeApp none;
  EXPECT_FALSE(none.wait(true));
  EXPECT_EQ(none.looks, 62);
}

session::SignIn signIn(std::uint32_t session, Time at) { return {session, at}; }

TEST(TrayKeeper, WindowOnlyNearTheSignIn) {
  const Time now = Time::FromUnix(1'800'000'000);
  struct Case {
    const char* name;
    std::chrono::seconds ago;
    bool window;
  };
  const std::vector<Case> cases = {
      {"2 min ago", 120s, true},         {"just under 3 min", 179s, true}, {"3 min ago", 180s, false},
      {"30 s ahead of our clock", -30s, true}, {"60 s ahead", -60s, true},     {"61 s ahead", -61s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayKeeper k;
    const Time at = Time::FromUnixNano(now.UnixNano() - std::chrono::nanoseconds(c.ago).count());
    auto starts = k.plan({signIn(2, at)}, true, true, now);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].Icon);
    EXPECT_EQ(starts[0].Window, c.window);
    // Considered once: the next tick starts nothing.
    EXPECT_TRUE(k.plan({signIn(2, at)}, true, true, now).empty());
  }
  // The setting turned on after the sign-in was seen opens nothing.
  TrayKeeper k;
  EXPECT_EQ(k.plan({signIn(2, now)}, true, false, now), (std::vector<TrayStart>{{{2, now.UnixNano()}, true, false}}));
  EXPECT_TRUE(k.plan({signIn(2, now)}, true, true, now).empty());
}

TEST(TrayKeeper, IconsFailuresSignOutAndTheSwitch) {
  const Time now = Time::FromUnix(1'800'000'000);
  const Time old = Time::FromUnix(1'700'000'000);
  TrayKeeper k;
  const std::vector<session::SignIn> both = {signIn(1, old), signIn(2, old)};
  // Icon off: nothing; on: once in each sign-in.
  EXPECT_TRUE(k.plan(both, false, true, now).empty());
  EXPECT_EQ(k.plan(both, true, true, now).size(), 2u);
  EXPECT_TRUE(k.plan(both, true, true, now).empty());
  // Off and on again: started once more.
  EXPECT_TRUE(k.plan(both, false, true, now).empty());
  EXPECT_EQ(k.plan(both, true, true, now).size(), 2u);

  // Session 2's icon fails: retried each tick up to 15 failures, then never.
  int tries = 0;
  for (int tick = 0; tick < 30; ++tick) {
    k.failed({{2, old.UnixNano()}, true, false}, true, false);
    auto starts = k.plan(both, true, true, now);
    if (starts.empty()) break;
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Logon.Session, 2u);
    ++tries;
  }
  EXPECT_EQ(tries, TrayKeeper::kMaxFailures - 1);
  EXPECT_TRUE(k.plan(both, true, true, now).empty());

  // Signing out and in again, even into the same session, is a new sign-in.
  const Time again = Time::FromUnix(1'799'999'990);
  EXPECT_TRUE(k.plan({signIn(1, old)}, true, true, now).empty());
  EXPECT_FALSE(k.Failures.contains({2, old.UnixNano()}));
  auto starts = k.plan({signIn(1, old), signIn(2, again)}, true, true, now);
  EXPECT_EQ(starts, (std::vector<TrayStart>{{{2, again.UnixNano()}, true, true}}));

  // A failed window inside its 3 minutes is tried again.
  k.failed(starts[0], false, true);
  EXPECT_EQ(k.plan({signIn(1, old), signIn(2, again)}, true, true, now),
            (std::vector<TrayStart>{{{2, again.UnixNano()}, false, true}}));
}

// The app started by the service itself: two people signed in, a stand-in app in the install
// folder that records its start in a box and acts by the person it runs as.
class CompanionApp_ : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting the app in a person's session needs root";
    auto alex = AddPerson("alex", 4242, false);
    auto sam = AddPerson("sam", 4243, true);
    ASSERT_FALSE(veq::testing::InstallWebRuntime().empty());
    ASSERT_TRUE(platform::MkdirAll(paths::InstallDir()));
    ASSERT_TRUE(veq::testing::HostChmod(root(), 0755));
    signedIn = Time::FromUnix(1'800'000'000);
    const std::int64_t t = ToFiletime(signedIn);
    ASSERT_TRUE(platform::SetSessions({{1, alex.sid, platform::WtsConnectState::Active, t, 0, true},
                                       {2, sam.sid, platform::WtsConnectState::Active, t, 0, true}}));
  }
  void TearDown() override {
    // The stand-ins still waiting.
    for (const auto& f : box.Files("pid-")) {
      std::string pid = box.Read(f);
      pid.erase(pid.find_last_not_of('\n') + 1);
      (void)std::system(("kill " + pid + " 2>/dev/null").c_str());
    }
    MachineRootFixture::TearDown();
  }
  // The app: records "pid-<uid><first argument>", then runs the body.
  void app(const std::string& body) {
    const std::string prog = paths::InstalledApp();
    ASSERT_TRUE(platform::WriteFile(prog, "#!/bin/sh\necho $$ > " + box.host() + "/pid-$(id -u)$1\n" + body + "\n"));
    ASSERT_TRUE(veq::testing::HostChmod(Host(prog), 0755));
  }
  std::string logText() { return platform::ReadFile(paths::LogFile()).value_or(""); }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  veq::testing::OpenFolder box;
  Time signedIn;
};

TEST_F(CompanionApp_, AnAlertOpensTheAppInEverySessionAndThePopupWhereItDidntShow) {
  // alex's app fails (exit 3); sam's keeps running until the test marks it shown.
  app("[ \"$(id -u)\" = 4242 ] && exit 3\nexec sleep 60");
  alerts::Alert a;
  a.ID = "20270115-080000-abcd";
  // A marker left from an earlier launch for this alert doesn't count as shown.
  ASSERT_TRUE(platform::MkdirAll(paths::AppDir()));
  ASSERT_TRUE(platform::WriteFile(paths::AppShownFile(1, a.ID), ""));

  std::mutex mu;
  std::vector<std::uint32_t> popups;
  Server srv(false, Options{});
  ASSERT_TRUE(srv.roles().host.telling.OpenApp(a, [&](std::uint32_t s) {
    std::lock_guard lock(mu);
    popups.push_back(s);
  }));
  auto got = [&] {
    std::lock_guard lock(mu);
    return popups;
  };
  ASSERT_TRUE(veq::testing::WaitFor([&] { return !got().empty(); }, 60s)) << logText();
  EXPECT_EQ(got(), std::vector<std::uint32_t>{1});
  EXPECT_NE(logText().find("desktop app: didn't show alert " + a.ID + " in session 1 (exit code 3): the popup instead"),
            std::string::npos)
      << logText();

  // sam's app shows it: the watch takes its marker away and starts no popup.
  ASSERT_TRUE(veq::testing::WaitFor([&] { return !box.Read("pid-4243--alert").empty(); }, 60s));
  const std::string marker = paths::AppShownFile(2, a.ID);
  ASSERT_TRUE(platform::WriteFile(marker, ""));
  EXPECT_TRUE(veq::testing::WaitFor([&] { return !platform::Exists(marker); }, 60s));
  EXPECT_EQ(got(), std::vector<std::uint32_t>{1});
  EXPECT_NE(logText().find("desktop app: opened for alert " + a.ID + " in session 2"), std::string::npos) << logText();
}

TEST_F(CompanionApp_, TheTrayTickStartsTheIconOncePerSignInAndTriesAFailedStartAgain) {
  app("exit 0");
  config::Config cfg;
  cfg.OpenAtStartup = true;
  ASSERT_TRUE(config::SaveConfig(cfg));
  // Session 3 is held by an account this PC no longer knows: its starts fail.
  auto gone = platform::Sid::Parse(platform::MachineSid().str() + "-9999");
  ASSERT_TRUE(gone);
  auto all = platform::Sessions();
  all.push_back({3, *gone, platform::WtsConnectState::Active, ToFiletime(signedIn), 0, true});
  ASSERT_TRUE(platform::SetSessions(all));

  // The tray alone, on the saved settings, with a say-once limiter that says each thing once.
  std::set<std::string> said;
  Tray tray(TrayDeps{
      .log = logx::New(paths::LogFile(), false),
      .now = [] { return Now(); },
      .settings = []() -> std::optional<config::Config> {
        auto c = config::LoadConfig();
        return c ? std::optional<config::Config>(*c) : std::nullopt;
      },
      .once = [&](const std::string& key, std::chrono::nanoseconds) { return said.insert(key).second; },
      .publish = [] {},
      .safe = [](std::string_view, const std::function<void()>& fn) { fn(); },
  });
  TrayKeeper keeper;
  tray.tick(keeper, signedIn.Add(1min));
  ASSERT_NE(logText().find("tray: VEQ's icon started in session 1"), std::string::npos) << logText();
  for (const char* f : {"pid-4242--tray", "pid-4242--elevate", "pid-4243--tray", "pid-4243--elevate"})
    EXPECT_TRUE(veq::testing::WaitFor([&] { return !box.Read(f).empty(); }, 60s)) << f;
  const TrayLogon third{3, signedIn.UnixNano()};
  EXPECT_EQ(keeper.Failures[third], 1);
  std::string log = logText();
  EXPECT_EQ(count(log, "tray: VEQ's icon started in session 1"), 1u) << log;
  EXPECT_EQ(count(log, "tray: VEQ's window opened in session 2 as they signed in"), 1u) << log;
  EXPECT_EQ(count(log, "tray: starting in session 3: icon "), 1u) << log;

  // The next tick starts nothing again where it started, and tries the failed session again.
  tray.tick(keeper, signedIn.Add(1min + 3s));
  log = logText();
  EXPECT_EQ(count(log, "tray: VEQ's icon started in session 1"), 1u) << log;
  EXPECT_EQ(count(log, "tray: VEQ's window opened"), 2u) << log;
  EXPECT_EQ(keeper.Failures[third], 2);

  // With the icon switched off no icon starts.
  cfg.TrayOff = true;
  ASSERT_TRUE(config::SaveConfig(cfg));
  tray.tick(keeper, signedIn.Add(1min + 6s));
  EXPECT_EQ(count(logText(), "tray: VEQ's icon started"), 2u);
}

}  // namespace
}  // namespace veq::service
