/*
 * Sorts program paths into the Windows folder, installed programs and places a person can write
 * to. DefaultEnv fills in the machine's folders and the admin-only check; locate compares a path
 * with them, and expand writes the same folders into built-in patterns. An Env without AdminOnly
 * still works, but then programs on other drives count as writable.
 */
#include "base/strings.h"
#include "base/winpath.h"
#include "classify/classify.h"
#include "classify/tables.h"
#include "paths/paths.h"
#include "platform/place.h"
#include "sysenv/sysenv.h"

namespace veq::classify {

Env DefaultEnv() {
  sysenv::Values v = sysenv::Defaults(sysenv::Machine());
  Env e;
  e.WinDir = v.SystemRoot;
  e.WinTemp = winpath::Join({v.SystemRoot, "Temp"});
  e.ProgramFiles = v.ProgramFiles;
  e.ProgramFilesX86 = v.ProgramFilesX86;
  e.ProgramData = v.ProgramData;
  e.AdminOnly = [](std::string_view path) {
    auto own = platform::AdminOnlyPlace(path);
    return own && *own;  // a file that can't be looked at proves nothing
  };
  return e;
}

// Makes one pass and doesn't scan inserted text again; names match with their exact case, and an
// unknown one stays as written. With WinDir "C:\Windows", "%SystemRoot%\explorer.exe" becomes
// "C:\Windows\explorer.exe".
std::string Env::expand(std::string_view pattern) const {
  struct Name {
    std::string_view text;
    const std::string* value;
  };
  const Name names[] = {{"%ProgramData%", &ProgramData}, {"%ProgramFiles%", &ProgramFiles}, {"%SystemRoot%", &WinDir}};
  std::string out;
  out.reserve(pattern.size() + 32);
  for (std::size_t i = 0; i < pattern.size();) {
    bool replaced = false;
    if (pattern[i] == '%') {
      for (const auto& n : names) {
        if (pattern.substr(i).starts_with(n.text)) {
          out += *n.value;
          i += n.text.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(pattern[i++]);
  }
  return out;
}

namespace {

// Whether the path lies on another drive than the Windows folder's, by its drive letter.
bool otherDrive(std::string_view path, std::string_view winDir) {
  // Network and relative paths have no drive letter to compare, so they don't count as another
  // drive.
  if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return false;
  if (winDir.size() < 2 || winDir[1] != ':') return true;
  return !str::EqualFold(path.substr(0, 1), winDir.substr(0, 1));
}

}  // namespace

bool Env::machineOwned(std::string_view path) const {
  // The drive is compared first, which spares paths on the Windows drive the AdminOnly call.
  return AdminOnly && otherDrive(path, WinDir) && AdminOnly(path);
}

location Env::locate(std::string_view path, std::uint32_t pid) const {
  if (pid == 4 || path.empty() || str::EqualFold(path, "System")) return locNone;
  // Has to run before the plain WinDir test below, which would otherwise claim these folders as
  // locWindows.
  if (!WinDir.empty() && paths::Under(path, WinDir)) {
    for (const auto& d : WritableWinDirs)
      if (paths::Under(path, winpath::Join({WinDir, d}))) return locWritable;
  }
  if (paths::Under(path, WinTemp)) return locWritable;
  if (paths::Under(path, WinDir)) return locWindows;
  if (paths::Under(path, ProgramFiles)) return locProgramFiles;
  if (!ProgramFilesX86.empty() && paths::Under(path, ProgramFilesX86)) return locProgramFiles;
  if (!ProgramData.empty() && paths::Under(path, winpath::Join({ProgramData, "Microsoft\\Windows Defender\\Platform"})))
    return locProgramFiles;
  // A program of another drive that no person may change is installed for the whole machine.
  if (machineOwned(path)) return locProgramFiles;
  // Whatever no test recognised gets the strictest answer.
  return locWritable;
}

}  // namespace veq::classify
