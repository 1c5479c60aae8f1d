// Event objects (CreateEvent, SetEvent, ResetEvent, WaitForMultipleObjects) for waits that other
// tasks or the system end.
//   auto ev = platform::EventObject::Create(/*manualReset=*/true, /*initialState=*/false);
//   auto which = platform::WaitForAny({&*ev, &other}, std::nullopt);
// Linux stand-in: an eventfd per object; a signalled manual-reset event stays signalled until
// Reset, an auto-reset one is reset by the wait that it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/error.h"

namespace veq::platform {

class EventObject {
 public:
  static Result<EventObject> Create(bool manualReset, bool initialState);

  EventObject(EventObject&&) noexcept;
  EventObject& operator=(EventObject&&) noexcept;
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;
  ~EventObject();

  void Set() const;
  void Reset() const;
  bool Valid() const { return fd_ >= 0; }
  // The platform's own descriptor; only the platform layer uses it.
  int native() const { return fd_; }

 private:
  friend Result<std::size_t> WaitForAny(std::initializer_list<const EventObject*>,
                                        std::optional<std::chrono::milliseconds>);
  EventObject(int fd, bool manual) : fd_(fd), manual_(manual) {}
  int fd_ = -1;
  bool manual_ = true;
};

// Waits until one of the events is signalled: its index. ERROR_TIMEOUT when `timeout` passes
// first (none: no limit).
Result<std::size_t> WaitForAny(std::initializer_list<const EventObject*> events,
                               std::optional<std::chrono::milliseconds> timeout);

}  // namespace veq::platform
