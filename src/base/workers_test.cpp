#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veq {
namespace {

using namespace std::chrono_literals;
using Posted = Workers::Posted;

// Waits for cond with a generous deadline: a broken pool fails the test instead of hanging it.
template <class F>
bool waitFor(F cond) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Jobs that hold until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  std::atomic<int> holding{0};
  void Hold(const std::stop_token& st = {}) {
    ++holding;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [&] { return open; });
    --holding;
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Each key's jobs run in the order posted and never two at once, whatever the number of workers.
TEST(Workers, KeepsOrderPerKeyAndOneJobPerKeyAtATime) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    std::mutex mu;
    std::map<Workers::Key, std::vector<int>> seen;
    std::map<Workers::Key, int> inKey;
    bool overlap = false;
    {
      Workers pool({.threads = threads, .bound = 10000});
      for (int i = 0; i < 200; ++i) {
        Workers::Key key = static_cast<Workers::Key>(i % 5);
        ASSERT_EQ(pool.Post(key,
                            [&, key, i](std::stop_token) {
                              {
                                std::lock_guard lock(mu);
                                overlap = overlap || ++inKey[key] > 1;
                                seen[key].push_back(i);
                              }
                              std::this_thread::yield();
                              std::lock_guard lock(mu);
                              --inKey[key];
                            }),
                  Posted::kQueued);
      }
    }  // the destructor runs what waits
    EXPECT_FALSE(overlap);
    ASSERT_EQ(seen.size(), 5u);
    for (auto& [key, order] : seen) {
      ASSERT_EQ(order.size(), 40u) << key;
      for (std::size_t j = 0; j < order.size(); ++j) EXPECT_EQ(order[j], static_cast<int>(key + 5 * j));
    }
  }
}

// A job posted to a key whose worker is busy waits for that worker, even with another one idle.
TEST(Workers, BusyKeyKeepsItsNextJobWhileOtherKeysRun) {
  Gate gate;
  std::atomic<bool> second{false}, other{false};
  Workers pool({.threads = 2, .bound = 100});
  ASSERT_EQ(pool.Post(1, [&](std::stop_token) { gate.Hold(); }), Posted::kQueued);
  ASSERT_TRUE(waitFor([&] { return gate.holding == 1; }));
  ASSERT_EQ(pool.Post(1, [&](std::stop_token) { second = true; }), Posted::kQueued);
  ASSERT_EQ(pool.Post(2, [&](std::stop_token) { other = true; }), Posted::kQueued);
  ASSERT_TRUE(waitFor([&] { return other.load(); }));
  EXPECT_FALSE(second);
  EXPECT_EQ(pool.Waiting(), 1u);
  gate.Open();
  ASSERT_TRUE(waitFor([&] { return second.load(); }));
}

