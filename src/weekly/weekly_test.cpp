#include "weekly/weekly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::weekly {
namespace {

using namespace std::chrono_literals;

// Central Europe with its summer time rules, written out so no zone database is needed: summer
// time began on Sunday 2026-03-29 and ended on Sunday 2026-10-25.
const bool kZone = [] { return setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1) == 0; }();

// The instant that reads "2026-03-15 18:00" on the local clock.
Time local(std::string_view text) {
  int y, mo, d, h, mi;
  EXPECT_EQ(std::sscanf(std::string(text).c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5) << text;
  namespace chr = std::chrono;
  auto day = chr::sys_days{chr::year{y} / chr::month{static_cast<unsigned>(mo)} / chr::day{static_cast<unsigned>(d)}};
  std::int64_t wall = chr::sys_seconds{day}.time_since_epoch().count() + h * 3600 + mi * 60;
  std::int32_t off = Time::FromUnix(wall).Local().Offset();
  off = Time::FromUnix(wall - off).Local().Offset();
  return Time::FromUnix(wall - off).Local();
}

std::string show(const Time& t) { return FormatClock(t.Local(), "%Y-%m-%d %H:%M %a"); }

TEST(WeeklyTest, SlotIsTheLastSundayAtSixInTheEvening) {
  ASSERT_TRUE(kZone);
  struct Case {
    const char* now;
    const char* slot;
  };
  const Case cases[] = {
      {"2026-03-15 17:59", "2026-03-08 18:00 Sun"},
      {"2026-03-15 18:00", "2026-03-15 18:00 Sun"},
      {"2026-03-16 08:59", "2026-03-15 18:00 Sun"},
      {"2026-03-21 23:59", "2026-03-15 18:00 Sun"},
      // the Sundays when summer time starts and ends: the week before is an hour longer or shorter
      {"2026-03-29 10:00", "2026-03-22 18:00 Sun"},
      {"2026-03-29 18:00", "2026-03-29 18:00 Sun"},
      {"2026-04-01 12:00", "2026-03-29 18:00 Sun"},
      {"2026-10-25 10:00", "2026-10-18 18:00 Sun"},
      {"2026-10-28 12:00", "2026-10-25 18:00 Sun"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(Slot(local(c.now))), c.slot) << c.now;
}

TEST(WeeklyTest, DueInTheWindowOncePerWeek) {
  ASSERT_TRUE(kZone);
  const Time longAgo = local("2026-02-01 12:00");
  struct Case {
    const char* name;
    const char* now;
    Time since, sent, tried;
    int tries;
    bool due;
  };
  const Time mon = local("2026-03-16 12:00");
  const Case cases[] = {
      {"Sunday 17:59, last week sent", "2026-03-15 17:59", longAgo, local("2026-03-09 10:00"), {}, 0, false},
      {"Sunday 18:00, never sent", "2026-03-15 18:00", longAgo, {}, {}, 0, true},
      {"Monday 08:59", "2026-03-16 08:59", longAgo, {}, {}, 0, false},
      {"Tuesday 20:59", "2026-03-17 20:59", longAgo, {}, {}, 0, true},
      {"Tuesday 21:00", "2026-03-17 21:00", longAgo, {}, {}, 0, false},
      {"Wednesday 00:00", "2026-03-18 00:00", longAgo, {}, {}, 0, false},
      {"Wednesday 20:59", "2026-03-18 20:59", longAgo, {}, {}, 0, true},
      {"Thursday 09:00, past 78 hours", "2026-03-19 09:00", longAgo, {}, {}, 0, false},
      {"never switched on", "2026-03-16 12:00", {}, {}, {}, 0, false},
      {"switched on after the slot", "2026-03-16 12:00", local("2026-03-15 19:00"), {}, {}, 0, false},
      {"switched on at the slot", "2026-03-16 12:00", local("2026-03-15 18:00"), {}, {}, 0, true},
      {"sent this week", "2026-03-16 12:00", longAgo, local("2026-03-15 18:05"), {}, 0, false},
      {"sent two days ahead", "2026-03-16 12:00", longAgo, mon.Add(48h), {}, 0, true},
      {"four tries, 2 hours ago", "2026-03-16 12:00", longAgo, {}, mon.Add(-2h), 4, false},
      {"three tries, 59 minutes ago", "2026-03-16 12:00", longAgo, {}, mon.Add(-59min), 3, false},
      {"three tries, 60 minutes ago", "2026-03-16 12:00", longAgo, {}, mon.Add(-60min), 3, true},
      {"four tries last week", "2026-03-16 12:00", longAgo, {}, local("2026-03-10 12:00"), 4, true},
      {"a try two days ahead", "2026-03-16 12:00", longAgo, {}, mon.Add(48h), 4, true},
      {"summer time Sunday 18:00", "2026-03-29 18:00", longAgo, {}, {}, 0, true},
      {"summer time Sunday 17:30", "2026-03-29 17:30", longAgo, {}, {}, 0, false},
      {"winter time Wednesday 00:00", "2026-10-28 00:00", longAgo, {}, {}, 0, false},
      {"winter time Tuesday 20:59", "2026-10-27 20:59", longAgo, {}, {}, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Due(local(c.now), c.since, c.sent, c.tried, c.tries), c.due) << c.name;
}

TEST(WeeklyTest, TriedCountsTriesOfThisWeekOnly) {
  ASSERT_TRUE(kZone);
  const Time now = local("2026-03-16 12:00");
  const Time sentBefore = local("2026-03-09 12:00");
  struct Case {
    const char* name;
    config::WeeklyState before;
    bool ok;
    config::WeeklyState after;
  };
  const Case cases[] = {
      {"first try", {}, false, {{}, now, 1}},
      {"second try, sent", {sentBefore, now.Add(-1h), 1}, true, {now, now, 2}},
      {"last week's tries start again", {sentBefore, local("2026-03-14 12:00"), 4}, false, {sentBefore, now, 1}},
      {"a try ahead of the clock", {{}, now.Add(25h), 3}, false, {{}, now, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tried(c.before, c.ok, now), c.after) << c.name;
}

TEST(WeeklyTest, CaughtOnlyForRealCatches) {
  auto base = [] {
    alerts::Alert a;
    a.Tier = "warn";
    a.Status = "open";
    a.Process = alerts::Process{.PID = 4242};
    return a;
  };
  struct Case {
    const char* name;
    std::function<void(alerts::Alert&)> edit;
    bool caught;
  };
  const Case cases[] = {
      {"warn without an action", [](alerts::Alert&) {}, false},
      {"critical", [](alerts::Alert& a) { a.Tier = "critical"; }, true},
      {"frozen", [](alerts::Alert& a) { a.Actions.push_back({"freeze", true}); }, true},
      {"kill that failed", [](alerts::Alert& a) { a.Actions.push_back({"kill", false}); }, false},
      {"isolated", [](alerts::Alert& a) { a.Actions.push_back({"isolate", true}); }, true},
      {"a test", [](alerts::Alert& a) { a.Tier = "critical", a.Test = true; }, false},
      {"no process", [](alerts::Alert& a) { a.Tier = "critical", a.Process.reset(); }, false},
      {"noted", [](alerts::Alert& a) { a.Tier = "critical", a.Status = "noted"; }, false},
      {"trusted", [](alerts::Alert& a) { a.Tier = "critical", a.Note = "You Trusted this program."; }, false},
      {"theirs", [](alerts::Alert& a) { a.Tier = "critical", a.Note = "The person SAID IT WAS YOURS"; }, false},
  };
  for (const auto& c : cases) {
    auto a = base();
    c.edit(a);
    EXPECT_EQ(Caught(a), c.caught) << c.name;
  }
}

TEST(WeeklyTest, ThisCountsBaitsCatchesAndDays) {
  ASSERT_TRUE(kZone);
  const Time now = local("2026-03-16 12:00");
  config::State st = config::NewState();
  st.Baits["a"].Status = "ok";
  st.Baits["b"].Status = "ok";
  st.Baits["c"].Status = "error";
  st.Baits["d"].Status = "retired";
  auto caught = [&](Time t) {
    alerts::Alert a;
    a.Time = t;
    a.Tier = "critical";
    a.Status = "resolved";
    a.Process = alerts::Process{.PID = 4242};
    return a;
  };
  std::vector<alerts::Alert> list = {caught(now.Add(-1h)), caught(now.Add(-24h * 7)), caught(now.Add(1h)),
                                     caught(now.Add(-24h * 6))};
  std::vector<activity::Day> days = {{"2026-03-15", 2, 1, 100}, {"2026-03-16", 1, 0, 5}};
  Week w = This(now, st, list, true, days);
  EXPECT_EQ(w.Baits, 3);
  EXPECT_EQ(w.Armed, 2);
  EXPECT_EQ(w.Caught, 2);
  EXPECT_EQ(w.Quiet, 3);
  EXPECT_EQ(w.Blocked, 105);
  EXPECT_TRUE(w.RazAriraz);
  EXPECT_EQ(w.Waiting, 0);
  EXPECT_EQ(w.PC, "");
}

TEST(WeeklyTest, MessageWordsTheWeek) {
  struct Case {
    const char* name;
    Week w;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {"a bait needs a look", {.Baits = 10, .Armed = 9}, "VEQ weekly summary",
       "This week: 9 of 10 baits armed (1 needs a look), 0 catches."},
      {"all quiet", {.Baits = 3, .Armed = 3, .Quiet = 2, .RazAriraz = true, .Blocked = 1234, .PC = "DESK-1"},
       "VEQ weekly summary (DESK-1)",
       "All quiet this week: 3 baits armed, 0 catches, 2 harmless touches noted, RazAriraz blocked 1,234 unwanted "
       "sites."},
      {"one catch waiting", {.Baits = 1, .Armed = 1, .Caught = 1, .Quiet = 1, .Waiting = 1}, "VEQ weekly summary",
       "This week: 1 bait armed, 1 catch, 1 harmless touch noted. 1 alert waits for your answer on the PC."},
      {"catches answered", {.Baits = 2, .Armed = 0, .Caught = 2, .RazAriraz = true, .Blocked = 1},
       "VEQ weekly summary",
       "This week: 0 of 2 baits armed (2 need a look), 2 catches, RazAriraz blocked 1 unwanted site. The reports are "
       "in VEQ on the PC."},
      {"no baits, two waiting", {.Waiting = 2}, "VEQ weekly summary",
       "This week: no baits planted, 0 catches. 2 alerts wait for your answer on the PC."},
  };
  for (const auto& c : cases) {
    Text t = Message(c.w, "PC");
    EXPECT_EQ(t.Title, c.title) << c.name;
    EXPECT_EQ(t.Body, c.body) << c.name;
  }
}

TEST(WeeklyTest, NumbersAndCountedWords) {
  const std::pair<std::int64_t, const char*> nums[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1234"}, {100000, "100,000"}};
  for (auto [n, text] : nums) EXPECT_EQ(num(n), text) << n;
  EXPECT_EQ(plural(1, "catch", "catches"), "1 catch");
  EXPECT_EQ(plural(0, "catch", "catches"), "0 catches");
  EXPECT_EQ(plural(2500, "catch", "catches"), "2,500 catches");
}

}  // namespace
}  // namespace veq::weekly
