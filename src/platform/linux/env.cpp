/*
 * Gives the process environment Windows manners: names are matched without regard to case on top
 * of the case-sensitive C library calls. Reads try the exact name first and then scan for another
 * spelling, while a set or remove first clears every spelling, so a set leaves one entry. The
 * Windows folder is also answered here, from the machine model.
 */
#include "platform/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"

extern char** environ;

namespace veq::platform {
namespace {

// "=C:=C:\\x" gives "=C:", since the search starts at index 1. An entry without '=' is returned
// whole.
std::string nameOf(std::string_view entry) {
  // Per-drive entries ("=C:=C:\\x") keep their leading "=" as part of the name.
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  return std::string(entry.substr(0, eq));
}

// A leading '=' passes, to fit the per-drive names; an '=' further on would move the split between
// name and value.
bool badName(std::string_view name) {
  return name.empty() || name.find('=', 1) != std::string_view::npos;
}

// Removes every entry whose name equals `name` ignoring case.
void unsetFold(std::string_view name) {
  // Names are collected first because unsetenv shifts the entries of environ, and removing during
  // the walk would skip some.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string n = nameOf(*e);
    if (str::EqualFold(n, name)) names.push_back(n);
  }
  for (const auto& n : names) unsetenv(n.c_str());
}

}  // namespace

std::vector<std::string> GetEnvironmentStrings() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (const char* v = std::getenv(n.c_str())) return std::string(v);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string en = nameOf(entry);
    // The size check makes sure an '=' follows the name before the value is cut out after it.
    if (str::EqualFold(en, name) && en.size() < entry.size()) return std::string(entry.substr(en.size() + 1));
  }
  return std::nullopt;
}

Status SetEnvironmentVariable(std::string_view name, std::string_view value) {
  if (badName(name)) return Fail("set environment variable: invalid name", codes::kInvalidParameter);
  unsetFold(name);
  std::string n(name), v(value);
  if (setenv(n.c_str(), v.c_str(), 1) != 0) return Fail(linux_impl::OsError("set environment variable", n));
  return {};
}

Status RemoveEnvironmentVariable(std::string_view name) {
  if (badName(name)) return Fail("remove environment variable: invalid name", codes::kInvalidParameter);
  unsetFold(name);
  return {};
}

Result<std::string> GetSystemWindowsDirectory() {
  auto host = HostPath("C:\\Windows");
  if (!host) return Fail(host.error());
  struct stat st;
  // The host path is only checked; the caller gets the Windows form of the path.
  if (stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail("the Windows folder is missing", codes::kPathNotFound);
  return std::string("C:\\Windows");
}

}  // namespace veq::platform
