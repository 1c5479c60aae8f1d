// The flight recorder on made-up stores and opens: filing, trimming and pruning, coverage, and
// whose opens a query pins on a caught program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/internal.h"
#include "recorder/recorder.h"

namespace veq::recorder {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t P = 5'000'000;
const Time T0 = Time::FromUnix(1'700'000'000);
// Test times are offsets from T0, so limits such as 600 s or 50 ms can be read straight off the
// calls.
Time at(std::chrono::nanoseconds d) { return T0.Add(d); }

const std::string kChromeRoot = "C:\\Users\\alex\\AppData\\Local\\Google\\Chrome\\User Data";
const std::string kLogin = kChromeRoot + "\\Default\\Login Data";
const std::string kSshRoot = "C:\\Users\\alex\\.ssh";

baits::Store chrome() { return {"chrome", "your Chrome passwords", "browser", kChromeRoot, {"*/Login Data", "*/Cookies"}, {}}; }
baits::Store ssh() { return {"ssh", "your SSH keys", "keys", kSshRoot, {"id_*"}, {}}; }
// The seven parts of the pattern fit AppData\Local\Google\Chrome\User Data\Default\Login Data, so
// kLogin falls in this store as well as in chrome.
baits::Store wide() { return {"wide", "your whole profile", "app", "C:\\Users\\alex", {"*/*/*/*/*/*/*"}, {}}; }

class RecorderTest : public ::testing::Test {
 protected:
  Time now = at(0s);
  // The clock reads the member now at each call, so a test moves time by assigning to it. now is
  // declared first and is therefore set before the recorder is built.
  Recorder rec{[this] { return now; }};

  // A null bait test means no path is taken for a bait.
  void SetUp() override { rec.SetStores({chrome(), ssh()}, nullptr); }
  Open open(Time t, std::uint32_t pid, Time start = {}, std::uint32_t ppid = 0, std::string path = kLogin) {
    return {t, std::move(path), pid, ppid, start, ""};
  }
  // The window reaches 48 hours either side of T0, so that the result depends on the members and
  // not on the time asked about.
  Result everything(std::vector<Member> members = {}) { return rec.Query({std::move(members), at(-48h), at(48h)}); }
  std::vector<Read> readsOf(std::uint32_t pid, Time start = {}) { return everything({{pid, start, "m.exe"}}).Reads; }
};

// Store, path, pid, start and parent stay the same across the three opens, so they share one key;
// only time and image differ.
TEST_F(RecorderTest, RepeatedOpensOfOneProcessShareARow) {
  auto o = open(at(10s), P, at(1s), 7);
  rec.Note(o);
  o.At = at(5s);  // reports can arrive out of order
  o.Image = "C:\\x\\stealer.exe";
  rec.Note(o);
  o.At = at(20s);
  rec.Note(o);
  auto r = readsOf(P, at(1s));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Count, 3);
  EXPECT_TRUE(r[0].First.Equal(at(5s)));
  EXPECT_TRUE(r[0].Last.Equal(at(20s)));
  EXPECT_EQ(r[0].Image, "C:\\x\\stealer.exe") << "an empty image is filled";
  EXPECT_EQ(r[0].StoreName, "your Chrome passwords");
  EXPECT_EQ(r[0].Kind, "browser");

  // Another process that had the same number (another known start) gets a row of its own.
  rec.Note(open(at(30s), P, at(25s), 7));
  EXPECT_EQ(rec.Status().Entries, 2);
}

TEST_F(RecorderTest, AnUnknownStartTenMinutesLaterIsAnotherRow) {
  rec.Note(open(at(0s), P));
  rec.Note(open(at(600s), P));  // exactly 600 s after the last open: the same row
  EXPECT_EQ(rec.Status().Entries, 1);
  // The open at 600 s moved the row's last time, so the gap is measured from there: 1201 − 600 =
  // 601 s, past the limit. The old row gets a longer key and a new one begins.
  rec.Note(open(at(1201s), P));  // 601 s after it
  EXPECT_EQ(rec.Status().Entries, 2);
  std::string key = detail::keyOf("chrome", open(at(0s), P));
  EXPECT_EQ(key, "chrome|" + kLogin + "|5000000|?|0");
  EXPECT_EQ(detail::keyOf("chrome", open(at(0s), P, Time::FromUnix(1234))), "chrome|" + kLogin + "|5000000|1234|0");
  // These opens have no known start, so a member started at −1 s owns both rows by time alone.
  // Reads are sorted by first open, which puts the refiled row with its two opens in front.
  auto r = readsOf(P, at(-1s));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Count, 2);
  EXPECT_TRUE(r[0].Last.Equal(at(600s)));
}

