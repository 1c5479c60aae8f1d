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
  // The wait from the loop's start to its first check: 5 to 20 minutes, or the test build's own.
  std::function<std::chrono::nanoseconds()> firstCheck;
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
  // ---- the learning notice and the app news ----
  // Starts the command's "notify" with the envelope in every active session.
  std::function<session::Launched(const std::string& envelope)> notify;
  // ---- the companion app ----
  // Keeps the running version's app in place until stop; `installed` runs after each install.
  std::function<void(std::stop_token, const std::function<void()>& installed)> keepApp;
  // Refreshes the app's machine entries for the version.
  std::function<Status(const std::string& version)> refreshApp;
  // Marks the what's-new list fresh for the version.
  std::function<Status(const std::string& version)> markFresh;
  // The version the what's-new list was first marked fresh for; "" when never.
  std::function<std::string()> whatsNewBase;
  // The app comes with this version: wanted, and not installed yet.
  std::function<bool()> appArrives;
  std::function<bool()> appWanted;
  // The app's program is in place and its web runtime resolves.
  std::function<bool()> appAvailable;
};

// Fills what the caller left unset with the real ones (state file, wall clock, random jitter,
// the update package, the hidden detached start).
void FillUpdateJobs(UpdateJobs& jobs);

// The first check after firstCheck (5 to 20 minutes), then one about every day, until stop.
void updateLoop(UpdateJobs& jobs, std::stop_token stop);
// One automatic check: find, download, verify and hand over to a newer release.
void checkForUpdate(UpdateJobs& jobs, std::stop_token stop);
// Records a check's outcome in the state's update record; a failure is ignored.
void recordUpdate(UpdateJobs& jobs, const std::string& latest, const std::string& result);
// One pass of the learning-end notice.
void learningCheck(UpdateJobs& jobs);

// At service start: the app's entries refreshed once per version, a what's-new list the install
// could not mark marked now, and the app news owed after an update that brings the app.
void appNewsStart(UpdateJobs& jobs);
// Tells the owed app news once it can be told, or drops it; one check at a time.
void appNewsCheck(UpdateJobs& jobs);
// "show", "wait" or "drop" for owed news.
std::string appNewsNow(const config::State& state, bool wanted, bool available, const Time& now);

}  // namespace veq::service
