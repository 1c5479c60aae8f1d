/*
 * Turns paths inside a volume shadow copy into the matching path on a live drive letter.
 * shadowRest splits such a path into device and remainder, and the other functions build on that
 * split. onDrive looks the device up in a map from ShadowMap, which caches it under a mutex, while
 * fromShadow tries drive letters against a caller's test. unshadow prefers the map and falls back
 * to guessing; unshadowBait only guesses.
 */
#include "service/shadow.h"

#include "base/strings.h"
#include "undo/system.h"

namespace veq::service {
namespace {

constexpr std::string_view kPrefixes[] = {"\\\\?\\globalroot\\device\\", "\\\\.\\globalroot\\device\\", "\\device\\"};
constexpr std::string_view kDevice = "harddiskvolumeshadowcopy";

}  // namespace

Result<DriveMap> ShadowDrives() { return undo::ShadowDrives(); }

std::optional<ShadowPath> shadowRest(std::string_view path) {
  std::string lower = str::ToLower(path);
  for (auto prefix : kPrefixes) {
    if (!std::string_view(lower).starts_with(prefix)) continue;
    std::string_view after = std::string_view(lower).substr(prefix.size());
    if (after.size() < kDevice.size() || !after.starts_with(kDevice)) return std::nullopt;
    std::size_t i = kDevice.size();
    while (i < after.size() && after[i] >= '0' && after[i] <= '9') ++i;
    // At least one digit and then a backslash must follow the device name, so
    // "harddiskvolumeshadowcopy\x" and "harddiskvolumeshadowcopy3" are both refused.
    if (i == kDevice.size() || i >= after.size() || after[i] != '\\') return std::nullopt;
    std::size_t devStart = prefix.size();
    std::size_t restStart = prefix.size() + i + 1;
    while (restStart < path.size() && path[restStart] == '\\') ++restStart;
    if (restStart >= path.size()) return std::nullopt;
    // Offsets found in the lowered copy cut the original, keeping its case:
    // "\Device\HarddiskVolumeShadowCopy3\Docs\a.txt" gives "HarddiskVolumeShadowCopy3" and
    // "Docs\a.txt".
    return ShadowPath{std::string(path.substr(devStart, i)), std::string(path.substr(restStart))};
  }
  return std::nullopt;
}

std::optional<std::string> onDrive(std::string_view path, const DriveMap& drives) {
  auto s = shadowRest(path);
  // Any ".." rejects the path, even inside a name like "a..b".
  if (!s || s->Rest.find("..") != std::string::npos) return std::nullopt;
  // Map keys must be lower case for this lookup to hit.
  auto it = drives.find(str::ToLower(s->Device));
  if (it == drives.end() || it->second.size() != 2 || it->second[1] != ':') return std::nullopt;
  return it->second + "\\" + s->Rest;
}

std::optional<std::string> fromShadow(std::string_view path, const std::function<bool(const std::string&)>& exists) {
  auto s = shadowRest(path);
  if (!s || s->Rest.find("..") != std::string::npos) return std::nullopt;
  // The first accepted letter wins, so C to Z are tried before A and B.
  std::string order;
  for (char c = 'C'; c <= 'Z'; ++c) order += c;
  order += "AB";
  for (char d : order) {
    std::string candidate = std::string(1, d) + ":\\" + s->Rest;
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

ShadowMap::ShadowMap(std::function<Result<DriveMap>()> shadowDrives, Clock now)
    : shadowDrives_(std::move(shadowDrives)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<DriveMap> ShadowMap::drives(std::string_view path) {
  auto s = shadowRest(path);
  if (!s) return std::nullopt;
  std::lock_guard lock(mu_);
  std::string device = str::ToLower(s->Device);
  auto now = now_();
  // Only an unknown device triggers a refresh. The lock stays held during the call, so concurrent
  // callers wait, and the returned map may still lack the device.
  if ((!map_ || !map_->contains(device)) && (!tried_ || now - *tried_ >= std::chrono::seconds(10))) {
    // A failure keeps the old map; either way the next refresh waits 10 s.
    if (auto m = shadowDrives_()) map_ = std::move(*m);
    tried_ = now;
  }
  return map_;
}

// Returns the former path only after a map match. A guess also rewrites ObjectName but returns an
// empty string, so empty does not mean unchanged.
std::string unshadow(ShadowMap& shadows, evtlog::ObjectAccess& a,
                     const std::function<bool(const std::string& folderLower)>& isRecorderFolder) {
  auto m = shadows.drives(a.ObjectName);
  if (m) {
    if (auto p = onDrive(a.ObjectName, *m)) {
      std::string was = std::move(a.ObjectName);
      a.ObjectName = *p;
      return was;
    }
  }
  auto guess = fromShadow(a.ObjectName, [&](const std::string& candidate) {
    auto at = candidate.find_last_of('\\');
    // The folder is passed without its trailing backslash: "C:\Rec\a.txt" is tested as "c:\rec".
    return isRecorderFolder && isRecorderFolder(str::ToLower(candidate.substr(0, at)));
  });
  if (guess) a.ObjectName = *guess;
  return {};
}

bool unshadowBait(detect::Access& a, const std::function<bool(const std::string&)>& isBait) {
  auto p = fromShadow(a.Path, isBait);
  if (!p) return false;
  // Shadow keeps the device path before Path is overwritten; without a match, neither field
  // changes.
  a.Shadow = std::move(a.Path);
  a.Path = *p;
  return true;
}

}  // namespace veq::service
