/*
 * Keeps bait touches and blocked lookups as counts per calendar day, in memory and in a small JSON
 * file. Decode turns the file's bytes into a tidied Log, Seed builds one from stored alerts, and
 * Tidy restores the order and limits of the days. The Recorder holds the live Log under one mutex:
 * Open tries the first load, Touch and Blocked change memory, and Flush writes. Until the file has
 * been dealt with, unread stays set, and Flush must get through catchUp before it may write.
 */
#include "activity/activity.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::activity {

template <class V>
void VisitFields(V& v, Day& r) {
  // These names are the keys in the file. Zero counts are left out, so a day with one alert
  // becomes {"date":"2025-03-03","alerts":1}.
  v("date", r.Date);
  v("quiet", r.Quiet, jsonx::kOmitEmpty);
  v("alerts", r.Alerts, jsonx::kOmitEmpty);
  v("blocked", r.Blocked, jsonx::kOmitEmpty);
}

template <class V>
void VisitFields(V& v, Log& r) {
  v("version", r.Version);
  v("since", r.Since);
  v("seeded", r.Seeded, jsonx::kOmitEmpty);
  v("days", r.Days);
}

namespace {

namespace chr = std::chrono;

std::int64_t clamp(std::int64_t n) { return std::clamp<std::int64_t>(n, 0, kMaxCount); }
// Both sides are clamped before the sum, so it is at most 20,000,000 and can't overflow whatever a
// file holds; 1 + 9,999,999 gives exactly the limit.
std::int64_t add(std::int64_t a, std::int64_t b) { return clamp(clamp(a) + clamp(b)); }

// The calendar date of a "2025-03-04" text; none unless it is exactly that shape and a real date.
std::optional<chr::sys_days> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
  // Digits alone would let 2025-02-30 through; ok() refuses it.
  chr::year_month_day ymd{chr::year{y}, chr::month{m}, chr::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days{ymd};
}

// Zero padding matters: dates are sorted and compared as text elsewhere, which matches calendar
// order only at fixed width.
std::string dateText(chr::sys_days d) {
  chr::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Finds or inserts the date. The reference points into log.Days, so the next insertion or Tidy may
// leave it dangling.
Day& dayFor(Log& log, const std::string& date) {
  auto it = std::find_if(log.Days.begin(), log.Days.end(), [&](const Day& d) { return d.Date == date; });
  if (it != log.Days.end()) return *it;
  log.Days.push_back(Day{date});
  std::stable_sort(log.Days.begin(), log.Days.end(), [](const Day& a, const Day& b) { return a.Date < b.Date; });
  // Looked up again, as the push and the sort may have moved every element.
  return *std::find_if(log.Days.begin(), log.Days.end(), [&](const Day& d) { return d.Date == date; });
}

Error damaged(std::string message) { return Error(std::move(message), codes::kDamaged); }

Error tooBig(std::string_view path) {
  return damaged(fmt::format("{} is too big to be VEQ's ({} bytes or more)", path, kMaxFileBytes));
}

// The file's bytes; the size is looked at first, so a huge file is never read whole.
Result<std::string> readCapped(std::string_view path) {
  auto info = platform::Stat(path);
  if (!info) return Fail(info.error());
  if (info->size > kMaxFileBytes) return Fail(tooBig(path));
  return platform::ReadFile(path);
}

// The damaged file's new name beside it, stamped so that an earlier one is kept too.
std::string asideName(std::string_view path, const Time& now) {
  return fmt::format("{}.damaged-{}", path, FormatClock(now.UTC(), "%Y%m%d-%H%M%S"));
}

}  // namespace

Log New(const Time& now) { return Log{kVersion, now, false, {}}; }

std::string DayOf(const Time& t) { return FormatClock(t, "%Y-%m-%d"); }

void Log::Add(const Time& t, std::int64_t quiet, std::int64_t alerts) {
  Day& d = dayFor(*this, DayOf(t));
  if (quiet >= 0) d.Quiet = add(d.Quiet, quiet);
  if (alerts >= 0) d.Alerts = add(d.Alerts, alerts);
  // Tidy rebuilds Days, so d is dead from here on.
  Tidy(t);
}

void Log::SetBlocked(std::string_view date, std::int64_t count, const Time& now) {
  if (count <= 0 || !parseDate(date)) return;
  Day& d = dayFor(*this, std::string(date));
  // The blocked count is a running total for the date, so it is raised to the new figure and not
  // added to. A date before the cutoff is inserted here and dropped again by Tidy.
  if (d.Blocked < count) d.Blocked = std::min(count, kMaxCount);
  Tidy(now);
}

std::vector<Day> Log::Last(int n, const Time& now) const {
  std::vector<Day> out;
  auto today = parseDate(DayOf(now));
  if (!today || n <= 0) return out;
  // Counts down so the oldest date comes first: with n = 3 on 2025-03-04, i = 2, 1, 0 gives 03-02,
  // 03-03, 03-04.
  for (int i = n - 1; i >= 0; --i) {
    std::string date = dateText(*today - chr::days{i});
    auto it = std::find_if(Days.begin(), Days.end(), [&](const Day& d) { return d.Date == date; });
    out.push_back(it != Days.end() ? *it : Day{date});
  }
  return out;
}

void Log::Tidy(const Time& t) {
  std::string cutoff;
  // Today is one of the 35 days kept, hence 34 back: on 2025-03-04 the cutoff is 2025-01-29, which
  // stays, while 2025-01-28 goes. If today has no valid date text, the cutoff stays empty and
  // drops nothing.
  if (auto today = parseDate(DayOf(t))) cutoff = dateText(*today - chr::days{kKeepDays - 1});
  std::map<std::string, Day> merged;
  for (const Day& d : Days) {
    if (!parseDate(d.Date) || d.Date < cutoff) continue;
    auto [it, fresh] = merged.try_emplace(d.Date, Day{d.Date});
    Day& m = it->second;
    // Touches of a date listed twice add up, but blocked counts are totals, so the larger wins:
    // quiet 2 and 3 give 5, blocked 7 and 5 give 7.
    m.Quiet = add(m.Quiet, d.Quiet);
    m.Alerts = add(m.Alerts, d.Alerts);
    m.Blocked = std::max(m.Blocked, clamp(d.Blocked));
  }
  Days.clear();
  for (auto& [date, d] : merged) Days.push_back(std::move(d));
  // The cutoff doesn't stop dates after today, so the size still needs a cap; the oldest go first.
  if (Days.size() > static_cast<std::size_t>(kKeepDays)) Days.erase(Days.begin(), Days.end() - kKeepDays);
}

std::string File() { return winpath::Join({paths::DataDir(), "activity.json"}); }

Result<Log> Decode(std::string_view bytes, std::string_view path, const Time& now) {
  if (bytes.size() > kMaxFileBytes) return Fail(tooBig(path));
  Log log;
  // Cleared so that a file naming no version fails the check below instead of passing with the
  // default of 1.
  log.Version = 0;
  if (auto s = jsonx::Unmarshal(bytes, log); !s) return Fail(damaged(fmt::format("{}: {}", path, s.error().message())));
  if (log.Version != kVersion)
    return Fail(damaged(fmt::format("{}: version {}, not {}", path, log.Version, kVersion)));
  log.Tidy(now);
  return log;
}

Result<Log> Load(std::string_view path) {
  auto bytes = readCapped(path);
  if (!bytes) return Fail(bytes.error());
  return Decode(*bytes, path, Now());
}

Status Save(std::string_view path, const Log& log) { return platform::WriteFileAtomic(path, jsonx::Marshal(log)); }

Log Seed(const std::vector<alerts::Alert>& list, const Time& now) {
  Log log = New(now);
  // A coarse limit in hours. An alert at noon 35 days ago still passes it, and the last Tidy drops
  // it by its date.
  Time from = now.Add(-chr::hours(24 * kKeepDays));
  for (const auto& a : list) {
    if (a.Test || a.Time.Before(from) || a.Time.After(now) || a.Baits.empty()) continue;
    // Every alert is moved to the zone of now, so that all are split into days at the same
    // midnight.
    Time at = a.Time.In(now.Offset());
    auto hits = static_cast<std::int64_t>(a.Baits.size());
    if (a.Status == alerts::kNoted)
      log.Add(at, hits, 0);
    else
      log.Add(at, 0, hits);
  }
  // Each Add tidied as of its own alert's date, which may be an earlier cutoff than today's.
  log.Tidy(now);
  log.Seeded = true;
  return log;
}

// ---- the recorder ----

Recorder::Recorder(std::string path, Errf errf, RecorderOptions opts)
    : path(std::move(path)), errf(std::move(errf)), opts(std::move(opts)) {}

Result<std::string> Recorder::read() const { return opts.read ? opts.read(path) : readCapped(path); }

Time Recorder::now() const { return opts.now ? opts.now() : Now(); }

void Recorder::say(const std::string& line) const {
  if (errf) errf(line);
}

std::shared_ptr<Recorder> Recorder::Open(std::string path, const SeedSource& seed, const Time& now, Errf errf,
                                         RecorderOptions opts) {
  // The constructor is private, so make_shared can't reach it.
  std::shared_ptr<Recorder> r(new Recorder(std::move(path), std::move(errf), std::move(opts)));
  r->log = New(now);
  // Makes the catchUp below do the first load. If that fails the flag stays set and Flush tries
  // again.
  r->unread = true;
  std::lock_guard lock(r->mu);
  r->catchUp(now, &seed);
  return r;
}

// Reads the file not read yet and merges its days under the counts made since. A damaged file is
// set aside first; one that can't be read stays where it is and nothing is written over it.
bool Recorder::catchUp(const Time& now, const SeedSource* seed) {
  // The caller holds mu.
  if (!unread) return true;
  auto bytes = read();
  Result<Log> disk = bytes ? Decode(*bytes, path, now) : Result<Log>(Fail(bytes.error()));
  // Flush passes no seed, so a file that vanished after a failed first read leaves the counts in
  // memory as they are, to be written.
  if (!disk && (Is(disk.error(), codes::kFileNotFound) || Is(disk.error(), codes::kPathNotFound))) {
    // No file yet: at start the log is filled from the stored alerts.
    if (seed) log = Seed(*seed ? (*seed)() : std::vector<alerts::Alert>{}, now);
    unread = false;
    dirty = true;
    return true;
  }
  if (!disk && Is(disk.error(), codes::kDamaged)) {
    // Returning false keeps unread set, so the damaged file isn't overwritten and the next Flush
    // tries the rename again.
    if (auto s = platform::Rename(path, asideName(path, now)); !s) {
      say(fmt::format("activity log: {}: it could not be set aside ({}), so it is kept", disk.error().message(),
                      s.error().message()));
      return false;
    }
    say(fmt::format("activity log: {}: starting it again", disk.error().message()));
    unread = false;
    dirty = true;
    return true;
  }
  if (!disk) {
    say(fmt::format("activity log: {}", disk.error().message()));
    return false;
  }
  // A plain load needs no write; only counts made before the merge do.
  bool counted = dirty;
  // The file's log is the base, so its Since and Seeded survive. Memory started empty at Open, so
  // adding its touches counts none twice.
  Log merged = std::move(*disk);
  for (const Day& d : log.Days) {
    Day& m = dayFor(merged, d.Date);
    m.Quiet = add(m.Quiet, d.Quiet);
    m.Alerts = add(m.Alerts, d.Alerts);
    m.Blocked = std::max(m.Blocked, d.Blocked);
  }
  merged.Tidy(now);
  log = std::move(merged);
  unread = false;
  dirty = counted;
  return true;
}

void Recorder::Touch(const Time& t, bool quiet) {
  std::lock_guard lock(mu);
  log.Add(t.Local(), quiet ? 1 : 0, quiet ? 0 : 1);
  dirty = true;
}

void Recorder::Blocked(std::string_view date, std::int64_t count) {
  std::lock_guard lock(mu);
  auto it = std::find_if(log.Days.begin(), log.Days.end(), [&](const Day& d) { return d.Date == date; });
  // Returns before the copy below, which the common case of an unchanged figure doesn't need.
  if (it != log.Days.end() && it->Blocked >= count) return;
  Log before = log;
  log.SetBlocked(date, count, now());
  // SetBlocked ignores a malformed date or a count of 0 without saying so, so comparing the logs
  // shows whether there is something to write.
  if (!(log == before)) dirty = true;
}

void Recorder::Flush() {
  std::lock_guard lock(mu);
  Time t = now();
  if (!catchUp(t)) return;
  if (!dirty) return;
  // Midnight may have passed since the last count.
  log.Tidy(t);
  if (auto s = Save(path, log); !s) {
    say(fmt::format("activity log: {}", s.error().message()));
    // dirty stays set, so the next Flush writes again.
    return;
  }
  dirty = false;
}

Log Recorder::Snapshot() {
  std::lock_guard lock(mu);
  // Returned as a copy, so the caller reads it without the lock. While the file is unread, it
  // lacks the file's history.
  return log;
}

bool Recorder::Dirty() {
  std::lock_guard lock(mu);
  return dirty;
}

}  // namespace veq::activity
