/*
 * Builds the error that reports a feature as missing from the Linux platform.
 */
#include "platform/unsupported.h"

#include <fmt/format.h>

namespace veq::platform {

// The kNotSupported code lets callers tell this from a real failure.
Error Unsupported(std::string_view feature) {
  return Error(fmt::format("{} is not supported on Linux yet", feature), codes::kNotSupported);
}

}  // namespace veq::platform
