// Putting the companion app in place, switching it off, closing it and removing its browser data.
#include "install/app.h"

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "baits/folders.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "install/app_entry.h"
#include "install/internal.h"
#include "install/programfiles.h"
#include "paths/paths.h"
#include "pehash/pehash.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "platform/namedevent.h"
#include "platform/ntfile.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"
#include "sysenv/sysenv.h"

namespace veq::install {
namespace {

namespace p = veq::platform;
using namespace std::chrono_literals;

constexpr std::string_view kOffSwitch =
    "The VEQ app was left out on purpose: updates don't install it. Delete this file, or run VEQ-Setup.exe, to get "
    "it back.\r\n";
// 128 MiB, or 134,217,728 bytes; a file of exactly this size still passes checkedApp.
constexpr std::uint64_t kMaxApp = 128ull << 20;
constexpr std::string_view kQuitEvent = "VEQ.Tray.Quit";
constexpr std::string_view kInStartMenu = "in the Start menu as \"VEQ\"";
// The architecture this program is built for, as the app digests name it.
constexpr std::string_view kArch = "amd64";

// Guards spared; sparedApp hands out a copy, so no caller keeps a reference past the lock.
std::mutex sparedMu;
std::optional<Spared> spared;  // set once, before the uninstall steps run

// A failed Lstat of whatever kind reads as "not there", not just a missing file.
bool exists(const std::string& path) { return p::Lstat(path).has_value(); }

std::string folderOf(std::string_view path) {
  auto cut = path.find_last_of('\\');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

// A process of the snapshot, opened at once and checked to be the one listed (same creation
// time), so that whatever is done to it later can never reach a newer process with its pid.
struct Opened {
  p::ProcessEntry entry;
  p::ProcessHandle handle;
  std::string image;
};
// Query access is added to what the caller asks for, because the creation time and the image path
// are read through the same handle. Processes that can't be opened or queried are left out, so the
// list can be shorter than what is running.
std::vector<Opened> openApps(std::uint32_t access) {
  std::vector<Opened> out;
  auto snap = p::ProcessSnapshot();
  if (!snap) return out;
  for (const auto& e : *snap) {
    auto h = p::OpenProcess(access | p::kProcessQueryLimitedInformation, e.pid);
    if (!h) continue;
    auto created = p::GetProcessCreationTime(*h);
    if (!created || *created != e.createTime) continue;
    auto image = p::QueryFullProcessImageName(*h);
    if (!image || !isApp(*image)) continue;
    out.push_back({e, std::move(*h), std::move(*image)});
  }
  return out;
}

// Waits until every process has ended or the time is up.
void waitGone(const std::vector<Opened>& procs, std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  for (const auto& o : procs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    (void)p::WaitForProcess(o.handle, left);  // one that can't be waited on is left to the time limit
  }
}

// Compares the creation time as well as the pid, since Windows hands out pids again.
bool isSpared(const p::ProcessEntry& e) {
  auto s = sparedApp();
  return s && s->PID == e.pid && s->CreateTime == e.createTime;
}

// An empty SID matches nothing, not even another empty one, so an app whose token couldn't be read
// is not taken for a person without a known SID.
bool sameSid(const std::string& a, const std::string& b) { return !a.empty() && str::EqualFold(a, b); }

}  // namespace

std::optional<Spared> sparedApp() {
  std::lock_guard lock(sparedMu);
  return spared;
}

// Not just for tests: SpareCallingApp records the parent through it too.
void setSparedForTesting(std::optional<Spared> s) {
  std::lock_guard lock(sparedMu);
  spared = std::move(s);
}

bool AppWanted() { return !exists(paths::AppOffFile()); }

bool appAsks() { return AppWanted() && exists(paths::InstalledApp()); }

// The ".old" prefix also catches copies that leaveAppOut has renamed to
// "rod-uda.exe.old-<number>": such a copy can still be running and has to be found and closed like
// the current one.
bool isApp(std::string_view path) {
  if (!paths::Same(folderOf(path), paths::InstallDir())) return false;
  auto cut = path.find_last_of('\\');
  const std::string name = str::ToLower(path.substr(cut + 1));
  return name == "rod-uda.exe" || name.starts_with("rod-uda.exe.old");
}

// The digests are a comma list of "arch:digest". An entry counts only with 64 characters after the
// colon: for "amd64:" plus 64, the colon is at 5 and the size 70, so 70 - 5 - 1 = 64. Other
// lengths are passed over, and with no match the result is empty, which checkedApp refuses.
std::string expectedApp(std::string_view arch) {
  for (const auto& entry : str::Split(buildinfo::Current().AppDigests, ",")) {
    auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    if (entry.substr(0, colon) == arch && entry.size() - colon - 1 == 64) return str::ToLower(entry.substr(colon + 1));
  }
  return "";
}

// Returns the very bytes that were hashed, and installApp writes those instead of reading the file
// again, so what is installed is what was checked.
Result<std::string> checkedApp(std::string_view path, std::string_view /*version*/) {
  // Without a digest nothing proves the file is the maker's app: no build installs it then.
  const std::string expected = expectedApp(kArch);
  if (expected.empty()) return Fail("this veq.exe doesn't know which app came with it, so it doesn't install the one next to it");
  // Sharing only reads keeps others from writing to or deleting the file while it is open here.
  auto h = p::CreateFileExisting(path, p::kFileReadData, p::kFileShareRead, 0);
  if (!h) return Fail(h.error());
  std::string bytes;
  std::vector<char> buf(1 << 20);
  while (bytes.size() <= kMaxApp) {
    // Asks for at most one byte beyond the limit: once kMaxApp bytes are in, a single further byte
    // ends the loop and makes the size check below refuse the file, without reading the rest of a
    // huge one.
    auto n = p::ReadHandle(*h, std::span<char>(buf.data(), std::min<std::size_t>(buf.size(), kMaxApp + 1 - bytes.size())));
    if (!n) return Fail(n.error().Wrap(fmt::format("read {}", path)));
    if (*n == 0) break;
    bytes.append(buf.data(), *n);
  }
  if (bytes.size() > kMaxApp) return Fail(fmt::format("{} is too big to be the VEQ app", path));
  auto digest = pehash::ProgramDigest(bytes);
  if (!digest) return Fail(digest.error().Wrap(fmt::format("{} isn't the VEQ app", path)));
  if (*digest != expected)
    return Fail(fmt::format("{} isn't the app that came with this veq.exe (its hash doesn't match), so it wasn't installed", path));
  return bytes;
}

// Run it after the app file is in place: appShortcutOnce does nothing while the app or the
// uninstall key is missing. On a first install the key comes later, from RegisterApp, which then
// makes the shortcut.
Status appInPlace() {
  (void)p::RemoveFile(paths::AppOffFile());  // absent as a rule; the app is wanted either way
  auto entry = systemAppEntry();
  if (!entry) return Fail(entry.error());
  return entry->appShortcutOnce();
}

// Does no check of its own, so the caller must have verified the file. The off switch is cleared
// last, and a failed copy leaves it standing.
Status InstallApp(std::string_view path) {
  if (auto s = p::MkdirAll(paths::InstallDir()); !s) return s;
  if (auto s = CopyFile(path, paths::InstalledApp()); !s) return s;
  return appInPlace();
}

Result<std::string> installApp(std::string_view source, std::string_view version) {
  const std::string folder = folderOf(source);
  const std::string installed = paths::InstalledApp();
  // An off switch beside a setup copy elsewhere is a request to leave the app out. The one in the
  // install folder is the result of an earlier request and is handled further down.
  if (exists(folder + "\\rod-uda.off") && !paths::Same(folder, paths::InstallDir())) {
    if (auto s = leaveAppOut(); !s) return Fail(s.error());
    return std::string("left out, as asked");
  }
  const std::string beside = folder + "\\rod-uda.exe";
  // When the program runs from the install folder, the file beside it is the installed app itself,
  // so there is nothing to copy.
  if (exists(beside) && !paths::Same(beside, installed)) {
    auto bytes = checkedApp(beside, version);
    // A refused file doesn't touch an app that is already installed; the message tells which of
    // the two cases applies.
    if (!bytes) {
      return Fail(bytes.error().WithMessage(
          exists(installed) ? fmt::format("{} (kept the app already installed)", bytes.error().message())
                            : fmt::format("{} (VEQ fetches its own from the release in a few minutes)", bytes.error().message())));
    }
    if (auto s = p::MkdirAll(paths::InstallDir()); !s) return Fail(s.error());
    if (auto s = copyInto(bytesReader(*bytes), installed); !s) return Fail(s.error());
    if (auto s = appInPlace(); !s) return Fail(s.error());
    return std::string(kInStartMenu);
  }
  if (!exists(installed)) return std::string(AppWanted() ? "not included in this copy of veq.exe" : "left out, as asked earlier");
  return std::string(kInStartMenu);
}

// The switch is written first, so AppWanted is already false while the app is being closed and
// moved. A failure up to that point stops here; later ones are gathered, so that the shortcut is
// still removed when the rename fails.
Status leaveAppOut() {
  if (auto s = p::MkdirAll(paths::InstallDir()); !s) return s;
  {
    auto w = p::FileWriter::Create(paths::AppOffFile(), p::FileKind::Data, false);
    if (!w) return Fail(w.error());
    if (auto s = w->Write(kOffSwitch); !s) return s;
    if (auto s = w->Close(); !s) return s;
  }
  closeApp();
  std::vector<Error> errs;
  const std::string installed = paths::InstalledApp();
  if (exists(installed)) {
    // Windows lets the file of a running program be renamed but not deleted, so a copy that is
    // still open is moved out of the way first. The time in the name keeps repeated runs from
    // colliding.
    const std::string aside = fmt::format("{}.old-{}", installed, Now().UnixNano());
    if (auto s = p::Rename(installed, aside); !s)
      errs.push_back(s.error());
    else
      ScheduleDelete(aside);
  }
  if (auto entry = systemAppEntry())
    if (auto s = entry->removeAppShortcut(); !s) errs.push_back(s.error());
  return joinErrors(errs);
}

// Asks the running apps to quit through a named event, one for each session that has an app in it.
// If no event could be set there is nobody to wait for, and it returns at once.
void quitTrays() {
  auto apps = openApps(p::kSynchronize);
  std::set<std::uint32_t> sessions;
  for (const auto& a : apps)
    if (auto s = p::ProcessIdToSessionId(a.entry.pid)) sessions.insert(*s);
  auto own = p::ProcessIdToSessionId(p::CurrentProcessId());
  bool asked = false;
  for (auto n : sessions) {
    auto ev = p::NamedEvent::Open(fmt::format("Session\\{}\\{}", n, kQuitEvent), p::kEventModifyState);
    if (!ev && own && *own == n) ev = p::NamedEvent::Open(fmt::format("Local\\{}", kQuitEvent), p::kEventModifyState);
    if (ev && ev->Set()) asked = true;
  }
  if (asked) waitGone(apps, 1500ms);  // the icons quit on their own before anything is ended
}

// Asks first, then takes a fresh snapshot, so apps that quit on their own are no longer in it and
// only the rest are ended. The spared app is passed over here.
void closeApp() {
  quitTrays();
  std::vector<Opened> ended;
  for (auto& a : openApps(p::kProcessTerminate | p::kSynchronize)) {
    if (isSpared(a.entry)) continue;
    if (p::TerminateProcess(a.handle, procinfo::kKillExitCode)) ended.push_back(std::move(a));
  }
  // TerminateProcess returns before the process is gone, and its files stay in use until then;
  // callers rename or delete them next.
  if (!ended.empty()) waitGone(ended, 1000ms);
}

std::string processSID(std::uint32_t pid) {
  auto h = p::OpenProcess(p::kProcessQueryLimitedInformation, pid);
  if (!h) return "";
  auto t = p::OpenProcessToken(*h);
  return t ? t->userSid.str() : "";
}

// Must run before closeApp or removeAppData, or the calling app is closed like the others. If its
// token can't be read the SID stays empty: the app is still spared, but no profile is matched to
// it.
bool SpareCallingApp() {
  const auto parent = procinfo::ParentPID(p::CurrentProcessId());
  if (parent == 0) return false;
  auto h = p::OpenProcess(p::kProcessQueryLimitedInformation, parent);
  if (!h) return false;
  auto image = p::QueryFullProcessImageName(*h);
  auto created = p::GetProcessCreationTime(*h);
  if (!image || !created || !isApp(*image)) return false;
  auto t = p::OpenProcessToken(*h);
  setSparedForTesting(Spared{parent, *created, t ? t->userSid.str() : ""});
  return true;
}

std::vector<config::UserInfo> localAppDataUsers() {
  std::vector<config::UserInfo> out;
  std::set<std::string> seen;
  // Two entries with the same cleaned folder count once and the first wins, so the configured
  // person is kept over the same profile from the registry list.
  auto add = [&](config::UserInfo u) {
    if (u.SID.empty() || u.LocalAppData.empty()) return;
    if (!seen.insert(paths::Clean(u.LocalAppData)).second) return;
    out.push_back(std::move(u));
  };
  if (auto cfg = config::LoadConfig()) add(cfg->User);
  const std::string list = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  auto keys = p::RegSubkeys(list);
  if (!keys) return out;
  const auto vars = sysenv::Vars(sysenv::Defaults(sysenv::Machine()));
  for (const auto& sid : *keys) {
    // Accounts of the machine or a domain have SIDs of this form; built-in service accounts such
    // as S-1-5-18 don't and are skipped.
    if (!sid.starts_with("S-1-5-21-")) continue;
    auto raw = p::RegGetString(list + "\\" + sid, "ProfileImagePath");
    if (!raw || raw->empty()) continue;
    auto expanded = sysenv::Expand(*raw, vars);
    config::UserInfo u;
    u.SID = sid;
    // The registry value may hold variables, as in %SystemDrive%\Users\ann; if they can't be
    // expanded, the raw text is used.
    u.Profile = expanded.ok ? expanded.text : *raw;
    u.LocalAppData = u.Profile + "\\AppData\\Local";
    add(std::move(u));
  }
  return out;
}

ProfileRemoval removeWebViewProfile(const config::UserInfo& person) {
  if (person.LocalAppData.empty()) return {};
  const std::string appFolder = person.LocalAppData + "\\VEQ";
  const std::string data = appFolder + "\\webview";
  auto s = sparedApp();
  // Ten tries have nine pauses of 500 ms between them, 4.5 seconds at most. The spared app's
  // person gets two tries and one pause, since that app stays open and longer waiting wouldn't
  // free its files.
  const int tries = s && sameSid(s->SID, person.SID) ? 2 : 10;
  for (int i = 1;; ++i) {
    auto removed = baits::RemoveTreeFor(data, person);
    if (!removed.err) {
      // The parent folder is only tried when there was browser data in it, and the outcome of that
      // attempt isn't reported.
      if (removed.existed) baits::RemoveDirFor(appFolder, person);
      return {removed.existed, std::nullopt};
    }
    // Data that wasn't there is not worth a retry, so its error goes back at once.
    if (!removed.existed || i == tries) return {removed.existed, removed.err};
    std::this_thread::sleep_for(500ms);  // a closing app lets go of its files
  }
}

// Closes the apps first, because open browser files can't be removed. One person's failure doesn't
// stop the others: the errors are joined at the end behind the summary, such as "2 profile(s); the
// open app's own goes when it closes".
Result<std::string> removeAppData() {
  closeApp();
  auto s = sparedApp();
  int removed = 0;
  bool sparedSomeone = false;
  std::vector<Error> errs;
  for (const auto& person : localAppDataUsers()) {
    auto r = removeWebViewProfile(person);
    // Only a failure on existing data of the spared app's person is excused; another error for
    // that person is reported like the rest.
    if (r.err && r.existed && s && sameSid(s->SID, person.SID)) {
      sparedSomeone = true;  // the open app holds its own data
      continue;
    }
    if (r.err) {
      errs.push_back(*r.err);
    } else if (r.existed) {
      ++removed;
    }
  }
  std::string detail;
  if (removed == 0) {
    detail = sparedSomeone ? "the open app's own goes when it closes" : "there was none";
  } else {
    detail = fmt::format("{} profile(s)", removed);
    if (sparedSomeone) detail += "; the open app's own goes when it closes";
  }
  if (auto st = joinErrors(errs); !st) return Fail(st.error().WithMessage(detail + ": " + st.error().message()));
  return detail;
}

// ---- steps ----

std::vector<Step> appSteps(std::string_view version) {
  std::vector<Step> steps;
  steps.push_back({"Installing the VEQ app", [v = std::string(version)](const ProgressFn&) -> Result<std::string> {
                     auto self = procinfo::ImagePath(p::CurrentProcessId());
                     if (!self) return Fail(self.error().Wrap("find the own program"));
                     return installApp(*self, v);
                   },
                   true});
  steps.push_back({"Adding VEQ to Installed apps and the Start menu",
                   [v = std::string(version)](const ProgressFn&) -> Result<std::string> {
                     if (auto s = RegisterApp(v); !s) return Fail(s.error());
                     return std::string("listed as \"Vequell\"");
                   },
                   true});
  return steps;
}

std::vector<Step> appUninstallSteps() {
  std::vector<Step> steps;
  steps.push_back({"Removing VEQ from Installed apps and the Start menu",
                   [](const ProgressFn&) -> Result<std::string> {
                     if (auto s = UnregisterApp(); !s) return Fail(s.error());
                     return std::string();
                   },
                   true});
  steps.push_back({"Removing the VEQ app's browser data", [](const ProgressFn&) { return removeAppData(); }, true});
  return steps;
}

}  // namespace veq::install
