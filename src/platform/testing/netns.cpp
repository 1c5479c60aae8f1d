/*
 * Moves the calling thread into a new network namespace, brings loopback up there, and moves back
 * when the object is destroyed. Namespaces belong to threads, so the object must be destroyed on
 * the thread that called Enter.
 */
#include "platform/testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veq::testing {

Result<std::unique_ptr<NetNamespace>> NetNamespace::Enter() {
  if (geteuid() != 0) return Fail("a network namespace of its own needs root");
  int previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) return Fail(fmt::format("open own network namespace: {}", std::strerror(errno)));
  if (unshare(CLONE_NEWNET) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    close(previous);
    return Fail(fmt::format("unshare network namespace: {}", std::strerror(e)));
  }
  // From here the object owns the descriptor, so each failing return below also takes the thread
  // back to its old namespace.
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  ns->previous_ = previous;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  int e = errno;
  close(s);
  if (!up) return Fail(fmt::format("bring lo up: {}", std::strerror(e)));
  return ns;
}

NetNamespace::~NetNamespace() {
  if (previous_ < 0) return;
  (void)setns(previous_, CLONE_NEWNET);
  close(previous_);
}

}  // namespace veq::testing
