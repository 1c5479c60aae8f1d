/*
 * Writes and removes the machine-wide traces of the install: the uninstall key, the Start-menu
 * links and the notification name with its icon. RegisterApp, RefreshApp and UnregisterApp each
 * build an appEntry from the system's folders and hand the work to it. The uninstall key also
 * holds marker values that record which links were made once, so a refresh can tell a link the
 * person deleted from one never made. The key therefore has to be written before a marker is set,
 * and deleting it forgets the markers.
 */
#include "install/app_entry.h"

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/shelllink.h"

namespace veq::install {
namespace {

namespace p = veq::platform;

bool missing(const Error& e) { return Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound); }

// Removes a file; one that is not there is fine.
Status removeLink(const std::string& path) {
  auto s = p::RemoveFile(path);
  if (!s && !missing(s.error())) return s;
  return {};
}

// Takes characters 0-3, 5-6 and 8-9 of the stamp and so drops the hyphens: YYYY-MM-DD becomes
// YYYYMMDD, the form that Installed apps reads.
std::string localDate() {
  std::string stamp = FormatRFC3339(Now());  // the local zone's date first
  return stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2);
}

}  // namespace

Result<appEntry> systemAppEntry() {
  auto menu = p::KnownFolderPath(p::KnownFolder::CommonPrograms);
  if (!menu) return Fail(Error(fmt::format("find the Start menu folder: {}", menu.error().message()), menu.error().code()));
  if (menu->empty()) return Fail("find the Start menu folder: the shell gave no folder");
  appEntry e;
  // Root is left at its default, HKLM.
  e.UninstallKey = std::string(kUninstallKey);
  e.StartMenu = *menu;
  e.Command = paths::InstalledCLI();
  e.App = paths::InstalledApp();
  e.InstallDir = paths::InstallDir();
  e.ToastKey = std::string(kToastKey);
  return e;
}

Status RegisterApp(std::string_view version) {
  auto e = systemAppEntry();
  if (!e) return Fail(e.error());
  return e->registerAll(version);
}

Status RefreshApp(std::string_view version) {
  auto e = systemAppEntry();
  if (!e) return Fail(e.error());
  return e->refresh(version);
}

Status UnregisterApp() {
  auto e = systemAppEntry();
  if (!e) return Fail(e.error());
  return e->unregister();
}

// With one failure the result is that error; with both, the two are joined, so a notification
// problem can't hide a registration problem.
Status withToast(const Status& entries, const Status& toast) {
  if (toast) return entries;
  Error named = toast.error().Wrap("naming VEQ's notifications");
  if (entries) return Fail(named);
  return joinErrors({entries.error(), named});
}

// Subfolders and links are not counted. The division rounds down, so 1,536 bytes give 1 and a
// folder under 1,024 bytes gives 0; the cap keeps the sum within the registry's 32-bit value.
std::uint32_t dirSizeKB(std::string_view folder) {
  auto entries = p::ReadDir(folder);
  if (!entries) return 0;
  std::uint64_t bytes = 0;
  for (const auto& e : *entries) {
    if (e.isDir || e.isLink) continue;
    auto info = p::Lstat(std::string(folder) + "\\" + e.name);
    if (!info || info->isDir || info->isLink) continue;
    bytes += info->size;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / 1024, UINT32_MAX));
}

Status createShortcut(std::string_view link, std::string_view target, std::string_view args, std::string_view dir,
                      std::string_view description) {
  p::ShellLink l{std::string(target), std::string(args), std::string(dir), std::string(description)};
  if (auto s = p::CreateShortcut(link, l); !s) return Fail(s.error().Wrap(fmt::format("create shortcut {}", link)));
  return {};
}

// ---- appEntry ----

bool appEntry::hasApp() const { return p::Lstat(App).has_value(); }

bool appEntry::registered() const { return p::RegKeyExists(key()); }

// Being there is what counts; the value itself isn't read.
bool appEntry::hasMarker(std::string_view name) const { return p::RegGetValue(key(), name).has_value(); }

