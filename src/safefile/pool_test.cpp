#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/machine_root.h"
#include "safefile/pool.h"
#include "safefile/safefile.h"

namespace veq::safefile {
namespace {

using namespace std::chrono_literals;

// Waits until the condition holds, failing the test after the deadline.
template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.emplace(PoolOptions{.log =
                                  [this](const std::string& line) {
                                    std::lock_guard lock(mu_);
                                    lines_.push_back(line);
                                  },
                              .clock = [this] { return now_.load(); }});
  }
  void TearDown() override {
    release_.set_value();
    EXPECT_TRUE(waitFor([] { return detail::LooksUnderWay() == 0; }));
    pool_.reset();
  }
  // Fills the pool with tasks that wait for the end of the test.
  void fill() {
    for (int i = 0; i < kPoolSize; ++i) ASSERT_TRUE(Go([gate = gate_] { gate.wait(); })) << i;
    ASSERT_EQ(detail::LooksUnderWay(), kPoolSize);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  std::atomic<std::int64_t> now_{1'000'000};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<ScopedPool> pool_;  // last: its looks end before what they use
};

const std::string kWarning =
    "VEQ's file looks are all taken (32 under way, some stuck: a file that never answers): new ones are refused until "
    "they end";

TEST_F(PoolTest, The33rdLookIsRefusedAtOnce) {
  fill();
  EXPECT_FALSE(Go([] {}));
  auto [v, why] = BoundedWhy<int>(1h, [] { return 7; });  // answered without waiting the hour
  EXPECT_EQ(v, 0);
  EXPECT_EQ(why, kBusyText);
  auto sig = Signature("C:\\x.exe", 1h);
  EXPECT_EQ(sig.Error, "not checked: " + std::string(kBusyText));
  EXPECT_EQ(sig.Unchecked, "busy");
  EXPECT_TRUE(sig.Unknown);
  EXPECT_EQ(detail::LooksUnderWay(), kPoolSize);
}

TEST_F(PoolTest, WarnsAtMostOnceAMinute) {
  fill();
  EXPECT_FALSE(Go([] {}));
  EXPECT_EQ(lines(), std::vector<std::string>{kWarning});
  now_ += 59;
  EXPECT_FALSE(Go([] {}));
  EXPECT_EQ(lines().size(), 1u);
  now_ += 1;
  EXPECT_FALSE(Go([] {}));
  EXPECT_EQ(lines().size(), 2u);
  // Without a log the refusal still moves the last warning.
  SetLog(nullptr);
  now_ += 60;
  EXPECT_FALSE(Go([] {}));
  SetLog([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
  EXPECT_FALSE(Go([] {}));
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(PoolTest, CrashingLookIsLoggedAndFreesItsSlot) {
  ASSERT_TRUE(Go([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(waitFor([&] { return detail::LooksUnderWay() == 0 && !lines().empty(); }));
  EXPECT_EQ(lines(), std::vector<std::string>{"PANIC in a file look: boom"});
  auto [v, why] = BoundedWhy<std::string>(20ms, []() -> std::string { throw std::runtime_error("again"); });
  EXPECT_EQ(v, "");
  EXPECT_EQ(why, kTooSlowText);
  ASSERT_TRUE(waitFor([&] { return lines().size() == 2; }));
  EXPECT_EQ(lines()[1], "PANIC in a file look: again");
}

TEST_F(PoolTest, LateValueIsDroppedAndItsSlotFreedWhenItEnds) {
  auto gate = gate_;
  auto [v, why] = BoundedWhy<int>(10ms, [gate] {
    gate.wait();
    return 42;
  });
  EXPECT_EQ(v, 0);
  EXPECT_EQ(why, kTooSlowText);
  EXPECT_EQ(detail::LooksUnderWay(), 1);  // still under way until its call returns
  auto [z, zwhy] = BoundedWhy<int>(0ns, [gate] {
    gate.wait();
    return 1;
  });
  EXPECT_EQ(zwhy, kTooSlowText);
  EXPECT_EQ(Bounded<int>(10s, [] { return 5; }), 5);
}

// A look stuck in a file call holds up no other: every admitted look starts at once, whatever
// mix of idle and busy workers the earlier looks left behind.
TEST_F(PoolTest, EveryAdmittedLookStartsWhileOthersAreStuck) {
  for (int burst : {1, 3, 2, 7, 5, 16, 9, kPoolSize}) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < burst; ++i)
      ASSERT_TRUE(Go([gate, &started] {
        started.fetch_add(1);
        gate.wait();
      })) << burst;
    EXPECT_TRUE(waitFor([&] { return started.load() == burst; })) << "burst of " << burst << ": " << started.load();
    release.set_value();
    ASSERT_TRUE(waitFor([] { return detail::LooksUnderWay() == 0; }));
  }
}

// A pool of its own has its own 32 looks; at the end of its scope the pool before is back.
TEST_F(PoolTest, AScopedPoolHasItsOwnLooks) {
  fill();
  {
    ScopedPool own(PoolOptions{});
    EXPECT_EQ(detail::LooksUnderWay(), 0);
    EXPECT_EQ(Bounded<int>(10s, [] { return 5; }), 5);
  }
  EXPECT_EQ(detail::LooksUnderWay(), kPoolSize);
  EXPECT_FALSE(Go([] {}));
}

TEST(PoolNoLogTest, LooksRunWithoutALog) {
  ScopedPool pool(PoolOptions{});
  auto [v, why] = BoundedWhy<std::string>(10s, [] { return std::string("done"); });
  EXPECT_EQ(v, "done");
  EXPECT_EQ(why, "");
}

}  // namespace
}  // namespace veq::safefile
