#include "safefile/pool.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace veq::safefile {
namespace {

constexpr std::int64_t kWarnEvery = 60;  // seconds

std::atomic<int> g_looks{0};
std::atomic<std::int64_t> g_lastWarning{0};
std::atomic<std::shared_ptr<LogFunc>> g_log;
std::atomic<std::shared_ptr<std::function<std::int64_t()>>> g_clock;
std::atomic<std::shared_ptr<std::function<void()>>> g_gate;

std::int64_t nowUnix() {
  if (auto c = g_clock.load()) return (*c)();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void logLine(const std::string& line) {
  if (auto l = g_log.load(); l && *l) (*l)(line);
}

// Worker threads for look tasks. `idle_` counts the workers that hold no task (waiting, or just
// made and not yet waiting); a task queued beyond them gets a new worker, so no task ever waits
// behind one that is stuck. A task's slot is given back under the lock, right before its worker
// counts itself idle again, so the workers never outnumber the 32 tasks Go admits. The workers
// live as long as the process: a look stuck in a file call must not hold up the program's exit,
// so the pool is never torn down.
class Workers {
 public:
  void Run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_) {
      try {
        threads_.emplace_back([this](std::stop_token) { loop(); });
      } catch (...) {
        queue_.pop_back();  // no worker for it: the task is not taken
        throw;
      }
      ++idle_;
    } else {
      cv_.notify_one();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      g_looks.fetch_sub(1);
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  std::size_t idle_ = 0;
};

Workers& workers() {
  static Workers* w = new Workers();  // intentionally never destroyed, see above
  return *w;
}

}  // namespace

void SetLog(LogFunc log) {
  g_log.store(log ? std::make_shared<LogFunc>(std::move(log)) : nullptr);
}

bool Go(std::function<void()> fn) {
  if (g_looks.fetch_add(1) + 1 <= kPoolSize) {
    try {
      workers().Run([fn = std::move(fn)] {
        try {
          if (auto gate = g_gate.load()) (*gate)();
          fn();
        } catch (const std::exception& e) {
          logLine(fmt::format("PANIC in a file look: {}", e.what()));
        } catch (...) {
          logLine("PANIC in a file look: unknown exception");
        }
      });
    } catch (const std::exception&) {
      // No thread could be made for it: the look is not started and its slot is given back.
      g_looks.fetch_sub(1);
      return false;
    }
    return true;
  }
  g_looks.fetch_sub(1);
  std::int64_t now = nowUnix();
  std::int64_t last = g_lastWarning.load();
  if (now - last >= kWarnEvery && g_lastWarning.compare_exchange_strong(last, now)) {
    logLine(fmt::format(
        "VEQ's file looks are all taken ({} under way, some stuck: a file that never answers): new ones are refused "
        "until they end",
        kPoolSize));
  }
  return false;
}

namespace detail {
int LooksUnderWay() { return g_looks.load(); }
void SetClockForTests(std::function<std::int64_t()> now) {
  g_clock.store(now ? std::make_shared<std::function<std::int64_t()>>(std::move(now)) : nullptr);
}
void ResetWarningForTests() { g_lastWarning.store(0); }
void SetTaskGateForTests(std::function<void()> gate) {
  g_gate.store(gate ? std::make_shared<std::function<void()>>(std::move(gate)) : nullptr);
}
}  // namespace detail

}  // namespace veq::safefile
