// The machine's own folders and search paths as Windows configures them for the whole machine,
// read from the registry and the Windows-folder call, never from this process's environment.
//   auto v = sysenv::Defaults(sysenv::Machine());   // every field usable
//   auto [text, ok] = sysenv::Expand("%SystemRoot%\\x", sysenv::Vars(v));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/account.h"

namespace veq::sysenv {

// Machine folders and variables. Each field is a full path, a ";"-separated list, or empty when
// unknown. A record is a value: operations return changed copies.
struct Values {
  std::string SystemRoot;
  std::string SystemDrive;
  std::string ProgramData;
  std::string Public;
  std::string ProgramFiles;
  std::string ProgramFilesX86;
  std::string CommonFiles;
  std::string CommonFilesX86;
  std::string Path;
  std::string PathExt;
  std::string PSModulePath;

  friend bool operator==(const Values&, const Values&) = default;
};

// Environment name → value. Looked up exactly first, then ignoring case.
using VarMap = std::map<std::string, std::string>;

// The machine's values, read once per process; fields that could not be read are empty, except
// SystemDrive.
const Values& Machine();
// A copy with every empty field filled from the fields before it.
Values Defaults(const Values& v);
// The twelve environment names of the folder fields, with the fields as they stand.
VarMap Vars(const Values& v);
// Text with its %NAME% references expanded; empty and not ok when a reference names an unknown
// variable.
struct Expanded {
  std::string text;
  bool ok = false;
  friend bool operator==(const Expanded&, const Expanded&) = default;
};
Expanded Expand(std::string_view text, const VarMap& vars);
// Expands each entry of a ";"-separated list, dropping empty, failing and empty-result entries.
std::string ExpandList(std::string_view list, const VarMap& vars);
// The environment for a process started for the person whose profile folder is given (may be
// empty): the machine's folders and search paths replace the process's own, loader and run-time
// tuning variables are dropped, everything else is kept in order.
std::vector<std::string> Clean(const std::vector<std::string>& env, std::string_view profile, const Values& v);

// The profile folder of this process's token user.
std::string CurrentProfile();
// This process's environment cleaned for the user of its token.
std::vector<std::string> Environ();
// Replaces this process's environment variables by Environ(). Runs before any other thread.
void CleanProcess();
// CleanProcess when this process is elevated and not the local system account.
void CleanProcessIfElevated();

// The profile folder of a user SID, or empty.
std::string ProfileDir(std::string_view sid);
// ProfileDir of the token's user, or empty when the user can't be read.
std::string TokenProfile(const platform::Token& token);
// SID → profile folder for every entry of the machine's profile list with a usable folder;
// nullopt when the list can't be read.
std::optional<std::map<std::string, std::string>> Profiles();

// "on", "evaluating", "off", or empty when unknown.
std::string SmartAppControl();
// True when Windows runs in S mode.
bool SMode();

// Internal steps, exposed for tests.
namespace detail {
Values readMachine();
const std::string* lookupFold(const VarMap& vars, std::string_view name);
bool dropped(std::string_view name);
std::vector<std::string> sortedKeys(const VarMap& vars);
struct CIValue {
  std::uint64_t value = 0;
  bool found = false;
};
CIValue ciValue(std::string_view name);
std::string drive(std::string_view windowsDir);
}  // namespace detail

}  // namespace veq::sysenv
