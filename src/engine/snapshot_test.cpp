/*
 * Checks when a browser's read of its fake profile is excused as its own version-snapshot copy.
 * The fixture gives a fake host one read file, one version folder and one matching copy, all dated
 * from a single moment, and the cases move those facts to either side of a limit. The reader's
 * rules come first, then the file matching, then the wait around it, which runs on a second thread
 * while the test moves the clock.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/internal.h"
#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"
#include "platform/fs.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::kChromeExe;

constexpr std::uint32_t kMain = 500;
const std::string kRead = testing::kFakeProfile + R"(\Login Data)";
const std::string kVersion = testing::kChromeData + R"(\Snapshots\120.0.6099.110)";
const std::string kCopy = kVersion + R"(\Profile 23\Login Data)";

class Snapshots : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The setup keeps only a pointer to this catalog, so it is a member of the fixture and not a
    // local here.
    cat = testing::BrowserCatalog();
    eng->PartsForTesting().setup.UseCatalogForTesting(&cat);
    cfg.User = testing::Person();
    configure();
    at = clock.Now();
    ASSERT_TRUE(platform::MkdirAll(kVersion + R"(\Profile 23)"));
    // The snapshot made 20 s ago holds a copy of the read file, made 1 s after the read.
    facts(host, 0s, 1s, {});
  }
  // Dates the files around the read. versionAge is added to a base of 20 s, so 101s puts the
  // version folder 121 s before the read and -31s puts it 11 s after. change touches the copy
  // alone, so a case can break one likeness between the two files and leave the rest matching.
  void facts(testing::FakeHost& h, std::chrono::seconds versionAge, std::chrono::seconds copyAfter,
             std::function<void(safefile::Attrs&)> change) {
    Time mtime = at.Add(-48h);
    h.Attrs[str::ToLower(kRead)] = {"id-read", 4096, mtime, at.Add(-72h)};
    safefile::Attrs copy{"id-copy", 4096, mtime, at.Add(copyAfter)};
    if (change) change(copy);
    h.Attrs[str::ToLower(kCopy)] = copy;
    h.Dirs[str::ToLower(kVersion)] = at.Add(-20s - versionAge);
    h.Dirs[str::ToLower(kVersion + R"(\Profile 23)")] = at.Add(-20s);
  }

 public:
  // Public because the case lambdas reach it through a Snapshots reference, which protected access
  // from the test's derived class would not allow. A negative startedAgo puts the browser's start
  // after the read.
  instancePlan plan(std::chrono::seconds startedAgo, std::vector<std::string> flags = {}) {
    auto b = std::make_shared<procinfo::BrowserInstance>();
    b->Main = kMain;
    b->MainCreate = ToFiletime(at.Add(-startedAgo));
    b->Image = kChromeExe;
    b->Flags = std::move(flags);
    instancePlan p;
    p.inst = b;
    return p;
  }

 protected:
  std::vector<baits::Spec> cat;
  Time at;
};

TEST_F(Snapshots, Reader) {
  struct Case {
    std::string name;
    std::function<instancePlan(Snapshots&)> plan;
    std::uint32_t reader;
    bool want;
  };
  // The start limits are inclusive: a read may come up to 5 s before the recorded start and up to
  // 120 s after it. So -4s and 120s pass, while -6s and 121s fail.
  const Case cases[] = {
      {"fresh main process", [](Snapshots& s) { return s.plan(30s); }, kMain, true},
      {"no startup window", [](Snapshots& s) { return s.plan(30s, {"--no-startup-window"}); }, kMain, true},
      {"headless", [](Snapshots& s) { return s.plan(30s, {"--headless"}); }, kMain, false},
      {"a child process", [](Snapshots& s) { return s.plan(30s); }, 501, false},
      {"started 121 s ago", [](Snapshots& s) { return s.plan(121s); }, kMain, false},
      {"started 120 s ago", [](Snapshots& s) { return s.plan(120s); }, kMain, true},
      {"read 6 s before the start", [](Snapshots& s) { return s.plan(-6s); }, kMain, false},
      {"read 4 s before the start", [](Snapshots& s) { return s.plan(-4s); }, kMain, true},
      {"created suspended",
       [](Snapshots& s) {
         auto p = s.plan(30s);
         auto b = std::make_shared<procinfo::BrowserInstance>(*p.inst);
         b->CreatedSuspended = true;
         p.inst = b;
         return p;
       },
       kMain, false},
      {"started by a critical program",
       [](Snapshots& s) {
         auto p = s.plan(30s);
         p.starter = starterCritical;
         return p;
       },
       kMain, false},
      {"no creation time",
       [](Snapshots& s) {
         auto p = s.plan(30s);
         auto b = std::make_shared<procinfo::BrowserInstance>(*p.inst);
         // Zero lies below the Unix epoch in file time, so it is refused as unknown before it is
         // turned into a date.
         b->MainCreate = 0;
         p.inst = b;
         return p;
       },
       kMain, false},
      {"gone",
       [](Snapshots&) {
         instancePlan p;
         p.gone = true;
         return p;
       },
       kMain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detect::Access a;
    a.PID = c.reader;
    a.Time = at;
    auto p = c.plan(*this);
    EXPECT_EQ(eng->PartsForTesting().browsers.SnapshotReader(a, &p), c.want);
  }
  EXPECT_FALSE(eng->PartsForTesting().browsers.SnapshotReader(detect::Access{}, nullptr));
}

TEST_F(Snapshots, Match) {
  struct Case {
    std::string name;
    std::chrono::seconds versionAge;  // beyond the 20 s of the fixture
    std::chrono::seconds copyAfter;
    std::function<void(safefile::Attrs&)> change;
    bool match;
    bool again;
  };
  // again tells whether a young enough version folder was seen, whatever became of the copy. A
  // wrong copy therefore leaves it true, since a later look may find the right one, while a
  // version folder outside its limits leaves it false and there is nothing to wait for.
  const Case cases[] = {
      {"a fresh copy", 0s, 1s, {}, true, true},
      {"copy made 10 s before", 0s, -10s, {}, true, true},
      {"copy made 11 s after", 0s, 11s, {}, false, true},
      {"the same file", 0s, 1s, [](safefile::Attrs& a) { a.ID = "id-read"; }, false, true},
      {"another size", 0s, 1s, [](safefile::Attrs& a) { a.Size = 1; }, false, true},
      {"written since", 0s, 1s, [](safefile::Attrs& a) { a.Modified = a.Modified.Add(1ns); }, false, true},
      {"version folder 121 s old", 101s, 1s, {}, false, false},
      {"version folder made 11 s after", -31s, 1s, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own host and engine, so a copy used up by one row cannot count against the
    // next.
    testing::FakeHost h(clock);
    testing::TestEngine e(h, clock);
    e.PartsForTesting().setup.UseCatalogForTesting(&cat);
    e.Configure(cfg, state);
    facts(h, c.versionAge, c.copyAfter, c.change);
    auto m = e.PartsForTesting().browsers.MatchSnapshot(kRead, at, at.Add(2s), cat[0], cfg.User);
    EXPECT_EQ(m.copy, c.match ? kCopy : "");
    EXPECT_EQ(m.again, c.again);
  }
}

TEST_F(Snapshots, EachCopyExcusesOneRead) {
  EXPECT_EQ(eng->PartsForTesting().browsers.SnapshotCopy("chrome-profile", kRead, at), kCopy);
  // The call above recorded the copy's path and creation time as used, so the same facts no longer
  // match. again stays true because the version folder is still young.
  auto m = eng->PartsForTesting().browsers.MatchSnapshot(kRead, at, at.Add(2s), cat[0], cfg.User);
  EXPECT_EQ(m.copy, "") << "the same copy a second time";
  EXPECT_TRUE(m.again);
  clock.Advance(31min);
  // The deadline is long past by now, but the first candidate is checked regardless and each look
  // still gets its minimum time, so the match depends only on the used key having expired.
  m = eng->PartsForTesting().browsers.MatchSnapshot(kRead, at, at.Add(2s), cat[0], cfg.User);
  EXPECT_EQ(m.copy, kCopy) << "the key counts for 30 minutes";
  EXPECT_EQ(snapshotWhy(kChromeExe, kRead, kCopy).substr(0, 14), "Chrome copied ");
}

TEST_F(Snapshots, NoYoungVersionFolderEndsAtOnce) {
  // Ten minutes is beyond the 120 s allowed for a version folder, so the first pass reports
  // nothing to wait for.
  host.Dirs[str::ToLower(kVersion)] = at.Add(-10min);
  EXPECT_EQ(eng->PartsForTesting().browsers.SnapshotCopy("chrome-profile", kRead, at), "");  // would wait on the still clock otherwise
  EXPECT_EQ(clock.Now(), at);
}

TEST_F(Snapshots, WaitEndsAtTheDeadline) {
  // At 11 s after the read the copy is just over its 10 s limit, so every pass fails and asks for
  // another.
  facts(host, 0s, 11s, {});  // a young version folder, but the copy is not right yet
  auto wait = std::async(std::launch::async, [&] { return eng->PartsForTesting().browsers.SnapshotCopy("chrome-profile", kRead, at); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int stepped = -1;
  // The look count keeps the loop from stepping twice for one pass: after an advance the old wait
  // may still be counted before its thread wakes, but no new file look has happened yet.
  while (wait.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    // One step per pass, longer than any one pause: a pass looks at the files again.
    if (int looks = host.Count("FileAttrs"); clock.Waiting() > 0 && looks != stepped) {
      stepped = looks;
      clock.Advance(250ms);
    }
    std::this_thread::yield();
  }
  ASSERT_EQ(wait.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(wait.get(), "");
  // At one 250 ms step per pass, the pass at exactly 2 s is not yet past the deadline and sleeps
  // once more, so the clock ends at 2250 ms.
  EXPECT_LE(clock.Now().Sub(at), 2500ms) << "no pass starts after the 2 s wait";
  // A pass looks at the read file and at the copy, so four looks mean at least two passes.
  EXPECT_GE(host.Count("FileAttrs"), 4) << "it looked again while waiting";
}

}  // namespace
}  // namespace veq::engine
