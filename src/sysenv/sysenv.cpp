/*
 * Builds an environment from what the machine's registry and Windows folder say instead of what
 * the process inherited. readMachine collects the raw values, Defaults fills the gaps, Vars gives
 * them their variable names, and Expand resolves references between them. Clean lays the result
 * over an inherited environment, and CleanProcess writes it back into the running process. An
 * empty field means "not known" throughout, which is what lets Defaults step in. The same registry
 * helpers also serve the lookup of user profile folders and two code integrity settings.
 */
#include "sysenv/sysenv.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/winpath.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace veq::sysenv {

using namespace detail;

namespace {

// Holds the ProgramData and Public values and also one subkey per user SID, so both readMachine
// and ProfileDir start from it.
constexpr std::string_view kProfileList = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr std::string_view kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr std::string_view kSessionEnv = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr std::string_view kCIPolicy = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";

// A string value; missing values and values of other types read as empty.
std::string regString(std::string_view key, std::string_view name) {
  auto v = platform::RegGetValue(key, name);
  if (!v || (v->type != platform::RegType::Sz && v->type != platform::RegType::ExpandSz)) return "";
  return v->str;
}

// A registry folder value expanded against vars; kept only when it gives an absolute path.
std::string derive(std::string_view key, std::string_view name, const VarMap& vars) {
  // An unresolved reference or a relative path gives an empty string, which leaves the field for
  // Defaults to fill.
  auto [text, ok] = Expand(regString(key, name), vars);
  if (!ok || !winpath::IsAbs(text)) return "";
  return winpath::Clean(text);
}

// An entry without "=" comes back whole, and one that begins with "=" gives an empty name.
// CleanProcess tells both apart from ordinary entries by the length of the result.
std::string_view nameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

namespace detail {

// "D:\Windows" gives "D:". A folder without a drive letter in front, or an empty one, gives "C:".
std::string drive(std::string_view windowsDir) {
  if (windowsDir.size() >= 2 && windowsDir[1] == ':') return std::string(windowsDir.substr(0, 2));
  return "C:";
}

// Tries the exact spelling first and then scans without regard to case; among keys that differ
// only in case, the first in map order wins. The pointer leads into vars and lasts only as long as
// that entry does.
const std::string* lookupFold(const VarMap& vars, std::string_view name) {
  if (auto it = vars.find(std::string(name)); it != vars.end()) return &it->second;
  for (const auto& [k, v] : vars)
    if (str::EqualFold(k, name)) return &v;
  return nullptr;
}

bool dropped(std::string_view name) {
  // Loader and run-time tuning: .NET profilers and hosting knobs, the compatibility shim layer,
  // the PowerShell lockdown switch, and the name the command uses to pass its user along.
  std::string upper = str::ToUpper(name);
  // The prefixes are in capitals and so is the name by now, so "COMPlus_X" matches. The underscore
  // is part of the prefix: "COR_X" goes but "CORP_X" stays.
  for (std::string_view prefix : {"COR_", "CORECLR_", "COMPLUS_", "DOTNET_"})
    if (upper.starts_with(prefix)) return true;
  for (std::string_view n : {"__COMPAT_LAYER", "__PSLockdownPolicy", "VEQ_USER"})
    if (str::EqualFold(name, n)) return true;
  return false;
}

// Sorts by the case-folded name, with the original spelling to break ties. "Path" therefore comes
// before "PATHEXT", which plain byte order would turn around.
std::vector<std::string> sortedKeys(const VarMap& vars) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& [k, v] : vars) keyed.emplace_back(str::FoldCase(k), k);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto& [lower, k] : keyed) out.push_back(std::move(k));
  return out;
}

// The flag keeps a stored 0 apart from a value that is missing or not a number.
CIValue ciValue(std::string_view name) {
  auto v = platform::RegGetValue(kCIPolicy, name);
  if (!v || (v->type != platform::RegType::Dword && v->type != platform::RegType::Qword)) return {0, false};
  return {v->num, true};
}

