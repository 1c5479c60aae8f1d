// The activity log and the weekly summary in the service: the engine's touches and the DNS
// filter's blocked count go into the log; the 5-minute job sends the summary when it is due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "activity/activity.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/secrets.h"
#include "logx/logx.h"
#include "service/neighbours.h"

namespace veq::service {

// The DNS filter's blocked count of one day.
struct BlockedDay {
  std::string day;
  std::int64_t blocked = 0;
};

// What the activity log and the weekly summary are handed by the service.
struct ActivityDeps {
  std::shared_ptr<logx::Logger> log;
  std::function<Time()> now;
  std::function<std::optional<config::Config>()> settings;
  // The phone channel when one is set up and on.
  std::function<std::optional<config::PhoneConfig>()> phoneChannel;
  // Runs fn here; a crash in it is logged and swallowed.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  // The DNS filter's blocked count of the day; none while the filter is off or not there.
  std::function<std::optional<BlockedDay>()> blockedToday;
  // Hands the engine the hook its touches go to.
  std::function<void(std::function<void(const Time& day, bool quiet)>)> onTouch;
  // Sends on the desk's tasks; false when the task could not be queued.
  std::function<bool(std::string_view what, PhoneTask fn)> startPhoneTask;
};

class Activity {
 public:
  explicit Activity(ActivityDeps deps) : deps(std::move(deps)) {}

  // Opens the log (seeded from the newest 500 alerts) and hands the engine its touch hook.
  void start();
  // Records the DNS filter's blocked count of the day and writes the log when it changed.
  void save();
  // Sends the weekly summary on a task of its own when it is due.
  void weeklyCheck();

 private:
  ActivityDeps deps;
  // Set once at start, before the loops that read it.
  std::shared_ptr<activity::Recorder> activity_;
  std::atomic<bool> weeklySending_{false};
};

}  // namespace veq::service
