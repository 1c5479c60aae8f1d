// The service's side of the companion app: watching one launch for its "shown" marker, and the
// tray keeper's memory of which sign-ins have their icon and were offered the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "logx/logx.h"
#include "session/session.h"

namespace veq::service {

// The app's program is a file and the web runtime it needs resolves.
Status appReady();

// What the watcher needs of one launched app.
struct AppProcess {
  std::function<session::ExitState()> Exited;
  std::function<void()> Terminate;
};

// Whether the launch showed its alert: the marker appeared, or the app exited cleanly (when that
// counts), or the limit passed and the app is left running (terminateOnTimeout false). The time
// waited is the sum of the steps slept.
bool waitAppShown(const AppProcess& proc, const std::function<bool()>& shown, bool terminateOnTimeout,
                  bool cleanExitCounts, std::chrono::nanoseconds limit, std::chrono::nanoseconds step,
                  const std::function<void(std::chrono::nanoseconds)>& sleep);

// One sign-in: a person who signs out and in again, even into the same session, is a new one.
struct TrayLogon {
  std::uint32_t Session = 0;
  std::int64_t At = 0;  // Unix nanoseconds
  auto operator<=>(const TrayLogon&) const = default;
};

struct TrayStart {
  TrayLogon Logon;
  bool Icon = false;
  bool Window = false;
  bool operator==(const TrayStart&) const = default;
};

// The tray loop's memory for the life of the service; used by the one tray task only.
struct TrayKeeper {
  static constexpr int kMaxFailures = 15;
  std::set<TrayLogon> IconStarted;
  std::set<TrayLogon> WindowSeen;
  std::map<TrayLogon, int> Failures;

  // What to start on this tick for the current sign-ins (session to sign-in time). A due icon
  // counts as started at once; a sign-in is considered for the window once; the sign-ins no
  // longer listed are forgotten.
  std::vector<TrayStart> plan(const std::vector<session::SignIn>& signIns, bool iconOn, bool windowAtSignIn, Time now);
  // A start of this tick failed: counted, and tried again while below the limit.
  void failed(const TrayStart& s, bool iconFailed, bool windowFailed);
};

// What the tray keeper is handed by the service.
struct TrayDeps {
  std::shared_ptr<logx::Logger> log;
  std::function<Time()> now;
  std::function<std::optional<config::Config>()> settings;
  // The say-once limiter.
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  // Writes the public status now.
  std::function<void()> publish;
  // Runs fn here; a crash in it is logged and swallowed.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
};

// Keeps the app's icon running in every sign-in, and opens its window once as a person signs in.
class Tray {
 public:
  explicit Tray(TrayDeps deps) : deps(std::move(deps)) {}
  // A tick every 3 s, until stop.
  void loop(std::stop_token stop);
  void tick(TrayKeeper& keeper, Time now);

 private:
  TrayDeps deps;
};

}  // namespace veq::service