// Refuses when the key is gone, so a marker is only put on an entry that exists.
Status appEntry::setMarker(std::string_view name) {
  if (!registered())
    return Fail(Error(fmt::format("open {}: the system cannot find the file specified", key()), codes::kFileNotFound));
  return p::RegSetValue(key(), p::RegValue::Dword(std::string(name), 1));
}

// Both calls are arguments, so both run even if one fails, and C++ leaves their order open:
// neither may depend on the other.
Status appEntry::registerAll(std::string_view version) { return withToast(registerEntries(version), registerToast()); }

Status appEntry::refresh(std::string_view version) { return withToast(refreshEntries(version), registerToast()); }

Status appEntry::makeTerminalShortcut() {
  return createShortcut(link(kTerminalShortcut), Command, "", InstallDir,
                        "See whether you're protected and what touched your baits");
}

// Leaves one set of links: with the app file in place, the app's own; without it, the terminal and
// reports links. The new link is made before the old ones go, so a failure in between doesn't
// leave the menu empty. Markers aren't consulted, so a link the person removed comes back here,
// unlike in refreshEntries.
Status appEntry::registerEntries(std::string_view version) {
  if (auto s = writeKey(version); !s) return s;
  if (auto s = p::MkdirAll(StartMenu); !s) return s;
  if (!hasApp()) {
    if (auto s = makeTerminalShortcut(); !s) return s;
    if (auto s = addReportsShortcut(); !s) return s;
    return removeLink(link(kAppShortcut));
  }
  if (auto s = addAppShortcut(); !s) return s;
  return removeTerminalShortcuts();
}

Status appEntry::refreshEntries(std::string_view version) {
  if (!registered()) return registerEntries(version);
  if (auto s = writeKey(version); !s) return s;
  if (!registered())
    return Fail(Error(fmt::format("open {}: the system cannot find the file specified", key()), codes::kFileNotFound));
  // The marker outlives the link: once made, the reports link isn't made again after the person
  // deletes it.
  if (!hasMarker("VEQReportsShortcut") && !hasApp()) {
    if (auto s = p::MkdirAll(StartMenu); !s) return s;
    if (auto s = addReportsShortcut(); !s) return s;
  }
  return appShortcutOnce();
}

// Overwrites values one by one and never clears the key, which is what keeps the markers and
// InstallDate across updates. A leading v is cut for display: "v1.2.3" is shown as "1.2.3".
Status appEntry::writeKey(std::string_view version) {
  std::string shown(version);
  if (shown.starts_with('v')) shown.erase(0, 1);
  const auto build = buildinfo::Current();
  // Without the quotes, a path with a space would be split when Windows runs the uninstall
  // command.
  const std::string quoted = "\"" + Command + "\"";
  const p::RegValue values[] = {
      p::RegValue::String("DisplayName", "Vequell"),
      p::RegValue::String("Publisher", build.Publisher),
      p::RegValue::String("URLInfoAbout", build.AboutURL),
      p::RegValue::String("DisplayVersion", shown),
      p::RegValue::String("InstallLocation", InstallDir),
      p::RegValue::String("DisplayIcon", Command),
      p::RegValue::String("UninstallString", quoted + " uninstall --elevated-pause"),
      p::RegValue::String("QuietUninstallString", quoted + " uninstall --yes"),
      p::RegValue::Dword("NoModify", 1),
      p::RegValue::Dword("NoRepair", 1),
  };
  for (const auto& v : values)
    if (auto s = p::RegSetValue(key(), v); !s) return Fail(s.error().Wrap("write the uninstall entry"));
  // 0 can mean that the folder couldn't be read, so an earlier EstimatedSize is left alone.
  if (auto kb = dirSizeKB(InstallDir); kb != 0)
    if (auto s = p::RegSetValue(key(), p::RegValue::Dword("EstimatedSize", kb)); !s)
      return Fail(s.error().Wrap("write the uninstall entry"));
  // The first install's date stays.
  if (!p::RegGetString(key(), "InstallDate"))
    if (auto s = p::RegSetValue(key(), p::RegValue::String("InstallDate", localDate())); !s)
      return Fail(s.error().Wrap("write the uninstall entry"));
  return {};
}

