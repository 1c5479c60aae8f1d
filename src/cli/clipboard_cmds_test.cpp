// The guard helper's loop with a made-up guard, clock and input: when baits go out, what each
// outcome writes, and the service's word after a finding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/strings.h"
#include "cli/clipboard_cmds.h"
#include "platform/testing/child_process.h"

namespace veq::cli::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using veq::testing::WaitFor;
using Clock = std::chrono::steady_clock;

class GuardLoop {
 public:
  GuardLoop() {
    io.start = [] { return Status{}; };
    io.cycle = [this](const clipbait::Coin& c) -> Result<std::optional<clipbait::Finding>> {
      std::lock_guard lock(mu);
      coins.push_back(c);
      if (outcomes.empty()) return std::optional<clipbait::Finding>{};
      auto r = outcomes.front();
      outcomes.erase(outcomes.begin());
      return r;
    };
    io.finish = [this] { ++finished; };
    io.stop = [this] { ++stopped; };
    io.readLine = [in = in] { return in->Receive().value_or(std::nullopt); };
    io.write = [this](const std::string& l) {
      std::lock_guard lock(mu);
      out.push_back(l);
    };
    io.now = [this] {
      ++nows;
      return start + std::chrono::seconds(clock.load());
    };
    io.share = [this](std::chrono::nanoseconds most) { return shareMax ? most : 0ns; };
    io.idle = [this] { return std::chrono::milliseconds(idle.load()); };
    io.tick = 5ms;
    io.word = 2s;
  }
  ~GuardLoop() {
    in->Send(std::nullopt);
    if (t.joinable()) t.join();
  }
  // Starts the loop and waits until it has read the clock for its first allowed bait time.
  void Run() {
    t = std::thread([this] { result = runClipGuard(io); });
    ASSERT_TRUE(WaitFor([this] { return nows > 0; }, 10s));
  }
  void Line(const std::string& l) { in->Send(l); }
  void End() {
    in->Send(std::nullopt);
    t.join();
  }
  std::vector<std::string> Coins() {
    std::lock_guard lock(mu);
    return coins;
  }
  std::vector<std::string> Out() {
    std::lock_guard lock(mu);
    return out;
  }

  ClipGuardIO io;
  std::shared_ptr<Channel<std::optional<std::string>>> in = std::make_shared<Channel<std::optional<std::string>>>();
  std::mutex mu;
  std::vector<std::string> coins, out;
  std::vector<Result<std::optional<clipbait::Finding>>> outcomes;
  std::atomic<int> finished{0}, stopped{0};
  std::atomic<int> nows{0};
  std::atomic<long> clock{0};          // seconds since the start
  std::atomic<long> idle{0};           // milliseconds
  bool shareMax = false;
  Clock::time_point start = Clock::now();
  std::thread t;
  Status result;
};

