/*
 * Checks the activity log through files in the fixture's data folder, with the clock held at noon
 * UTC on 2025-03-04. Most tests open a Recorder, change or flush it, and then compare its dirty
 * flag, the lines it logged and the file it left. Others call Decode, Last or Save directly, to
 * pin down date limits, clamping and the atomic write. Files holding days are read back through
 * loadAt, as Load would judge their age by the real clock.
 */
#include "activity/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/jsonx.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::activity {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::veq::testing::IsOk;

// 2025-03-04T12:00:00Z
const Time kNoon = Time::FromUnix(1741089600);

// Passed to a Recorder so that Flush and Blocked tidy as of kNoon; with the real clock the fixed
// March dates would fall out of the 35 days.
RecorderOptions fixedClock() {
  RecorderOptions o;
  o.now = [] { return kNoon; };
  return o;
}

// Steps of 24 hours, which in UTC are whole calendar days.
Time daysBefore(const Time& t, int days) { return t.Add(-std::chrono::hours(24 * days)); }

alerts::Alert alertAt(const Time& t, int hits, std::string status = "open", bool test = false) {
  alerts::Alert a;
  a.ID = alerts::NewID(t);
  a.Time = t;
  a.Status = std::move(status);
  a.Test = test;
  // Seed counts one touch for each bait hit, so hits is the number the alert should add.
  for (int i = 0; i < hits; ++i) a.Baits.push_back(alerts::BaitHit{fmt::format("b{}", i)});
  return a;
}

class ActivityTest : public testing::MachineRootFixture {
 protected:
  // The file as Load reads it, tidied as of the tests' clock.
  Result<Log> loadAt(const std::string& p) {
    // Decode is given kNoon because Load passes the current time, and its Tidy would then drop the
    // test's days.
    auto bytes = platform::ReadFile(p);
    if (!bytes) return Fail(bytes.error());
    return Decode(*bytes, p, kNoon);
  }
  void SetUp() override {
    // The base fixture is set up first, so that File() is asked for under its machine root.
    MachineRootFixture::SetUp();
    path = File();
  }
  std::vector<std::string> lines;
  // Collects what the recorder reports, so that tests can check both the wording and the silence.
  Errf errf = [this](const std::string& l) { lines.push_back(l); };
  std::string path;

  std::vector<std::string> asides() {
    std::vector<std::string> out;
    auto dir = platform::ReadDir(paths::DataDir());
    if (!dir) return out;
    for (const auto& e : *dir)
      if (e.name.starts_with("activity.json.damaged-")) out.push_back(e.name);
    return out;
  }
};

