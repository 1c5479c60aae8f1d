#include "platform/testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veq::testing {

NetNamespace::NetNamespace() {
  if (geteuid() != 0) {
    error_ = "a network namespace of the test's own needs root";
    return;
  }
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) {
    error_ = std::string("open the current network namespace: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("unshare a network namespace: ") + std::strerror(errno);
    close(previous_);
    previous_ = -1;
    return;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) != 0))
    error_ = std::string("bring the loopback interface up: ") + std::strerror(errno);
  if (s >= 0) close(s);
}

NetNamespace::~NetNamespace() {
  if (previous_ < 0) return;
  (void)setns(previous_, CLONE_NEWNET);
  close(previous_);
}

}  // namespace veq::testing
