// The activity log's Touch while the one-minute flush writes: every method holds the recorder's
// one lock, the write included, so a touch that lands during a write waits for it. Four threads
// touch while a fifth flushes (a real write each time, as every touch dirties the log); each
// touch is timed alone and the p50 and p99 are printed. Beside it, the floor: the same threads
// taking a bare mutex and bumping a counter, with none of the system's code in the path.
//   veq_bench_activity [touches per thread]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "platform/testing/machine_root.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 4;

struct Figures {
  double p50us, p99us;
  long flushes;
};

Figures measure(int perThread, const std::function<void()>& touch, const std::function<void()>& flush) {
  std::vector<std::vector<double>> times(kThreads);
  std::atomic<bool> done{false};
  std::atomic<long> flushes{0};
  std::thread flusher([&] {
    while (!done) {
      flush();
      ++flushes;
    }
  });
  std::vector<std::thread> touchers;
  for (int t = 0; t < kThreads; ++t)
    touchers.emplace_back([&, t] {
      times[t].reserve(static_cast<std::size_t>(perThread));
      for (int i = 0; i < perThread; ++i) {
        auto a = Clock::now();
        touch();
        times[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  for (auto& t : touchers) t.join();
  done = true;
  flusher.join();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
  return {at(0.50), at(0.99), flushes.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto root = veq::testing::UseTempMachine();
  if (!root) {
    std::fprintf(stderr, "machine root: %s\n", root.error().message().c_str());
    return 1;
  }
  auto rec = veq::activity::Recorder::Open(veq::activity::File(), nullptr, veq::Now(), nullptr);
  auto touched = measure(
      perThread, [&] { rec->Touch(veq::Now(), false); }, [&] { rec->Flush(); });

  std::mutex mu;
  long counter = 0;
  auto floor = measure(
      perThread,
      [&] {
        std::lock_guard lock(mu);
        ++counter;
      },
      [&] { std::this_thread::yield(); });

  std::printf("touch, flushes writing:  p50 %.2f us  p99 %.2f us  (%d touches, %ld flushes)\n", touched.p50us,
              touched.p99us, kThreads * perThread, touched.flushes);
  std::printf("floor, bare mutex:       p50 %.2f us  p99 %.2f us\n", floor.p50us, floor.p99us);
  veq::testing::RemoveTree(*root);
  return 0;
}
