/*
 * Checks the dispatcher with handlers that block on a Gate, so that a test decides when a worker
 * is free and can look at what runs and what waits. The tests push accesses, wait for a state to
 * be reached, then open the gate or stop the service and compare what was handled. The gate
 * outlives the dispatcher in each test that uses one, and has to be opened before the dispatcher's
 * destructor joins the workers.
 */
#include "service/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>

#include "base/scope.h"
#include "platform/testing/child_process.h"

namespace veq::service {
namespace {

using testing::WaitFor;

detect::Access access(std::uint32_t pid, std::string path) {
  detect::Access a;
  a.PID = pid;
  a.Path = std::move(path);
  a.Op = detect::Op::Read;
  return a;
}

// A handler whose calls wait until the test lets them go.
class Gate {
 public:
  void Handle(const detect::Access& a) {
    std::unique_lock lock(mu_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    // Noted on entry, so Started() lists calls that have begun, not ones that have ended. Both
    // lists grow under one lock, so the same index in each belongs to the same call.
    started_.push_back(a);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    // Waiting gives mu_ up, which lets other workers enter and be counted as running. Neither
    // open_ nor released_ is ever reset, so later calls pass straight through.
    cv_.wait(lock, [&] { return open_ || released_.contains(a.PID); });
    --running_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Release(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    released_.insert(pid);
    cv_.notify_all();
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }
  // A copy, so the test can read it while handlers go on adding.
  std::vector<detect::Access> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, maxRunning_ = 0;
  bool open_ = false;
  std::set<std::uint32_t> released_;
  std::vector<detect::Access> started_;
  std::vector<std::thread::id> threads_;
};

TEST(Dispatcher, OneProcessInPushOrderOnOneWorker) {
  Gate gate;
  std::stop_source stop;
  {
    Dispatcher d([&](detect::Access a) { gate.Handle(a); }, stop.get_token());
    for (auto p : {"a", "b", "c"}) ASSERT_TRUE(d.push(access(7, p), nullptr));
    // The shut gate holds "a" in its handler, so "b" and "c" have to queue behind it before
    // anything is let through.
    ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 1; }));
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 3; }));
  }
  auto started = gate.Started();
  EXPECT_EQ(started[0].Path, "a");
  EXPECT_EQ(started[1].Path, "b");
  EXPECT_EQ(started[2].Path, "c");
  auto threads = gate.Threads();
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  // Equal thread IDs alone would not show it, but a maximum of 1 proves that no two accesses of
  // process 7 overlapped.
  EXPECT_EQ(gate.MaxRunning(), 1);
}

TEST(Dispatcher, AtMost64ProcessesAtOnce) {
  Gate gate;
  std::stop_source stop;
  Dispatcher d([&](detect::Access a) { gate.Handle(a); }, stop.get_token());
  ScopeExit letGo([&] { gate.Open(); });  // before the dispatcher waits for its workers
  // One process more than there are slots, so exactly one must be left without a worker.
  for (std::uint32_t pid = 1; pid <= 65; ++pid) ASSERT_TRUE(d.push(access(pid, "x"), nullptr));
  ASSERT_TRUE(WaitFor([&] { return gate.Running() == 64 && d.waitingForSlot() == 1; }));
  EXPECT_EQ(gate.Started().size(), 64u);
  // A freed slot goes to the one still waiting.
  gate.Release(gate.Started()[0].PID);
  ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 65; }));
  gate.Open();
  // 65 accesses ran, yet the last began only after a release had brought the running count down to
  // 63.
  EXPECT_EQ(gate.MaxRunning(), 64);
}

TEST(Dispatcher, DropsAreReportedAtMostOnceAMinute) {
  Gate gate;
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  Dispatcher::Options opts;
  // Time stands still unless the test moves it, so the minute's limit is checked without waiting.
  opts.now = [&] { return t0 + std::chrono::seconds(seconds.load()); };
  Dispatcher d([&](detect::Access a) { gate.Handle(a); }, stop.get_token(), opts);
  ScopeExit letGo([&] { gate.Open(); });
  std::vector<std::int64_t> reports;
  auto report = [&](std::int64_t n) { reports.push_back(n); };
  // One access in hand, 65,536 waiting.
  ASSERT_TRUE(d.push(access(9, "first"), report));
  // The first access must be with a worker before the queue is filled. Still waiting, it would use
  // one of the 65,536 places and a push in the loop could fail.
  ASSERT_TRUE(WaitFor([&] { return gate.Running() == 1; }));
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(d.push(access(9, "w"), report));

  struct Step {
    int at;                          // seconds since the start
    std::vector<std::int64_t> want;  // reports so far
  };
  const std::vector<Step> steps = {
      {0, {1}},      // the first drop of the service's life: at once
      {30, {1}},     // within the minute: counted only
      {30, {1}},
      {61, {1, 3}},  // past the minute: everything since the last report
      {62, {1, 3}},
      {122, {1, 3, 2}},
  };
  // The report at 0 sets the count back to 0. The two drops at 30 and the one at 61 make 3, told
  // because 61 - 0 is over 60. At 62 only a second has passed; at 122 the gap is 61, and the drops
  // at 62 and 122 make 2.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    seconds = s.at;
    EXPECT_FALSE(d.push(access(9, "dropped"), report));
    // The callback runs inside push on this thread, so the list can be read at once and without a
    // lock.
    EXPECT_EQ(reports, s.want);
  }
  // Stopped before the gate opens, so that the 65,536 waiting accesses are given up rather than
  // handled one by one at the end.
  stop.request_stop();
  gate.Open();
}

