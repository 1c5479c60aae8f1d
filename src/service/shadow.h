// Shadow-copy paths of audit events mapped back to the drive path of the same file, so that a
// read through a volume shadow copy is recognised as a read of the live file.
//   service::ShadowMap shadows(service::ShadowDrives);
//   std::string via = service::unshadow(shadows, objectAccess, isRecorderFolder);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "detect/detect.h"
#include "evtlog/evtlog.h"

namespace veq::service {

// Lower-cased device name ("harddiskvolumeshadowcopy3") to its volume's drive ("C:").
using DriveMap = std::map<std::string, std::string>;

// Every shadow copy on the system, from the shadow-copy store.
Result<DriveMap> ShadowDrives();

struct ShadowPath {
  std::string Device;  // as written in the path
  std::string Rest;    // the path on that volume, leading backslashes removed
};
// Splits "\Device\HarddiskVolumeShadowCopyN\rest" (also after "\\?\GLOBALROOT" or
// "\\.\GLOBALROOT"); nullopt for any other path.
std::optional<ShadowPath> shadowRest(std::string_view path);
// The drive path through the drive map; never for a rest holding "..".
std::optional<std::string> onDrive(std::string_view path, const DriveMap& drives);
// The first drive path (C: to Z:, then A: and B:) that `exists` accepts; never for a rest
// holding "..".
std::optional<std::string> fromShadow(std::string_view path, const std::function<bool(const std::string&)>& exists);

// The drive-map cache: refreshed only for a device it lacks, at most once every 10 s.
class ShadowMap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ShadowMap(std::function<Result<DriveMap>()> shadowDrives, Clock now = {});
  // The cached map (none before the first successful refresh); none for a path that is no
  // shadow-copy path.
  std::optional<DriveMap> drives(std::string_view path);

 private:
  std::function<Result<DriveMap>()> shadowDrives_;
  Clock now_;
  std::mutex mu_;
  std::optional<DriveMap> map_;
  std::optional<std::chrono::steady_clock::time_point> tried_;
};

// The router's step: maps ObjectName to its drive path when it can. Answers the shadow-copy path
// when the drive came from the drive map, else "" (also when the drive was guessed from the
// recorder's folders: `isRecorderFolder` is given a candidate's folder in lower case).
std::string unshadow(ShadowMap& shadows, evtlog::ObjectAccess& a,
                     const std::function<bool(const std::string& folderLower)>& isRecorderFolder);
// The admission's step: a shadow-copy Path of a bait (`isBait` on the candidate drive paths)
// moves to Shadow and Path becomes the bait's drive path.
bool unshadowBait(detect::Access& a, const std::function<bool(const std::string&)>& isBait);

}  // namespace veq::service
