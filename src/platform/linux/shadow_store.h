// Inside the Linux implementation: which shadow copy's snapshot a host path lies in.
#pragma once

#include <optional>
#include <string>

namespace veq::platform::linux_impl {

// The drive letter of the volume whose snapshot holds the host path; nullopt outside snapshots.
std::optional<char> ShadowDriveOfHost(const std::string& host);

}  // namespace veq::platform::linux_impl
