// The restore planner on injected folder listings, the plan's digest and the entries' skip reasons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/testing/machine_root.h"
#include "undo/internal.h"
#include "undo/plan.h"
#include "undo/testing/fake.h"

namespace veq::undo {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

const Time kFrom = Time::FromUnix(1'800'000'000);
const Time kTo = kFrom.Add(minutes(10));
const Time kEnd = kTo.Add(seconds(10));
const Time kCopyMade = kFrom.Add(-hours(1));
const std::string kRoot = "C:\\Users\\ann";
const std::string kCopyRoot = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\Users\\ann";

Meta file(std::string name, std::int64_t size, Time mod, Time change = {}, std::string id = {}) {
  Meta m;
  m.Name = std::move(name);
  m.Regular = true;
  m.Size = size;
  m.Mod = mod;
  m.Change = change;
  m.ID = std::move(id);
  return m;
}
Meta dir(std::string name, Time change = {}) {
  Meta m;
  m.Name = std::move(name);
  m.Dir = true;
  m.Mod = kCopyMade.Add(-hours(10));
  m.Change = change;
  return m;
}

class Planner : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll(kRoot));
    reader = std::make_unique<testing::FakeReader>(kRoot, kCopyRoot);
    copy.ID = "{C0}";
    copy.Created = kCopyMade;
    folders["C:\\Users"] = {dir("ann", kCopyMade.Add(-hours(5)))};
  }
  Plan plan(bool manual = false, std::vector<std::string> only = {}) {
    PlanInput in;
    in.Roots = {kRoot};
    in.From = kFrom;
    in.To = kTo;
    in.Manual = manual;
    in.OnlyPaths = std::move(only);
    in.BaitFileIDs = std::make_shared<std::set<std::string>>(baitIDs);
    in.BaitFiles = baitFiles;
    in.OpenCopy = [this](std::string_view) { return CopyFor{reader.get(), copy}; };
    in.ListFolder = [this](std::string_view f) {
      Listing l;
      auto it = folders.find(std::string(f));
      if (it == folders.end()) l.Err = Error("list: not found");
      else l.Entries = it->second;
      return l;
    };
    in.ReadHead = [this](std::string_view p) -> Result<std::string> {
      auto it = heads.find(std::string(p));
      if (it == heads.end()) return Fail("cannot open");
      return it->second;
    };
    Plan p;
    MakePlan(p, in);
    return p;
  }
  static std::vector<std::string> kinds(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Path.substr(kRoot.size() + 1) + " " + i.Kind);
    return out;
  }

  std::unique_ptr<testing::FakeReader> reader;
  Copy copy;
  std::map<std::string, std::vector<Meta>> folders;
  std::map<std::string, std::string> heads;
  std::set<std::string> baitIDs;
  std::vector<std::string> baitFiles;
};

