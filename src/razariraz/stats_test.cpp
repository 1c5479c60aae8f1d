/*
 * Drives the statistics with a clock moved by hand and reads the outcome back through Snapshot.
 * The tests cover the joining of repeated blocks, the cap and cleaning of the recent list, and the
 * change of day with its effect on restoring and on the dirty flag. Each Stats takes its time from
 * a FakeClock declared before it, so a later add is seen by it at once.
 */
#include "razariraz/stats.h"

#include <gtest/gtest.h>

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;

// A clock the test moves; its date is the UTC date, so midnight is where the test puts it.
struct FakeClock {
  Time t = Time::FromUnix(1765756800);  // 2025-12-15T00:00:00Z
  Clock clock() {
    // The first function reads t through this, so the FakeClock must stay in place and outlive the
    // Stats that uses it.
    return {[this] { return t; }, [](const Time& x) { return FormatRFC3339(x.UTC()).substr(0, 10); }};
  }
  void add(std::chrono::seconds d) { t = t.Add(d); }
};

TEST(Stats, CoalescesRepeatsWithinAMinuteAndFiveEntries) {
  FakeClock fc;
  Stats s(fc.clock());
  s.Block("ads.example", "example", "ads");
  fc.add(20s);
  s.Block("ads.example", "example", "ads");
  fc.add(20s);
  s.Block("ads.example", "example", "ads");
  auto v = s.Snapshot();
  ASSERT_EQ(v.Recent.size(), 1u);
  EXPECT_EQ(v.Recent[0].Count, 3);
  // The minute runs from the first block of an entry, not the latest: the last repeat was only 21
  // s ago.
  fc.add(21s);  // 61 s after the first
  s.Block("ads.example", "example", "ads");
  EXPECT_EQ(s.Snapshot().Recent.size(), 2u);

  for (int i = 0; i < 6; ++i) s.Block("other" + std::to_string(i) + ".example", "", "malware");
  s.Block("ads.example", "example", "ads");  // within the minute, but out of the 5-entry window
  v = s.Snapshot();
  // One entry for the three joined blocks, one after the minute, six others and the last one: 1 +
  // 1 + 6 + 1 = 9.
  ASSERT_EQ(v.Recent.size(), 9u);
  EXPECT_EQ(v.Recent.back().Name, "ads.example");
  EXPECT_EQ(v.Recent.back().Count, 1);
  // Totals count blocks, not entries: 3 + 1 + 1.
  EXPECT_EQ(v.Blocked.at("ads"), 5);
  EXPECT_EQ(v.Blocked.at("malware"), 6);
  EXPECT_EQ(v.BlockedTotal, 11);
}

TEST(Stats, KeepsFiftyRecentSafeEntries) {
  FakeClock fc;
  Stats s(fc.clock());
  for (int i = 0; i < 51; ++i) s.Block("n" + std::to_string(i) + ".example", "", "ads");
  auto v = s.Snapshot();
  ASSERT_EQ(v.Recent.size(), 50u);
  EXPECT_EQ(v.Recent.front().Name, "n1.example");
  s.Block("Evil\x1b[2J.Example", "Evil\x1b[2J.Example", "ads");
  v = s.Snapshot();
  // The escape byte and the bracket each become a question mark, and letters are lowered.
  EXPECT_EQ(v.Recent.back().Name, "evil??2j.example");
  EXPECT_EQ(v.Recent.back().Listed, "");  // the name itself was listed
  EXPECT_EQ(SafeName(std::string(300, 'a')).size(), 253u);
}

TEST(Stats, RollsTheDayAndRestoresOnlyTodaysCounts) {
  FakeClock fc;
  Stats s(fc.clock());
  s.Block("a.example", "", "ads");
  s.Forwarded(1500us, true);
  s.Forwarded(2500us, true);
  s.Forwarded(4s, false);
  auto today = s.Snapshot();
  EXPECT_EQ(today.Day, "2025-12-15");
  EXPECT_EQ(today.Answered, 2);
  EXPECT_EQ(today.Failed, 1);
  // The mean of 1.5 ms and 2.5 ms; the failed 4 s exchange is left out.
  EXPECT_DOUBLE_EQ(today.UpstreamAvgMs, 2.0);
  EXPECT_TRUE(s.TakeDirty());
  EXPECT_FALSE(s.TakeDirty());

  fc.add(24h);
  s.Forwarded(1ms, false);
  auto next = s.Snapshot();
  EXPECT_EQ(next.Day, "2025-12-16");
  EXPECT_TRUE(next.Blocked.empty());
  EXPECT_EQ(next.Answered, 0);
  EXPECT_EQ(next.Failed, 1);
  EXPECT_EQ(next.UpstreamAvgMs, 0);
  EXPECT_EQ(next.Recent.size(), 1u);  // kept across days
  EXPECT_EQ(today.BlockedToday("2025-12-16"), 0);
  EXPECT_EQ(today.BlockedToday("2025-12-15"), 1);

  Stats fresh(fc.clock());
  fresh.Restore(today);  // yesterday's file: only its recent list
  auto r = fresh.Snapshot();
  EXPECT_EQ(r.Day, "2025-12-16");
  EXPECT_EQ(r.Answered, 0);
  EXPECT_EQ(r.Recent.size(), 1u);
  // Restoring alone leaves nothing to save.
  EXPECT_FALSE(fresh.TakeDirty());

  Stats same(fc.clock());
  same.Restore(next);
  auto back = same.Snapshot();
  EXPECT_EQ(back.Failed, 1);
  same.Clear();
  EXPECT_TRUE(same.Snapshot().Recent.empty());
  EXPECT_TRUE(same.TakeDirty());
}

}  // namespace
}  // namespace veq::razariraz
