// The error of a facility this system's platform layer does not offer (yet): code kNotSupported,
// so that callers that retry can tell it from a failure that may pass.
//   return Fail(platform::Unsupported("watching process starts without root"));
#pragma once

#include <string_view>

#include "base/error.h"

namespace veq::platform {

// "<feature> is not supported on <system> yet".
Error Unsupported(std::string_view feature);

}  // namespace veq::platform
