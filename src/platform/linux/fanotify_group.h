// Making fanotify groups, the one place the Linux implementation asks the kernel for one (the
// oplocks' group and the object-access source's), so that a test can make it fail as an
// exhausted per-user limit would.
#pragma once

namespace veq::platform::linux_impl {

// fanotify_init with these flags; -1 with errno on failure.
int MakeFanotifyGroup(unsigned int flags, unsigned int eventFlags);

}  // namespace veq::platform::linux_impl
