#include "engine/tasks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/child_process.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;

// Tasks beyond the limit wait their turn instead of each taking a thread, and every one runs
// before the owner is gone.
TEST(Tasks, AtMostTheLimitRunAtOnceAndEveryOneRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0}, ran{0};
  {
    Tasks tasks(3);
    // Declared after the tasks, so a failed assertion opens the gate before they are joined.
    struct Gate {
      std::mutex& mu;
      std::condition_variable& cv;
      bool& open;
      ~Gate() {
        {
          std::lock_guard lock(mu);
          open = true;
        }
        cv.notify_all();
      }
    } gate{mu, cv, open};
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(tasks.Start([&] {
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        --running;
        ++ran;
      }));
    ASSERT_TRUE(testing::WaitFor([&] { return running == 3; }));
    EXPECT_EQ(most, 3);
  }
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(most, 3);
}

// With every worker busy and the waiting line full, Start says no and StartOrRunHere does the work
// on the caller's thread: nothing is lost.
TEST(Tasks, FullLineRefusesStartAndRunsHere) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> holding{0}, ran{0};
  std::thread::id here = std::this_thread::get_id(), ranOn;
  {
    Tasks tasks(1, 1);
    ASSERT_TRUE(tasks.Start([&] {
      ++holding;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }));
    ASSERT_TRUE(testing::WaitFor([&] { return holding == 1; }));
    ASSERT_TRUE(tasks.Start([&] { ++ran; }));
    EXPECT_FALSE(tasks.Start([&] { ran += 100; }));
    tasks.StartOrRunHere([&] {
      ranOn = std::this_thread::get_id();
      ++ran;
    });
    EXPECT_EQ(ranOn, here);
    EXPECT_EQ(ran, 1);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace veq::engine