TEST_F(Planner, SortsEveryDifferenceByItsTimesAndContent) {
  Time old = kCopyMade.Add(-hours(2));
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + i / 13) & 0xff);
  std::string text = "Dear Ann, the minutes of the meeting are attached. " + std::string(200, 'a');
  folders[kCopyRoot] = {file("same.txt", 5, old),         file("attr.txt", 5, old),   file("plain.txt", 9, old),
                        file("unsure.txt", 9, old),       file("before.txt", 9, old), file("edge.txt", 9, old),
                        file("after.txt", 9, old),        file("gone.txt", 9, old),   file("Thumbs.db", 9, old),
                        file("bait.txt", 9, old, {}, "b1"), dir("was-dir"),           file("Case.TXT", 9, old)};
  folders[kRoot] = {
      file("same.txt", 5, old, kFrom.Add(-hours(3))),
      file("attr.txt", 5, old, kFrom.Add(minutes(1))),
      file("plain.txt", 9, kFrom.Add(minutes(2))),
      file("unsure.txt", 9, kFrom.Add(minutes(2))),
      file("before.txt", 9, kFrom.Add(-nanoseconds(1))),
      file("edge.txt", 9, kEnd),
      file("after.txt", 9, kEnd.Add(nanoseconds(1))),
      file("new.txt", 3, kFrom.Add(minutes(3))),
      file("old-new.txt", 3, kFrom.Add(-minutes(3))),
      file("thumbs.DB", 1, kFrom.Add(minutes(1))),
      file("renamed-bait.txt", 9, kFrom.Add(minutes(1)), {}, "b1"),
      file("was-dir", 9, kFrom.Add(minutes(1))),
      file("case.txt", 9, kFrom.Add(minutes(1))),
  };
  baitIDs = {"b1"};
  auto at = [](const std::string& n) { return kRoot + "\\" + n; };
  auto in = [](const std::string& n) { return kCopyRoot + "\\" + n; };
  heads[at("attr.txt")] = heads[in("attr.txt")] = "hello";
  heads[at("plain.txt")] = "X" + text;
  heads[in("plain.txt")] = text;
  heads[at("unsure.txt")] = text.substr(0, 8) + noise.substr(0, 40);
  heads[in("unsure.txt")] = text;
  heads[at("edge.txt")] = noise;
  heads[in("edge.txt")] = text;
  heads[at("case.txt")] = noise;
  heads[in("Case.TXT")] = text;  // read under the copy's own spelling

  auto p = plan();
  EXPECT_THAT(kinds(p.Restore), ElementsAre("case.txt damaged", "edge.txt damaged", "plain.txt damaged"));
  EXPECT_THAT(kinds(p.Unsure), ElementsAre("unsure.txt unsure"));
  EXPECT_THAT(kinds(p.Kept), ElementsAre("after.txt after", "before.txt before", "gone.txt gone"));
  EXPECT_THAT(kinds(p.New), ElementsAre("new.txt new"));
  EXPECT_THAT(kinds(p.Skipped), ElementsAre("was-dir skipped"));
  EXPECT_EQ(p.Skipped[0].Why, "a file is where this folder was");
  EXPECT_EQ(p.Counts.Restore, 3);
  EXPECT_EQ(p.Counts.Bytes, 27);
  EXPECT_EQ(p.Scanned, 15);
  ASSERT_EQ(p.Roots.size(), 1u);
  EXPECT_FALSE(p.Roots[0].ID.empty());
  EXPECT_EQ(p.Restore[2].Copy, "{C0}");
  EXPECT_EQ(p.Restore[2].Was, old);
  EXPECT_EQ(p.Restore[2].NowSize, 9);
  EXPECT_THAT(p.Notes, IsEmpty());
  EXPECT_EQ(p.Digest.size(), 64u);
}

// A link put where a folder was is never listed or followed: every file of the copy below it is
// listed as left out, with the reason, none dropped without a word.
TEST_F(Planner, FilesBehindALinkWhereAFolderWasAreListedAsLeftOut) {
  Time old = kCopyMade.Add(-hours(2));
  folders[kCopyRoot] = {dir("Docs"), file("top.txt", 3, old)};
  folders[kCopyRoot + "\\Docs"] = {file("a.txt", 4, old), dir("deep")};
  folders[kCopyRoot + "\\Docs\\deep"] = {file("b.txt", 5, old)};
  Meta link = dir("Docs", kFrom.Add(minutes(1)));
  link.Attrs = platform::kAttrDirectory | platform::kAttrReparsePoint;
  link.Skip = "a link, junction or cloud file";
  folders[kRoot] = {link, file("top.txt", 3, old)};
  folders[kRoot + "\\Docs"] = {file("a.txt", 9, kFrom.Add(minutes(2)))};  // what the link leads to
  auto p = plan();
  EXPECT_THAT(kinds(p.Skipped), ElementsAre("Docs\\a.txt skipped", "Docs\\deep\\b.txt skipped"));
  for (const auto& i : p.Skipped) EXPECT_EQ(i.Why, kBehindLink);
  EXPECT_THAT(p.Restore, IsEmpty());
  EXPECT_EQ(p.Counts.Skipped, 2);
}

TEST_F(Planner, FilesGoneFromAFolderThatChangedAreMissing) {
  Time old = kCopyMade.Add(-hours(2));
  folders[kCopyRoot] = {file("top.txt", 4, old), dir("Sub")};
  folders[kCopyRoot + "\\Sub"] = {file("inner.txt", 6, old)};
  folders[kRoot] = {};
  // The root itself changed while the program ran: what went from it is missing, not gone.
  folders["C:\\Users"] = {dir("ann", kFrom.Add(minutes(1)))};
  auto p = plan();
  EXPECT_THAT(kinds(p.Restore), ElementsAre("Sub\\inner.txt missing", "top.txt missing"));
  EXPECT_EQ(p.Counts.Bytes, 10);
  // Unchanged in the window: gone, kept.
  folders["C:\\Users"] = {dir("ann", kFrom.Add(-minutes(1)))};
  p = plan();
  EXPECT_THAT(kinds(p.Restore), IsEmpty());
  EXPECT_THAT(kinds(p.Kept), ElementsAre("Sub\\inner.txt gone", "top.txt gone"));
}

