// Time values with a stored zone offset, RFC 3339 text and FILETIME ticks.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq {

// An instant plus the zone offset it was taken or read in. The zero value is
// 0001-01-01T00:00:00Z, which means "unset" throughout the system.
class Time {
 public:
  Time() = default;
  // Seconds since 1970-01-01 UTC, nanoseconds and the zone offset in seconds.
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offset = 0);
  static Time FromUnixNano(std::int64_t ns, std::int32_t offset = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp, std::int32_t offset = 0);

  bool IsZero() const;
  std::int64_t Unix() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;  // saturates outside the years 1678..2261
  std::int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point Sys() const;

  Time UTC() const { return In(0); }
  Time In(std::int32_t offset) const;
  // The same instant in the machine's local zone.
  Time Local() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  int Compare(const Time& o) const;

  // Same instant and same offset (what a round trip through text keeps).
  friend bool operator==(const Time& a, const Time& b) = default;

 private:
  std::int64_t sec_ = kZeroSec;  // seconds since the Unix epoch
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;

 public:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
};

Time Now();  // local zone

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction trimmed, "Z" for UTC.
std::string FormatRFC3339(const Time& t);
Result<Time> ParseRFC3339(std::string_view s);
// "2006-01-02 15:04:05.000" in the time's own offset (the log line stamp).
std::string FormatLogStamp(const Time& t);
// "20060102T150405Z"-style compact UTC stamp for file names.
std::string FormatCompactUTC(const Time& t);
// The time in its own offset by a layout of strftime's letters: %a (Mon), %b (Jan), %e (the day
// without a leading zero), %d, %m, %Y, %H, %M, %S and %%; other text stands as it is.
//   FormatClock(t.Local(), "%b %e %H:%M")  // "Mar 5 14:07"
std::string FormatClock(const Time& t, std::string_view layout);

// FILETIME: 100-nanosecond ticks since 1601-01-01 UTC.
inline constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000;  // ticks at 1970-01-01
std::int64_t ToFiletime(const Time& t);
Time FromFiletime(std::int64_t ticks);

}  // namespace veq
