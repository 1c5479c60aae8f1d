// Named event objects in the session namespaces: CreateEvent with a name, OpenEvent, SetEvent and
// a wait on one. A name is "Session\<n>\<name>" (that session's namespace), "Local\<name>" (the
// caller's session) or "Global\<name>" (session 0's); a bare name is "Local\". Manual-reset only:
// once set, an event stays set.
//   auto quit = NamedEvent::Create("Local\\VEQ.Tray.Quit");     // the owner
//   if (auto ev = NamedEvent::Open("Session\\2\\VEQ.Tray.Quit", kEventModifyState)) ev->Set();
//
// Linux stand-in: a file per event under <root>/events/<session>/ holding its creator (pid and
// start time) and, once set, a mark; set by a write, awaited with inotify. An event whose
// creator has ended is gone, as Windows drops an object with its last handle; opening a name
// nobody holds gives ERROR_FILE_NOT_FOUND.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

inline constexpr std::uint32_t kEventModifyState = 0x0002;
inline constexpr std::uint32_t kEventSynchronize = 0x00100000;
inline constexpr ErrorCode kErrorInvalidName = 123;

class NamedEvent {
 public:
  // CreateEvent: the event of that name, made unset when nobody holds one (an existing one is
  // opened instead, as Windows does). kErrorInvalidName for a name Windows refuses.
  static Result<NamedEvent> Create(std::string_view name);
  // OpenEvent: kFileNotFound when no such event exists.
  static Result<NamedEvent> Open(std::string_view name, std::uint32_t access);

  NamedEvent(NamedEvent&& o) noexcept;
  NamedEvent& operator=(NamedEvent&& o) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // Create found the event already made by another (GetLastError's ERROR_ALREADY_EXISTS).
  bool AlreadyExisted() const { return existed_; }
  // SetEvent; needs kEventModifyState on an opened event.
  Status Set() const;
  // Waits until the event is set: true, or false when `timeout` passed first (none: no limit).
  Result<bool> Wait(std::optional<std::chrono::milliseconds> timeout) const;

 private:
  NamedEvent() = default;
  void release();
  std::string file_;  // the platform's record of the event
  std::uint32_t access_ = 0;
  bool owner_ = false;
  bool existed_ = false;
};

}  // namespace veq::platform
