#include "safefile/pool.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/process_value.h"
#include "base/runner.h"

namespace veq::safefile {
namespace {

constexpr std::int64_t kWarnEvery = 60;  // seconds

std::atomic<std::int64_t> g_lastWarning{0};
ProcessValue<LogFunc> g_log;
ProcessValue<std::function<std::int64_t()>> g_clock;
ProcessValue<std::function<void()>> g_gate;

std::int64_t nowUnix() {
  if (auto c = g_clock.Get()) return (*c)();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void logLine(const std::string& line) {
  if (auto l = g_log.Get(); l && *l) (*l)(line);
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
  if (log) {
    g_log.Set(std::move(log));
  } else {
    g_log.Clear();
  }
}

bool Go(std::function<void()> fn) {
  bool started = runner().Go("a file look", [fn = std::move(fn)](std::stop_token) {
    if (auto gate = g_gate.Get()) (*gate)();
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
  if (now) {
    g_clock.Set(std::move(now));
  } else {
    g_clock.Clear();
  }
}
void ResetWarningForTests() { g_lastWarning.store(0); }
void SetTaskGateForTests(std::function<void()> gate) {
  if (gate) {
    g_gate.Set(std::move(gate));
  } else {
    g_gate.Clear();
  }
}
}  // namespace detail

}  // namespace veq::safefile
