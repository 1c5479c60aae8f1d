// The lookup context of this machine and person: folders and search path from the machine values,
// the link-safe probe, and COM class registrations from the registry.
#include <algorithm>

#include "base/strings.h"
#include "hosted/hosted.h"
#include "platform/registry.h"
#include "safefile/safefile.h"
#include "sysenv/sysenv.h"

namespace veq::hosted {
namespace {

bool driveAbs(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
         p[2] == '\\';
}

// A separator inside the SID would turn one registry key or folder name into several, so such a
// SID is not used; nor is an empty one.
bool usableSID(std::string_view sid) { return !sid.empty() && sid.find_first_of("\\/") == std::string_view::npos; }

// Keeps the order of the path and drops entries that aren't drive-absolute: "C:\Tools\" becomes
// C:\Tools, while "bin", "\\server\share" and a bare "C:\" (cut down to "C:") are left out.
std::vector<std::string> searchDirs(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& part : str::Split(path, ";")) {
    std::string_view d = str::TrimSpace(part);
    while (!d.empty() && d.back() == '\\') d.remove_suffix(1);
    if (d.size() > 2 && d[1] == ':' && d[2] == '\\') out.emplace_back(d);
  }
  return out;
}

// The machine's variables, and the person's profile names over them.
sysenv::VarMap variables(const sysenv::Values& v, std::string_view sid) {
  sysenv::VarMap vars = sysenv::Vars(v);
  if (!usableSID(sid)) return vars;
  std::string home = sysenv::ProfileDir(sid);
  // Past this check home has at least three characters, which the substr calls below rely on:
  // C:\Users\ann gives HOMEDRIVE C: and HOMEPATH \Users\ann.
  if (!driveAbs(home)) return vars;
  vars["USERPROFILE"] = home;
  vars["APPDATA"] = home + "\\AppData\\Roaming";
  vars["LOCALAPPDATA"] = home + "\\AppData\\Local";
  vars["TEMP"] = home + "\\AppData\\Local\\Temp";
  vars["TMP"] = home + "\\AppData\\Local\\Temp";
  vars["HOMEDRIVE"] = home.substr(0, 2);
  vars["HOMEPATH"] = home.substr(2);
  return vars;
}

}  // namespace

std::optional<Target> Machine(std::string_view image, std::string_view commandLine, std::string_view workDir,
                              std::string_view userSID, bool probe) {
  sysenv::Values v = sysenv::Defaults(sysenv::Machine());
  Context ctx;
  ctx.WindowsDir = v.SystemRoot;
  std::string img(image);
  // Slashes are unified first, so that the folder cut and the prefix test see one form:
  // C:/Windows/SysWOW64/x.exe gives C:\Windows\SysWOW64.
  std::replace(img.begin(), img.end(), '/', '\\');
  auto slash = img.rfind('\\');
  std::string own = slash == std::string::npos ? std::string() : img.substr(0, slash);
  // A 32-bit host in SysWOW64 searches its own folder first.
  if (!own.empty() && str::FoldCase(own).starts_with(str::FoldCase(v.SystemRoot) + "\\")) {
    ctx.AppDir = own;
  } else {
    // An image outside the Windows folder, directly in it, or named without a folder gets
    // System32.
    ctx.AppDir = v.SystemRoot + "\\System32";
  }
  ctx.WorkDir = std::string(workDir);
  ctx.SearchDirs = searchDirs(v.Path);
  if (probe) {
    ctx.Probe = [](std::string_view p) {
      auto [ok, why] = safefile::Probe(p);
      return ProbeAnswer{ok, why};
    };
  }

  std::string appName = ctx.AppDir.substr(ctx.AppDir.rfind('\\') + 1);
  // The lambda owns copies of the variables and the SID, because userSID is only a view of the
  // caller's text.
  ctx.Com = [vars = variables(v, userSID), sid = std::string(userSID),
             wow = str::EqualFold(appName, "SysWOW64")](std::string_view id, bool local) -> std::string {
    std::string tail = "CLSID\\" + std::string(id) + (local ? "\\LocalServer32" : "\\InprocServer32");
    std::vector<std::string> keys;
    // The order decides the answer: the person's classes come before the machine's, and a SysWOW64
    // host asks the 32-bit branch before the plain one. The first key holding a non-blank string
    // wins.
    if (usableSID(sid)) {
      keys.push_back("HKEY_USERS\\" + sid + "_Classes\\" + tail);
      keys.push_back("HKEY_USERS\\" + sid + "\\Software\\Classes\\" + tail);
    }
    if (wow) keys.push_back("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Classes\\" + tail);
    keys.push_back("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\" + tail);
    for (const auto& key : keys) {
      auto val = platform::RegGetValue(key, "");
      if (!val || (val->type != platform::RegType::Sz && val->type != platform::RegType::ExpandSz)) continue;
      std::string text(str::Trim(val->str, " \t"));
      if (text.empty()) continue;
      auto [expanded, ok] = sysenv::Expand(text, vars);
      // Text whose variables can't be expanded is returned as it stands, not skipped.
      return ok ? expanded : text;
    }
    return {};
  };
  return Find(image, commandLine, ctx);
}

}  // namespace veq::hosted