TEST_F(ActivityTest, SeedCountsTheStoredTouchesOfTheLast35Days) {
  std::vector<alerts::Alert> stored = {
      alertAt(kNoon.Add(-1h), 2),                      // alert touches
      alertAt(kNoon.Add(-2h), 3, "noted"),             // quiet touches
      alertAt(daysBefore(kNoon, 1), 1, "resolved"),    // yesterday
      alertAt(kNoon.Add(-3h), 4, "open", true),        // a test
      alertAt(kNoon.Add(-4h), 0),                      // no bait hits
      alertAt(daysBefore(kNoon, 36), 5),               // too old
      alertAt(kNoon.Add(1h), 6),                       // after now
  };
  // The first three alerts count: 3 quiet and 2 alert touches on 03-04, and 1 on 03-03. The test
  // alert, the one without hits, the one 36 days old and the one an hour ahead add nothing.
  auto rec = Recorder::Open(path, [&] { return stored; }, kNoon, errf, fixedClock());
  // Seeding alone writes no file; the log is left dirty for the first Flush.
  ASSERT_TRUE(rec->Dirty());
  rec->Flush();
  auto log = loadAt(path);
  ASSERT_THAT(log, IsOk());
  EXPECT_TRUE(log->Seeded);
  EXPECT_THAT(log->Days, ::testing::ElementsAre(Day{"2025-03-03", 0, 1, 0}, Day{"2025-03-04", 3, 2, 0}));
  auto raw = platform::ReadFile(path);
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, HasSubstr("\"seeded\":true"));
  // The whole object is matched, which also shows that the zero counts were left out.
  EXPECT_THAT(*raw, HasSubstr("{\"date\":\"2025-03-03\",\"alerts\":1}"));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ActivityTest, DamagedFileIsSetAsideAndAFreshLogWritten) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string said;
  };
  // One case for each way Decode refuses a file: over 65536 bytes, JSON cut off in the middle, and
  // a version other than 1.
  const std::vector<Case> cases = {
      {"too big", std::string(70000, ' '), "is too big to be VEQ's (65536 bytes or more): starting it again"},
      {"not JSON", "{\"version\":1,\"days\":[", "activity.json: "},
      {"other version", "{\"version\":2}", "activity.json: version 2, not 1: starting it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // Emptied for each case, so the count of files set aside below is this case's alone.
    ASSERT_TRUE(platform::RemoveAll(paths::DataDir()));
    ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
    ASSERT_TRUE(platform::WriteFile(path, c.bytes));
    auto rec = Recorder::Open(path, nullptr, kNoon, errf, fixedClock());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.said));
    EXPECT_THAT(lines[0], ::testing::StartsWith("activity log: "));
    auto kept = asides();
    ASSERT_EQ(kept.size(), 1u);
    auto old = platform::ReadFile(winpath::Join({paths::DataDir(), kept[0]}));
    ASSERT_TRUE(old);
    // The damaged bytes are moved and not rewritten, so they must match exactly.
    EXPECT_EQ(*old, c.bytes);
    rec->Flush();
    // Load's real clock does no harm here, as the fresh log has no days to drop.
    auto fresh = Load(path);
    ASSERT_THAT(fresh, IsOk());
    EXPECT_TRUE(fresh->Days.empty());
    // Damage doesn't lead to seeding; only a missing file at Open does.
    EXPECT_FALSE(fresh->Seeded);
  }
}

TEST_F(ActivityTest, LoadMergesDaysOfOneDateAndDropsOldOnes) {
  // 2025-01-29 is 34 days before 2025-03-04, 2025-01-28 is 35.
  std::string text = R"({"version":1,"since":"2025-01-01T00:00:00Z","days":[
    {"date":"2025-03-01","quiet":2,"alerts":1,"blocked":7},
    {"date":"2025-01-28","quiet":9},
    {"date":"2025-01-29","alerts":4},
    {"date":"2025-02-30","quiet":1},
    {"date":"2025-03-01","quiet":3,"alerts":9999999,"blocked":5},
    {"date":"2025-03-02","blocked":-4,"quiet":20000000}]})";
  auto log = Decode(text, "activity.json", kNoon);
  ASSERT_THAT(log, IsOk());
  // 2025-02-30 is no date and goes, as does 01-28. The two entries for 03-01 give quiet 2 + 3 = 5,
  // alerts 1 + 9,999,999 = the limit, and blocked 7 as the larger. On 03-02 the 20,000,000 is cut
  // to the limit and -4 becomes 0.
  EXPECT_THAT(log->Days, ::testing::ElementsAre(Day{"2025-01-29", 0, 4, 0}, Day{"2025-03-01", 5, kMaxCount, 7},
                                                Day{"2025-03-02", kMaxCount, 0, 0}));
}

TEST_F(ActivityTest, LastGivesEveryDateEndingToday) {
  Log empty = New(kNoon);
  auto days = empty.Last(7, kNoon);
  std::vector<std::string> dates;
  for (const auto& d : days) {
    dates.push_back(d.Date);
    EXPECT_EQ(d.Touches() + d.Blocked, 0);
  }
  // The range crosses the end of February, which has 28 days in 2025.
  EXPECT_THAT(dates, ::testing::ElementsAre("2025-02-26", "2025-02-27", "2025-02-28", "2025-03-01", "2025-03-02",
                                            "2025-03-03", "2025-03-04"));
  Log some = New(kNoon);
  some.Add(daysBefore(kNoon, 2), 1, 2);
  some.SetBlocked("2025-03-04", 9, kNoon);
  some.SetBlocked("2025-3-04", 9, kNoon);  // not a date
  auto last = some.Last(3, kNoon);
  // 03-03 was never stored, so Last fills it in as an empty day.
  EXPECT_THAT(last, ::testing::ElementsAre(Day{"2025-03-02", 1, 2, 0}, Day{"2025-03-03"}, Day{"2025-03-04", 0, 0, 9}));
}

