/*
 * Turns instants into calendar text, FILETIME ticks and Unix counts, and back. Constructing paths
 * converge on FromUnix, which brings the nanoseconds into 0..999999999; comparison, formatting and
 * rounding rely on that range. The formatters shift the seconds by the offset, or not at all for
 * UTC, and split them with civilFromSeconds; ParseRFC3339 goes the other way through
 * daysFromCivil. The offset never changes the instant, only how it is written. The one piece of
 * shared state is the last local offset, kept under a mutex in localOffsetAt.
 */
#include "base/timex.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace veq {
namespace {

// 64 bits wide, so seconds multiplied by it are computed in 64 bits even where the other operand
// is narrower.
constexpr std::int64_t kNsPerSec = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  // Division rounds down here also for negative years, which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0; the unsigned addition of -3 wraps round to the right value. (153 * month +
  // 2) / 5 gives the days before a month: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. That date has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A date and time of day without a zone; month and day count from 1.
struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of daysFromCivil, with the time of day split off first. Callers add the zone offset
// beforehand if they want local fields.
Civil civilFromSeconds(std::int64_t s) {
  // Rounds down, so the time of day is never negative: -1 gives day -1 and rem 86399, which is
  // 1969-12-31 23:59:59.
  std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  std::int64_t rem = s - days * 86400;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365; without this the last days of a leap cycle
  // would fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that daysFromCivil took them out of.
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>((rem / 60) % 60),
          static_cast<unsigned>(rem % 60)};
}

// The year as the system writes it: at least four digits, a minus sign before the digits of a
// year before 1 BC ("-0001", not "-001").
std::string yearText(std::int64_t y) {
  // The width in {:04} would count the sign, so the digits are formatted alone. Negating as
  // unsigned also works for the smallest 64-bit value, where signed negation overflows.
  if (y < 0) return fmt::format("-{:04}", -static_cast<std::uint64_t>(y));
  return fmt::format("{:04}", y);
}

// The local zone's offset at an instant. localtime() looks at the zone file again on each call, a
// file system lookup for every time stamp; the last answer is kept instead for the rest of its
// minute (zones change their offsets on whole minutes), for a second at most, and only while TZ
// stays the same, so a change of TZ shows at once and a changed zone file within a second.
std::int32_t localOffsetAt(std::int64_t unixSec) {
  constexpr auto kKeepFor = std::chrono::seconds(1);
  struct Kept {
    std::optional<std::string> tz;  // nullopt: unset
    std::int64_t minute = 0;
    std::int32_t offset = 0;
    std::chrono::steady_clock::time_point at;
  };
  // Guards the kept answer, and also localtime's result, which lives in a buffer shared between
  // calls.
  static std::mutex mu;
  static std::optional<Kept> kept;
  std::lock_guard lock(mu);
  const char* tz = std::getenv("TZ");
  const auto now = std::chrono::steady_clock::now();
  // Rounds down, so the seconds just before 1970 are minute -1 and do not share minute 0 with
  // those after it.
  const std::int64_t minute = unixSec >= 0 ? unixSec / 60 : -((-unixSec + 59) / 60);
  // An unset TZ and an empty one are different settings, so they never match each other.
  if (kept && (tz ? kept->tz && *kept->tz == tz : !kept->tz) && kept->minute == minute && now - kept->at < kKeepFor)
    return kept->offset;
  std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm* lt = std::localtime(&t);
  // A failed conversion counts as UTC and is not kept, so the next call asks again.
  if (!lt) return 0;
  // Reads the local fields as if they were UTC; the distance to the real instant is the offset.
  // One hour east, second 0 shows as 01:00:00, which gives 3600 - 0 = 3600.
  std::int64_t asUtc = daysFromCivil(lt->tm_year + 1900, static_cast<unsigned>(lt->tm_mon + 1),
                                     static_cast<unsigned>(lt->tm_mday)) *
                           86400 +
                       lt->tm_hour * 3600 + lt->tm_min * 60 + lt->tm_sec;
  const auto offset = static_cast<std::int32_t>(asUtc - unixSec);
  kept = Kept{tz ? std::optional<std::string>(tz) : std::nullopt, minute, offset, now};
  return offset;
}

}  // namespace

