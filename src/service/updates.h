// The service's upkeep jobs about time passing: the daily update check that downloads a newer
// release and hands over to it, and the one-time notice that learning mode has ended. They run
// over a small host of function values, so a test drives them with its own clock and updater.
//   service::UpdateJobs jobs = server.updateJobs();
//   service::updateLoop(jobs, stop);  // its own task, until stop
//   service::learningCheck(jobs);     // every 5 minutes from the main loop
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "session/session.h"
#include "update/update.h"

namespace veq::service {

struct UpdateJobs {
  std::string running;  // this program's version text
  std::function<void(const std::string&)> log;
  // The service's current settings, read under its lock; none when not loaded.
  std::function<std::optional<config::Config>()> settings;
  std::function<Result<config::State>()> loadState;
  std::function<Status(const std::function<Status(config::State&)>&)> updateState;
  std::function<Time()> now;
  // A uniformly random span below the bound.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
  // Waits the span; false when stop came first.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> wait;
  // Runs a job so that a crash in it is logged with its label and the service goes on.
  std::function<void(const std::string& label, const std::function<void()>&)> guard;
  // ---- the updater ----
  std::function<Result<update::Release>(const update::Context&, const std::string& channel, const std::string& seen)>
      find;
  std::function<Result<std::string>(const update::Context&, const update::Release&, const std::string& channel)>
      download;
  std::function<void(const std::string& kept)> cleanup;
  // Starts the program hidden and detached from the service, and lets it go.
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> detach;
  // ---- the learning notice ----
  // Starts the command's "notify" with the envelope in every active session.
  std::function<session::Launched(const std::string& envelope)> notify;
};

// Fills what the caller left unset with the real ones (state file, wall clock, random jitter,
// the update package, the hidden detached start).
void FillUpdateJobs(UpdateJobs& jobs);

// The first check 5 to 20 minutes after start, then one about every day, until stop.
void updateLoop(UpdateJobs& jobs, std::stop_token stop);
// One automatic check: find, download, verify and hand over to a newer release.
void checkForUpdate(UpdateJobs& jobs, std::stop_token stop);
// Records a check's outcome in the state's update record; a failure is ignored.
void recordUpdate(UpdateJobs& jobs, const std::string& latest, const std::string& result);
// One pass of the learning-end notice.
void learningCheck(UpdateJobs& jobs);

}  // namespace veq::service