TEST_F(ActivityTest, BlockedOnlyRaisesTheCount) {
  auto rec = Recorder::Open(path, nullptr, kNoon, errf, fixedClock());
  rec->Blocked("2025-03-04", 10);
  // With no file, Open leaves the log dirty. The flush clears that, so the checks below see only
  // what Blocked does.
  rec->Flush();
  ASSERT_FALSE(rec->Dirty());
  rec->Blocked("2025-03-04", 4);
  EXPECT_FALSE(rec->Dirty());
  rec->Blocked("2025-03-04", 10);
  EXPECT_FALSE(rec->Dirty());
  rec->Blocked("2025-03-04", 11);
  EXPECT_TRUE(rec->Dirty());
  EXPECT_EQ(rec->Snapshot().Days.at(0).Blocked, 11);
}

TEST_F(ActivityTest, UnreadableFileIsKeptAndMergedOnceItReads) {
  Log before = New(daysBefore(kNoon, 3));
  before.Add(daysBefore(kNoon, 1), 5, 0);
  before.Add(kNoon, 0, 2);
  before.SetBlocked("2025-03-04", 30, kNoon);
  ASSERT_TRUE(Save(path, before));
  auto bytes = platform::ReadFile(path);
  ASSERT_TRUE(bytes);

  std::atomic<bool> broken{true};
  RecorderOptions opts = fixedClock();
  // Only the recorder's reads fail; the test's own ReadFile calls still see the file. The sharing
  // code is neither missing nor damaged, so the recorder must leave the file alone.
  opts.read = [&](std::string_view p) -> Result<std::string> {
    if (broken) return Fail("the process cannot access the file", codes::kSharingViolation);
    return platform::ReadFile(p);
  };
  auto rec = Recorder::Open(path, nullptr, kNoon, errf, opts);
  rec->Touch(kNoon, false);
  rec->Blocked("2025-03-04", 12);
  for (int i = 0; i < 3; ++i) {
    rec->Flush();
    auto now = platform::ReadFile(path);
    ASSERT_TRUE(now);
    // A write here would replace the stored history with the few counts in memory.
    EXPECT_EQ(*now, *bytes) << "flush " << i;
  }
  EXPECT_TRUE(asides().empty());
  // Each failed flush reports once, and Open has reported its own failure before them.
  EXPECT_GE(lines.size(), 3u);
  broken = false;
  rec->Flush();
  EXPECT_FALSE(rec->Dirty());
  auto after = loadAt(path);
  ASSERT_TRUE(after);
  std::string today = DayOf(kNoon.Local());
  std::int64_t alerts = 0, quiet = 0, blocked = 0;
  // Touch files its count under the machine's local date, which may not be 03-04 in every zone, so
  // touches are summed over all days.
  for (const auto& d : after->Days) {
    quiet += d.Quiet;
    alerts += d.Alerts;
    if (d.Date == "2025-03-04") blocked = d.Blocked;
  }
  EXPECT_EQ(quiet, 5);
  EXPECT_EQ(alerts, 3);  // two stored, one counted while the file was unreadable
  // The larger of the stored 30 and the 12 counted in memory, not their sum.
  EXPECT_EQ(blocked, 30);
  // The start time comes from the file, not from the log that Open began in memory.
  EXPECT_TRUE(after->Since.Equal(before.Since));
}

TEST_F(ActivityTest, SaveMakesTheFolderAndLeavesNoTemporaryFile) {
  std::string nested = winpath::Join({paths::DataDir(), "deeper", "activity.json"});
  ASSERT_TRUE(Save(nested, New(kNoon)));
  auto dir = platform::ReadDir(winpath::Join({paths::DataDir(), "deeper"}));
  ASSERT_TRUE(dir);
  // A single entry shows that the temporary file was renamed and not left behind.
  ASSERT_EQ(dir->size(), 1u);
  EXPECT_EQ(dir->at(0).name, "activity.json");
}

}  // namespace
}  // namespace veq::activity
