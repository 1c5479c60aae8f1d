// The clipboard bait's hidden helpers: the guard helper's loop that the service runs in each
// desktop session, the release of the clipboard from frozen programs and the test clipper.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "clipbait/clipbait.h"
#include "cli/selftest.h"

namespace CLI {
class App;
}

namespace veq::cli {
class Run;
}

namespace veq::config {
struct State;
}

namespace veq::cli::detail {

// What the guard helper's loop works with; tests give their own.
struct ClipGuardIO {
  std::function<Status()> start;
  std::function<Result<std::optional<clipbait::Finding>>(const clipbait::Coin&)> cycle;
  std::function<void()> finish;
  std::function<void()> stop;
  // The next input line; none at the end of the input (or at an over-long line), or once the
  // stop is asked for.
  std::function<std::optional<std::string>(std::stop_token)> readLine;
  // Writes one output line, without its end.
  std::function<void(const std::string&)> write;
  std::function<std::chrono::steady_clock::time_point()> now;
  // A random share between 0 and `most`, both ends included.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds most)> share;
  // Since the person's last input; zero when unknown (then they count as present).
  std::function<std::chrono::milliseconds()> idle;
  std::chrono::nanoseconds idleNeed{0}, spacing{0}, period{0};  // zero: the defaults
  std::chrono::nanoseconds word = std::chrono::seconds(60);       // the wait for the service's word
  std::chrono::nanoseconds tick{0};  // how long one wait for a line lasts; zero: the period
};

// Runs the guard until its input ends: a bait when the schedule allows and the person is away,
// or at once on a "bait" line; each outcome written as JSON lines.
Status runClipGuard(ClipGuardIO io);

// Whether the state's frozen processes name this one (pid and creation time).
bool engineFroze(const config::State& st, std::uint32_t pid, std::int64_t created);

// The process ids among the arguments, the others passed over.
std::vector<std::uint32_t> pidArgs(const std::vector<std::string>& args);

// What the clipboard test reaches besides the self-tests' operations; tests give their own.
struct ClipTestOps {
  std::function<Status()> signal;                      // the service's test-pending signal
  std::function<std::optional<std::string>()> result;  // the clipboard test file's text, if any
  std::function<void()> removeResult;
  std::chrono::milliseconds wait{std::chrono::seconds(30)};
  std::chrono::milliseconds settle{1500};  // between the request and the signal
};
ClipTestOps SystemClipTestOps();

// `veq clipboard test`: the service puts a bait out at once while a harmless fake clipper runs.
Status runClipboardTest(Run& run, const SelfTestOps& ops, const ClipTestOps& clip);
// Prints why a test the guard reported on failed; the error "test failed".
Status clipboardTestFailed(const clipbait::TestResult& r, const std::string& logPath);

using AddCommand = std::function<CLI::App*(std::string group, std::string name, std::string args,
                                           std::string description, std::function<Status()> run)>;
// Registers the hidden helpers with the root.
void clipboardHelpers(const AddCommand& add, Run& run);

}  // namespace veq::cli::detail
