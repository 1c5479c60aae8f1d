// Event objects (CreateEvent, SetEvent, ResetEvent, WaitForMultipleObjects) for waits that other
// tasks or the system end.
//   auto ev = platform::EventObject::Create(/*manualReset=*/true, /*initialState=*/false);
//   auto which = platform::WaitForAny({&*ev, &other}, std::nullopt);
// Linux stand-in: an eventfd per object; a signalled manual-reset event stays signalled until
// Reset, an auto-reset one is reset by the wait that it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/error.h"

namespace veq::platform {

class EventObject {
 public:
  // The platform's own handle value, wide enough for a HANDLE; only the platform layer uses it.
  using Native = std::intptr_t;

  static Result<EventObject> Create(bool manualReset, bool initialState);

  EventObject(EventObject&&) noexcept;
  EventObject& operator=(EventObject&&) noexcept;
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;
  ~EventObject();

  void Set() const;
  void Reset() const;
  bool Valid() const { return native_ >= 0; }
  Native native() const { return native_; }

 private:
  friend Result<std::size_t> WaitForAny(std::initializer_list<const EventObject*>,
                                        std::optional<std::chrono::milliseconds>);
  EventObject(Native native, bool manual) : native_(native), manual_(manual) {}
  static constexpr Native kNone = -1;
  Native native_ = kNone;
  bool manual_ = true;
};

// Waits until one of the events is signalled: its index. ERROR_TIMEOUT when `timeout` passes
// first (none: no limit).
Result<std::size_t> WaitForAny(std::initializer_list<const EventObject*> events,
                               std::optional<std::chrono::milliseconds> timeout);

}  // namespace veq::platform
