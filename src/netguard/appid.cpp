// A program's application id: network paths mapped by text, local ones by their final path read
// within a bounded look, or by the drive's device when the look pool is full.
#include <chrono>

#include "base/strings.h"
#include "netguard/netguard.h"
#include "platform/ntfile.h"
#include "safefile/pool.h"
#include "safefile/safefile.h"

namespace veq::netguard {
namespace {

constexpr std::chrono::seconds kLookLimit{3};

// "\device\mup\" + what follows a network prefix; nullopt when the text does not say the share.
std::optional<std::string> networkID(std::string_view path) {
  std::string l = str::ToLower(str::ReplaceAll(path, "/", "\\"));
  for (std::string_view prefix : {"\\\\?\\unc\\", "\\??\\unc\\", "\\device\\mup\\", "\\\\"}) {
    if (!l.starts_with(prefix)) continue;
    std::string rest = l.substr(prefix.size());
    if (rest.empty() || rest.front() == '\\') return std::nullopt;
    return "\\device\\mup\\" + rest;
  }
  return std::nullopt;
}

// The drive's device and the rest of the path; touches no file.
std::optional<std::string> driveID(std::string_view path) {
  if (path.size() <= 3 || path[1] != ':' || path[2] != '\\') return std::nullopt;
  auto device = platform::QueryDosDevice(path[0]);
  if (!device) return std::nullopt;
  std::string d = str::ToLower(*device);
  if (d.size() <= 7 || !d.starts_with("\\device\\")) return std::nullopt;
  return str::ToLower(d + std::string(path.substr(2)));
}

}  // namespace

Result<std::string> AppID(std::string_view path) {
  if (safefile::Remote(path))
    if (auto id = networkID(path)) return *id;
  std::string p(path);
  auto look = safefile::BoundedWhy<Result<std::string>>(kLookLimit, [p] { return safefile::FinalPath(p); });
  if (look.why.empty()) {
    if (!look.value) return Fail(look.value.error());
    return str::ToLower(*look.value);
  }
  if (look.why == safefile::kBusyText) {
    if (auto id = driveID(path)) return *id;
    return Fail("finding the program's name: VEQ had too many other files to look at just then");
  }
  return Fail("finding the program's name took too long");
}

}  // namespace veq::netguard
