// Opening a host path without following a link on any step below the folder of its drive, for
// the places that act as the system on names a person controls: a folder swapped for a link on
// the way to a bait must lead nowhere, not into another account's files.
//   int fd = OpenNoLinks(host, O_PATH | O_NOFOLLOW | O_CLOEXEC);  // ELOOP: a link on the way
#pragma once

#include <string>

namespace veq::platform::linux_impl {

// The host folder of the drive (or shadow copy) the host path lies on, as HostPath builds it:
// <root>/drive_<x>, <root>/shadows/<n>, or "/" for the host's own files (drive Z:).
std::string DriveBaseOf(const std::string& host);

// open(2) of the host path, every step below its drive's folder taken without following a link
// (the drive's folder itself is reached as the machine defines it). With O_PATH | O_NOFOLLOW a
// link at the last step is opened as itself; any other link fails with ELOOP. -1 with errno.
int OpenNoLinks(const std::string& host, int flags);
// The same below a folder given: `host` is `base` itself or lies inside it ("" stands for "/").
int OpenBeneath(const std::string& base, const std::string& host, int flags);

}  // namespace veq::platform::linux_impl
