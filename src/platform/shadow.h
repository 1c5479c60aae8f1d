// Volume shadow copies as the shadow-copy service lists them (IVssBackupComponents::Query).
//   auto copies = platform::QueryShadowCopies();
// Linux stand-in: <root>/shadows/index.json lists the copies; copy n is the snapshot folder
// <root>/shadows/<n>/ of its volume, and its device is HarddiskVolumeShadowCopy<n>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timex.h"

namespace veq::platform {

struct ShadowCopy {
  std::string ID;              // "{...}" snapshot id
  std::string DeviceObject;    // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3"
  std::string OriginalVolume;  // "C:\"
  Time Created;
};

Result<std::vector<ShadowCopy>> QueryShadowCopies();

// Whether this Windows offers the shadow-copy interface (CreateVssBackupComponentsInternal can be
// found in the shadow-copy library). Linux: the model is always there.
bool ShadowCopyInterfaceAvailable();

}  // namespace veq::platform
