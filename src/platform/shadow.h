// Volume shadow copies: what the shadow-copy service lists (IVssBackupComponents::Query), makes
// (DoSnapshotSet in the client-accessible context) and deletes (DeleteSnapshots), and its storage
// areas (IVssDifferentialSoftwareSnapshotMgmt: QueryDiffAreasForVolume, ChangeDiffAreaMaximumSize).
//   auto copies = platform::QueryShadowCopies();
//   auto made = platform::VssCreateSnapshot("\\\\?\\Volume{...}\\");
//
// Failures of the service carry HRESULTs (the VSS_E_* values below). Volumes are named by their
// volume GUID paths (platform/volume.h).
//
// Linux stand-in: a shadow copy is a read-only btrfs snapshot of the drive's subvolume at
// <root>/shadows/<n>, listed in <root>/shadows/index.json; its device is
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<n>, whose paths lead into the snapshot. Shadow
// copies are available when drive C: is a btrfs subvolume (a machine root on a btrfs mount); a
// drive that is not a subvolume is not supported. A storage area is a limit kept in
// <root>/shadows/storage.json, made with a volume's first copy; its use is the sum of the
// exclusive bytes of the volume's snapshots (btrfs quota groups, switched on with the first copy).
// Whenever a copy is made, a limit set or the area read, a volume over its limit loses its oldest
// copies, each noted in the System log as volsnap event 33. A snapshot deleted by other means is
// gone from the list. The service is the record "VSS" of the service manager: a disabled one fails
// every call with HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"

namespace veq::platform {

namespace vss {
inline constexpr HResult kUnexpected{0x80042302};
inline constexpr HResult kObjectNotFound{0x80042308};
inline constexpr HResult kVolumeNotSupported{0x8004230C};
inline constexpr HResult kSnapshotSetInProgress{0x80042316};
inline constexpr HResult kMaximumNumberOfSnapshotsReached{0x80042317};
inline constexpr HResult kInsufficientStorage{0x8004231F};
inline constexpr HResult kAccessDenied{0x80070005};
inline constexpr HResult kServiceDisabled{0x80070422};
// The default limit of a storage area made with a volume's first copy: a tenth of the disk.
inline constexpr int kDefaultAreaPercent = 10;
// ChangeDiffAreaMaximumSize's "no limit".
inline constexpr std::int64_t kUnbounded = -1;
}  // namespace vss

struct ShadowCopy {
  std::string ID;              // "{...}" snapshot id, upper-case hex digits
  std::string DeviceObject;    // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3"
  std::string OriginalVolume;  // "\\?\Volume{...}\"
  Time Created;
};

// Whether the shadow-copy service's programming interface is on this system (vssapi.dll).
bool VssAvailable();
// Every shadow copy of every volume.
Result<std::vector<ShadowCopy>> QueryShadowCopies();
// IsVolumeSupported of the system provider.
Result<bool> VssIsVolumeSupported(std::string_view volume);
// One persistent, client-accessible shadow copy of the volume, made now.
Result<ShadowCopy> VssCreateSnapshot(std::string_view volume);
// Deletes the copy with that id ("{...}", any letter case); kObjectNotFound when there is none.
Status VssDeleteSnapshot(std::string_view id);

// One storage area (VSS_DIFF_AREA_PROP).
struct DiffArea {
  std::string Volume;          // the volume copied
  std::string DiffAreaVolume;  // the volume that holds its storage
  std::int64_t MaximumDiffSpace = 0;  // vss::kUnbounded for no limit
  std::int64_t AllocatedDiffSpace = 0;
  std::int64_t UsedDiffSpace = 0;
};
// The storage areas of a volume (none before its first copy).
Result<std::vector<DiffArea>> QueryDiffAreasForVolume(std::string_view volume);
// Sets the area's limit; kObjectNotFound when the volume has no area on that storage volume.
Status ChangeDiffAreaMaximumSize(std::string_view volume, std::string_view diffAreaVolume, std::int64_t maximum);

}  // namespace veq::platform
