// The service's side of the companion app: is it ready to start, did a launch show its alert, and
// the tray keeper that starts the app's icon once in every sign-in.
#include "service/companion.h"

#include <algorithm>

#include <fmt/format.h>

#include "appsec/appsec.h"
#include "base/runner.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::service {

namespace p = platform;

namespace {
// Polls one launched app until its alert counts as shown, and on a timer starts the tray icon and
// the sign-in window in people's sessions. A tray tick reads the settings, lists the sign-ins,
// lets the keeper plan what is due, launches that, and hands failures back to the keeper. The plan
// marks a start as done before it is launched, so a failed launch is retried only if it is
// reported back. The keeper's sets and counts have no lock and belong to one loop. The launch
// watch keeps nothing between calls.
constexpr std::chrono::seconds kTrayTick{3};
constexpr std::chrono::seconds kWindowEarliest{-60};  // a sign-in clock a little ahead of ours
constexpr std::chrono::seconds kWindowLatest{180};
}  // namespace

Status appReady() {
  const std::string app = paths::InstalledApp();
  auto info = p::Stat(app);
  if (!info) return Fail(info.error());
  if (info->isDir) return Fail(fmt::format("{} isn't a file", app));
  if (auto rt = appsec::ResolveRuntime(); !rt) return Fail(rt.error());
  return {};
}

bool waitAppShown(const AppProcess& proc, const std::function<bool()>& shown, bool terminateOnTimeout,
                  bool cleanExitCounts, std::chrono::nanoseconds limit, std::chrono::nanoseconds step,
                  const std::function<void(std::chrono::nanoseconds)>& sleep) {
  std::chrono::nanoseconds waited{0};
  for (;;) {
    if (shown()) return true;
    if (auto e = proc.Exited(); e.Ended) {
      if (cleanExitCounts && e.Code == 0) return true;
      return shown();  // it may have written the marker just before it ended
    }
    // Checked after the look and before the sleep, so a marker that appears right at the limit
    // still counts: 30 s in steps of 500 ms gives 61 looks.
    if (waited >= limit) break;
    sleep(step);
    waited += step;
  }
  // A standard user's app runs with their own token and shows a locked view: it is left alone.
  if (!terminateOnTimeout) return true;
  proc.Terminate();
  // The marker may have been written between the last look and the app's end.
  return shown();
}

std::vector<TrayStart> TrayKeeper::plan(const std::vector<session::SignIn>& signIns, bool iconOn, bool windowAtSignIn,
                                        Time now) {
  std::vector<TrayStart> starts;
  std::set<TrayLogon> present;
  for (const auto& s : signIns) {
    const TrayLogon key{s.Session, s.At.UnixNano()};
    present.insert(key);
    bool icon = false;
    if (iconOn) {
      auto f = Failures.find(key);
      if (!IconStarted.contains(key) && (f == Failures.end() || f->second < kMaxFailures)) {
        icon = true;
        IconStarted.insert(key);
      }
    } else {
      IconStarted.erase(key);  // turned on again, the icon starts once more
    }
    bool window = false;
    // The insert comes first so that a sign-in is used up even with the setting off; turning it on
    // later opens no window for people already signed in.
    if (WindowSeen.insert(key).second && windowAtSignIn) {
      const auto since = now.Sub(s.At);
      // A sign-in 179 s ago or 60 s ahead of our clock is in range; 180 s ago or 61 s ahead is
      // not.
      window = since >= kWindowEarliest && since < kWindowLatest;
    }
    if (icon || window) starts.push_back({key, icon, window});
  }
  // Signed out: forgotten.
  std::erase_if(IconStarted, [&](const TrayLogon& k) { return !present.contains(k); });
  std::erase_if(WindowSeen, [&](const TrayLogon& k) { return !present.contains(k); });
  std::erase_if(Failures, [&](const auto& kv) { return !present.contains(kv.first); });
  return starts;
}

void TrayKeeper::failed(const TrayStart& s, bool iconFailed, bool windowFailed) {
  if (!iconFailed && !windowFailed) return;
  // Icon and window share one count per sign-in, and both failing in one tick adds one. At 15
  // neither is tried again until a new sign-in, even if the icon is switched off and on.
  const int n = ++Failures[s.Logon];
  if (iconFailed) IconStarted.erase(s.Logon);
  if (windowFailed && n < kMaxFailures) WindowSeen.erase(s.Logon);
}

void Tray::loop(std::stop_token stop) {
  TrayKeeper keeper;
  do {
    deps.safe("tray", [&] { tick(keeper, deps.now()); });
  } while (!StopWithin(stop, kTrayTick));
}

void Tray::tick(TrayKeeper& keeper, Time now) {
  auto cfg = deps.settings();
  if (!cfg) return;
  const std::string app = paths::InstalledApp();
  if (auto info = p::Stat(app); !info || info->isDir) return;
  auto signIns = session::SignIns();
  // Returns without planning: an empty list would make the keeper forget every sign-in and start
  // all the icons again.
  if (!signIns) {
    if (deps.once("tray sessions", std::chrono::hours(1)))
      deps.log->Printf("tray: listing the sessions: {}", signIns.error().message());
    return;
  }
  auto starts = keeper.plan(*signIns, cfg->TrayOn(), cfg->OpenAtStartup, now);
  if (std::any_of(starts.begin(), starts.end(), [](const TrayStart& s) { return s.Icon; })) deps.publish();
  for (const auto& s : starts) {
    const auto id = s.Logon.Session;
    // A default Status is a success, so a start that wasn't due is not counted as failed.
    Status icon, window;
    if (s.Icon) {
      icon = session::LaunchWithInputIn(id, app, {"--tray"}, std::nullopt);
      if (icon) deps.log->Printf("tray: VEQ's icon started in session {}", id);
    }
    if (s.Window) {
      window = session::LaunchWithInputIn(id, app, {"--elevate"}, std::nullopt);
      if (window) deps.log->Printf("tray: VEQ's window opened in session {} as they signed in", id);
    }
    if (icon && window) continue;
    keeper.failed(s, !icon, !window);
    if (deps.once("tray start", std::chrono::minutes(10)))
      deps.log->Printf("tray: starting in session {}: icon {}, window {}", id, icon ? "<nil>" : icon.error().message(),
                  window ? "<nil>" : window.error().message());
  }
}

}  // namespace veq::service
