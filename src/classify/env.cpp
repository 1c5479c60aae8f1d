#include "base/strings.h"
#include "base/winpath.h"
#include "classify/classify.h"
#include "classify/tables.h"
#include "paths/paths.h"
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
  return e;
}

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

location Env::locate(std::string_view path, std::uint32_t pid) const {
  if (pid == 4 || path.empty() || str::EqualFold(path, "System")) return locNone;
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
  return locWritable;
}

}  // namespace veq::classify
