// The advisory share table (only the delete bit of share modes) and the controlled-folder-access
// model behind the native opens of ntfile.h.
#pragma once

#include <string>

namespace veq::platform::linux_impl {

// Records that the handle with this descriptor does not share delete; kept until ReleaseShare.
void HoldNoDelete(int handleFd);
// Drops the handle's record (on close).
void ReleaseShare(int handleFd);
// False while some open handle of the object (any process) does not share delete; the handle
// given does not count against itself.
bool DeleteAllowed(int objectFd);
// True when controlled folder access is on, the Windows folder `winDir` lies in a protected
// folder and this program is not allowed.
bool FolderAccessRefuses(const std::string& winDir);

}  // namespace veq::platform::linux_impl