Status appEntry::addReportsShortcut() {
  if (auto s = createShortcut(link(kReportsShortcut), Command, "reports", InstallDir,
                              "Every program VEQ caught, and what it did, in your web browser");
      !s)
    return s;
  // Set after the link exists: if creating it fails there is no marker, and the next refresh tries
  // again. addAppShortcut keeps the same order.
  return setMarker("VEQReportsShortcut");
}

Status appEntry::addAppShortcut() {
  if (auto s = createShortcut(link(kAppShortcut), App, "--elevate", InstallDir,
                              "Open VEQ: whether you're protected, and anything it caught");
      !s)
    return s;
  return setMarker("VEQAppShortcut");
}

// Makes the link if the marker is absent. With the marker but no link, the person deleted it, and
// it stays away.
Status appEntry::appShortcutOnce() {
  if (!hasApp() || !registered()) return {};
  if (!hasMarker("VEQAppShortcut")) {
    if (auto s = p::MkdirAll(StartMenu); !s) return s;
    if (auto s = addAppShortcut(); !s) return s;
  }
  // The terminal links go only when the app's link is really there, so someone who deleted that
  // one keeps the others.
  if (p::Lstat(link(kAppShortcut))) return removeTerminalShortcuts();
  return {};
}

// With the marker gone, appShortcutOnce makes the link again when the app is switched back on.
Status appEntry::forgetAppShortcut() {
  if (!registered()) return {};
  auto s = p::RegDeleteValue(key(), "VEQAppShortcut");
  if (!s && !missing(s.error())) return s;
  return {};
}

Status appEntry::removeAppShortcut() {
  if (auto s = removeLink(link(kAppShortcut)); !s) return s;
  return forgetAppShortcut();
}

Status appEntry::removeTerminalShortcuts() {
  std::vector<Error> errs;
  for (auto name : {kTerminalShortcut, kReportsShortcut})
    if (auto s = removeLink(link(name)); !s) errs.push_back(s.error());
  return joinErrors(errs);
}

Status appEntry::registerToast() {
  if (ToastKey.empty()) return {};
  const std::string icon = InstallDir + "\\" + std::string(kIconFile);
  // The icon is written only when missing or different, and before the registry values, so IconUri
  // doesn't point at a file that failed to be written.
  if (auto have = p::ReadFile(icon); !have || *have != builtInIcon()) {
    auto w = p::FileWriter::Create(icon, p::FileKind::Data, false);
    if (!w) return Fail(w.error());
    if (auto s = w->Write(builtInIcon()); !s) return s;
    if (auto s = w->Close(); !s) return s;
  }
  const std::string toast = Root + "\\" + ToastKey;
  if (auto s = p::RegSetValue(toast, p::RegValue::String("DisplayName", "VEQ")); !s) return s;
  return p::RegSetValue(toast, p::RegValue::String("IconUri", icon));
}

Status appEntry::unregisterToast() {
  if (ToastKey.empty()) return {};
  auto s = p::RegDeleteTree(Root + "\\" + ToastKey);
  if (!s && !missing(s.error())) return s;
  return {};
}

// Goes on after a failure and joins the errors at the end. Things already gone count as removed,
// so it can be run again after a partial uninstall.
Status appEntry::unregister() {
  std::vector<Error> errs;
  if (auto s = unregisterToast(); !s) errs.push_back(s.error());
  if (auto s = p::RegDeleteTree(key()); !s && !missing(s.error())) errs.push_back(s.error());
  for (auto name : {kTerminalShortcut, kReportsShortcut, kAppShortcut})
    if (auto s = removeLink(link(name)); !s) errs.push_back(s.error());
  return joinErrors(errs);
}

}  // namespace veq::install
