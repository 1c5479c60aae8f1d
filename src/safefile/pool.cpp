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

std::int64_t nowUnix() {
  if (auto c = g_clock.load()) return (*c)();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void logLine(const std::string& line) {
  if (auto l = g_log.load(); l && *l) (*l)(line);
}

// Worker threads for look tasks. Go admits at most 32 tasks, so the pool never holds more than 32
// threads; a thread that finished a task waits for the next one. The workers live as long as the
// process: a look stuck in a file call must not hold up the program's exit, so the pool is never
// torn down.
class Workers {
 public:
  void Run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ == 0) {
      threads_.emplace_back([this](std::stop_token) { loop(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  int idle_ = 0;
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
    workers().Run([fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        logLine(fmt::format("PANIC in a file look: {}", e.what()));
      } catch (...) {
        logLine("PANIC in a file look: unknown exception");
      }
      g_looks.fetch_sub(1);
    });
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
}  // namespace detail

}  // namespace veq::safefile