// A flood of 10,000 accesses from 1,000 processes: the processes share the 64 workers (no thread
// per process), each process's accesses stay in order, and every access is handled exactly once.
TEST(Dispatcher, FloodRunsOnTheFixedWorkersAndHandlesEachAccessOnce) {
  constexpr std::uint32_t kPids = 1000;
  constexpr int kEach = 10;
  Gate gate;
  std::stop_source stop;
  std::mutex mu;
  std::map<std::uint32_t, std::vector<int>> seen;
  {
    Dispatcher d(
        [&](detect::Access a) {
          gate.Handle(a);
          std::lock_guard lock(mu);
          seen[a.PID].push_back(std::stoi(a.Path));
        },
        stop.get_token());
    ScopeExit letGo([&] { gate.Open(); });
    // Pushed in rounds, so each process's ten accesses lie between those of the others. All 10,000
    // fit below the bound of 65,536, so no push may be refused.
    for (int i = 0; i < kEach; ++i)
      for (std::uint32_t pid = 1; pid <= kPids; ++pid) ASSERT_TRUE(d.push(access(pid, std::to_string(i)), nullptr));
    // Every worker holds one access; the other processes wait for a worker, not on a thread.
    ASSERT_TRUE(WaitFor([&] { return gate.Running() == static_cast<int>(kDispatchSlots); }, std::chrono::seconds(60)));
    // 1,000 processes less the 64 being handled leaves 936.
    EXPECT_EQ(d.waitingForSlot(), kPids - kDispatchSlots);
    gate.Open();
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard lock(mu);
          std::size_t n = 0;
          for (auto& [pid, order] : seen) n += order.size();
          return n == kPids * kEach;
        },
        std::chrono::seconds(60)));
  }
  EXPECT_EQ(gate.MaxRunning(), static_cast<int>(kDispatchSlots));
  std::set<std::thread::id> threads;
  for (auto t : gate.Threads()) threads.insert(t);
  EXPECT_LE(threads.size(), kDispatchSlots);
  // The dispatcher's end joined the workers, so seen is read without its mutex. A lost, repeated
  // or swapped access would make a process's list differ from 0 to 9.
  ASSERT_EQ(seen.size(), kPids);
  const std::vector<int> inOrder = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (auto& [pid, order] : seen) ASSERT_EQ(order, inOrder) << pid;
}

TEST(Dispatcher, CrashInHandlerDoesNotStopLaterAccesses) {
  std::vector<std::string> handled, logged;
  std::mutex mu;
  std::stop_source stop;
  {
    auto handler = MakeHandler(
        [](detect::Access& a) {
          if (a.PID != 5) return false;
          a.Path = "C:\\bait.txt";
          return true;
        },
        [&](detect::Access a) {
          if (a.Path == "boom") throw std::runtime_error("boom");
          std::lock_guard lock(mu);
          handled.push_back(a.Path);
        },
        [&](const std::string& line) {
          std::lock_guard lock(mu);
          logged.push_back(line);
        });
    Dispatcher d(handler, stop.get_token());
    ASSERT_TRUE(d.push(access(5, "boom"), nullptr));
    ASSERT_TRUE(d.push(access(5, "after"), nullptr));
    ASSERT_TRUE(d.push(access(5, ""), nullptr));  // named by its recent open
    ASSERT_TRUE(d.push(access(6, ""), nullptr));  // no recent open: dropped
    // Only "after" and the renamed access count here. Process 6 may still be waiting, but the
    // dispatcher's end handles it before the checks below.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return handled.size() == 2;
    }));
  }
  EXPECT_EQ(handled, (std::vector<std::string>{"after", "C:\\bait.txt"}));
  // The throw is logged; the unnamed access of process 6 is dropped without a line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("PANIC handling event: boom\n")) << logged[0];
}

TEST(Dispatcher, StopDropsWhatWaits) {
  Gate gate;
  std::stop_source stop;
  {
    Dispatcher d([&](detect::Access a) { gate.Handle(a); }, stop.get_token());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.push(access(3, std::to_string(i)), nullptr));
    // Access "0" must be in its handler before the stop, or it would be given up like the rest and
    // nothing would have started.
    ASSERT_TRUE(WaitFor([&] { return gate.Running() == 1; }));
    stop.request_stop();
    gate.Open();
    // A push after the stop queues and its worker gives up at once.
    ASSERT_TRUE(d.push(access(4, "late"), nullptr));
  }
  // The stop does not break off the call in hand, but "1" to "4" and "late" never reach the
  // handler.
  ASSERT_EQ(gate.Started().size(), 1u);
  EXPECT_EQ(gate.Started()[0].Path, "0");
}

}  // namespace
}  // namespace veq::service
