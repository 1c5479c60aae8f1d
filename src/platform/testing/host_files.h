// Host-side file facts and changes for tests that set up owners, modes and links the way another
// account or program would leave them (paths are host paths).
#pragma once

#include <cstdint>
#include <string>

namespace veq::testing {

bool RunningAsRoot();
// The Linux owner and permission bits of the object itself (a link is not followed).
std::uint32_t HostOwner(const std::string& hostPath);
std::uint32_t HostMode(const std::string& hostPath);
// Changes the owner (and group) of the object itself; false on failure.
bool HostChown(const std::string& hostPath, std::uint32_t uid);
bool HostChmod(const std::string& hostPath, std::uint32_t mode);

}  // namespace veq::testing