TEST_F(Planner, ManualPlansAndOnlyPaths) {
  Time old = kCopyMade.Add(-hours(2));
  folders[kCopyRoot] = {file("a.txt", 4, old), file("b.txt", 4, old), dir("Sub")};
  folders[kCopyRoot + "\\Sub"] = {file("c.txt", 4, old)};
  folders[kRoot] = {file("a.txt", 5, kFrom), file("n.txt", 5, kFrom), dir("Sub", old)};
  folders[kRoot + "\\Sub"] = {};
  auto p = plan(true);
  EXPECT_THAT(kinds(p.Restore), ElementsAre("a.txt differs", "b.txt differs", "Sub\\c.txt differs"));
  EXPECT_EQ(p.Restore[1].Why, "not there now");
  EXPECT_THAT(p.New, IsEmpty());
  p = plan(true, {kRoot + "\\sub\\C.txt"});
  EXPECT_THAT(kinds(p.Restore), ElementsAre("Sub\\c.txt differs"));
}

TEST_F(Planner, ARootThatFailsItsCheckIsNotLookedIn) {
  folders[kRoot] = {};
  PlanInput in;
  in.Roots = {kRoot + "\\nope", kRoot};
  in.OpenCopy = [this](std::string_view) { return CopyFor{reader.get(), copy}; };
  in.ListFolder = [this](std::string_view f) { return Listing{folders[std::string(f)], std::nullopt, {}}; };
  Plan p;
  MakePlan(p, in);
  ASSERT_EQ(p.Notes.size(), 1u);
  EXPECT_THAT(p.Notes[0], ::testing::StartsWith("Not looked in: C:\\Users\\ann\\nope: "));
  EXPECT_EQ(p.Roots.size(), 1u);
  EXPECT_THAT(p.Copies, ElementsAre(copy));
}

// A file with the size and last write the copy has is passed over without its attributes unless
// it changed in the window or since the copy was made: a cloud file the copy keeps is skipped
// only when the live one changed since.
TEST_F(Planner, UnchangedFilesArePassedOverWhateverTheirAttributes) {
  Time old = kCopyMade.Add(-hours(2));
  Meta cloud = file("cloud.txt", 5, old), since = file("since.txt", 5, old);
  for (Meta* m : {&cloud, &since}) {
    m->Regular = false;
    m->Skip = "a link, junction or cloud file";
  }
  folders[kCopyRoot] = {cloud, since};
  folders[kRoot] = {file("cloud.txt", 5, old, old), file("since.txt", 5, old, kCopyMade.Add(minutes(1)))};
  auto p = plan();
  EXPECT_THAT(kinds(p.Skipped), ElementsAre("since.txt skipped"));
  EXPECT_EQ(p.Scanned, 2);
}

TEST(Digest, CoversWhatARestoreDoesAndNothingElse) {
  Plan p;
  p.Copies = {Copy{"{A}", "v", "", {}, true, "VEQ"}};
  p.Roots = {{"C:\\Users\\ann", "0001", false}};
  p.Restore = {{"C:\\Users\\ann\\a.txt", "damaged", 5, {}, {}, 5, "{A}", "w"}};
  std::string d = p.digest();
  auto changed = [&](auto edit) {
    Plan q = p;
    edit(q);
    return q.digest() != d;
  };
  EXPECT_TRUE(changed([](Plan& q) { q.Restore[0].NowSize = 6; }));
  EXPECT_TRUE(changed([](Plan& q) { q.Copies[0].ID = "{B}"; }));
  EXPECT_TRUE(changed([](Plan& q) { q.Roots[0].ID = "0002"; }));
  EXPECT_TRUE(changed([](Plan& q) { q.Unsure.push_back({}); }));
  EXPECT_TRUE(changed([](Plan& q) { ++q.Counts.Kept; }));
  EXPECT_FALSE(changed([](Plan& q) { q.Kept.push_back(Item{"x", "gone", 0, {}, {}, 0, "", ""}); }));
  EXPECT_FALSE(changed([](Plan& q) { q.Notes.push_back("note"); }));
  EXPECT_FALSE(changed([](Plan& q) { q.From = Now(); q.To = Now(); q.Scanned = 9; q.Truncated = true; }));
  Plan empty;
  EXPECT_THAT(PlanJSON(empty), ::testing::HasSubstr("\"restore\":[],\"unsure\":[],\"kept\":[],\"new\":[],\"skipped\":[]"));
}

