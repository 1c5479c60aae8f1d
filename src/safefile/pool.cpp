#include "safefile/pool.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/runner.h"

namespace veq::safefile {

constexpr std::int64_t kWarnEvery = 60;  // seconds

// Look tasks run on the guarded runner: a task beyond the idle workers gets a new worker, so no
// task ever waits behind one that is stuck, and the runner's count is what bounds the looks.
struct Pool::State {
  explicit State(PoolOptions o) : clock(std::move(o.clock)), gate(std::move(o.gate)) { setLog(std::move(o.log)); }

  void setLog(LogFunc l) { log.store(l ? std::make_shared<const LogFunc>(std::move(l)) : nullptr); }

  std::int64_t nowUnix() const {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void logLine(const std::string& line) const {
    if (auto l = log.load()) (*l)(line);
  }

  const std::function<std::int64_t()> clock;
  const std::function<void()> gate;
  std::atomic<std::shared_ptr<const LogFunc>> log;  // may be set again while looks run
  std::atomic<std::int64_t> lastWarning{0};
  // Last: its workers end before what they use.
  GuardedRunner runner{{.limit = kPoolSize, .log = [this](std::string_view line) { logLine(std::string(line)); }}};
};

Pool::Pool(PoolOptions options) : s_(std::make_unique<State>(std::move(options))) {}

Pool::~Pool() = default;

void Pool::SetLog(LogFunc log) { s_->setLog(std::move(log)); }

bool Pool::Go(std::function<void()> fn) {
  bool started = s_->runner.Go("a file look", [gate = s_->gate, fn = std::move(fn)](std::stop_token) {
    if (gate) gate();
    fn();
  });
  if (started) return true;
  // Either all looks are taken or no thread could be made for this one: it is not started.
  if (s_->runner.Running() < static_cast<std::size_t>(kPoolSize)) return false;
  std::int64_t now = s_->nowUnix();
  std::int64_t last = s_->lastWarning.load();
  if (now - last >= kWarnEvery && s_->lastWarning.compare_exchange_strong(last, now)) {
    s_->logLine(fmt::format(
        "VEQ's file looks are all taken ({} under way, some stuck: a file that never answers): new ones are refused "
        "until they end",
        kPoolSize));
  }
  return false;
}

int Pool::LooksUnderWay() const { return static_cast<int>(s_->runner.Running()); }

namespace {

// The process's pool lives as long as the process: a look stuck in a file call must not hold up
// the program's exit, so it is never torn down.
std::atomic<std::shared_ptr<Pool>>& current() {
  static NoDestructor<std::atomic<std::shared_ptr<Pool>>> p(
      std::shared_ptr<Pool>(new Pool(PoolOptions{}), [](Pool*) {}));  // intentionally never destroyed, see above
  return *p;
}

}  // namespace

ScopedPool::ScopedPool(PoolOptions options)
    : mine_(std::make_shared<Pool>(std::move(options))), previous_(current().exchange(mine_)) {}

ScopedPool::~ScopedPool() {
  current().store(previous_);
  // The test's looks end here, while what they use is still there.
  mine_.reset();
}

void SetLog(LogFunc log) { current().load()->SetLog(std::move(log)); }

bool Go(std::function<void()> fn) { return current().load()->Go(std::move(fn)); }

namespace detail {
int LooksUnderWay() { return current().load()->LooksUnderWay(); }
}  // namespace detail

}  // namespace veq::safefile
