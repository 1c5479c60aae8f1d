#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Work that holds until the test lets it go; shared, so the work may outlive the test's wait.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Hold() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// While one piece of work is stuck, a wait on it ends on the caller's stop or at its deadline,
// and other work still gets its answer (none waits behind the stuck one).
TEST(Task, AWaitEndsOnTheStopOrTheDeadlineWhileTheWorkIsStuck) {
  struct Case {
    std::string name;
    bool stop;  // a stop asked from another thread; else a deadline
  } cases[] = {{"stop", true}, {"deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    Task<int> stuck("stuck", [gate] {
      gate->Hold();
      return 1;
    });
    std::stop_source stop;
    std::jthread stopper;
    if (c.stop) stopper = std::jthread([&] {
      std::this_thread::sleep_for(50ms);  // the wait has begun (or begins already stopped)
      stop.request_stop();
    });
    const auto began = Clock::now();
    auto got = stuck.Wait(stop.get_token(), c.stop ? 30s : 100ms);
    EXPECT_LT(Clock::now() - began, 1s);
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(stuck.Over());

    Task<std::string> other("other", [] { return std::string("answer"); });
    EXPECT_EQ(other.Wait({}, 10s), "answer");
    gate->Open();
    EXPECT_EQ(stuck.Wait({}, 10s), 1);  // the work ended on its own, its answer kept
  }
}

// Work that throws is logged; the wait ends at once with no answer, and later work still runs.
TEST(Task, AThrowEndsTheWaitAndThePoolGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  Task<int> bad("a bad look", []() -> int { throw std::runtime_error("boom"); }, log);
  const auto began = Clock::now();
  EXPECT_FALSE(bad.Wait({}, 30s).has_value());
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_TRUE(bad.Over());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, std::vector<std::string>{"PANIC in a bad look: boom"});
  }
  for (int i = 0; i < 3; ++i) {
    Task<int> next("next", [i] { return i; });
    EXPECT_EQ(next.Wait({}, 10s), i);
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(RunBeside("fire and forget", [ran] { *ran = true; }));
  const auto end = Clock::now() + 10s;
  while (!*ran && Clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(*ran);
}

}  // namespace
}  // namespace veq
