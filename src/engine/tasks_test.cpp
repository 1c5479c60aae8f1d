#include "engine/tasks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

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
    for (int i = 0; i < 10; ++i)
      tasks.Start([&] {
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        --running;
        ++ran;
      });
    ASSERT_TRUE(testing::WaitFor([&] { return running == 3; }));
    EXPECT_EQ(most, 3);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(most, 3);
}

}  // namespace
}  // namespace veq::engine
