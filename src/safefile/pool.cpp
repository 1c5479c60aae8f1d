#include "safefile/pool.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/runner.h"

namespace veq::safefile {
namespace {

constexpr std::int64_t kWarnEvery = 60;  // seconds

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

// Look tasks run on the guarded runner: a task beyond the idle workers gets a new worker, so no
// task ever waits behind one that is stuck, and the runner's count is what bounds the looks. It
// lives as long as the process: a look stuck in a file call must not hold up the program's exit,
// so it is never torn down.
GuardedRunner& runner() {
  static GuardedRunner* r = new GuardedRunner({.limit = kPoolSize, .log = [](std::string_view line) {
                                                 logLine(std::string(line));
                                               }});  // intentionally never destroyed, see above
  return *r;
}

}  // namespace

void SetLog(LogFunc log) {
  g_log.store(log ? std::make_shared<LogFunc>(std::move(log)) : nullptr);
}

bool Go(std::function<void()> fn) {
  bool started = runner().Go("a file look", [fn = std::move(fn)](std::stop_token) {
    if (auto gate = g_gate.load()) (*gate)();
    fn();
  });
  if (started) return true;
  // Either all looks are taken or no thread could be made for this one: it is not started.
  if (runner().Running() < static_cast<std::size_t>(kPoolSize)) return false;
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
int LooksUnderWay() { return static_cast<int>(runner().Running()); }
void SetClockForTests(std::function<std::int64_t()> now) {
  g_clock.store(now ? std::make_shared<std::function<std::int64_t()>>(std::move(now)) : nullptr);
}
void ResetWarningForTests() { g_lastWarning.store(0); }
void SetTaskGateForTests(std::function<void()> gate) {
  g_gate.store(gate ? std::make_shared<std::function<void()>>(std::move(gate)) : nullptr);
}
}  // namespace detail

}  // namespace veq::safefile
