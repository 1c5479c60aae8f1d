#include "service/companion.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veq::service