Values readMachine() {
  Values r;
  if (auto dir = platform::GetSystemWindowsDirectory(); dir && winpath::IsAbs(*dir)) r.SystemRoot = *dir;
  // Goes through Defaults so that a drive is found even if the Windows folder could not be read:
  // the folder then counts as C:\Windows and the drive becomes "C:".
  r.SystemDrive = drive(Defaults(r).SystemRoot);

  // Only the Windows folder and drive are known here; the rest carry their drive defaults.
  VarMap m1 = Vars(Defaults(r));
  if (platform::RegKeyExists(kProfileList)) {
    r.ProgramData = derive(kProfileList, "ProgramData", m1);
    r.Public = derive(kProfileList, "Public", m1);
  }
  if (platform::RegKeyExists(kCurrentVersion)) {
    r.ProgramFiles = derive(kCurrentVersion, "ProgramFilesDir", m1);
    r.ProgramFilesX86 = derive(kCurrentVersion, "ProgramFilesDir (x86)", m1);
    r.CommonFiles = derive(kCurrentVersion, "CommonFilesDir", m1);
    r.CommonFilesX86 = derive(kCurrentVersion, "CommonFilesDir (x86)", m1);
  }

  // Built again because the folders read above may have replaced defaults; the session values
  // below must expand against the real ones.
  VarMap m2 = Vars(Defaults(r));
  if (platform::RegKeyExists(kSessionEnv)) {
    VarMap p = m2;
    if (auto values = platform::RegValues(kSessionEnv)) {
      for (const auto& v : *values) {
        // Names already present are skipped, so a session value called "windir" can't replace the
        // folder found above.
        if (lookupFold(p, v.name)) continue;
        std::string text =
            (v.type == platform::RegType::Sz || v.type == platform::RegType::ExpandSz) ? v.str : std::string();
        // Against the folder names only: one value's reference to another stays unresolved.
        auto [expanded, ok] = Expand(text, m2);
        if (ok) p[v.name] = std::move(expanded);
      }
    }
    // Here the session variables count too. If one named TOOLS holds "%SystemRoot%\t", the entry
    // "%TOOLS%\bin" becomes C:\Windows\t\bin on a machine with that Windows folder.
    r.Path = ExpandList(regString(kSessionEnv, "Path"), p);
    r.PathExt = regString(kSessionEnv, "PATHEXT");
    r.PSModulePath = ExpandList(regString(kSessionEnv, "PSModulePath"), p);
  }
  return r;
}

}  // namespace detail

// Read once, on the first call, and kept until the process ends; later registry changes are not
// seen.
const Values& Machine() {
  static const Values machine = readMachine();
  return machine;
}

// Fills only empty fields, and the order matters because later defaults build on earlier fields.
// With just SystemRoot set to "D:\Win", the drive becomes "D:", ProgramFiles "D:\Program Files"
// and CommonFiles "D:\Program Files\Common Files".
Values Defaults(const Values& in) {
  Values v = in;
  if (v.SystemRoot.empty()) v.SystemRoot = "C:\\Windows";
  if (v.SystemDrive.empty()) v.SystemDrive = drive(v.SystemRoot);
  if (v.ProgramData.empty()) v.ProgramData = v.SystemDrive + "\\ProgramData";
  if (v.Public.empty()) v.Public = v.SystemDrive + "\\Users\\Public";
  if (v.ProgramFiles.empty()) v.ProgramFiles = v.SystemDrive + "\\Program Files";
  if (v.ProgramFilesX86.empty()) v.ProgramFilesX86 = v.SystemDrive + "\\Program Files (x86)";
  if (v.CommonFiles.empty()) v.CommonFiles = v.ProgramFiles + "\\Common Files";
  if (v.CommonFilesX86.empty()) v.CommonFilesX86 = v.ProgramFilesX86 + "\\Common Files";
  const std::string& r = v.SystemRoot;
  if (v.Path.empty())
    v.Path = r + "\\system32;" + r + ";" + r + "\\System32\\Wbem;" + r + "\\System32\\WindowsPowerShell\\v1.0\\";
  if (v.PathExt.empty()) v.PathExt = ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";
  if (v.PSModulePath.empty())
    v.PSModulePath = v.ProgramFiles + "\\WindowsPowerShell\\Modules;" + r + "\\system32\\WindowsPowerShell\\v1.0\\Modules";
  return v;
}

// Several names share one value, such as SystemRoot and windir. The three search lists are left
// out here, and Clean adds them itself.
VarMap Vars(const Values& v) {
  return {
      {"SystemRoot", v.SystemRoot},
      {"windir", v.SystemRoot},
      {"SystemDrive", v.SystemDrive},
      {"ProgramData", v.ProgramData},
      {"ALLUSERSPROFILE", v.ProgramData},
      {"PUBLIC", v.Public},
      {"ProgramFiles", v.ProgramFiles},
      {"ProgramW6432", v.ProgramFiles},
      {"ProgramFiles(x86)", v.ProgramFilesX86},
      {"CommonProgramFiles", v.CommonFiles},
      {"CommonProgramW6432", v.CommonFiles},
      {"CommonProgramFiles(x86)", v.CommonFilesX86},
  };
}

// All or nothing: one unknown name, or an empty one as in "%%", fails the whole text. A single "%"
// without a partner is kept as it stands, so "50%" comes back unchanged.
Expanded Expand(std::string_view text, const VarMap& vars) {
  std::string out;
  for (;;) {
    auto open = text.find('%');
    if (open == std::string_view::npos) break;
    auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    const std::string* value = name.empty() ? nullptr : lookupFold(vars, name);
    if (!value) return {"", false};
    out += text.substr(0, open);
    out += *value;  // never scanned again
    text.remove_prefix(close + 1);
  }
  out += text;
  return {out, true};
}

// Drops an entry that is empty or can't be resolved and keeps the others in their order, so one
// bad folder does not cost the whole list.
std::string ExpandList(std::string_view list, const VarMap& vars) {
  std::vector<std::string> kept;
  for (const auto& entry : str::Split(list, ";")) {
    if (entry.empty()) continue;
    auto [text, ok] = Expand(entry, vars);
    if (ok && !text.empty()) kept.push_back(std::move(text));
  }
  return str::Join(kept, ";");
}