TEST(Meta, SkipReasonsTimesAndPaths) {
  EXPECT_EQ(skipWhy(platform::kAttrReparsePoint | platform::kAttrRecallOnDataAccess),
            "only in the cloud (OneDrive keeps its own versions)");
  EXPECT_EQ(skipWhy(platform::kAttrSystem | platform::kAttrOffline), "only in the cloud (OneDrive keeps its own versions)");
  EXPECT_EQ(skipWhy(platform::kAttrReparsePoint), "a link, junction or cloud file");
  EXPECT_EQ(skipWhy(platform::kAttrSystem | platform::kAttrHidden), "a system file");
  EXPECT_EQ(skipWhy(platform::kAttrHidden | platform::kAttrReadonly), "");
  Meta m;
  m.Mod = kFrom;
  m.Change = kFrom;
  EXPECT_EQ(m.born(), kFrom);
  m.Change = kTo;
  EXPECT_EQ(m.changed(), kTo);
  EXPECT_EQ(m.born(), kTo);
  EXPECT_TRUE(filetime(0).IsZero());
  EXPECT_EQ(longPath("\\\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(longPath("\\\\?\\C:\\x"), "\\\\?\\C:\\x");
  EXPECT_EQ(longPath("C:\\Users\\a"), "\\\\?\\C:\\Users\\a");
  EXPECT_NEAR(entropy(std::string(100, 'a')), 0.0, 1e-9);
  EXPECT_NEAR(entropy("abcd"), 2.0, 1e-9);
}

using ListDir = veq::testing::MachineRootFixture;

// A real folder's listing: what the model keeps beside a file (a cloud tag, offline and system
// bits) reaches every entry's skip reason, and a link is never taken for its target.
TEST_F(ListDir, EntriesCarryTheirAttributes) {
  const std::string docs = kRoot + "\\Docs";
  ASSERT_TRUE(platform::MkdirAll(docs + "\\sub"));
  for (const char* name : {"plain.txt", "cloud.txt", "offline.txt", "system.txt"})
    ASSERT_TRUE(platform::WriteFile(docs + "\\" + name, "some text"));
  ASSERT_TRUE(platform::SetReparseTag(docs + "\\cloud.txt", platform::kTagCloud));
  ASSERT_TRUE(platform::SetExtraAttributes(docs + "\\offline.txt", platform::kAttrOffline));
  ASSERT_TRUE(platform::SetExtraAttributes(docs + "\\system.txt", platform::kAttrSystem));
  ASSERT_TRUE(platform::CreateSymlink(docs + "\\plain.txt", docs + "\\link.txt"));
  // Listed whole, or with the attributes left for later and then made whole entry by entry.
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "later" : "whole");
    auto got = listDir(docs, later);
    ASSERT_FALSE(got.Err) << got.Err->message();
    std::map<std::string, Meta> by;
    for (auto& m : got.Entries) {
      EXPECT_EQ(m.Later, later && m.Name != "link.txt") << m.Name;
      if (m.Later) got.Complete(m);
      EXPECT_FALSE(m.Later);
      by[m.Name] = m;
    }
    ASSERT_EQ(by.size(), 6u);
    struct Case {
      const char* name;
      bool dir, regular;
      const char* skip;
    } cases[] = {
        {"plain.txt", false, true, ""},
        {"cloud.txt", false, false, "a link, junction or cloud file"},
        {"offline.txt", false, true, "only in the cloud (OneDrive keeps its own versions)"},
        {"system.txt", false, true, "a system file"},
        {"link.txt", false, false, "a link, junction or cloud file"},
        {"sub", true, false, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Meta& m = by[c.name];
      EXPECT_EQ(m.Dir, c.dir);
      EXPECT_EQ(m.Regular, c.regular);
      EXPECT_EQ(m.Skip, c.skip);
      EXPECT_EQ(m.ID.size(), 24u);
    }
    EXPECT_EQ(by["plain.txt"].Size, 9);
    EXPECT_EQ(by["plain.txt"].Mod, by["plain.txt"].Mod.Local());
    EXPECT_FALSE(by["plain.txt"].Mod.IsZero());
  }
}

// The planner's own listing over real folders: a file that changed while the program ran is
// judged with the attributes kept beside it.
TEST_F(ListDir, ThePlannersOwnListingReadsTheAttributesOfWhatItJudges) {
  const std::string live = kRoot + "\\Docs", view = "C:\\snap\\Users\\ann";
  ASSERT_TRUE(platform::MkdirAll(view + "\\Docs"));
  ASSERT_TRUE(platform::MkdirAll(live));
  for (const char* name : {"offline.txt", "plain.txt"}) {
    ASSERT_TRUE(platform::WriteFile(view + "\\Docs\\" + name, "the old text"));
    ASSERT_TRUE(platform::WriteFile(live + "\\" + name, "the new text!"));
  }
  ASSERT_TRUE(platform::SetExtraAttributes(live + "\\offline.txt", platform::kAttrOffline));
  testing::FakeReader reader(kRoot, view);
  Copy copy{"{C0}", "v", "", Now().Add(-hours(1)), true, "VEQ"};
  PlanInput in;
  in.Roots = {kRoot};
  in.From = Now().Add(-minutes(5));
  in.To = Now().Add(minutes(5));
  in.OpenCopy = [&](std::string_view) { return CopyFor{&reader, copy}; };
  Plan p;
  MakePlan(p, in);
  ASSERT_EQ(p.Skipped.size(), 1u);
  EXPECT_EQ(p.Skipped[0].Path, live + "\\offline.txt");
  EXPECT_EQ(p.Skipped[0].Why, "only in the cloud (OneDrive keeps its own versions)");
  EXPECT_EQ(p.Counts.Unsure + p.Counts.Restore, 1);
}

// The planner's own listing makes the listings of the folders it goes into next ahead, on threads
// of their own: its plan is the one of a listing made folder by folder as the walk comes to it,
// also where the New list is cut at its limit (which files it keeps follows the walk's order).
TEST_F(ListDir, ListingAheadGivesThePlanOfAListingInTurn) {
  const std::string view = "C:\\snap\\Users\\ann";
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
  // More folders than are listed ahead; some with a folder inside, some only on one side.
  for (int d = 0; d < 45; ++d) {
    std::string rel = "\\Docs\\f" + std::to_string(d) + (d % 4 == 0 ? "\\inner" : "");
    std::vector<std::string> sides;
    if (d % 9 != 8) sides.push_back(view);
    if (d % 9 != 7) sides.push_back(kRoot);
    for (const auto& side : sides) {
      ASSERT_TRUE(platform::MkdirAll(side + rel));
      for (int f = 0; f < 3; ++f)
        ASSERT_TRUE(platform::WriteFile(side + rel + "\\doc" + std::to_string(f) + ".txt",
                                        side == view ? "the old text" : f == 0 ? noise : "the old text, edited"));
      for (int f = 0; f < 60 && side == kRoot; ++f)
        ASSERT_TRUE(platform::WriteFile(side + rel + "\\new" + std::to_string(f) + ".txt", "a note"));
    }
  }
  testing::FakeReader reader(kRoot, view);
  Copy copy{"{C0}", "v", "", Now().Add(-hours(1)), true, "VEQ"};
  auto plan = [&](bool inTurn) {
    PlanInput in;
    in.Roots = {kRoot};
    in.From = Now().Add(-minutes(5));
    in.To = Now().Add(minutes(5));
    in.OpenCopy = [&](std::string_view) { return CopyFor{&reader, copy}; };
    if (inTurn) in.ListFolder = [](std::string_view f) { return listDir(f, true); };
    Plan p;
    MakePlan(p, in);
    return p;
  };
  Plan inTurn = plan(true), ahead = plan(false);
  EXPECT_TRUE(inTurn.Truncated);
  EXPECT_GT(inTurn.Counts.Restore, 0);
  EXPECT_GT(inTurn.Counts.Unsure, 0);
  EXPECT_EQ(ahead.Scanned, inTurn.Scanned);
  EXPECT_EQ(ahead.Counts, inTurn.Counts);
  EXPECT_EQ(ahead.Restore, inTurn.Restore);
  EXPECT_EQ(ahead.Unsure, inTurn.Unsure);
  EXPECT_EQ(ahead.Kept, inTurn.Kept);
  EXPECT_EQ(ahead.New, inTurn.New);
  EXPECT_EQ(ahead.Skipped, inTurn.Skipped);
  EXPECT_EQ(ahead.Digest, inTurn.Digest);
}


// A folder listed ahead whose listing is still under way when the walk comes to it is waited for:
// the copy root's listing, begun beside the walk, is slower than the walk's own listing of the
// live root. The plan is the one of a listing made in turn.
TEST_F(ListDir, AListingAheadStillUnderWayIsWaitedFor) {
  const std::string view = "C:\\snap\\Users\\ann";
  for (const std::string& side : {view, kRoot}) {
    ASSERT_TRUE(platform::MkdirAll(side + "\\Docs"));
    for (int f = 0; f < 3; ++f)
      ASSERT_TRUE(platform::WriteFile(side + "\\Docs\\doc" + std::to_string(f) + ".txt",
                                      side == view ? "the old text" : "the old text, edited"));
  }
  testing::FakeReader reader(kRoot, view);
  Copy copy{"{C0}", "v", "", Now().Add(-hours(1)), true, "VEQ"};
  const auto walk = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool copyBegun = false;
  auto plan = [&](bool ahead) {
    PlanInput in;
    in.Roots = {kRoot};
    in.From = Now().Add(-minutes(5));
    in.To = Now().Add(minutes(5));
    in.OpenCopy = [&](std::string_view) { return CopyFor{&reader, copy}; };
    in.ListFolder = [&](std::string_view f) {
      if (ahead && f == view && std::this_thread::get_id() != walk) {
        {
          std::lock_guard lock(mu);
          copyBegun = true;
        }
        cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow disk
      } else if (ahead && f == kRoot && std::this_thread::get_id() == walk) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, seconds(10), [&] { return copyBegun; });
      }
      return listDir(f, true);
    };
    Plan p;
    if (ahead) detail::MakePlanListingAhead(p, std::move(in));
    else MakePlan(p, std::move(in));
    return p;
  };
  Plan inTurn = plan(false), ahead = plan(true);
  ASSERT_TRUE(copyBegun) << "the copy root was not listed beside the walk";
  EXPECT_EQ(inTurn.Counts.Restore + inTurn.Counts.Unsure, 3);
  EXPECT_EQ(ahead.Counts, inTurn.Counts);
  EXPECT_EQ(ahead.Restore, inTurn.Restore);
  EXPECT_EQ(ahead.New, inTurn.New);
  EXPECT_EQ(ahead.Digest, inTurn.Digest);
}

