// Package-internal helpers of config: JSON files through the atomic write, and test seams.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/jsonx.h"
#include "config/config.h"

namespace veq::config {

// The value as indented JSON (two blanks per level, no newline at the end), written atomically.
template <class T>
Status writeJSONAtomic(std::string_view path, const T& value, bool ownerOnly = false) {
  std::string text;
  try {
    text = jsonx::Marshal(value, 2);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return writeFileAtomic(path, text, ownerOnly);
}

// True for the read errors that mean the file is not there.
inline bool notExist(const Error& err) {
  return Is(err, codes::kFileNotFound) || Is(err, codes::kPathNotFound);
}

// Whether an SDDL text converts to a security descriptor (the conversion's error otherwise).
Status checkSDDL(std::string_view sddl);

// Test seams: how long the named locks are waited for (30 s), and the monotonic clock that times
// the backup rule and slow state locks (nullptr: the real clock).
void setLockWaitForTests(std::chrono::milliseconds wait);
void setClockForTests(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace veq::config