TEST_F(RecorderTest, WhatIsNotedAndWhere) {
  rec.SetStores({chrome(), wide(), ssh()}, [](std::string_view p) { return p.ends_with("Cookies"); });
  now = at(7s);
  rec.Note({Time{}, kLogin, P, 0, {}, ""});  // no time: the recorder's clock
  rec.Note(open(at(1s), P, {}, 0, kChromeRoot + "\\Default\\Cookies"));  // a bait
  rec.Note(open(at(1s), P, {}, 0, "C:\\Users\\alex\\Documents\\notes.txt"));  // no store's
  auto r = everything({{P, at(-1s), ""}});
  ASSERT_EQ(r.Reads.size(), 1u);
  EXPECT_TRUE(r.Reads[0].First.Equal(at(7s)));
  EXPECT_EQ(r.Reads[0].Store, "chrome") << "two stores match: the first in the list";
  EXPECT_EQ(rec.Match(kSshRoot + "\\id_ed25519")->ID, "ssh");
  // The file lies under the ssh root but fits no "id_*" pattern: the root check alone doesn't make
  // a match.
  EXPECT_FALSE(rec.Match(kSshRoot + "\\known_hosts"));
}

TEST_F(RecorderTest, TheRowPast20000TrimsTheLeastRecent) {
  now = at(48h);
  // 100 rows a day old, then rows of the last hour.
  for (int i = 0; i < 100; ++i) rec.NoteStore("chrome", open(at(std::chrono::seconds(i)), P + i));
  for (int i = 0; i < 19'900; ++i) rec.NoteStore("chrome", open(at(47h + std::chrono::milliseconds(i)), P + 1000 + i));
  // Exactly 20,000 rows is still within the limit; the trim comes with the next one.
  EXPECT_EQ(rec.Status().Entries, 20'000);
  rec.NoteStore("chrome", open(at(47h + 30s), P + 99'999));
  EXPECT_EQ(rec.Status().Entries, 18'000);
  // No members are needed to read Forgot. The 1,901 dropped rows of the last hour are numbers 0 to
  // 1900, one millisecond apart, hence the 1900 ms expected below.
  auto r = rec.Query({{}, at(47h), at(48h)});
  // 2001 dropped: the 100 old rows and the 1901 least recent of the hour's.
  EXPECT_TRUE(r.Forgot.Equal(at(47h + std::chrono::milliseconds(1900)))) << "the newest dropped";

  // Rows 24 hours old go even when that leaves fewer than 18 000.
  Recorder small([this] { return now; });
  // The last insert sets off the only trim. The count alone would take 2,001 rows, but the rest of
  // the 19,000 rows from 0 s are 48 hours old and go too, leaving the 1,001 from 47 h.
  for (int i = 0; i < 20'001; ++i)
    small.NoteStore("chrome", open(i < 19'000 ? at(0s) : at(47h), P + i));
  EXPECT_EQ(small.Status().Entries, 1001);
}

TEST_F(RecorderTest, PruneAtExactlyADayKeeps) {
  rec.Note(open(at(0s), P));
  rec.Watching("chrome", 1, at(0s));
  rec.NotWatching("chrome", at(1s), "off");
  rec.Watching("chrome", 1, at(2s));
  // The row is exactly 24 hours old here and the closed span one second younger, so both survive
  // this first prune.
  now = at(24h);
  rec.Prune();
  EXPECT_EQ(rec.Status().Entries, 1);
  now = at(24h + 1ns);
  rec.Prune();
  EXPECT_EQ(rec.Status().Entries, 0);
  // The span closed at 1 s is now exactly a day old, which is enough for a span to go, though it
  // wasn't for the row.
  now = at(24h + 1s);
  rec.Prune();
  // The closed span ran from 0 to 1 s and would have covered this window by itself, so Watched
  // turning false shows that it is gone.
  auto c = rec.Query({{}, at(0s), at(1s)}).Stores;
  EXPECT_FALSE(c[0].Watched) << "the closed span aged out; the open one is kept";
  EXPECT_TRUE(c[0].Since.Equal(at(2s)));
}

TEST_F(RecorderTest, CoverageThroughItsConditions) {
  rec.Watching("chrome", 3, at(0s));
  rec.Watching("chrome", 5, at(9s));  // already watched: only the count changes
  rec.NotWatching("ssh", at(1s), "no rule");
  rec.Watching("nobody", 1, at(0s));  // unknown ids change nothing
  // Stores come back sorted by name, so "your Chrome passwords" is c[0] and "your SSH keys" is
  // c[1] throughout.
  auto c = rec.Query({{}, at(1s), at(2s)}).Stores;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Store, "chrome");
  EXPECT_TRUE(c[0].Watched);
  EXPECT_EQ(c[0].Files, 5);
  EXPECT_TRUE(c[0].Since.Equal(at(0s)));
  EXPECT_EQ(c[1].Why, "no rule") << "never watched: the reason alone";

  rec.NotWatching("chrome", at(20s), "busy");
  c = rec.Query({{}, at(10s), at(30s)}).Stores;
  EXPECT_FALSE(c[0].Watched);
  EXPECT_EQ(c[0].Why, "busy") << "the span ended before the end asked about";
  // The new span starts at 25 s, inside the window asked about, so the store is watched now but
  // wasn't for the whole stretch. Watching also cleared "busy", and the reason is built from the
  // new start.
  rec.Watching("chrome", 5, at(25s));
  c = rec.Query({{}, at(10s), at(30s)}).Stores;
  EXPECT_EQ(c[0].Why, fmt::format("VEQ only started watching it at {}, after the program started",
                                  FormatLogStamp(at(25s).Local()).substr(11, 8)));

  // chrome has spans behind it and ssh has none, which is what decides whether an absent store
  // gets a reason below.
  rec.Absent("chrome", at(40s));
  rec.Absent("ssh", at(40s));
  c = rec.Query({{}, at(50s), at(60s)}).Stores;
  EXPECT_TRUE(c[0].Absent);
  EXPECT_EQ(c[0].Why, "its files are gone now");
  EXPECT_EQ(c[0].Files, 0);
  EXPECT_TRUE(c[1].Absent);
  EXPECT_EQ(c[1].Why, "") << "absent and never watched";

  // Leaving the list overwrites the "absent" marker with the new reason, so chrome no longer
  // counts as absent when it returns.
  rec.SetStores({ssh()}, nullptr);
  rec.SetStores({chrome(), ssh()}, nullptr);  // back again: its reason stays until it is watched
  c = rec.Query({{}, at(50s), at(60s)}).Stores;
  EXPECT_EQ(c[0].Why, "it's no longer one of your stores");
}

TEST_F(RecorderTest, LeavingTheListEndsTheWatch) {
  rec.Watching("chrome", 1, at(0s));
  // SetStores takes the end of the span from the clock, so chrome's watch runs from 0 to 10 s and
  // falls short of the window's end at 20 s.
  now = at(10s);
  rec.SetStores({ssh()}, nullptr);
  rec.SetStores({chrome(), ssh()}, nullptr);
  auto c = rec.Query({{}, at(5s), at(20s)}).Stores;
  EXPECT_EQ(c[0].Why, "it's no longer one of your stores");
  rec.Watching("chrome", 1, at(30s));
  c = rec.Query({{}, at(31s), at(32s)}).Stores;
  EXPECT_TRUE(c[0].Watched);
}

TEST_F(RecorderTest, StatusCountsWatchedAndAbsent) {
  rec.SetStores({chrome(), ssh(), wide()}, nullptr);
  rec.Watching("ssh", 2, at(5s));
  rec.Absent("chrome", at(1s));
  // wide is neither watched nor absent, so it adds to Stores alone.
  rec.NotWatching("wide", at(1s), "couldn't");
  auto s = rec.Status();
  EXPECT_EQ(s.Stores, 3);
  EXPECT_EQ(s.Watched, 1);
  EXPECT_EQ(s.Absent, 1);
  EXPECT_TRUE(s.Oldest.Equal(at(5s)));
}

TEST_F(RecorderTest, LapsesMergeOnlyAlike) {
  rec.Lost(at(0s), at(1s), "a");
  rec.Lost(at(2s), at(3s), "a");      // starts within 1 s of the last end
  rec.Lost(at(4001ms), at(5s), "a");  // more than 1 s later
  // This starts exactly where the last lapse ended, but the differing reason keeps them apart.
  // That leaves 0–3 s, 4.001–5 s and 5–6 s.
  rec.Lost(at(5s), at(6s), "b");
  auto r = rec.Query({{}, at(0s), at(10s)});
  ASSERT_EQ(r.Lapses.size(), 3u);
  EXPECT_TRUE(r.Lapses[0].To.Equal(at(3s)));
  // Each of these starts 2 s after the one before it ends, too late to merge. With the three above
  // that makes 1,004, so those three and the first "c" are pushed out.
  for (int i = 0; i < 1001; ++i) rec.Lost(at(std::chrono::seconds(100 + 3 * i)), at(std::chrono::seconds(101 + 3 * i)), "c");
  r = rec.Query({{}, at(0s), at(10h)});
  EXPECT_EQ(r.Lapses.size(), 1000u);
  EXPECT_EQ(r.Lapses[0].Why, "c") << "the oldest went first";
}

// ---- whose opens they were ----

struct AttrCase {
  std::string name;
  std::uint32_t pid, ppid;
  Time start, first, last;
  // Order matters here: attribute stops at the first member that settles the question.
  std::vector<Member> members;
  detail::Attribution::Kind kind;
  std::string text;
};

TEST(Attribute, Cases) {
  const Time t = at(100s);
  const Member m{P, t, "m.exe"}, gone{P, {}, "m.exe"}, other{P, t.Add(-5s), "old.exe"};
  // The cases sit on either side of each limit: under 1 s between known starts, and 50 ms around
  // the member's start when the opener's is unknown. For a child there is no doubtful band: 49 ms
  // after the parent's start is already no match.
  std::vector<AttrCase> cases = {
      {"pid 0", 0, 0, t, t, t, {m}, detail::Attribution::kDoubt, "the system couldn't say which program opened it"},
      {"starts 0.9 s apart", P, 0, t.Add(900ms), t.Add(1s), t.Add(1s), {m}, detail::Attribution::kRead, ""},
      {"starts 1.0 s apart", P, 0, t.Add(1s), t.Add(2s), t.Add(2s), {m}, detail::Attribution::kNone, ""},
      {"a later member with that start decides", P, 0, t.Add(-5s), t, t, {m, other}, detail::Attribution::kRead, ""},
      {"member gone", P, 0, t, t, t, {gone}, detail::Attribution::kDoubt,
       fmt::format("process {} had exited by the time VEQ looked, so it can't be sure no other program had that number then", P)},
      {"unknown start, +50 ms", P, 0, {}, t.Add(50ms), t.Add(50ms), {m}, detail::Attribution::kRead, ""},
      {"unknown start, at the start", P, 0, {}, t, t, {m}, detail::Attribution::kDoubt,
       fmt::format("opened within a moment of process {} starting, too close to tell it from the program that had that number before", P)},
      {"unknown start, -50 ms", P, 0, {}, t.Add(-50ms), t.Add(-50ms), {m}, detail::Attribution::kDoubt,
       fmt::format("opened within a moment of process {} starting, too close to tell it from the program that had that number before", P)},
      {"unknown start, -51 ms", P, 0, {}, t.Add(-51ms), t.Add(-51ms), {m}, detail::Attribution::kNone, ""},
      {"child, +50 ms", P + 1, P, t.Add(10ms), t.Add(50ms), t.Add(50ms), {m}, detail::Attribution::kRead,
       fmt::format("started by pid {}", P)},
      {"child, +49 ms", P + 1, P, t.Add(10ms), t.Add(49ms), t.Add(49ms), {m}, detail::Attribution::kNone, ""},
      {"child of a gone member", P + 1, P, t, t, t, {gone}, detail::Attribution::kDoubt,
       fmt::format("opened by a program process {} started, which had exited by the time VEQ looked", P)},
      {"grandchild", P + 2, P + 1, t.Add(1s), t.Add(2s), t.Add(2s), {m}, detail::Attribution::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is built by hand, without a store, key or count, because attribute reads only the
    // open and the first and last times.
    detail::entry e;
    e.open = {c.first, kLogin, c.pid, c.ppid, c.start, ""};
    e.first = c.first;
    e.last = c.last;
    auto a = detail::attribute(e, c.members);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST_F(RecorderTest, QueryWindowAndTheFirstOfAReadBeforeItsProcess) {
  rec.Note(open(at(0s), P, {}, 0));   // opens from before the member started...
  rec.Note(open(at(30s), P, {}, 0));  // ...and after it
  rec.Note(open(at(9950ms), P + 1, at(9s)));   // first exactly From − 50 ms
  rec.Note(open(at(20s), P + 2, at(9s)));      // last exactly To
  rec.Note(open(at(5s), P + 3, at(1s)));
  rec.Note(open(at(25s), P + 3, at(1s)));      // spans the first window: not considered there
  // P's opens carry no start, so time alone ties them to the member started at 10 s; the others
  // match by their known starts.
  std::vector<Member> ms = {{P, at(10s), "m.exe"}, {P + 1, at(9s), ""}, {P + 2, at(9s), ""}, {P + 3, at(1s), ""}};
  auto r = rec.Query({ms, at(10s), at(20s)});
  std::vector<std::uint32_t> pids;
  for (const auto& rd : r.Reads) pids.push_back(rd.PID);
  // P's row has its first open at 0 s and its last at 30 s, both outside 9.95–20 s, so it is left
  // out here just like that of P + 3.
  EXPECT_THAT(pids, ElementsAre(P + 1, P + 2));
  // Moving To to 40 s brings in the last opens at 25 s and 30 s, and with them the two missing
  // rows.
  r = rec.Query({ms, at(10s), at(40s)});
  ASSERT_EQ(r.Reads.size(), 4u);
  auto first = std::find_if(r.Reads.begin(), r.Reads.end(), [](const Read& x) { return x.PID == P; });
  EXPECT_TRUE(first->First.Equal(at(30s))) << "opens made before the member existed are not its own";
  EXPECT_EQ(first->Image, "m.exe");
}

TEST_F(RecorderTest, ForgotOnlyWhenItReachesIntoTheWindow) {
  now = at(48h);
  rec.Note(open(at(1h), P));
  // The row is 47 hours old and is dropped, which sets forgot to its last open at 1 h. A window
  // from 2 h lies wholly after that and has lost nothing; one from 0 s may have.
  rec.Prune();
  EXPECT_TRUE(rec.Query({{}, at(2h), at(3h)}).Forgot.IsZero());
  EXPECT_TRUE(rec.Query({{}, at(0s), at(3h)}).Forgot.Equal(at(1h)));
}

}  // namespace
}  // namespace veq::recorder
