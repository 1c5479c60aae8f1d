// The safe self-tests: `veq test` (a harmless copy reads a bait) and `veq miners test` (a
// harmless copy logs in at the fake mining pool), with the hidden commands their copies run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "cli/testcopy.h"
#include "config/config.h"
#include "config/test_request.h"
#include "config/secrets.h"
#include "config/state.h"

namespace CLI {
class App;
}

namespace veq::cli {
class Run;
}

namespace veq::cli::detail {

// Everything the self-tests reach outside; tests replace parts, the rest is the system's.
struct SelfTestOps {
  std::function<std::string()> serviceState;  // "running", "stopped", ...
  std::function<Result<config::State>()> loadState;
  std::function<Result<config::Config>()> loadConfig;
  std::function<Result<config::Secrets>()> loadSecrets;
  std::function<Result<std::string>()> ownProgram;  // the bytes of this program's executable
  std::function<Result<std::unique_ptr<TestReader>>(std::string_view content, const std::vector<std::string>& args)>
      start;
  std::function<Status(const config::PendingTest&)> writeRequest;
  std::function<Status()> removeRequest;
  std::function<Result<std::vector<alerts::Alert>>(int n)> listAlerts;
  std::function<std::optional<config::TestPhone>(std::string_view alertID)> loadTestPhone;
  std::function<bool()> appInstalled;
  std::function<Time()> now;
  // The waits run on this clock and sleep; tests move a clock of their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The pool names of the miner trap: the list, else the names its installed rules hold.
  std::function<Result<std::vector<std::string>>()> pools;
  // The machine resolver's IPv4 answers for a name (IPv4-mapped IPv6 text allowed), or its error.
  std::function<Result<std::vector<std::string>>(std::string_view name, std::chrono::milliseconds limit)> resolve;
  std::chrono::milliseconds alertWait{std::chrono::seconds(20)};
  std::chrono::milliseconds minerWait{std::chrono::seconds(40)};
  std::chrono::milliseconds phoneWait{std::chrono::seconds(12)};
  std::chrono::milliseconds lookupWait{std::chrono::seconds(20)};
  std::string logPath;
};
SelfTestOps SystemSelfTestOps();
// The run's injected operations, else the system's (made once).
const SelfTestOps& selfTestOps(const Run& run);

// The bait file a test reads, or "no active baits to test with".
Result<std::string> chooseBait(const config::State& st);
// The name shown for the bait: the Name of the bait listing that path, else its base name.
std::string baitDisplayName(const config::State& st, const std::string& path);
// The newest alert in the list that is a test of this process.
std::optional<alerts::Alert> testAlertOf(const std::vector<alerts::Alert>& list, std::uint32_t pid);
// The short reason shown in the "Caught" row.
std::string testReason(const alerts::Alert& a);
// The "Phone" row: whether it failed, and its text. Fills phone, phoneVia, phoneError.
std::pair<bool, std::string> testPhone(Run& run, const SelfTestOps& ops, const std::string& alertID,
                                       std::map<std::string, std::string>& details);
std::string renderTestResult(const alerts::Alert& a, bool phoneFailed, const std::string& phoneText,
                             bool appInstalled);
// The rows of the miner test's result.
std::string renderMinerResult(const alerts::Alert& a, bool phoneFailed, const std::string& phoneText);
// Whether the name leads to the trap's address alone; else where it leads.
std::pair<bool, std::string> trapLookup(const SelfTestOps& ops, std::string_view name, std::chrono::milliseconds limit);
// "pool." and the first pool name; empty when there are none.
Result<std::string> testPool(const SelfTestOps& ops);
// The fake miner's login line.
std::string minerLogin();

Status runTest(Run& run, const SelfTestOps& ops);
Status runMinerTest(Run& run, const SelfTestOps& ops);

std::function<Status()> testCmd(CLI::App& cmd, Run& run);
std::function<Status()> testReaderCmd(CLI::App& cmd, Run& run);
std::function<Status()> testMinerCmd(CLI::App& cmd, Run& run);

}  // namespace veq::cli::detail
