// Named system-wide mutexes ("Global\\VEQStateLock"). Not re-entrant. A mutex whose holder died
// without releasing it is had by the next waiter with the result Abandoned, as on Windows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

enum class WaitResult { Acquired, Abandoned, Timeout };

class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  // Waits up to `timeout` (zero: a single try). Errors only for failures of the wait itself.
  virtual Result<WaitResult> Wait(std::chrono::milliseconds timeout) = 0;
  virtual Status Release() = 0;
  virtual const std::string& Name() const = 0;
};

// Opens (creating when needed) the mutex with this name. The handle is used by one thread.
// A security descriptor (SDDL) limits who may open it; on the Linux stand-in any descriptor makes
// the mutex private to its creating account (and the local system account), so other people
// can neither hold nor block it.
Result<std::unique_ptr<NamedMutex>> OpenNamedMutex(std::string_view name, std::string_view sddl = {});

}  // namespace veq::platform
