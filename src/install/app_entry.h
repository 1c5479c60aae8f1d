// Inside the install package: the system's entry under Installed apps, its Start-menu shortcuts
// and the name its notifications show. Every operation is machine-wide (administrators only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::install {

inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessivar";
inline constexpr std::string_view kToastKey = "SOFTWARE\\Classes\\AppUserModelId\\VEQ.Vequell";
inline constexpr std::string_view kTerminalShortcut = "Vequell.lnk";
inline constexpr std::string_view kReportsShortcut = "VEQ reports.lnk";
inline constexpr std::string_view kAppShortcut = "VEQ.lnk";
inline constexpr std::string_view kIconFile = "veq-icon.png";

// The built-in notification icon: a 64 x 64 PNG with an alpha channel.
std::string_view builtInIcon();

class appEntry {
 public:
  std::string Root = "HKLM";         // the registry root of both keys
  std::string UninstallKey;          // under Root
  std::string StartMenu;             // the all-users Programs folder
  std::string Command;               // veq.exe
  std::string App;                   // rod-uda.exe
  std::string InstallDir;
  std::string ToastKey;              // under Root; empty: no toast registration

  Status registerAll(std::string_view version);  // the entries and the toast name
  Status refresh(std::string_view version);
  Status unregister();
  Status registerEntries(std::string_view version);
  Status refreshEntries(std::string_view version);
  bool registered() const;
  Status writeKey(std::string_view version);
  Status addReportsShortcut();
  Status addAppShortcut();
  Status appShortcutOnce();
  Status forgetAppShortcut();
  Status removeAppShortcut();
  Status removeTerminalShortcuts();
  Status registerToast();
  Status unregisterToast();

 private:
  std::string key() const { return Root + "\\" + UninstallKey; }
  std::string link(std::string_view name) const { return StartMenu + "\\" + std::string(name); }
  bool hasApp() const;
  bool hasMarker(std::string_view name) const;
  Status setMarker(std::string_view name);
  Status makeTerminalShortcut();
};

// The system's own entry; fails only when the Start-menu folder can't be found.
Result<appEntry> systemAppEntry();

// The entries' error, then the toast's as "naming VEQ's notifications: ...".
Status withToast(const Status& entries, const Status& toast);
// The sizes of the regular files directly in the folder, in KiB (0 when it can't be read).
std::uint32_t dirSizeKB(std::string_view folder);
Status createShortcut(std::string_view link, std::string_view target, std::string_view args, std::string_view dir,
                      std::string_view description);

}  // namespace veq::install
