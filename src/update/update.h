// Updates: release versions and channels, the signed channel manifest and checksum list, and the
// download and installation of a release with a rollback when the new version does not start.
//
//   auto rel = update::Find(ctx, update::Channel(cfg.UpdateChannel), seenLatest);
//   if (rel && update::Newer(running, rel->Tag)) {
//     auto file = update::Download(ctx, *rel, update::Dir(), channel, running);
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/http.h"

namespace veq::update {

// ---- versions and channels ----

// A release tag: major.minor.patch, and a beta number above 0 for a beta.
struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  int Beta = 0;
  int Compare(const Version& other) const;  // -1, 0 or 1
};

// "v1.2.3" or "v1.2.3-beta.4", blanks around it trimmed; anything else (such as "dev") is none.
std::optional<Version> ParseVersion(std::string_view text);
// True when both parse and the candidate is strictly newer.
bool Newer(std::string_view current, std::string_view candidate);
bool IsBeta(std::string_view text);
// A release build can update itself; a development build cannot.
bool Updatable(std::string_view text);
// "beta" for the word beta in any case, blanks trimmed; "stable" for anything else.
std::string Channel(std::string_view text);

inline constexpr std::string_view kSumsName = "SHA256SUMS.txt";

struct Release {
  std::string Tag;
  Time Published;
  std::string Notes;
  std::map<std::string, std::string> Lists;  // checksum-list name -> SHA-256 of that list

  // It has this platform's checksum list.
  bool complete() const { return Lists.contains(std::string(kSumsName)); }
  std::string fileURL(std::string_view name) const;
};

Status Allowed(std::string_view channel, const Release& r);
// The newest complete release the channel allows; of equal versions the earlier one.
std::optional<Release> Newest(std::string_view channel, const std::vector<Release>& releases);

using Context = platform::HttpContext;

// Whether this build names an update site; a build without one neither looks for updates nor
// turns them on.
bool HasUpdateSite();
Error ErrNoUpdateSite();

// The release to offer on the channel. `seen` is the newest tag already seen on the channel: a
// manifest naming an older one is refused as a replay.
Result<Release> Find(const Context& ctx, std::string_view channel, std::string_view seen = {});
// The release of a version this PC already runs, with its verified checksum list.
Result<std::pair<Release, std::string>> published(const Context& ctx, std::string_view version);

// ---- download and installation ----

// Bytes of the program fetched so far.
using Progress = std::function<void(std::uint64_t done)>;
// One finished log line.
using LogFn = std::function<void(std::string_view line)>;

// Fetches and verifies the release's program (and pool list when it has one) and writes them to
// the folder, with the checksum list and its signature beside them. Only a release newer than
// the running version is taken. Returns the program's path.
Result<std::string> Download(const Context& ctx, const Release& r, std::string_view folder, std::string_view channel,
                             std::string_view running, const Progress& progress = {});
// The verified pool list of the running version.
Result<std::string> Pools(const Context& ctx, std::string_view version);
// Checks the downloaded program again (signature, checksum, newer than `installed`), then stops
// the service, puts the program in place and starts the service, rolling back when it does not
// start.
Status Apply(std::string_view file, std::string_view installed, const LogFn& log = {});
// The hidden `update apply` of the new version, started by the service once it verified the
// download: after a moment for the service to let it go, Apply from the version `from`, and the
// outcome in the state's update record (an app that comes with it owes its news).
Status Handover(std::string_view file, std::string_view from, std::string_view version, const LogFn& log);
// The state's update record after a successful update, and the news the app's arrival owes.
void RecordUpdated(std::string_view from, std::string_view to);
void OweAppNews();
// Lines into the service's log, from whichever program writes them.
LogFn ServiceLog();
// Deletes every download in the updates folder except the kept one and its companions, and the
// rollback copies.
void Cleanup(std::string_view kept);

std::string Dir();
// "veq_<tag>_windows_amd64.exe".
std::string AssetName(std::string_view tag);
// The name with its ".exe" replaced (or, without one, extended).
std::string PoolsBeside(std::string_view path);  // ".pools.txt"
std::string AppBeside(std::string_view path);    // ".app.exe"
std::string SumsBeside(std::string_view path);   // ".sums.txt"
std::string SigBeside(std::string_view path);    // ".sums.txt.sig"

// ---- the companion app ----

// "rod-uda_<tag>_windows_amd64.exe"; empty on a platform without the app.
std::string AppAssetName(std::string_view tag);
// The platform has an app, it is wanted, and none is installed yet.
bool AppArrives();
// Waits for a span; false when stop came first.
using WaitFn = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;
// Keeps the running version's app in place while it is wanted: fetches and installs it when it
// is missing, backing off on failures. Returns at stop, or once the release turns out to have no
// app. `installed` runs after each install.
void KeepApp(std::stop_token stop, std::string_view version, const LogFn& log,
             const std::function<void()>& installed = {}, const WaitFn& wait = {});

// What the package reaches outside itself, replaceable for tests.
struct Ops {
  std::function<std::string()> UpdatesDir;
  std::function<std::string()> InstalledCLI;
  std::function<std::string()> InstalledService;
  // The pool list the service reads; empty when this build installs none.
  std::function<std::string()> PoolsFile;
  std::function<Status(std::string_view from, std::string_view to)> CopyFile;
  // The companion app: where it is installed, whether it is wanted, and putting a verified
  // file in place (switching it on).
  std::function<std::string()> InstalledApp;
  std::function<bool()> AppWanted;
  std::function<Status(std::string_view file)> InstallAppFile;
  std::function<Status()> StopService;
  std::function<Status()> StartService;
  // Extra trust for the update host (tests serve it from loopback).
  platform::HttpTrust Trust;
};
Ops& Operations();
// The real operations.
Ops DefaultOps();

}  // namespace veq::update
