#include "weekly/weekly.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace veq::weekly {
namespace {

namespace chr = std::chrono;

chr::sys_days localDate(const Time& t) {
  Time l = t.Local();
  return chr::floor<chr::days>(chr::sys_seconds{chr::seconds{l.Unix() + l.Offset()}});
}

// 18:00:00 local on the given calendar day; the zone's offset at that moment, not at now, so a
// change of summer time in between keeps the wall-clock hour.
Time localSixPM(chr::sys_days d) {
  const std::int64_t wall = chr::sys_seconds{d}.time_since_epoch().count() + 18 * 3600;
  std::int32_t off = Time::FromUnix(wall).Local().Offset();
  std::int32_t again = Time::FromUnix(wall - off).Local().Offset();
  if (again != off) off = again;
  return Time::FromUnix(wall - off).Local();
}

bool noTryThisWeek(const Time& t, const Time& slot, const Time& now) {
  return t.Before(slot) || t.After(now.Add(chr::hours(24)));
}

}  // namespace

Time Slot(const Time& now) {
  chr::sys_days d = localDate(now);
  Time at = localSixPM(d);
  // Calendar days back, never 24-hour steps: a day of a summer-time change is 23 or 25 hours long.
  while (chr::weekday{d} != chr::Sunday || at.After(now)) {
    d -= chr::days{1};
    at = localSixPM(d);
  }
  return at;
}

bool Due(const Time& now, const Time& since, const Time& sent, const Time& tried, int tries) {
  const Time slot = Slot(now);
  if (since.IsZero() || since.After(slot)) return false;
  if (now.Sub(slot) > kWindow) return false;
  const Time local = now.Local();
  const auto hour = ((local.Unix() + local.Offset()) % 86400 + 86400) % 86400 / 3600;
  if (hour < 9 || hour > 20) return false;
  if (!noTryThisWeek(sent, slot, now)) return false;
  if (noTryThisWeek(tried, slot, now)) return true;
  return tries < kMaxTries && now.Sub(tried) >= kRetryAfter;
}

config::WeeklyState Tried(const config::WeeklyState& w, bool ok, const Time& now) {
  int tries = noTryThisWeek(w.Tried, Slot(now), now) ? 0 : w.Tries;
  return config::WeeklyState{ok ? now : w.Sent, now, tries + 1};
}

bool Caught(const alerts::Alert& a) {
  if (a.Test || !a.Process || a.Status == alerts::kNoted) return false;
  const std::string note = str::ToLower(a.Note);
  if (note.find("trusted this program") != std::string::npos || note.find("said it was yours") != std::string::npos)
    return false;
  if (a.Tier == config::TierCritical) return true;
  for (std::string_view act : {"freeze", "block-program", "isolate", "kill"})
    if (a.Did(act)) return true;
  return false;
}

Week This(const Time& now, const config::State& st, const std::vector<alerts::Alert>& list, bool razArirazOn,
          const std::vector<activity::Day>& days) {
  Week w;
  for (const auto& [id, b] : st.Baits) {
    if (b.Status == "retired") continue;
    ++w.Baits;
    if (b.Status == "ok") ++w.Armed;
  }
  const Time from = now.Add(-chr::hours(24 * 7));
  for (const auto& a : list) {
    if (a.Time.After(from) && !a.Time.After(now) && Caught(a)) ++w.Caught;
    if (!alerts::Answers(a, &st).empty()) ++w.Waiting;
  }
  for (const auto& d : days) {
    w.Quiet += d.Quiet;
    w.Blocked += d.Blocked;
  }
  w.RazAriraz = razArirazOn;
  return w;
}

std::string num(std::int64_t n) {
  std::string digits = std::to_string(n);
  if (n < 0) return digits;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", num(n), many);
}

Text Message(const Week& w, std::string_view place) {
  Text t;
  t.Title = "VEQ weekly summary";
  if (!w.PC.empty()) t.Title += " (" + w.PC + ")";
  std::vector<std::string> parts;
  if (w.Baits == 0)
    parts.push_back("no baits planted");
  else if (w.Armed < w.Baits)
    parts.push_back(fmt::format("{} of {} baits armed ({})", num(w.Armed), num(w.Baits),
                                plural(w.Baits - w.Armed, "needs a look", "need a look")));
  else
    parts.push_back(plural(w.Baits, "bait armed", "baits armed"));
  parts.push_back(plural(w.Caught, "catch", "catches"));
  if (w.Quiet > 0) parts.push_back(plural(w.Quiet, "harmless touch noted", "harmless touches noted"));
  if (w.RazAriraz) parts.push_back("RazAriraz blocked " + plural(w.Blocked, "unwanted site", "unwanted sites"));
  const bool quiet = w.Caught == 0 && w.Waiting == 0 && w.Baits > 0 && w.Armed >= w.Baits;
  t.Body = (quiet ? "All quiet this week: " : "This week: ") + str::Join(parts, ", ") + ".";
  if (w.Waiting > 0)
    t.Body += fmt::format(" {} for your answer on the {}.", plural(w.Waiting, "alert waits", "alerts wait"), place);
  else if (w.Caught > 0)
    t.Body += fmt::format(" The reports are in VEQ on the {}.", place);
  return t;
}

}  // namespace veq::weekly
