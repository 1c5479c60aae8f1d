// The weekly summary: once a week, from Sunday 18:00 local time, one low-priority phone message
// that says the system is alive and what it saw. The counting and wording are pure functions; the
// service decides when to call them.
//
//   if (weekly::Due(now, cfg.WeeklySince, st.Weekly.Sent, st.Weekly.Tried, st.Weekly.Tries)) {
//     auto [title, body] = weekly::Message(weekly::This(now, st, list, razOn, days), "PC");
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "base/timex.h"
#include "config/state.h"

namespace veq::weekly {

inline constexpr std::chrono::hours kWindow{78};  // after the slot, then the week is given up
inline constexpr int kMaxTries = 4;
inline constexpr std::chrono::hours kRetryAfter{1};

// The figures of one summary.
struct Week {
  int Baits = 0;
  int Armed = 0;
  int Caught = 0;
  std::int64_t Quiet = 0;
  int Waiting = 0;
  bool RazAriraz = false;
  std::int64_t Blocked = 0;
  std::string PC;
};

struct Text {
  std::string Title;
  std::string Body;
};

// The start of the current week's slot: the last Sunday 18:00 local at or before now.
Time Slot(const Time& now);
bool Due(const Time& now, const Time& since, const Time& sent, const Time& tried, int tries);
// The record after one try.
config::WeeklyState Tried(const config::WeeklyState& w, bool ok, const Time& now);
// Whether the alert counts as a program caught.
bool Caught(const alerts::Alert& a);
Week This(const Time& now, const config::State& st, const std::vector<alerts::Alert>& list, bool razArirazOn,
          const std::vector<activity::Day>& days);
Text Message(const Week& w, std::string_view place);

// 1,234,567; a negative number stays plain.
std::string num(std::int64_t n);
// "1 catch", "0 catches", "1,234 catches".
std::string plural(std::int64_t n, std::string_view one, std::string_view many);

}  // namespace veq::weekly