TEST(ClipGuard, TheScheduleWaitsForItsTimeAndAnIdlePerson) {
  struct Case {
    std::string name;
    long at;           // seconds after the start
    long idleMs;
    bool shareMax;     // the random share at its largest
    bool bait;
  } cases[] = {
      {"before 30 s", 29, 3600'000, false, false},
      {"at 30 s", 30, 3600'000, false, true},
      {"at 44 s with the whole share", 44, 3600'000, true, false},
      {"at 45 s with the whole share", 45, 3600'000, true, true},
      {"idle under 10 min", 60, 599'000, false, false},
      {"no input information", 60, 0, false, false},
  };
  for (const auto& c : cases) {
    GuardLoop g;
    g.shareMax = c.shareMax;
    g.idle = c.idleMs;
    g.Run();
    g.clock = c.at;
    if (c.bait) {
      EXPECT_TRUE(WaitFor([&] { return !g.Coins().empty(); }, 10s)) << c.name;
    } else {
      std::this_thread::sleep_for(100ms);  // some twenty check periods; none may bait
      EXPECT_TRUE(g.Coins().empty()) << c.name;
    }
    g.End();
    EXPECT_TRUE(g.result) << c.name;
    EXPECT_EQ(g.stopped, 1) << c.name;
  }
}

TEST(ClipGuard, ForcedBaitsAndWhatEachOutcomeWrites) {
  GuardLoop g;
  clipbait::Finding unproven;
  unproven.Coin = "tron";
  unproven.Interrupted = true;
  g.outcomes = {Fail(clipbait::Skipped("the clipboard holds more than text (format 8)")), Fail("clipbait: broken"),
                std::optional<clipbait::Finding>{}, std::optional<clipbait::Finding>{unproven}};
  g.Run();
  g.Line("done");  // no finding waits for a word: ignored
  // The fifth line is the service's word about the finding; the sixth the fifth attempt.
  for (int i = 0; i < 6; ++i) g.Line("bait");
  ASSERT_TRUE(WaitFor([&] { return g.Coins().size() == 5; }, 10s));
  g.End();
  EXPECT_THAT(g.Coins(), ElementsAre("bitcoin", "ethereum", "tron", "bitcoin-segwit", "bitcoin"));
  const auto out = g.Out();
  const std::string all = str::Join(out, "\n");
  EXPECT_THAT(all, HasSubstr(R"x("result":"skipped","reason":"the clipboard holds more than text (format 8)")x"));
  EXPECT_THAT(all, HasSubstr(R"({"log":"clipboard bait: clipbait: broken"})"));
  EXPECT_THAT(all, HasSubstr(R"("result":"error","reason":"clipbait: broken")"));
  EXPECT_THAT(all, HasSubstr(R"("result":"untouched"})"));
  EXPECT_THAT(all, HasSubstr(R"({"finding":{)"));
  EXPECT_THAT(all, HasSubstr(R"("result":"unproven","reason":"the mouse or keyboard was used midway")"));
  EXPECT_EQ(g.finished, 1) << "the finding's round ended once the word came";
}

TEST(ClipGuard, ASkipBacksTheScheduleOff) {
  for (bool skip : {true, false}) {
    GuardLoop g;
    g.idle = 3600'000;
    if (skip) g.outcomes = {Fail(clipbait::Skipped("someone started using the PC"))};
    g.Run();
    g.clock = 30;
    ASSERT_TRUE(WaitFor([&] { return g.Coins().size() == 1; }, 10s));
    g.clock = 30 + 5 * 60;  // a quarter of the spacing later
    if (skip) {
      EXPECT_TRUE(WaitFor([&] { return g.Coins().size() == 2; }, 10s));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(g.Coins().size(), 1u);
      g.clock = 30 + 20 * 60;
      EXPECT_TRUE(WaitFor([&] { return g.Coins().size() == 2; }, 10s));
    }
    g.End();
  }
}

TEST(ClipGuard, AFindingWaitsForTheServicesWord) {
  GuardLoop g;
  g.io.word = 50ms;
  clipbait::Finding f;
  f.PID = 42;
  g.outcomes = {std::optional<clipbait::Finding>{f}};
  g.Run();
  g.Line("bait");
  ASSERT_TRUE(WaitFor([&] { return g.finished == 1; }, 10s));
  g.End();
  const std::string all = str::Join(g.Out(), "\n");
  EXPECT_THAT(all, HasSubstr("no word from the service about the clipper; letting it go"));
  EXPECT_THAT(all, Not(HasSubstr("\"test\""))) << "a proven finding is no test result";
}

TEST(ClipGuard, AFailedStartEndsIt) {
  GuardLoop g;
  g.io.start = [] { return Status(Fail("clipbait: could not create the guard's window")); };
  auto s = runClipGuard(g.io);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "clipbait: could not create the guard's window");
}

TEST(PidArgs, WordsArePassedOver) {
  EXPECT_THAT(pidArgs({"12", "abc", "34", "", "-1", "4294967296"}), ElementsAre(12u, 34u));
}

}  // namespace
}  // namespace veq::cli::detail