// Different keys run side by side, up to the number of workers and no further; a freed worker
// takes the key that waited.
TEST(Workers, DifferentKeysRunInParallelOnAtMostTheWorkers) {
  Gate gate;
  Workers pool({.threads = 3, .bound = 100});
  for (Workers::Key k = 0; k < 5; ++k) ASSERT_EQ(pool.Post(k, [&](std::stop_token) { gate.Hold(); }), Posted::kQueued);
  ASSERT_TRUE(waitFor([&] { return gate.holding == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.KeysWaiting(), 2u);
  EXPECT_EQ(pool.Waiting(), 2u);
  gate.Open();
  ASSERT_TRUE(waitFor([&] { return pool.Running() == 0 && pool.Waiting() == 0; }));
  EXPECT_EQ(pool.Threads(), 3u);
}

// Workers left with nothing to do end; work posted afterwards gets a worker again.
TEST(Workers, AnIdlePoolShrinksBackAndStartsAgain) {
  Gate gate;
  std::atomic<int> ran{0};
  Workers pool({.threads = 3, .bound = 100, .idle = 20ms});
  for (Workers::Key k = 0; k < 3; ++k) ASSERT_EQ(pool.Post(k, [&](std::stop_token) { gate.Hold(); }), Posted::kQueued);
  ASSERT_TRUE(waitFor([&] { return gate.holding == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  ASSERT_TRUE(waitFor([&] { return pool.Threads() == 0; }));
  for (Workers::Key k = 0; k < 2; ++k) ASSERT_EQ(pool.Post(k, [&](std::stop_token) { ++ran; }), Posted::kQueued);
  ASSERT_TRUE(waitFor([&] { return ran == 2; }));
  EXPECT_LE(pool.Threads(), 2u);
}

// Past the bound the caller is told and the job is not run; the jobs taken all run.
TEST(Workers, FullPoolRefusesAndSaysSo) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    Workers pool({.threads = 1, .bound = 2});
    ASSERT_EQ(pool.Post(1, [&](std::stop_token) { gate.Hold(); ++ran; }), Posted::kQueued);
    ASSERT_TRUE(waitFor([&] { return gate.holding == 1; }));  // running: no longer waiting
    EXPECT_EQ(pool.Post(1, [&](std::stop_token) { ++ran; }), Posted::kQueued);
    EXPECT_EQ(pool.Post(2, [&](std::stop_token) { ++ran; }), Posted::kQueued);
    EXPECT_EQ(pool.Post(3, [&](std::stop_token) { ran += 100; }), Posted::kFull);
    EXPECT_EQ(pool.Waiting(), 2u);
    gate.Open();
  }
  EXPECT_EQ(ran, 3);
}

// A stop, asked directly or from outside, reaches the running job, drops what waits and refuses
// what comes after.
TEST(Workers, StopEndsRunningJobsAndDropsWaiting) {
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside);
    Gate gate;
    std::stop_source service;
    std::atomic<int> ran{0};
    {
      Workers::Options o{.threads = 2, .bound = 100};
      if (outside) o.stop = service.get_token();
      Workers pool(std::move(o));
      ASSERT_EQ(pool.Post(1, [&](std::stop_token st) { gate.Hold(st); }), Posted::kQueued);
      ASSERT_TRUE(waitFor([&] { return gate.holding == 1; }));
      for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.Post(1, [&](std::stop_token) { ++ran; }), Posted::kQueued);
      if (outside) service.request_stop();
      else pool.Stop();
      EXPECT_EQ(pool.Waiting(), 0u);
      EXPECT_EQ(pool.Post(2, [&](std::stop_token) { ++ran; }), Posted::kStopped);
      ASSERT_TRUE(waitFor([&] { return gate.holding == 0; }));  // the gate never opened
    }
    EXPECT_EQ(ran, 0);
  }
}

// The destructor waits for the job under way and runs every job still waiting before it returns.
TEST(Workers, DestructionRunsWhatWaitsAndJoins) {
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> finished{false};
  std::thread opener;
  {
    Workers pool({.threads = 1, .bound = 100});
    ASSERT_EQ(pool.Post(1, [&](std::stop_token) { gate.Hold(); finished = true; }), Posted::kQueued);
    ASSERT_TRUE(waitFor([&] { return gate.holding == 1; }));
    for (Workers::Key k = 2; k < 22; ++k) ASSERT_EQ(pool.Post(k, [&](std::stop_token) { ++ran; }), Posted::kQueued);
    opener = std::thread([&] {
      waitFor([&] { return pool.Threads() == 0; });  // the end has begun: it has let go of its workers
      gate.Open();
    });
  }
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran, 20);
}

// A job that throws is logged and the worker goes on; Drop takes back what waits for one key.
TEST(Workers, PanicIsLoggedAndDropTakesBackAKeysWork) {
  std::mutex mu;
  std::vector<std::string> lines;
  Gate gate;
  std::atomic<int> ran{0};
  {
    Workers pool({.threads = 1,
                  .bound = 100,
                  .name = "a test job",
                  .log = [&](std::string_view l) {
                    std::lock_guard lock(mu);
                    lines.emplace_back(l);
                  }});
    ASSERT_EQ(pool.Post(1, [](std::stop_token) { throw std::runtime_error("boom"); }), Posted::kQueued);
    ASSERT_EQ(pool.Post(1, [&](std::stop_token) { gate.Hold(); }), Posted::kQueued);
    ASSERT_TRUE(waitFor([&] { return gate.holding == 1; }));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(pool.Post(2, [&](std::stop_token) { ran += 10; }), Posted::kQueued);
    ASSERT_EQ(pool.Post(3, [&](std::stop_token) { ++ran; }), Posted::kQueued);
    EXPECT_EQ(pool.Drop(2), 4u);
    EXPECT_EQ(pool.Drop(9), 0u);
    EXPECT_EQ(pool.Waiting(), 1u);
    gate.Open();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"PANIC in a test job: boom"}));
}

}  // namespace
}  // namespace veq