std::vector<std::string> Clean(const std::vector<std::string>& env, std::string_view profile, const Values& in) {
  Values d = Defaults(in);
  VarMap set = Vars(d);
  set["ComSpec"] = d.SystemRoot + "\\system32\\cmd.exe";
  set["Path"] = d.Path;
  set["PATHEXT"] = d.PathExt;
  set["PSModulePath"] = d.PSModulePath;
  // Without a profile these five names are not in the set, and entries for them in env pass
  // through below.
  if (!profile.empty()) {
    std::string p(profile);
    set["USERPROFILE"] = p;
    set["APPDATA"] = p + "\\AppData\\Roaming";
    set["LOCALAPPDATA"] = p + "\\AppData\\Local";
    set["TEMP"] = p + "\\AppData\\Local\\Temp";
    set["TMP"] = p + "\\AppData\\Local\\Temp";
  }
  std::vector<std::string> out;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      out.push_back(entry);  // per-drive entries and entries without "="
      continue;
    }
    std::string_view name = std::string_view(entry).substr(0, eq);
    // A name in the set is skipped here, whatever its case, and added once below with the set's
    // value.
    if (dropped(name) || lookupFold(set, name)) continue;
    out.push_back(entry);
  }
  for (const auto& name : sortedKeys(set)) {
    const std::string& value = set.at(name);
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

std::string CurrentProfile() { return TokenProfile(platform::CurrentToken()); }

std::vector<std::string> Environ() {
  return Clean(platform::GetEnvironmentStrings(), CurrentProfile(), Machine());
}

// Removes first and sets afterwards. The first pass compares whole entries, so "PATH=x" goes when
// "Path=x" is wanted, and the second pass puts it back under the wanted spelling.
void CleanProcess() {
  std::map<std::string, std::string> want;  // folded name → whole entry
  for (const auto& entry : Environ()) {
    std::string_view name = nameOf(entry);
    if (name.empty() || name.size() == entry.size()) continue;
    want[str::FoldCase(name)] = entry;
  }
  for (const auto& entry : platform::GetEnvironmentStrings()) {
    std::string_view name = nameOf(entry);
    // Per-drive entries have an empty name and stay in the process untouched.
    if (name.empty()) continue;
    auto it = want.find(str::FoldCase(name));
    if (it != want.end() && it->second == entry) continue;
    (void)platform::RemoveEnvironmentVariable(name);  // a variable that will not go leaves a stale copy only
  }
  for (const auto& [key, entry] : want) {
    std::string_view name = nameOf(entry);
    std::string_view value = std::string_view(entry).substr(name.size() + 1);
    auto current = platform::GetEnvironmentVariable(name);
    // Writes only where the value is absent or differs, which also covers a variable that could
    // not be removed above.
    if (!current || *current != value) (void)platform::SetEnvironmentVariable(name, value);  // the old value stays
  }
}

void CleanProcessIfElevated() {
  platform::Token token = platform::CurrentToken();
  if (!token.elevated) return;
  // A user that can't be read gets the clean environment too.
  if (!token.userSid.empty() && token.userSid == platform::kLocalSystemSid) return;
  CleanProcess();
}

std::string ProfileDir(std::string_view sid) {
  // The SID becomes one part of a registry path, so a separator in it would lead to a different
  // key.
  if (sid.empty() || sid.find_first_of("\\/") != std::string_view::npos) return "";
  std::string key = std::string(kProfileList) + "\\" + std::string(sid);
  if (!platform::RegKeyExists(key)) return "";
  // The stored folder may contain references: "%SystemDrive%\Users\a" becomes C:\Users\a when the
  // system drive is C:.
  auto [text, ok] = Expand(regString(key, "ProfileImagePath"), Vars(Defaults(Machine())));
  if (!ok || !winpath::IsAbs(text)) return "";
  return winpath::Clean(text);
}

std::string TokenProfile(const platform::Token& token) {
  if (token.userSid.empty()) return "";
  return ProfileDir(token.userSid.str());
}

// No value means the list could not be read; an empty map means it was read but held no usable
// folder. SIDs without such a folder are left out.
std::optional<std::map<std::string, std::string>> Profiles() {
  if (!platform::RegKeyExists(kProfileList)) return std::nullopt;
  auto subkeys = platform::RegSubkeys(kProfileList);
  if (!subkeys) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& sid : *subkeys)
    if (auto dir = ProfileDir(sid); !dir.empty()) out[sid] = dir;
  return out;
}

// An empty string says the setting is missing, which is not the same as "off", the answer for any
// stored number other than 1 and 2.
std::string SmartAppControl() {
  auto [v, found] = ciValue("VerifiedAndReputablePolicyState");
  if (!found) return "";
  if (v == 1) return "on";
  if (v == 2) return "evaluating";
  return "off";
}

bool SMode() {
  auto [v, found] = ciValue("SkuPolicyRequired");
  return found && v == 1;
}

}  // namespace veq::sysenv
