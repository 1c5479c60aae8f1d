// Volumes: the volume GUID path of a drive ("\\?\Volume{...}\"), the mount point that holds a
// path, the drive letters of a volume, and a disk's size and free space.
//   auto mount = platform::GetVolumePathName("C:\\Users\\ann\\a.txt");      // "C:\"
//   auto vol = platform::GetVolumeNameForVolumeMountPoint(*mount);          // "\\?\Volume{...}\"
//
// Linux stand-in: every drive of the machine model (C:, Z: and the added drive_<l> folders) is a
// volume mounted at its drive root only; its GUID is made when first asked for and kept in
// <root>/volumes.json. The disk figures are those of the file system that holds the drive's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

// GetVolumePathName: the mount point ("C:\") of an absolute drive path. kBadPathname for a path
// that is not one, kPathNotFound for a drive that does not exist.
Result<std::string> GetVolumePathName(std::string_view path);
// GetVolumeNameForVolumeMountPoint: the volume GUID path of a mount point written with its
// trailing backslash.
Result<std::string> GetVolumeNameForVolumeMountPoint(std::string_view mountPoint);
// GetVolumePathNamesForVolumeName: the mount points of a volume GUID path; kFileNotFound for a
// volume that no drive holds.
Result<std::vector<std::string>> GetVolumePathNamesForVolumeName(std::string_view volume);

// GetDiskFreeSpaceEx of a path or a volume GUID path.
struct DiskSpace {
  std::int64_t FreeToCaller = 0;
  std::int64_t Total = 0;
  std::int64_t TotalFree = 0;
};
Result<DiskSpace> GetDiskFreeSpaceEx(std::string_view path);

}  // namespace veq::platform
