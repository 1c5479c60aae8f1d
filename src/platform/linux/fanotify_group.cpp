/*
 * Passes requests for a group on to fanotify_init, unless a test has set an error in g_fail: calls
 * then fail with that errno until it is 0 again.
 */
#include "platform/linux/fanotify_group.h"

#include <sys/fanotify.h>

#include <atomic>
#include <cerrno>

#include "platform/linux/model.h"

namespace veq::platform {
namespace {
std::atomic<int> g_fail{0};
}  // namespace

void FailFanotifyGroupsForTests(int err) { g_fail = err; }

namespace linux_impl {

int MakeFanotifyGroup(unsigned int flags, unsigned int eventFlags) {
  if (int err = g_fail.load(); err != 0) {
    errno = err;
    return -1;
  }
  return ::fanotify_init(flags, eventFlags);
}

}  // namespace linux_impl
}  // namespace veq::platform
