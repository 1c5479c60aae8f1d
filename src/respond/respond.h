// The person's answers to an alert: release (undo every containment, of one alert or of all),
// kill (evidence first, then the frozen processes), resume (let them run again and give blocked
// programs their internet back, trusting nothing). They run in the elevated command, change the
// state under its lock, tell the service (control 129) and record the outcome on the alert.
//   auto [report, err] = respond::Kill("a1b2");
//   for (const auto& l : report.Lines) print("✓ " + l);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::respond {

// What an answer did, in the order the steps ran.
struct Report {
  std::vector<std::string> Lines;   // done
  std::vector<std::string> Errors;  // failed
};

// An answer's report and the error of the call itself (a failed load or state update).
struct Answer {
  respond::Report Report;
  std::optional<Error> Err;
};

// The neighbours an answer uses, so that tests can make any of them fail.
struct Ops {
  std::function<Result<config::State>()> loadState;
  std::function<Status(const std::function<Status(config::State&)>&)> updateState;
  std::function<Result<config::Config>()> loadConfig;
  std::function<Result<alerts::Alert>(std::string_view id)> loadAlert;
  std::function<Result<alerts::Alert>(std::string_view id, const std::function<void(alerts::Alert&)>&)> updateAlert;
  std::function<Result<std::vector<alerts::Alert>>(int n)> listAlerts;
  std::function<bool(std::uint32_t pid, std::int64_t createTime)> alive;
  // The process of that pid and creation time only.
  std::function<Status(std::uint32_t pid, std::int64_t createTime)> resume;
  std::function<Status(std::uint32_t pid, std::int64_t createTime)> kill;
  std::function<Status()> unisolate;
  std::function<Status(const std::string& path)> unblockProgram;
  std::function<Status(const std::vector<std::string>& names)> enableAdapters;
  // Control 129 to the service; its result is not looked at.
  std::function<void()> released;
  // An autopsy run here for an alert whose processes still run (settings may be absent).
  std::function<Result<alerts::Autopsy>(const alerts::Alert& a, const config::Config* cfg, const config::State& st)>
      autopsy;
  std::function<Time()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The system's own: state and alert files, real processes, the filtering platform, the service.
Ops SystemOps();

Answer Release(std::string_view alertID, const Ops& ops = SystemOps());
Answer Kill(std::string_view alertID, const Ops& ops = SystemOps());
Answer Resume(std::string_view alertID, const Ops& ops = SystemOps());
// Saves evidence of an alert whose frozen processes still run; adds at most one line.
void Preserve(const alerts::Alert& a, Report& report, const Ops& ops = SystemOps());

// The alert once its autopsy has finished or the limit has passed, polling every 500 ms; a load
// error is returned at once.
Result<alerts::Alert> Wait(std::string_view alertID, std::chrono::nanoseconds limit,
                           const std::function<Result<alerts::Alert>(std::string_view)>& load,
                           const std::function<Time()>& now, const std::function<void(std::chrono::nanoseconds)>& sleep);

}  // namespace veq::respond
