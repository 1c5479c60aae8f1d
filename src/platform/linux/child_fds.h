// What a forked child keeps of its parent's descriptors: only those named for it, closed right
// after the fork, before the child can wait on anything. A descriptor of the service (a
// permission group of the file guards, say) left in a child that waits would outlive a crashed
// service and leave the guarded files' readers waiting for an answer nobody gives.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace veq::platform::linux_impl {

// The descriptors to keep, sorted and without duplicates or negatives (made before the fork).
inline std::vector<int> KeepList(std::vector<int> fds) {
  std::erase_if(fds, [](int fd) { return fd < 0; });
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  return fds;
}

// In the child, between fork and exec: closes every descriptor but the kept ones. Only
// async-signal-safe calls.
inline void CloseAllBut(const std::vector<int>& keep) {
  unsigned lo = 0;
  auto closeRange = [](unsigned from, unsigned to) {
    if (::syscall(SYS_close_range, from, to, 0u) == 0) return;
    for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));  // an older kernel
  };
  for (int k : keep) {
    const auto fd = static_cast<unsigned>(k);
    if (fd > lo) closeRange(lo, fd - 1);
    lo = fd + 1;
  }
  closeRange(lo, ~0u);
}

}  // namespace veq::platform::linux_impl
