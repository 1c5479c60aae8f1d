#include "base/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veq {
namespace {

using namespace std::chrono_literals;

// Waits for cond with a deadline: a broken runner fails the test instead of hanging it.
template <class F>
bool waitFor(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Func() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(GuardedRunner, BoundsJobsAtOnceAndFreesSlots) {
  GuardedRunner runner({.limit = 3});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner.Go("held", [&, gate](std::stop_token) {
      ++started;
      gate.wait();
    }));
  }
  ASSERT_TRUE(waitFor([&] { return started == 3; }));  // all three run at once, none queued
  EXPECT_EQ(runner.Running(), 3u);
  bool ran = false;
  EXPECT_FALSE(runner.Go("fourth", [&](std::stop_token) { ran = true; }));
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return runner.Running() == 0; }));
  std::promise<void> done;
  ASSERT_TRUE(runner.Go("after", [&](std::stop_token) { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

// Workers left with nothing to do end; a job that comes afterwards gets a worker again.
TEST(GuardedRunner, IdleWorkersEndAndLaterJobsStillRun) {
  GuardedRunner runner({.limit = 3, .idle = 20ms});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runner.Go("held", [&, gate](std::stop_token) { ++started; gate.wait(); }));
  ASSERT_TRUE(waitFor([&] { return started == 3; }));
  EXPECT_EQ(runner.Threads(), 3u);
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return runner.Threads() == 0; }));
  EXPECT_EQ(runner.Running(), 0u);
  std::promise<void> done;
  ASSERT_TRUE(runner.Go("after", [&](std::stop_token) { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(GuardedRunner, PanicIsLoggedAndTheRunnerGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> job;
    std::string want;
  } cases[] = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "PANIC in a job: boom"},
      {"other value", [] { throw 42; }, "PANIC in a job: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines log;
    GuardedRunner runner({.limit = 1, .log = log.Func()});
    ASSERT_TRUE(runner.Go("a job", [&](std::stop_token) { c.job(); }));
    ASSERT_TRUE(waitFor([&] { return runner.Running() == 0; }));
    EXPECT_EQ(log.Get(), std::vector<std::string>{c.want});
    std::promise<void> done;
    ASSERT_TRUE(runner.Go("next", [&](std::stop_token) { done.set_value(); }));
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
}

TEST(GuardedRunner, DestructionStopsAndJoinsJobs) {
  std::atomic<bool> sawStop{false}, ended{false};
  std::atomic<bool> started{false};
  {
    GuardedRunner runner({.limit = 2});
    ASSERT_TRUE(runner.Go("waits for stop", [&](std::stop_token stop) {
      started = true;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Bounded, so a runner that never asks ends the test red rather than hung.
      sawStop = cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; }) || stop.stop_requested();
      ended = true;
    }));
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
  }
  EXPECT_TRUE(ended);    // the job ended before the runner was gone
  EXPECT_TRUE(sawStop);  // ended by its stop, not by giving up
}

// A job that starts another as it ends (a watch handing on what it found) while the runner goes:
// the other job's worker is stopped and joined too, and the list of workers is never changed
// under the destructor's feet.
TEST(GuardedRunner, AJobStartedWhileTheRunnerGoesIsJoinedToo) {
  // The runner ends on a thread of its own, which the test gives up on when the end never returns
  // (a worker joined under the lock its job's start waits for). What that thread and the jobs use
  // lives as long as the thread does.
  struct Case {
    std::atomic<bool> started{false}, second{false}, gone{false};
    std::unique_ptr<GuardedRunner> runner;
  };
  auto c = std::make_shared<Case>();
  c->runner = std::make_unique<GuardedRunner>(GuardedRunner::Options{.limit = 4});
  GuardedRunner* runner = c->runner.get();  // the jobs' way to it while it ends
  ASSERT_TRUE(runner->Go("hands on", [c = c.get(), runner](std::stop_token stop) {
    c->started = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    // A refused start leaves `second` false, which the end of the case checks.
    (void)runner->Go("handed on", [c](std::stop_token st) {
      std::mutex m2;
      std::condition_variable_any cv2;
      std::unique_lock l2(m2);
      cv2.wait(l2, st, [] { return false; });  // ends only on its own stop
      c->second = true;
    });
  }));
  ASSERT_TRUE(waitFor([&] { return c->started.load(); }));
  std::thread ender([c] {
    c->runner.reset();
    c->gone = true;
  });
  if (!waitFor([&] { return c->gone.load(); })) {
    ender.detach();  // stuck for good, so it can't be joined; what it uses lives in the shared case
    FAIL() << "the runner's end did not return within 10 s: a job's start on its way out waits for it";
  }
  ender.join();
  EXPECT_TRUE(c->second);  // started, stopped and joined before the runner was gone
}

TEST(RunGuarded, ReportsWhetherTheJobEnded) {
  Lines log;
  EXPECT_TRUE(RunGuarded("quiet", [] {}, log.Func()));
  EXPECT_FALSE(RunGuarded("loud", [] { throw std::logic_error("bad"); }, log.Func()));
  EXPECT_FALSE(RunGuarded("unlogged", [] { throw 1; }, nullptr));
  EXPECT_EQ(log.Get(), std::vector<std::string>{"PANIC in loud: bad"});
}

// A burst of asks while a run is under way costs one more run, with every flag asked for; a throw
// is logged and the next ask still runs; a stop drops what was asked and not begun.
TEST(Coalescer, MergesAsksIntoOneMoreRunAndStops) {
  std::mutex mu;
  std::vector<unsigned> runs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inFirst{false};
  Lines log;
  Coalescer c(
      "upkeep",
      [&](unsigned flags, std::stop_token) {
        {
          std::lock_guard lock(mu);
          runs.push_back(flags);
        }
        if (flags == 1) {
          inFirst = true;
          released.wait();
        }
        if (flags == 8) throw std::runtime_error("boom");
      },
      log.Func());
  auto got = [&] {
    std::lock_guard lock(mu);
    return runs;
  };
  c.Ask(1);
  ASSERT_TRUE(waitFor([&] { return inFirst.load(); }));
  for (int i = 0; i < 1000; ++i) c.Ask(i % 2 == 0 ? 2 : 4);
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return !c.Busy(); }));
  EXPECT_EQ(got(), (std::vector<unsigned>{1, 6}));

  c.Ask(8);
  ASSERT_TRUE(waitFor([&] { return !c.Busy(); }));
  EXPECT_EQ(log.Get(), std::vector<std::string>{"PANIC in upkeep: boom"});
  c.Ask(2);
  ASSERT_TRUE(waitFor([&] { return !c.Busy(); }));
  EXPECT_EQ(got().size(), 4u) << "a run after a throw";

  c.Stop();
  c.Ask(2);
  EXPECT_FALSE(c.Busy());
  EXPECT_EQ(got().size(), 4u);
}

}  // namespace
}  // namespace veq
