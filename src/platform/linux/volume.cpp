// Volumes of the machine model: one per drive, its GUID kept in <root>/volumes.json.
#include "platform/volume.h"

#include <sys/statvfs.h>

#include <cctype>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/random.h"

namespace veq::platform {
namespace {

constexpr std::string_view kVolumePrefix = "\\\\?\\Volume{";

std::string indexPath() { return MachineRoot() + "/volumes.json"; }

// A missing or unreadable index reads as an empty map. Parsing runs with exceptions off, so
// malformed text gives a discarded value, which fails the object test and also ends as an empty
// map.
std::map<std::string, std::string> readIndex() {
  std::map<std::string, std::string> m;
  auto text = ReadFile(WinPathOf(indexPath()));
  if (!text) return m;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return m;
  for (auto& [k, v] : j.items())
    if (v.is_string()) m[k] = v.get<std::string>();
  return m;
}

// Sixteen random bytes give 32 hex digits, cut into the 8-4-4-4-12 groups of a GUID.
std::string newGuid() {
  std::string h = str::ToLower(str::HexEncode(RandomBytes(16)));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

// The drive letter (upper case) of "X:", "X:\..." or "\\?\X:\...", or 0.
char letterOf(std::string_view path) {
  // Both device prefixes are four characters long, so "\\?\C:\x" goes on as "C:\x". A volume GUID
  // path goes on as "Volume{...", whose second character is no colon, and gives 0.
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) path.remove_prefix(4);
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) return 0;
  // "C:foo" is relative to the drive's current folder, so it is not taken as a drive path.
  if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
}

bool driveExists(char letter) { return GetDriveType(fmt::format("{}:\\", letter)) != kDriveNoRootDir; }

Result<std::string> volumeOfLetter(char letter) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  std::string key(1, letter);
  // A GUID already given is answered without the lock. The tripled braces are one escaped brace
  // around the placeholder, so the name ends in "{guid}\".
  if (auto m = readIndex(); m.contains(key)) return fmt::format("\\\\?\\Volume{{{}}}\\", m[key]);
  linux_impl::FileLock lock(MachineRoot() + "/volumes.lock");
  if (!lock.ok()) return Fail("lock the volume list", codes::kAccessDenied);
  // Read again under the lock: another process may have given this drive a GUID since the first
  // look, and a second one would replace it.
  auto m = readIndex();
  if (!m.contains(key)) {
    m[key] = newGuid();
    nlohmann::json j(m);
    if (auto s = WriteFileAtomic(WinPathOf(indexPath()), j.dump(1)); !s) return Fail(s.error());
  }
  return fmt::format("\\\\?\\Volume{{{}}}\\", m[key]);
}

// The drive letter of a volume GUID path, or 0.
char letterOfVolume(std::string_view volume) {
  if (!str::HasPrefixFold(volume, kVolumePrefix)) return 0;
  std::string_view guid = volume.substr(kVolumePrefix.size());
  auto close = guid.find('}');
  if (close == std::string_view::npos) return 0;
  std::string_view rest = guid.substr(close + 1);
  // After the closing brace only nothing or a single backslash may follow, so a path to a file
  // inside the volume is refused.
  if (!rest.empty() && rest != "\\") return 0;
  guid = guid.substr(0, close);
  // The index is keyed by letter, so a volume is found by walking the values. An entry whose drive
  // no longer exists is passed over.
  for (auto& [k, v] : readIndex())
    if (str::EqualFold(v, guid) && k.size() == 1 && driveExists(k[0])) return k[0];
  return 0;
}

}  // namespace

// The answer is always the drive root, so "c:\a\b" gives "C:\"; folders are not looked at for
// mounted volumes.
Result<std::string> GetVolumePathName(std::string_view path) {
  char l = letterOf(path);
  if (!l) return Fail(fmt::format("not an absolute drive path: {}", path), codes::kBadPathname);
  if (!driveExists(l)) return Fail(fmt::format("drive {}: does not exist", l), codes::kPathNotFound);
  return fmt::format("{}:\\", l);
}

Result<std::string> GetVolumeNameForVolumeMountPoint(std::string_view mountPoint) {
  char l = letterOf(mountPoint);
  // Exactly the three characters of "C:\" are accepted. letterOf alone would also let "C:" and
  // "\\?\C:\" through.
  if (!l || mountPoint.size() != 3 || mountPoint[2] != '\\')
    return Fail(fmt::format("not a mount point: {}", mountPoint), codes::kInvalidParameter);
  if (!driveExists(l)) return Fail(fmt::format("drive {}: does not exist", l), codes::kFileNotFound);
  return volumeOfLetter(l);
}

Result<std::vector<std::string>> GetVolumePathNamesForVolumeName(std::string_view volume) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  char l = letterOfVolume(volume);
  if (!l) return Fail(fmt::format("no drive holds the volume {}", volume), codes::kFileNotFound);
  return std::vector<std::string>{fmt::format("{}:\\", l)};
}

Result<DiskSpace> GetDiskFreeSpaceEx(std::string_view path) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  char l = letterOf(path);
  // A drive path is tried first, then a volume GUID path; either way the drive's root is measured.
  if (!l) l = letterOfVolume(path);
  if (!l) return Fail(fmt::format("not a drive path or volume: {}", path), codes::kBadPathname);
  auto host = HostPath(fmt::format("{}:\\", l));
  if (!host) return Fail(host.error());
  struct statvfs sv {};
  // An empty host path stands for the root folder, as statvfs fails on an empty string.
  if (::statvfs(host->empty() ? "/" : host->c_str(), &sv) != 0) return Fail(linux_impl::OsError("statvfs", *host));
  // statvfs counts blocks in units of f_frsize. With 4096 and f_bavail 1000, the caller has
  // 4096000 bytes available; f_bfree also counts blocks kept for privileged users. The casts widen
  // before the multiplication.
  auto unit = static_cast<std::int64_t>(sv.f_frsize);
  return DiskSpace{static_cast<std::int64_t>(sv.f_bavail) * unit, static_cast<std::int64_t>(sv.f_blocks) * unit,
                   static_cast<std::int64_t>(sv.f_bfree) * unit};
}

}  // namespace veq::platform