// Accepts nanoseconds of either sign and of more than a second, and carries the excess into the
// seconds: 0 s and -1 ns become -1 s and 999999999 ns.
Time Time::FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset) {
  Time t;
  sec += nsec / kNsPerSec;
  nsec %= kNsPerSec;
  if (nsec < 0) {
    nsec += kNsPerSec;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset;
  return t;
}

Time Time::FromUnixNano(std::int64_t ns, std::int32_t offset) {
  std::int64_t sec = ns / kNsPerSec;
  // Negative for times before 1970 that are not whole seconds; FromUnix borrows the second.
  std::int64_t rem = ns % kNsPerSec;
  return FromUnix(sec, static_cast<std::int32_t>(rem), offset);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, std::int32_t offset) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns, offset);
}

// The offset is left out, so an unset time stays unset after In or Local.
bool Time::IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }

// Since the nanoseconds are never negative, this rounds down before 1970 too: -1 s and 999999999
// ns give -1000 + 999 = -1.
std::int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

std::int64_t Time::UnixNano() const {
  // One second below the limit, so that adding the nanoseconds cannot overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNsPerSec - 1;
  if (sec_ > kMax) return std::numeric_limits<std::int64_t>::max();
  if (sec_ < -kMax) return std::numeric_limits<std::int64_t>::min();
  return sec_ * kNsPerSec + nsec_;
}

// Goes through UnixNano, so times beyond its range come out clamped to its limits.
std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

