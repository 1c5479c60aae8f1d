// Event objects over eventfd: the counter above zero is "signalled".
#include "platform/eventobject.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/linux/oserror.h"

namespace veq::platform {

Result<EventObject> EventObject::Create(bool manualReset, bool initialState) {
  // The initial state is the counter's start value. Non-blocking, so that reading a zero counter
  // fails at once with EAGAIN: Reset and WaitForAny count on that.
  int fd = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(linux_impl::OsError("CreateEvent", "eventfd"));
  return EventObject(fd, manualReset);
}

EventObject::EventObject(EventObject&& o) noexcept : native_(o.native_), manual_(o.manual_) { o.native_ = kNone; }
EventObject& EventObject::operator=(EventObject&& o) noexcept {
  if (this != &o) {
    if (native_ >= 0) close(static_cast<int>(native_));
    native_ = o.native_;
    manual_ = o.manual_;
    o.native_ = kNone;
  }
  return *this;
}
EventObject::~EventObject() {
  if (native_ >= 0) close(static_cast<int>(native_));
}

void EventObject::Set() const {
  if (native_ < 0) return;
  // Reset empties the counter with one read whatever it holds.
  std::uint64_t one = 1;
  (void)!write(static_cast<int>(native_), &one, sizeof one);
}

void EventObject::Reset() const {
  if (native_ < 0) return;
  // On an event that isn't signalled the read fails and changes nothing, so its result is ignored.
  std::uint64_t v = 0;
  (void)!read(static_cast<int>(native_), &v, sizeof v);
}

// Gives the index of the first signalled event in list order; later ones stay signalled for the
// next wait.
Result<std::size_t> WaitForAny(std::initializer_list<const EventObject*> events,
                               std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> fds;
  // A null event becomes descriptor -1, which poll skips, so indexes still match the list: in {a,
  // null, b} a signalled b gives 2.
  for (const auto* e : events) fds.push_back({e ? static_cast<int>(e->native()) : -1, POLLIN, 0});
  // Fixed once, so that an interrupted poll or a lost race doesn't start the timeout afresh.
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
  for (;;) {
    int ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline already past gives 0: poll looks once without waiting, so a zero timeout just
      // tests the events.
      ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int rc = poll(fds.data(), fds.size(), ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(linux_impl::OsError("WaitForMultipleObjects", "poll"));
    }
    if (rc == 0) return Fail("This operation returned because the timeout period expired.", codes::kTimeout);
    std::size_t i = 0;
    for (const auto* e : events) {
      if (fds[i].revents & POLLIN) {
        if (!e->manual_) {
          // An auto-reset event is consumed by the wait it ends; another waiter may have won.
          std::uint64_t v = 0;
          // The break leaves only the inner loop; the outer one polls again with the time left.
          if (read(static_cast<int>(e->native()), &v, sizeof v) != sizeof v) break;
        }
        return i;
      }
      ++i;
    }
  }
}

}  // namespace veq::platform
