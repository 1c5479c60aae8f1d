/*
 * Installs the companion app when it is wanted but absent, and saves and restores it around a
 * program update. KeepApp waits, then calls ensureApp, which finds the release, downloads the
 * asset into a waiting file and hands that to the installer. The outcome of each pass sets the
 * next wait through keepAppWait. Paths and actions come from the shared Operations(), which are
 * asked again on each pass, so a changed setting takes effect without a restart. backupApp must
 * run before restoreApp, and its answer has to be passed on as hadApp.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "base/timex.h"
#include "install/programfiles.h"
#include "platform/fs.h"
#include "update/internal.h"

namespace veq::update {

namespace {

using namespace std::chrono_literals;

// This platform's releases carry the companion app.
constexpr bool kPlatformHasApp = true;

}  // namespace

// For v1.0.0 this gives rod-uda_v1.0.0_windows_amd64.exe. An empty name means the platform has no
// app, and ensureApp then does nothing.
std::string AppAssetName(std::string_view tag) {
  if (!kPlatformHasApp) return {};
  return fmt::format("rod-uda_{}_{}_{}.exe", tag, "windows", "amd64");
}

bool fileExists(std::string_view path) { return platform::Stat(path).has_value(); }

bool AppArrives() {
  auto& ops = Operations();
  return kPlatformHasApp && ops.AppWanted() && !fileExists(ops.InstalledApp());
}

// Compares the whole message, so ensureApp must return kNoApp unwrapped; with added context
// KeepApp would keep retrying instead of stopping.
bool noAppInRelease(const Error& e) { return e.message() == kNoApp; }

// True means this call installed the app, false that there was nothing to do, and an error that
// the attempt failed. KeepApp relies on the difference for its waits and its callback.
Result<bool> ensureApp(const Context& ctx, std::string_view version, std::string_view folder) {
  auto& ops = Operations();
  const std::string asset = AppAssetName(version);
  // These checks need no network, so an unwanted or present app costs no request.
  if (asset.empty() || !Updatable(version) || !ops.AppWanted() || fileExists(ops.InstalledApp())) return false;
  auto rel = published(ctx, version);
  if (!rel) return Fail(rel.error());
  if (!lookup(rel->second, asset)) return Fail(std::string(kNoApp));
  auto app = fetchListed(ctx, rel->first, rel->second, asset, kProgramCap);
  if (!app) return Fail(app.error());
  if (auto st = platform::MkdirAll(folder); !st) return Fail(st.error());
  const std::string waiting = AppBeside(joinPath(folder, "veq-" + std::string(str::TrimSpace(version)) + ".exe"));
  auto st = writeFile(waiting, *app, true);
  Result<bool> out = false;
  // Someone may have switched the app off or put one in place while it downloaded.
  if (!st) {
    out = Fail(st.error());
  } else if (ops.AppWanted() && !fileExists(ops.InstalledApp())) {
    if (auto in = ops.InstallAppFile(waiting); !in) out = Fail(in.error());
    else out = true;
  }
  (void)platform::RemoveFile(waiting);
  (void)platform::RemoveFile(waiting + ".part");
  // From the write onward each path ends here, after the waiting file and its partial file were
  // removed, so a failed install leaves neither behind on purpose.
  return out;
}

// Zero or one failure gives 1 hour, two give 2, five give 16, and the sixth doubling result of 32
// is cut to 24. The loop ends once 24 hours is reached, so a large failure count can't overflow.
std::chrono::nanoseconds keepAppWait(int failures) {
  auto wait = std::chrono::nanoseconds(1h);
  for (int i = 1; i < failures && wait < 24h; ++i) wait *= 2;
  return std::min<std::chrono::nanoseconds>(wait, 24h);
}

void KeepApp(std::stop_token stop, std::string_view version, const LogFn& log, const std::function<void()>& installed,
             const WaitFn& wait) {
  // Nothing signals this condition variable and its predicate stays false, so the wait ends by
  // time or by the stop token, and false tells the loop to quit.
  auto sleep = wait ? wait : WaitFn([](std::stop_token s, std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, s, d, [] { return false; });
    return !s.stop_requested();
  });
  std::chrono::nanoseconds next = 2min;
  int failures = 0;
  for (;;) {
    if (!sleep(stop, next)) return;
    auto got = ensureApp(Context::WithTimeout(15min, stop), version, Dir());
    failures = got ? 0 : failures + 1;
    next = keepAppWait(failures);
    if (!got) {
      // Trying again can't help when the release lists no app, so the keeper ends for good.
      if (noAppInRelease(got.error())) return;
      if (log) log(fmt::format("app: fetching the VEQ app of {}: {} (next try in {})", version, got.error(), FormatDuration(next)));
      continue;
    }
    if (*got) {
      if (log) log(fmt::format("app: installed the VEQ app of {} (signature and checksum verified)", version));
      if (installed) installed();
    }
  }
}

Result<bool> backupApp(std::string_view backup) {
  auto& ops = Operations();
  (void)platform::RemoveFile(backup);
  if (!fileExists(ops.InstalledApp())) return false;
  if (auto st = ops.CopyFile(ops.InstalledApp(), backup); !st) return Fail(st.error());
  return true;
}

// hadApp must be what backupApp returned: true copies the backup back, false means the app now in
// place has to go.
Status restoreApp(std::string_view backup, bool hadApp) {
  auto& ops = Operations();
  const std::string app = ops.InstalledApp();
  if (hadApp) return ops.CopyFile(backup, app);
  if (!fileExists(app)) return {};
  // The failed update brought the first app: it goes aside, and away once nothing runs it.
  std::string aside = fmt::format("{}.old-{}", app, Now().UnixNano());
  // Windows lets a running program be renamed but not deleted, so the name is freed at once and
  // deletion is left for later. The nanosecond stamp keeps names apart.
  if (auto st = platform::Rename(app, aside); !st) return st;
  install::ScheduleDelete(aside);
  return {};
}

}  // namespace veq::update