// Only the offset differs in the copy: Equal still holds between the two, while operator== does
// not unless the offsets match.
Time Time::In(std::int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Local() const { return In(localOffsetAt(sec_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  // The two nanosecond parts add up to at most 1999999998, which fits 32 bits; FromUnix carries
  // the extra second or borrows for a negative sum.
  return FromUnix(sec_ + ns / kNsPerSec, nsec_ + static_cast<std::int32_t>(ns % kNsPerSec), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // Saturates, like a duration between far-apart times (the zero time and now) must.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ds = 0;
  // Even the difference in seconds can overflow, and then ds is no guide to the sign, so the
  // operands decide which limit is returned.
  if (__builtin_sub_overflow(sec_, earlier.sec_, &ds)) return std::chrono::nanoseconds(sec_ > earlier.sec_ ? kMax : kMin);
  std::int64_t ns = 0;
  // From the zero time to the present is some 64 billion seconds, while 64-bit nanoseconds hold
  // about 9.2 billion, so that difference ends at the maximum.
  if (__builtin_mul_overflow(ds, kNsPerSec, &ns) || __builtin_add_overflow(ns, nsec_ - earlier.nsec_, &ns))
    return std::chrono::nanoseconds(ds > 0 ? kMax : kMin);
  return std::chrono::nanoseconds(ns);
}

// Comparing the seconds first is enough because the nanoseconds never reach a full second. Offsets
// play no part.
int Time::Compare(const Time& o) const {
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

Time Now() { return Time::FromSys(std::chrono::system_clock::now()).Local(); }

std::string FormatRFC3339(const Time& t) {
  Civil c = civilFromSeconds(t.Unix() + t.Offset());
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", yearText(c.year), c.month, c.day, c.hour,
                                c.minute, c.second);
  if (t.Nanos()) {
    // Padded to nine digits before trimming, so leading zeros survive: 52000000 becomes
    // "052000000" and then ".052". The value is not zero, so the trimming stops at a digit.
    std::string f = fmt::format("{:09}", t.Nanos());
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.Offset() == 0) {
    out += "Z";
  } else {
    // Whole minutes only; the sign is that of the minutes written, so a sub-minute offset
    // never shows as "-00:00" (which means "offset unknown").
    int minutes = t.Offset() / 60;
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not RFC 3339", std::string(s)); };
  // Reads exactly n digits at pos, with no sign or space allowed, and reports false when the text
  // is too short.
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The shortest accepted form, "2006-01-02T15:04:05Z", has 20 characters; checking the size first
  // makes the fixed indexes below valid.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se))
    return bad();
  // A leap second written as 60 is refused. Day 31 passes for any month here and is checked
  // against the calendar further down.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  std::size_t i = 19;
  std::int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and ends as 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  std::int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // A day past the month's end runs on into the next month: 2023-02-30 comes back as March 2 and
  // no longer matches.
  std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Reject dates such as February 30 that do not exist.
  Civil back = civilFromSeconds(days * 86400);
  if (static_cast<int>(back.day) != d || static_cast<int>(back.month) != mo) return bad();
  // The text holds local time, so the offset is subtracted: 01:00:00+01:00 is 00:00:00 UTC.
  std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time::FromUnix(sec, nsec, offset);
}

// Milliseconds are cut, not rounded, so a stamp never shows a second that has not begun.
std::string FormatLogStamp(const Time& t) {
  Civil c = civilFromSeconds(t.Unix() + t.Offset());
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", yearText(c.year), c.month, c.day, c.hour, c.minute,
                     c.second, t.Nanos() / 1000000);
}

std::string FormatCompactUTC(const Time& t) {
  Civil c = civilFromSeconds(t.Unix());
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", yearText(c.year), c.month, c.day, c.hour, c.minute, c.second);
}

std::string FormatClock(const Time& t, std::string_view layout) {
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 a Thursday
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t local = t.Unix() + t.Offset();
  Civil c = civilFromSeconds(local);
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::string out;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // A lone % at the end of the layout has no letter after it and is copied as text.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      // The remainder of a negative day is negative in C++, so 7 is added: day -1 gives index 6,
      // "Wed", the day before 1970-01-01.
      case 'a': out += kDays[static_cast<std::size_t>(((days % 7) + 7) % 7)]; break;
      case 'b': out += kMonths[c.month - 1]; break;
      case 'e': out += fmt::format("{}", c.day); break;
      case 'd': out += fmt::format("{:02}", c.day); break;
      case 'm': out += fmt::format("{:02}", c.month); break;
      case 'Y': out += yearText(c.year); break;
      case 'H': out += fmt::format("{:02}", c.hour); break;
      case 'M': out += fmt::format("{:02}", c.minute); break;
      case 'S': out += fmt::format("{:02}", c.second); break;
      case '%': out += '%'; break;
      default: out += '%'; out += layout[i];
    }
  }
  return out;
}

namespace {
constexpr std::int64_t kTicksPerSec = 10000000;
constexpr std::int64_t kFiletimeEpochSec = kFiletimeUnixEpoch / kTicksPerSec;  // 1601 → 1970
}  // namespace

std::int64_t ToFiletime(const Time& t) {
  // Times outside the range of the tick count (about ±29,000 years) saturate.
  std::int64_t sec = 0, ticks = 0;
  // Each step is checked in turn, the epoch shift, the scaling and the added fraction. What is
  // finer than 100 ns is dropped.
  if (__builtin_add_overflow(t.Unix(), kFiletimeEpochSec, &sec) || __builtin_mul_overflow(sec, kTicksPerSec, &ticks) ||
      __builtin_add_overflow(ticks, t.Nanos() / 100, &ticks))
    return t.Unix() < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return ticks;
}

Time FromFiletime(std::int64_t ticks) {
  // Split before shifting the epoch: every tick count, also a negative one, has its time.
  std::int64_t sec = ticks / kTicksPerSec;
  std::int64_t rem = ticks % kTicksPerSec;
  // Tick -1 splits into 0 s and -1; borrowing makes it second -1 with 9999999 ticks, just before
  // 1601.
  if (rem < 0) {
    rem += kTicksPerSec;
    --sec;
  }
  return Time::FromUnix(sec - kFiletimeEpochSec, static_cast<std::int32_t>(rem * 100));
}

}  // namespace veq
