// The activity log: per calendar day, how often baits were touched and how many lookups the DNS
// filter blocked, for the last 35 days; the weekly summary counts from it.
//
//   auto rec = activity::Recorder::Open(activity::File(), seedFromAlerts, Now(), logLine);
//   rec->Touch(Now(), /*quiet=*/false);
//   rec->Flush();  // writes activity.json when something changed
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"

namespace veq::activity {

inline constexpr int kVersion = 1;
inline constexpr std::int64_t kMaxCount = 10'000'000;
inline constexpr std::size_t kMaxFileBytes = 65536;
inline constexpr int kKeepDays = 35;

struct Day {
  std::string Date;  // "2025-03-04"
  std::int64_t Quiet = 0;
  std::int64_t Alerts = 0;
  std::int64_t Blocked = 0;

  std::int64_t Touches() const { return Quiet + Alerts; }
  friend bool operator==(const Day&, const Day&) = default;
};

struct Log {
  int Version = kVersion;
  Time Since;
  bool Seeded = false;
  std::vector<Day> Days;  // sorted by date, one per date, at most 35

  // Counts touches on the date of t (in t's own zone); negative counts are ignored.
  void Add(const Time& t, std::int64_t quiet, std::int64_t alerts);
  // Raises the date's blocked count to count; a count of 0 or less or a malformed date does nothing.
  void SetBlocked(std::string_view date, std::int64_t count, const Time& now);
  // The n dates ending with today, oldest first: the stored day or an empty one.
  std::vector<Day> Last(int n, const Time& now) const;
  // Drops days older than 34 days before t's date and malformed dates, clamps the counts, merges
  // days of one date and keeps the newest 35.
  void Tidy(const Time& t);
  friend bool operator==(const Log&, const Log&) = default;
};

// Version 1, started now, no days.
Log New(const Time& now);
// The date of t in its own zone, "2025-03-04".
std::string DayOf(const Time& t);

// activity.json in the data folder.
std::string File();
// Errors of a file that is too big, does not decode or has another version carry codes::kDamaged;
// read errors come as they are (a missing file stays kFileNotFound).
Result<Log> Load(std::string_view path);
// The bytes of an activity.json as Load reads them; `path` names the file in errors.
Result<Log> Decode(std::string_view bytes, std::string_view path, const Time& now);
// Atomic: a flushed temporary file renamed over the path.
Status Save(std::string_view path, const Log& log);
// The touches of the stored alerts of the last 35 days; "noted" ones count as quiet.
Log Seed(const std::vector<alerts::Alert>& list, const Time& now);

using SeedSource = std::function<std::vector<alerts::Alert>()>;
using Errf = std::function<void(const std::string&)>;

struct RecorderOptions {
  std::function<Time()> now;                                       // unset: Now()
  std::function<Result<std::string>(std::string_view path)> read;  // unset: the file as it is
};

// The live log in the service. One lock serialises every method, the write included.
class Recorder {
 public:
  // Loads the log; seeds it when there is no file. A damaged file is set aside beside it and a
  // fresh log starts. A file that can't be read now is kept: counting goes on in memory and each
  // Flush loads it again, merging before it writes.
  static std::shared_ptr<Recorder> Open(std::string path, const SeedSource& seed, const Time& now, Errf errf,
                                        RecorderOptions opts = {});

  void Touch(const Time& t, bool quiet);
  // RazAriraz's blocked count for a date; a count no higher than the stored one changes nothing.
  void Blocked(std::string_view date, std::int64_t count);
  // Writes the log when it changed; a failure is logged and the next flush tries again.
  void Flush();
  Log Snapshot();
  bool Dirty();

 private:
  Recorder(std::string path, Errf errf, RecorderOptions opts);
  Result<std::string> read() const;
  Time now() const;
  // Loads the file still unread (seeding from `seed`, when given, if there is none); true when
  // the log may be written.
  bool catchUp(const Time& now, const SeedSource* seed = nullptr);
  void say(const std::string& line) const;

  std::mutex mu;
  std::string path;
  Errf errf;
  RecorderOptions opts;
  Log log;
  bool dirty = false;
  bool unread = false;  // the file could not be read: it holds history not in `log`
};

}  // namespace veq::activity