// The zone of the process for one test, the old one back after.
class ZoneFor {
 public:
  explicit ZoneFor(const char* tz) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    setenv("TZ", tz, 1);
  }
  ~ZoneFor() {
    if (was_) setenv("TZ", was_->c_str(), 1);
    else unsetenv("TZ");
  }

 private:
  std::optional<std::string> was_;
};

// A listing's times come with the offset Local() gives each of them, also in an hour where the
// zone changes its offset at the half hour, asked in an order that fills the cache first.
TEST(Meta, ListingTimesAreLocalAcrossAZoneChange) {
  ZoneFor zone("Australia/Adelaide");
  // Apr 5 2026, 16:30 UTC: the clocks go back from +10:30 to +9:30.
  const Time change = Time::FromUnix(1775320200);
  if (change.Local().Offset() == change.Add(-seconds(1)).Local().Offset())
    GTEST_SKIP() << "no zone data for Australia/Adelaide";
  detail::LocalZone local;
  EXPECT_TRUE(local.at(0).IsZero());
  const nanoseconds offsets[] = {-minutes(20), minutes(15), -seconds(1), seconds(0), minutes(29), -hours(1),
                                 hours(1), -hours(24 * 200), nanoseconds(100), -minutes(20) + nanoseconds(700)};
  for (nanoseconds d : offsets) {
    std::int64_t ticks = ToFiletime(change.Add(d));
    SCOPED_TRACE(ticks);
    EXPECT_EQ(local.at(ticks), FromFiletime(ticks).Local());
    EXPECT_EQ(local.at(ticks), filetime(ticks));
  }
}

}  // namespace
}  // namespace veq::undo
