// The package's rules on made-up process lists, address spaces and command lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/jsonx.h"
#include "base/utf.h"
#include "platform/process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "procinfo/internal.h"
#include "procinfo/procinfo.h"

namespace veq::procinfo {
namespace {

using namespace detail;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::veq::testing::HasCode;

// Pids above the kernel's largest pid, so that no look-up can reach a real process.
constexpr std::uint32_t P = 5'000'000;

// Entries are keyed by their pid, so two entries with one pid collapse into the later one; each
// made-up list must give every process its own pid.
Snap snapOf(std::initializer_list<Entry> entries) {
  Snap s;
  for (const auto& e : entries) s[e.PID] = e;
  return s;
}

TEST(Tree, WalksDepthFirstAndLeavesOutReusedPids) {
  // P + 3 is written before P + 2 on purpose: the walk's order must not come from the order of
  // this list. P + 2 has both the lower pid and the earlier creation time, and comes out first.
  Snap s = snapOf({
      {P + 1, P + 0, "root.exe", 100},
      {P + 3, P + 1, "b.exe", 120},
      {P + 2, P + 1, "a.exe", 110},
      {P + 4, P + 2, "a-child.exe", 130},
      {P + 5, P + 1, "old.exe", 50},   // older than its listed parent: a reused pid
      {P + 6, P + 5, "under-old.exe", 60},
      {P + 7, P + 3, "unknown-age.exe", 0},  // age unknown: the link holds
  });
  // Each child is followed to its end before the next sibling, so P + 4 stands between P + 2 and P
  // + 3. P + 5 was created at 50, before its listed parent at 100, so that link is cut. P + 6 goes
  // with it, although its own link (60 after 50) would hold.
  EXPECT_THAT(Tree(s, P + 1), ElementsAre(P + 1, P + 2, P + 4, P + 3, P + 7));
  // A pid nobody lists, and that no entry names as parent, is just itself.
  EXPECT_THAT(Tree(s, P + 99), ElementsAre(P + 99));
  // A pid not in the list still has the children that name it.
  EXPECT_THAT(Tree(s, P + 0), ElementsAre(P + 0, P + 1, P + 2, P + 4, P + 3, P + 7));
}

TEST(Tree, IdleProcessIsNobodysChildAndLoopsEnd) {
  // All ages are 0, so the age rule can't cut a link here. P + 0 names itself and must not be
  // listed twice; P + 1 and P + 2 name each other, and the walk ends only if a pid already taken
  // is not taken again.
  Snap s = snapOf({{P + 0, P + 0, "idle", 0}, {P + 1, P + 2, "x", 0}, {P + 2, P + 1, "y", 0}});
  EXPECT_THAT(Tree(s, P + 0), ElementsAre(P + 0));
  EXPECT_THAT(Tree(s, P + 1), ElementsAre(P + 1, P + 2));
}

TEST(ParentChain, Cases) {
  Snap s = snapOf({
      {P + 1, 0, "top.exe", 10},
      {P + 2, P + 1, "mid.exe", 20},
      {P + 3, P + 2, "leaf.exe", 30},
      {P + 4, P + 9, "orphan.exe", 40},        // parent gone
      {P + 5, P + 6, "child.exe", 50},         // parent newer: reused pid
      {P + 6, 0, "newer.exe", 60},
      {P + 7, P + 7, "self.exe", 70},          // names itself
      {P + 8, P + 4, "grandorphan.exe", 80},
  });
  // The limit of 4 is more than the two parents there are, so it is the parent pid 0 of P + 1 that
  // ends this chain.
  auto chain = ParentChain(s, P + 3, 4);
  ASSERT_EQ(chain.size(), 2u);  // stops at parent pid 0 without a marker
  EXPECT_EQ(chain[0].PID, P + 2);
  EXPECT_EQ(chain[0].Image, "mid.exe");  // no readable image: the list's file name
  EXPECT_FALSE(chain[0].Exited);
  EXPECT_EQ(chain[1].PID, P + 1);

  chain = ParentChain(s, P + 8, 4);  // grandparent has exited
  // P + 4 is listed and older (40 against 80), so it is a live parent. Its own parent P + 9 is in
  // no entry, so an exited marker with that pid and no image closes the chain.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].PID, P + 4);
  EXPECT_TRUE(chain[1].Exited);
  EXPECT_EQ(chain[1].PID, P + 9);
  EXPECT_EQ(chain[1].Image, "");

  // P + 5 was created at 50 but the process now under P + 6 at 60, so that process can't have
  // started it. The marker keeps the pid that was named and takes nothing from the newer process.
  chain = ParentChain(s, P + 5, 4);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain[0].Exited);
  EXPECT_EQ(chain[0].PID, P + 6);

  // A process that names itself as parent is treated as one whose parent is gone; following the
  // link would give the same entry over and over.
  chain = ParentChain(s, P + 7, 4);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain[0].Exited);

  // n counts live parents only: the marker comes on top of them.
  EXPECT_EQ(ParentChain(s, P + 8, 1).size(), 1u);
  // With n of 1 the chain from P + 8 ends at the live P + 4 and P + 9 is not reported. With n of 2
  // the walk goes one step further and adds the marker for P + 9.
  EXPECT_EQ(ParentChain(s, P + 8, 2).size(), 2u);
  chain = ParentChain(s, P + 4, 1);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain[0].Exited);

  // Without an entry for the starting pid no parent pid is known, so there is not even a marker to
  // return.
  EXPECT_THAT(ParentChain(s, P + 99, 4), IsEmpty());
}

TEST(Ancestors, StopsAtReusedPidsAndCountsN) {
  Snap s = snapOf({
      {P + 1, 0, "top", 10}, {P + 2, P + 1, "mid", 20}, {P + 3, P + 2, "leaf", 30},
      {P + 4, P + 5, "c", 40}, {P + 5, 0, "newer", 50},
  });
  // The image look-up is passed in, so the rules run without opening a process. It fails for P + 1
  // alone, which must cost that ancestor its image but not its place in the result.
  auto image = [](std::uint32_t p) -> Result<std::string> {
    if (p == P + 1) return Fail("gone");
    return "C:\\" + std::to_string(p - P) + ".exe";
  };
  auto a = ancestorsIn(s, P + 3, 8, image);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].PID, P + 2);
  EXPECT_EQ(a[0].Image, "C:\\2.exe");
  EXPECT_EQ(a[0].CreateTime, 20);
  EXPECT_EQ(a[1].Image, "");  // unreadable image
  EXPECT_EQ(ancestorsIn(s, P + 3, 1, image).size(), 1u);
  // P + 5 was created at 50, after P + 4 at 40, so its pid was reused. Where ParentChain would add
  // an exited marker, this walk just ends and the result is empty.
  EXPECT_THAT(ancestorsIn(s, P + 4, 8, image), IsEmpty());
}

TEST(Siblings, WindowBoundsAndLiveParent) {
  using std::chrono::nanoseconds;
  const std::int64_t t = 1'000'000'000;
  // Creation times count in 100-ns units while the window is passed in nanoseconds: 60,000,000,000
  // ns / 100 = 600,000,000 units, the value of w.
  const std::int64_t w = 600'000'000;  // 60 s in 100-ns units
  Snap s = snapOf({
      {P + 1, P + 9, "me", t},
      {P + 2, P + 9, "exact", t + w},
      {P + 3, P + 9, "late", t + w + 1},
      {P + 4, P + 9, "before", t - w},
      {P + 5, P + 9, "unknown", 0},
      {P + 6, P + 9, "noimage", t + 5},
      {P + 7, P + 8, "other-parent", t},
  });
  auto image = [](std::uint32_t p) -> Result<std::string> {
    // P + 6 was created only 5 units after P + 1 and shares its parent, so the failed image read
    // is the one thing that can keep it out.
    if (p == P + 6) return Fail("gone");
    return std::string("C:\\x.exe");
  };
  auto sib = siblingsIn(s, P + 1, nanoseconds(std::int64_t{60'000'000'000}), image);
  // Both ends of the window belong to it: t + w and t - w are kept, t + w + 1 is not. A creation
  // time of 0 can't be placed in the window, and the process asked about is not its own sibling.
  ASSERT_EQ(sib.size(), 2u);
  EXPECT_EQ(sib[0].PID, P + 2);
  EXPECT_EQ(sib[1].PID, P + 4);

  // With the parent still running there is nothing to look for.
  Snap live = s;
  // The parent is older than P + 1 (t - 10 against t), so it counts as the real one and still
  // running.
  live[P + 9] = Entry{P + 9, 0, "parent", t - 10};
  EXPECT_THAT(siblingsIn(live, P + 1, nanoseconds(std::int64_t{60'000'000'000}), image), IsEmpty());
  // A parent pid now held by a newer process: the parent vanished.
  live[P + 9] = Entry{P + 9, 0, "newer", t + 10};
  // Now the process under the parent's pid was created at t + 10, after P + 1. It can't be the
  // parent, so the same two siblings as before are found.
  EXPECT_EQ(siblingsIn(live, P + 1, nanoseconds(std::int64_t{60'000'000'000}), image).size(), 2u);
}

TEST(Facts, BaseNameServiceAccountHoldName) {
  // Both slashes separate parts. A path that is only a drive and a separator gives the separator,
  // so an empty name comes only from an empty path here.
  struct {
    const char* in;
    const char* want;
  } names[] = {{"", ""}, {"C:/Tools/x.exe", "x.exe"}, {"C:\\", "\\"}, {"x.exe", "x.exe"},
               {"C:\\a\\b\\c.dll", "c.dll"}};
  for (auto& c : names) EXPECT_EQ(BaseName(c.in), c.want) << c.in;

  // The first three are whole SIDs and match only in full; the others are families, recognised by
  // their beginning with further parts behind it.
  for (const char* sid : {"S-1-5-18", "S-1-5-19", "S-1-5-20", "S-1-5-80-1-2", "S-1-5-82-3", "S-1-5-90-0-1",
                          "S-1-5-96-0-1"})
    EXPECT_TRUE(ServiceAccount(sid)) << sid;
  // These guard the edges of the match: S-1-5-180 merely begins with the text of S-1-5-18,
  // S-1-5-80 is a family without a member, and S-1-5-18-1 has a part too many.
  for (const char* sid : {"S-1-5-21-1-2-3-1001", "S-1-5-180", "S-1-5-80", "S-1-5-18-1", ""})
    EXPECT_FALSE(ServiceAccount(sid)) << sid;

  // The name is the pid in decimal, a dash and the creation time in lower-case hex without
  // padding. A negative time is written as its unsigned 64-bit form, so -1 gives sixteen f's and
  // no second dash.
  EXPECT_EQ(HoldName(1234, 0x1DA2B3C4D5E6F70), "1234-1da2b3c4d5e6f70");
  EXPECT_EQ(HoldName(7, -1), "7-ffffffffffffffff");
  EXPECT_EQ(HoldName(7, 0), "7-0");
}

TEST(Facts, SamePathFoldsOnlyAscii) {
  EXPECT_TRUE(samePath("C:\\Tools\\A.EXE", "c:\\tools\\a.exe"));
  // The two letters differ only in case but lie outside ASCII, so the paths count as different. In
  // the next check a trailing space is enough to make them differ.
  EXPECT_FALSE(samePath("C:\\Ä.exe", "C:\\ä.exe"));
  EXPECT_FALSE(samePath("C:\\a.exe", "C:\\a.exe "));
}

// ---- tree operations on made-up lists ----

struct FakeTree {
  std::vector<Snap> snaps;  // one per call; the last repeats
  // Goes on counting after the lists run out, so a test can tell how many looks were taken and not
  // only how many lists were used.
  std::size_t calls = 0;
  std::set<std::uint32_t> failing;
  // This process is spared by default. A test that assigns its own set replaces this one and has
  // to name this process again.
  std::set<std::uint32_t> spare{platform::CurrentProcessId()};
  std::vector<std::uint32_t> suspended, killed;
  std::map<std::uint32_t, std::int64_t> listedAs;  // the creation time each action was given

  // The returned functions hold a pointer to this object, so it must outlive them and stay where
  // it is while they are in use.
  TreeOps ops() {
    TreeOps o;
    // The old value of calls is the index, so the first look gets snaps[0]. At least one list must
    // be set before that: on an empty vector size() - 1 wraps round to a huge index.
    o.snapshot = [this]() -> Result<Snap> { return snaps[std::min(calls++, snaps.size() - 1)]; };
    o.suspend = [this](std::uint32_t p, std::int64_t created) -> Status {
      // Recorded before the failure is decided, so the list shows every attempt, the refused ones
      // too. The tests rely on this to see that a refused pid is tried once.
      suspended.push_back(p);
      listedAs[p] = created;
      if (failing.count(p)) return Fail("denied");
      return {};
    };
    o.kill = [this](std::uint32_t p, std::int64_t created) -> Status {
      // As with suspend, the attempt is recorded first; the order of this vector is what shows
      // that children go before their parents.
      killed.push_back(p);
      listedAs[p] = created;
      if (failing.count(p)) return Fail("denied");
      return {};
    };
    o.spared = [this] { return spare; };
    return o;
  }
};

TEST(SuspendTreeRules, NeverTouchesIdleSystemOrSelfAndTakesLateChildren) {
  const std::uint32_t self = platform::CurrentProcessId();
  FakeTree f;
  // This process is put under P + 1, so the walk from the root does reach it; only the rule that
  // spares it keeps it out of the result.
  Snap first = snapOf({{0, 0, "idle", 0}, {4, 0, "system", 1}, {P + 1, 4, "root", 10}, {self, P + 1, "me", 20},
                       {P + 2, P + 1, "a", 30}});
  Snap second = first;
  second[P + 3] = Entry{P + 3, P + 2, "late", 40};  // started between the passes
  Snap third = second;
  third[P + 4] = Entry{P + 4, P + 3, "later", 50};  // started by the late one while its stop was on its way
  f.snaps = {first, second, third};
  f.failing = {P + 2};
  // The walk passes through pids 0 and 4 to P + 1 without touching either. The first look yields P
  // + 1 and P + 2, the second P + 3, the third P + 4, and the fourth, which sees the third list
  // again, nothing new. P + 3 is taken although the stop of its parent P + 2 was refused.
  auto r = suspendTreeWith(0, f.ops());
  // The refusal for P + 2 shows only as its absence from PIDs; a descendant's failure does not set
  // Err.
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_THAT(r.PIDs, ElementsAre(P + 1, P + 3, P + 4));
  // Tried once each: the failed pid is not tried again in a later pass; the look that found
  // nothing new is the last.
  EXPECT_THAT(f.suspended, ElementsAre(P + 1, P + 2, P + 3, P + 4));
  EXPECT_EQ(f.calls, 4u);

  FakeTree g;
  g.snaps = {first};
  g.failing = {P + 1};
  r = suspendTreeWith(P + 1, g.ops());
  ASSERT_TRUE(r.Err.has_value());  // the root's error, descendants frozen anyway
  EXPECT_THAT(r.PIDs, ElementsAre(P + 2));

  FakeTree h;
  h.snaps = {first};
  EXPECT_THAT(suspendTreeWith(self, h.ops()).PIDs, IsEmpty());
  EXPECT_THAT(h.suspended, IsEmpty());
}

TEST(SuspendTreeRules, ExceptSkipsAndFilters) {
  FakeTree f;
  f.snaps = {snapOf({{P + 1, 0, "root", 10}, {P + 2, P + 1, "a", 20}, {P + 3, P + 1, "b", 30},
                     {P + 4, P + 2, "c", 40}})};
  std::set<std::uint32_t> skip{P + 3};
  // The filter turns down P + 1, yet P + 2 and P + 4 below it are frozen: a pid that the filter
  // refuses is left alone, but the walk still goes through it to its children.
  auto out = suspendTreeExceptWith(P + 1, &skip, [](std::uint32_t p) { return p != P + 1; }, f.ops());
  EXPECT_THAT(out, ElementsAre(P + 2, P + 4));
  EXPECT_THAT(f.suspended, ElementsAre(P + 2, P + 4));

  FakeTree g;
  g.snaps = f.snaps;
  // A null set and a null filter leave nobody out. The order is that of the walk, with P + 4 after
  // its parent P + 2 and before P + 3.
  EXPECT_THAT(suspendTreeExceptWith(P + 1, nullptr, nullptr, g.ops()), ElementsAre(P + 1, P + 2, P + 4, P + 3));

  // A child started while its parent's stop was on its way, seen only by a third look.
  FakeTree late;
  Snap one = g.snaps[0], two = one, three = one;
  two[P + 5] = Entry{P + 5, P + 4, "late", 50};
  // The third list is built on the second, so P + 5 is still there as the parent of P + 6; without
  // it the walk could not reach P + 6.
  three = two;
  three[P + 6] = Entry{P + 6, P + 5, "later", 60};
  late.snaps = {one, two, three};
  // The result follows the order of the passes, not one final walk: P + 5 is a child of P + 4 but
  // comes after P + 3, because P + 3 was already taken in the first pass.
  EXPECT_THAT(suspendTreeExceptWith(P + 1, nullptr, nullptr, late.ops()),
              ElementsAre(P + 1, P + 2, P + 4, P + 3, P + 5, P + 6));

  // The idle and system processes and this process are never touched, even as the root.
  const std::uint32_t self = platform::CurrentProcessId();
  FakeTree h;
  h.snaps = {snapOf({{0, 0, "idle", 0}, {4, 0, "system", 1}, {P + 1, 4, "root", 10}, {self, P + 1, "me", 20},
                     {P + 2, self, "mine", 30}})};
  // P + 2 is a child of this process. Sparing this process does not spare what it started, so P +
  // 2 is frozen all the same.
  EXPECT_THAT(suspendTreeExceptWith(0, nullptr, nullptr, h.ops()), ElementsAre(P + 1, P + 2));
  EXPECT_THAT(h.suspended, ElementsAre(P + 1, P + 2));
}

// This process's ancestors are never frozen or killed by a tree: an ancestor's tree holds this
// process and everything beside it, and a pid of the list that an ancestor holds (a reused one)
// is passed over. Each action is given the process the list saw.
TEST(TreeRules, AncestorsAreSparedAndActionsNameTheListedProcess) {
  const std::uint32_t self = platform::CurrentProcessId();
  // P+1 started this process and P+2; P+2 started P+3; P+9 holds a pid of an ancestor.
  const Snap snap = snapOf({{P + 1, 4, "parent", 10}, {self, P + 1, "me", 20}, {P + 2, P + 1, "sibling", 30},
                            {P + 3, P + 2, "reader", 40}, {P + 9, P + 3, "reused", 50}});
  enum Fn { kSuspend, kSuspendExcept, kKill };
  struct Case {
    const char* name;
    Fn fn;
    std::uint32_t root;
    // The pids in the order they are acted on. A freeze goes from the parent down, {P + 2, P + 3},
    // and a kill from the children up, {P + 3, P + 2}, so the same tree has two expected orders.
    std::vector<std::uint32_t> touched;
    // suspendTreeExceptWith returns only pids and has no way to report an error, so its rows say
    // false even where the root is spared and nothing happens.
    bool failed;
  };
  // With P + 1 as root the spared root ends everything: P + 2 and P + 3 below it are not touched
  // either. With P + 2 as root, P + 9 is reached through P + 3 but is in the spared set, so it is
  // passed over without making the call fail.
  const Case cases[] = {
      {"an ancestor's tree", kSuspend, P + 1, {}, true},
      {"an ancestor's tree, sparing", kSuspendExcept, P + 1, {}, false},
      {"an ancestor's tree, killed", kKill, P + 1, {}, true},
      {"an ancestor as the root's child", kSuspend, P + 2, {P + 2, P + 3}, false},
      {"an ancestor as the root's child, sparing", kSuspendExcept, P + 2, {P + 2, P + 3}, false},
      {"an ancestor as the root's child, killed", kKill, P + 2, {P + 3, P + 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree f;
    f.snaps = {snap};
    f.spare = {self, P + 1, P + 9};
    bool failed = false;
    switch (c.fn) {
      case kSuspend: failed = suspendTreeWith(c.root, f.ops()).Err.has_value(); break;
      case kSuspendExcept: EXPECT_EQ(suspendTreeExceptWith(c.root, nullptr, nullptr, f.ops()), c.touched); break;
      case kKill: failed = !killTreeWith(c.root, f.ops()); break;
    }
    // This has to hold before the creation times below mean anything: listedAs[p] makes a 0 entry
    // for a pid no action was given, and 0 is just what the root of a plain freeze expects.
    EXPECT_EQ(c.fn == kKill ? f.killed : f.suspended, c.touched);
    EXPECT_EQ(failed, c.failed);
    // The root of a freeze is stopped before any list, as whatever runs under its pid; every other
    // process as the one the list saw.
    for (std::uint32_t p : c.touched)
      EXPECT_EQ(f.listedAs[p], p == c.root && c.fn == kSuspend ? 0 : snap.at(p).CreateTime) << p;
  }
}

// The copies of a program are found by their image, read only for processes whose list name is
// the image's last part: reading every process's image made each look cost the whole machine.
TEST(RunningImageRules, OnlyProcessesNamedLikeTheImageAreLookedAt) {
  struct Case {
    const char* image;
    const char* name;
    bool may;
  };
  // ax.exe and x.exe are tried both ways round, because the name must be the whole last part of
  // the path. Comparing only the end of the path would accept x.exe for C:\d\ax.exe. An empty name
  // can't rule a process out, so its image has to be read.
  const Case cases[] = {
      {R"(C:\d\x.exe)", "x.exe", true},
      {R"(C:\d\x.exe)", "X.EXE", true},
      {R"(C:\d/x.exe)", "x.exe", true},
      {"x.exe", "x.exe", true},
      {R"(C:\d\x.exe)", "", true},  // no name to go by
      {R"(C:\d\ax.exe)", "x.exe", false},
      {R"(C:\d\x.exe)", "ax.exe", false},
      {R"(C:\d\x.exe)", "y.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " / " + c.name);
    EXPECT_EQ(mayBeNamed(c.image, c.name), c.may);
  }

  const std::string image = R"(C:\Users\alex\Downloads\x.exe)";
  Snap s = snapOf({{4, 0, "x.exe", 1}, {P + 1, 4, "x.exe", 10}, {P + 2, 4, "X.EXE", 20}, {P + 3, 4, "bash", 30},
                   {P + 4, 4, "", 40}});
  std::vector<std::uint32_t> asked;
  // Notes each pid whose image is asked for, since the cost of the look-ups is under test as much
  // as the result.
  auto found = runningImageIn(s, image, [&](std::uint32_t p) -> Result<std::string> {
    asked.push_back(p);
    if (p == P + 2) return std::string(R"(C:\Other\X.EXE)");
    return image;
  });
  // P + 2 passes by name but its image lies in another folder, so it is asked about and then
  // dropped. P + 4 has no name and is settled by its image alone.
  EXPECT_THAT(found, ElementsAre(P + 1, P + 4));
  // P + 3 is ruled out by its name and never asked about. Pid 4 is left out before any look-up,
  // although its name fits.
  EXPECT_THAT(asked, ElementsAre(P + 1, P + 2, P + 4));
}

TEST(KillTreeRules, ChildrenBeforeParentsSelfSpared) {
  const std::uint32_t self = platform::CurrentProcessId();
  FakeTree f;
  f.snaps = {snapOf({{P + 1, 0, "root", 10}, {P + 2, P + 1, "a", 20}, {P + 3, P + 2, "b", 30},
                     {self, P + 1, "me", 40}})};
  f.failing = {P + 3};
  // P + 3 is the deepest and goes first, then P + 2, then the root. The refusal for P + 3 neither
  // stops the others nor changes the answer, which speaks for the root alone.
  EXPECT_TRUE(killTreeWith(P + 1, f.ops()));  // a descendant's failure is not reported
  std::vector<std::uint32_t> want{P + 3, P + 2, P + 1};
  EXPECT_EQ(f.killed, want);

  FakeTree g;
  g.snaps = f.snaps;
  g.failing = {P + 1};
  EXPECT_FALSE(killTreeWith(P + 1, g.ops()));

  // Named by its creation time: a root whose pid now names another process is left alone, tree and all.
  FakeTree h;
  h.snaps = f.snaps;
  // The list gives P + 1 the creation time 10, so 11 names some other process and nothing is
  // killed. The call below passes 10 and gets the same order as the calls that name no time.
  EXPECT_FALSE(killTreeWith(P + 1, h.ops(), 11));
  EXPECT_THAT(h.killed, IsEmpty());
  EXPECT_TRUE(killTreeWith(P + 1, h.ops(), 10));
  EXPECT_EQ(h.killed, want);
}

// ---- environment blocks ----

std::string block(std::initializer_list<std::string> strings, bool terminate = true) {
  // Builds the block as bytes: each string in UTF-16LE with a two-byte zero behind it, and one
  // more two-byte zero to end the list. With terminate false that last one is missing, as in a
  // block that was cut off.
  std::string b;
  for (const auto& s : strings) {
    b += utf::ToUtf16LE(s);
    b.append(2, '\0');
  }
  if (terminate) b.append(2, '\0');
  return b;
}

TEST(Environ, SplitsAndFilters) {
  // An entry that starts with an equals sign has no name and is dropped, as is one without any
  // equals sign. In B==x the first sign ends the name and the second belongs to the value, so the
  // entry stays whole.
  EXPECT_THAT(environFromBlock(block({"A=1", "=C:=C:\\x", "NOEQUALS", "B==x", "ÜBER=ä"})),
              ElementsAre("A=1", "B==x", "ÜBER=ä"));
  // An empty string looks exactly like the end of the list, so A=1 behind it is not reached.
  EXPECT_THAT(environFromBlock(block({"", "A=1"})), IsEmpty());
  EXPECT_THAT(environFromBlock(block({"A=1"}, false)), ElementsAre("A=1"));  // end of buffer ends it
  EXPECT_THAT(environFromBlock(std::string(2, '\0')), IsEmpty());           // below 4 bytes
}

TEST(Environ, SizeBound) {
  std::string big = block({"A=1"});
  // The zeros added here lie behind the end of the list, so only the size changes. Exactly
  // 1,048,576 bytes are still accepted; one byte more and the whole block is refused, not
  // shortened, although A=1 still stands at its start.
  big.resize(1 << 20, '\0');
  EXPECT_THAT(environFromBlock(big), ElementsAre("A=1"));
  big.resize((1 << 20) + 1, '\0');
  EXPECT_THAT(environFromBlock(big), IsEmpty());
}

// ---- address spaces ----

struct Region {
  std::uint64_t base, size, allocBase;
  std::uint32_t state, protect, type;
  std::string head;  // first bytes
};

// An address space made from a table of regions. Query answers with the region that holds an
// address or with the free gap before the next one, and Read copies from the same table, so a walk
// that steps from the end of one answer to the next sees them all.
class FakeSpace : public platform::AddressSpace {
 public:
  std::vector<Region> regions;
  std::uint64_t imageBase = 0;
  std::vector<platform::ModuleInfo> modules;
  // While this is set Query ignores regions. Read still goes by regions, so with none listed it
  // returns 0 bytes for the addresses Query describes.
  std::uint64_t synthetic = 0;  // when set: that many 4 KiB private read-only regions

  std::optional<platform::MemoryBasicInformation> Query(std::uint64_t a) override {
    // Counted before any answer is chosen, so calls that return nothing count too.
    ++queries;
    if (synthetic) {
      std::uint64_t i = a / 4096;
      if (i >= synthetic) return std::nullopt;
      return platform::MemoryBasicInformation{i * 4096, i * 4096, 4096, platform::kMemCommit,
                                              platform::kPageReadOnly, platform::kMemPrivate};
    }
    for (const auto& r : regions)
      if (a >= r.base && a < r.base + r.size)
        return platform::MemoryBasicInformation{r.base, r.allocBase, r.size, r.state, r.protect, r.type};
    // Free space up to the next region.
    std::uint64_t next = UINT64_MAX;
    for (const auto& r : regions)
      if (r.base > a) next = std::min(next, r.base);
    // Above the last region there is no gap to describe; the empty answer is what ends a walk.
    if (next == UINT64_MAX) return std::nullopt;
    return platform::MemoryBasicInformation{a, 0, next - a, platform::kMemFree, platform::kPageNoAccess, 0};
  }
  std::size_t Read(std::uint64_t a, std::span<std::uint8_t> out) override {
    for (const auto& r : regions) {
      if (a < r.base || a >= r.base + r.size) continue;
      // A read stops at the end of its region and returns the shorter count. State and protection
      // are not looked at here, so guarded or reserved regions would read without trouble: the
      // code under test must leave them out by what Query told it.
      std::size_t n = std::min<std::uint64_t>(out.size(), r.base + r.size - a);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t off = a - r.base + i;
        out[i] = off < r.head.size() ? static_cast<std::uint8_t>(r.head[off]) : 0;
      }
      return n;
    }
    return 0;
  }
  Result<std::uint64_t> ImageBase() override { return imageBase; }
  Result<std::vector<platform::ModuleInfo>> Modules() override { return modules; }
  Result<std::string> MappedFileName(std::uint64_t) override { return Fail("none"); }
  std::uint64_t queries = 0;
};

constexpr std::uint32_t kRW = platform::kPageReadWrite;
constexpr std::uint32_t kRX = platform::kPageExecuteRead;
constexpr std::uint32_t kCommit = platform::kMemCommit;
constexpr std::uint32_t kPrivate = platform::kMemPrivate;
constexpr std::uint32_t kImage = platform::kMemImage;

TEST(ReadMemoryRules, ChunksLimitsAndStops) {
  FakeSpace as;
  as.regions = {
      {0x10000, 0x180000, 0x10000, kCommit, kRW, kPrivate, "abc"},      // 1.5 MiB
      {0x400000, 0x1000, 0x400000, kCommit, kRW, platform::kMemMapped, ""},   // not private
      {0x500000, 0x1000, 0x500000, kCommit, kRW | platform::kPageGuard, kPrivate, ""},
      {0x600000, 0x1000, 0x600000, 0x2000, 0, kPrivate, ""},            // reserved
      {0x700000, 0x2000, 0x700000, kCommit, kRW, kPrivate, ""},
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> seen;
  auto visit = [&](std::uint64_t a, std::span<const std::uint8_t> b) {
    seen.emplace_back(a, b.size());
    return true;
  };
  // The 1.5 MiB region is handed over as 0x100000 and 0x80000 bytes, and the last region as
  // 0x2000, which adds up to 0x182000. The mapped, guarded and reserved regions between them add
  // nothing.
  EXPECT_EQ(readMemoryIn(as, 1 << 30, visit), 0x180000 + 0x2000);
  EXPECT_THAT(seen, ElementsAre(std::pair<std::uint64_t, std::size_t>{0x10000, 0x100000},
                                std::pair<std::uint64_t, std::size_t>{0x110000, 0x80000},
                                std::pair<std::uint64_t, std::size_t>{0x700000, 0x2000}));
  seen.clear();
  // The limit is one byte less than the first chunk. That chunk is not cut to fit, and the reading
  // ends there: the last region, only 0x2000 bytes long, would have fitted and is not visited.
  EXPECT_EQ(readMemoryIn(as, 0xFFFFF, visit), 0);
  EXPECT_THAT(seen, IsEmpty());
  // The visitor stops the reading at once, but the chunk it was just given still counts in the
  // total.
  EXPECT_EQ(readMemoryIn(as, 1 << 30, [&](std::uint64_t, std::span<const std::uint8_t>) { return false; }),
            0x100000);
}

TEST(InjectedCodeRules, Thresholds) {
  // Executable private memory is added up by allocation base: 0x20000 + 0x20000 = 262,144 bytes
  // under one base reach the 256 KiB limit, while the same two under separate bases do not. An MZ
  // at the start makes even 4 KB enough. A loaded CLR.dll excuses both, but not private memory at
  // the image base, which is judged first.
  struct Case {
    const char* name;
    std::vector<Region> regions;
    std::uint64_t imageBase;
    std::vector<platform::ModuleInfo> modules;
    bool injected;
    const char* reason;
  } cases[] = {
      {"just below 256 KiB", {{0x10000, 262143, 0x10000, kCommit, kRX, kPrivate, ""}}, 0, {}, false, ""},
      {"256 KiB under one base",
       {{0x10000, 0x20000, 0x10000, kCommit, kRX, kPrivate, ""}, {0x30000, 0x20000, 0x10000, kCommit, kRX, kPrivate, ""}},
       0,
       {},
       true,
       "it's running 256 KB of code that isn't from any file on disk: code was injected into it"},
      {"two bases of 128 KiB",
       {{0x10000, 0x20000, 0x10000, kCommit, kRX, kPrivate, ""}, {0x30000, 0x20000, 0x30000, kCommit, kRX, kPrivate, ""}},
       0,
       {},
       false,
       ""},
      {"a program header",
       {{0x10000, 0x1000, 0x10000, kCommit, kRX, kPrivate, "MZ"}},
       0,
       {},
       true,
       "it's running a whole program from memory that isn't backed by any file on disk (4 KB): code was injected into "
       "it"},
      {"not executable", {{0x10000, 0x100000, 0x10000, kCommit, kRW, kPrivate, "MZ"}}, 0, {}, false, ""},
      {"guarded", {{0x10000, 0x100000, 0x10000, kCommit, kRX | platform::kPageGuard, kPrivate, ""}}, 0, {}, false, ""},
      {"JIT host", {{0x10000, 0x100000, 0x10000, kCommit, kRX, kPrivate, "MZ"}}, 0, {{0x9000000, "CLR.dll"}}, false, ""},
      {"hollowed before anything else",
       {{0x10000, 0x1000, 0x10000, kCommit, kRW, kPrivate, ""}},
       0x10000,
       {{0x9000000, "clr.dll"}},
       true,
       "the program running in it isn't its file on disk (it was hollowed out): something else runs inside it"},
      {"image base in an image", {{0x10000, 0x1000, 0x10000, kCommit, kRX, kImage, "MZ"}}, 0x10000, {}, false, ""},
  };
  for (auto& c : cases) {
    FakeSpace as;
    as.regions = c.regions;
    as.imageBase = c.imageBase;
    as.modules = c.modules;
    // The callback answers whether time is up; a constant false leaves the result to the regions
    // alone.
    auto r = injectedIn(as, [](std::uint64_t) { return false; });
    EXPECT_EQ(r.Injected, c.injected) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
  }
}

TEST(InjectedCodeRules, TimeAndRegionBudgets) {
  FakeSpace as;
  as.synthetic = 200'000;
  // The callback gets the number of regions looked at so far. 99,328 is a multiple of 1,024 and
  // the next one, 100,352, is already past 100,000. Running out of time below that mark is
  // reported in Reason but not held against the process.
  auto r = injectedIn(as, [](std::uint64_t i) { return i >= 99'328; });  // the last check before 100,000
  EXPECT_FALSE(r.Injected);
  EXPECT_EQ(r.Reason, "VEQ ran out of time looking through its memory for code that isn't from a file");

  // 102,400 regions is past the mark, so running out of time now counts as injected. The text
  // gives the count rounded down to whole thousands, hence 102000.
  r = injectedIn(as, [](std::uint64_t i) { return i >= 102'400; });
  EXPECT_TRUE(r.Injected);
  EXPECT_EQ(r.Reason,
            "it has its memory mapped in so many pieces (over 102000) that VEQ couldn't look through it all in time: "
            "code could be hiding in it");

  FakeSpace huge;
  huge.synthetic = 2'000'000;
  // Time never runs out here, so only the limit on the number of regions can end the walk.
  r = injectedIn(huge, [](std::uint64_t) { return false; });
  EXPECT_TRUE(r.Injected);
  EXPECT_EQ(r.Reason,
            "it has its memory mapped in so many pieces that VEQ couldn't look through it all: code could be hiding in it");
  // The limit is 1,048,576 queries, well under the 2,000,000 regions on offer. The count is exact,
  // so an extra Query anywhere in injectedIn would show up here.
  EXPECT_EQ(huge.queries, 1'048'576u);
}

// ---- device paths ----

class DevicePaths : public testing::MachineRootFixture {};

TEST_F(DevicePaths, DriveMapsAndNetworkPaths) {
  // The keys are in lower case while the paths below are not: the device part is compared without
  // regard to case, and the rest of the path keeps its own spelling, as in x.DLL.
  DeviceMap m{{"\\device\\harddiskvolume3", "C:"}, {"\\device\\lanmanredirector\\;x:0\\srv\\share", "X:"}};
  EXPECT_EQ(dosPath("\\Device\\HarddiskVolume3\\Windows\\x.DLL", m), "C:\\Windows\\x.DLL");
  // HarddiskVolume30 begins with the text of the key for HarddiskVolume3. A key counts only when a
  // separator follows it; otherwise a file on one volume would be given the drive letter of
  // another.
  EXPECT_EQ(dosPath("\\Device\\HarddiskVolume30\\x", m), "");
  EXPECT_EQ(dosPath("\\Device\\HarddiskVolume3", m), "");
  // Where dosPath gives an empty string for an unknown device, localPath hands back the path it
  // was given.
  EXPECT_EQ(localPath("\\Device\\HarddiskVolume30\\x", m), "\\Device\\HarddiskVolume30\\x");
  EXPECT_EQ(dosPath("\\Device\\LanmanRedirector\\;X:0\\srv\\share\\f.txt", m), "X:\\f.txt");
  DeviceMap local{{"\\device\\harddiskvolume3", "C:"}};
  EXPECT_EQ(localPath("\\Device\\LanmanRedirector\\;X:0\\srv\\share\\f.txt", local),
            "\\Device\\LanmanRedirector\\;X:0\\srv\\share\\f.txt");

  EXPECT_EQ(DrivePath("\\Device\\Mup\\server\\share\\f.txt"), "\\\\server\\share\\f.txt");
  EXPECT_EQ(DrivePath("C:\\x"), "");
  // This machine's drives: C: is the machine root's drive, Z: the rest of the host.
  auto c = platform::QueryDosDevice('C');
  // The device name is dereferenced in the checks below, so the test has to stop here if the
  // look-up fails.
  ASSERT_TRUE(c);
  EXPECT_EQ(DrivePath(*c + "\\Windows\\notepad.exe"), "C:\\Windows\\notepad.exe");
  // The 0 is joined straight to the device name and so makes the name of a different device, which
  // must not be taken for C:.
  EXPECT_EQ(DrivePath(*c + "0\\x"), "");
}

// ---- connections ----

TEST(ConnRules, StateNamesAndAddresses) {
  // The states run from 1 to 12, as in the Windows TCP table. The values just outside, 0 and 13,
  // give an empty name instead of reading past the list.
  EXPECT_EQ(tcpStateName(2), "LISTEN");
  EXPECT_EQ(tcpStateName(5), "ESTABLISHED");
  EXPECT_EQ(tcpStateName(12), "DELETE_TCB");
  EXPECT_EQ(tcpStateName(0), "");
  EXPECT_EQ(tcpStateName(13), "");
  // The address is raw bytes in network order, and its length of 4 or 16 tells IPv4 from IPv6. The
  // explicit length is needed because the bytes include zeros, at which a plain literal would end.
  EXPECT_EQ(endpointText(std::string("\x7f\0\0\x01", 4), 8080), "127.0.0.1:8080");
  EXPECT_EQ(endpointText(std::string(4, '\0'), 0), "0.0.0.0:0");
  std::string v6(16, '\0');
  EXPECT_EQ(endpointText(v6, 0), "[::]:0");
  v6[15] = 1;
  EXPECT_EQ(endpointText(v6, 443), "[::1]:443");
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = '\x0a';
  mapped[15] = '\x02';
  // Ten zero bytes and two 0xff mark an IPv4 address inside an IPv6 one. It keeps its IPv6 form in
  // brackets, with the last four bytes written as 10.0.0.2.
  EXPECT_EQ(endpointText(mapped, 53), "[::ffff:10.0.0.2]:53");
  std::string doc = "\x20\x01\x0d\xb8\0\0\0\0\0\x01\0\0\0\0\0\x01";
  doc.resize(16);
  doc = std::string("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01", 16);
  // The groups are 2001, db8, 0, 0, 1, 0, 0, 1. There are two zero runs of equal length and only
  // the first may be shortened, since two double colons would make the address ambiguous.
  EXPECT_EQ(endpointText(doc, 1), "[2001:db8::1:0:0:1]:1");
}

TEST(HolderRules, MatchMergesAndLeavesOut) {
  using platform::HandleEntry;
  const std::uint32_t self = 100, target = 200, other = 300;
  const std::uint64_t obj = 0xAAAA;
  std::vector<HandleEntry> entries = {
      {obj, self, 0x40, 0x1000, 7},          // this process's own handle to the target
      {obj, target, 0x44, 0x1FFFFF, 7},      // the target's handle to itself
      {obj, other, 0x10, 0x0020, 7},         // VM write
      {obj, other, 0x14, 0x0008, 7},         // VM operation: merged into the same holder
      {obj, 400, 0x18, 0x1010, 7},           // query and read only: not a holder
      {0xBBBB, 500, 0x1C, 0x1FFFFF, 7},      // another object
      {obj, self, 0x48, 0x1FFFFF, 7},        // this process's own strong handle: skipped
  };
  // Handle 0x40 of this process is known to be open on the target, so its entry reveals the object
  // 0xAAAA, and the other entries are then matched by that object. The target's handle to itself
  // is no holder.
  auto got = match(entries, {{0x40, target}}, self, 0x2A, true);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].PID, other);
  EXPECT_EQ((*got)[0].Target, target);
  // The rights of both handles are joined and cut down to the mask: 0x20 | 0x08 = 0x28. The access
  // 0x1010 shares no bit with 0x2A, which is why pid 400 is missing.
  EXPECT_EQ((*got)[0].Access, 0x28u);

  got = match(entries, {{0x40, target}}, self, 0x2A, false);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // With the last argument false this process counts as well, through its handle 0x48; its handle
  // 0x40 has only 0x1000, which is outside the mask.
  EXPECT_EQ((*got)[1].PID, self);

  got = match(entries, {{0x99, target}}, self, 0x2A, true);
  // Without its own entry the target's object is unknown. That must be an error, because an empty
  // list would read as a target nobody holds.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the processes' own entries aren't in the handle list (or their addresses are hidden)");
}

TEST(ConnRules, IPv4LocalWithIPv6RemoteFindsNothing) {
  auto pid = ConnOwner({"127.0.0.1", 1}, {"::1", 2});
  // An IPv4 end and an IPv6 end can't belong to one connection. The call still succeeds, and pid 0
  // means that no owner was found, so callers have to check for 0 as well as for an error.
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 0u);
}

TEST(Records, JsonKeysAndOmission) {
  Parent p{12, "", "", true, ""};
  // Empty strings lose their key altogether, while the pid and a true exited stay. The comparison
  // is on the exact text, so the order of the keys is fixed by these checks too.
  EXPECT_EQ(jsonx::Marshal(p), R"({"pid":12,"exited":true})");
  Conn c{7, "udp", "0.0.0.0:53", "", ""};
  EXPECT_EQ(jsonx::Marshal(c), R"({"pid":7,"proto":"udp","local":"0.0.0.0:53"})");
  Conn t{7, "tcp", "127.0.0.1:80", "127.0.0.1:5000", "ESTABLISHED"};
  EXPECT_EQ(jsonx::Marshal(t),
            R"({"pid":7,"proto":"tcp","local":"127.0.0.1:80","remote":"127.0.0.1:5000","state":"ESTABLISHED"})");
}

// ---- browsers ----

TEST(BrowserRules, ChildSwitches) {
  // Either switch marks a child process, in any case and inside quotes. It has to be a switch of
  // its own: --no-type=renderer contains type= and does not count.
  EXPECT_TRUE(BrowserChild(R"("C:\b\chrome.exe" --type=renderer --lang=en)"));
  EXPECT_TRUE(BrowserChild(R"(firefox.exe -contentproc 12)"));
  EXPECT_TRUE(BrowserChild(R"(x.exe "--TYPE=gpu-process")"));
  EXPECT_FALSE(BrowserChild(R"(chrome.exe --no-type=renderer)"));
  EXPECT_FALSE(BrowserChild(R"(chrome.exe)"));
}

TEST(BrowserRules, Flags) {
  struct {
    const char* cmd;
    // The flags in the order of the command line, spelled as they were there, each with its
    // meaning. One or two dashes are the same switch, so --headless=new and -headless give one
    // entry.
    std::vector<std::string> want;
  } cases[] = {
      {"chrome.exe --headless=new -headless", {"--headless (no window at all)"}},
      {"chrome.exe --Remote-Debugging-Port=9222",
       {"--Remote-Debugging-Port=9222 (lets another program drive it and read its data)"}},
      {"chrome.exe --window-position=-32000,-32000", {"--window-position=-32000,-32000 (a window placed far off the screen)"}},
      {"chrome.exe --window-position=10000,10000", {"--window-position=10000,10000 (a window placed far off the screen)"}},
      {"chrome.exe --window-position=0,-10000", {"--window-position=0,-10000 (a window placed far off the screen)"}},
      {"chrome.exe --window-position=100,200", {}},
      {"chrome.exe --window-position=9999,-9999", {}},
      {"chrome.exe --window-position=12000", {}},
      {"chrome.exe --window-position=x,y", {}},
      {"chrome.exe \"--no-startup-window\" --remote-debugging-pipe",
       {"--no-startup-window (started without a window)",
        "--remote-debugging-pipe (lets another program drive it and read its data)"}},
  };
  // A window position counts as off the screen once either coordinate reaches 10000 or -10000:
  // 0,-10000 is reported and 9999,-9999 is not. It needs two numbers, so 12000 alone says nothing.
  for (auto& c : cases) EXPECT_EQ(BrowserFlags(c.cmd), c.want) << c.cmd;
  EXPECT_TRUE(offScreen(" 20000 , 5"));
  EXPECT_FALSE(offScreen("5,"));
}

TEST(BrowserRules, HiddenStart) {
  EXPECT_THAT(HiddenStart(true, 0, ""), ElementsAre("it was told to keep its window hidden"));
  // The show value 0 means hidden only when the first argument says that the value was set;
  // otherwise it is ignored.
  EXPECT_THAT(HiddenStart(false, 0, ""), IsEmpty());
  EXPECT_THAT(HiddenStart(true, 1, "WinSta0\\Default"), IsEmpty());
  // The usual desktop is recognised without regard to case or to spaces around it, and an empty
  // name, as above, is no sign of a hidden desktop.
  EXPECT_THAT(HiddenStart(false, 0, "  winsta0\\default "), IsEmpty());
  EXPECT_THAT(HiddenStart(false, 0, "WinSta0\\Hidden"),
              ElementsAre("it was put on a desktop you can't see (WinSta0\\Hidden)"));
}

TEST(BrowserRules, MainProcessAndStarter) {
  const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  Snap s = snapOf({
      {P + 1, 0, "explorer.exe", 10},
      {P + 2, P + 1, "chrome.exe", 20},   // main, started by the shell
      {P + 3, P + 2, "chrome.exe", 30},   // renderer
      {P + 4, P + 3, "chrome.exe", 40},   // renderer's own child
      {P + 10, P + 1, "chrome.exe", 50},  // a browser started by another copy of itself
      {P + 11, P + 10, "chrome.exe", 60},
      {P + 12, P + 11, "chrome.exe", 70},
      {P + 20, P + 21, "chrome.exe", 80},  // child whose parent pid now belongs to a newer process
      {P + 21, 0, "chrome.exe", 90},
  });
  std::map<std::uint32_t, std::string> cmds = {
      {P + 2, "chrome.exe --remote-debugging-port=9222"}, {P + 3, "chrome.exe --type=renderer"},
      {P + 4, "chrome.exe --type=utility"},             {P + 12, "chrome.exe --type=renderer"},
      {P + 20, "chrome.exe --type=renderer"}};
  BrowserLookups look;
  look.image = [&](std::uint32_t p) -> Result<std::string> {
    if (p == P + 1) return std::string("C:\\Windows\\explorer.exe");
    return chrome;
  };
  // A pid without an entry gets a command line with no child switch, which is what makes P + 10
  // and P + 11 look like main processes.
  look.commandLine = [&](std::uint32_t p) { return cmds.count(p) ? cmds[p] : std::string("chrome.exe"); };
  // True for P + 2 alone, so the check of CreatedSuspended below also proves that the main process
  // was asked about and not P + 3.
  look.createdSuspended = [](std::uint32_t p) { return p == P + 2; };
  look.hidden = [](std::uint32_t) { return std::vector<std::string>{"hidden"}; };

  // The look-up starts from a renderer and with no image given. It climbs from P + 3, whose
  // command line is a child's, to P + 2, whose is not, and then to P + 1, the first process with
  // another image.
  auto b = browserIn(s, P + 3, "", look);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Main, P + 2);
  EXPECT_EQ(b->MainCreate, 20);
  EXPECT_EQ(b->Starter, P + 1);
  EXPECT_EQ(b->StarterImage, "C:\\Windows\\explorer.exe");
  EXPECT_EQ(b->StarterCreate, 10);
  EXPECT_FALSE(b->StarterGone);
  EXPECT_TRUE(b->CreatedSuspended);
  // The members are the whole tree below the main process, so P + 4 belongs although its parent is
  // only a renderer.
  EXPECT_THAT(b->PIDs, ElementsAre(P + 2, P + 3, P + 4));
  EXPECT_THAT(b->Flags, ElementsAre("--remote-debugging-port=9222 (lets another program drive it and read its data)"));
  EXPECT_TRUE(b->Has(P + 4));
  EXPECT_FALSE(b->Has(P + 1));

  b = browserIn(s, P + 12, chrome, look);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Main, P + 11);  // climbing stops at a command line that is not a child's
  // P + 11 was started by P + 10, which runs the same image. Naming it would only say that the
  // browser started itself, so the search goes on to P + 1.
  EXPECT_EQ(b->Starter, P + 1);  // the starter search climbs past the other copy

  b = browserIn(s, P + 20, chrome, look);
  ASSERT_TRUE(b);
  // P + 20 has a child's command line, but the process under its parent's pid is newer (90 against
  // 80). There is nothing to climb to, so P + 20 stands as the main process and its starter counts
  // as gone.
  EXPECT_EQ(b->Main, P + 20);
  EXPECT_TRUE(b->StarterGone);

  auto gone = browserIn(s, P + 99, chrome, look);
  ASSERT_THAT(gone, HasCode(codes::kExited));
  EXPECT_FALSE(Has(nullptr, P + 2));
}

// ---- kernel list ----

TEST(KernelRules, NeverRanFirstThreadCreatedSuspended) {
  // ran and waits differ, apart from the thread id, only in the fourth value, 1 against 0, and
  // that alone makes NeverRan false. running has 0 there too but differs in its last two values,
  // so both conditions must be met.
  SysThread ran{1, 10, 0, 1, 100, 0, 0, 5, 5};
  SysThread waits{1, 11, 0, 0, 100, 0, 0, 5, 5};
  SysThread running{1, 12, 0, 0, 100, 0, 0, 2, 0};
  EXPECT_FALSE(ran.NeverRan());
  EXPECT_TRUE(waits.NeverRan());
  EXPECT_FALSE(running.NeverRan());

  SysProcess tie{1, 0, 1, {waits, ran}};
  // Both threads were created at 100, and the one listed first now has the higher id. It still
  // wins, so neither the id nor a later equal time may decide.
  tie.Threads[0].TID = 20;
  tie.Threads[1].CreateTime = 100;
  EXPECT_EQ(tie.FirstThread()->TID, 20u);  // the earlier in the list wins a tie
  SysProcess none{1, 0, 1, {}};
  EXPECT_FALSE(none.FirstThread().has_value());

  // Makes a look-up that gives every thread the same answer: yes, no, or unknown when it is empty.
  auto at = [](std::optional<bool> v) { return [v](const SysThread&) { return v; }; };
  EXPECT_EQ(*createdSuspendedFrom({SysProcess{1, 0, 1, {waits}}}, at(true)), true);
  EXPECT_EQ(*createdSuspendedFrom({SysProcess{1, 0, 1, {waits}}}, at(false)), false);
  // An unknown answer does not clear a thread that never ran: it still counts as created
  // suspended. Only a definite no does, as in the check above.
  EXPECT_EQ(*createdSuspendedFrom({SysProcess{1, 0, 1, {waits}}}, at(std::nullopt)), true);
  // Once the first thread has run the look-up's yes no longer matters, and a process without
  // threads also gives false.
  EXPECT_EQ(*createdSuspendedFrom({SysProcess{1, 0, 1, {ran}}}, at(true)), false);
  EXPECT_EQ(*createdSuspendedFrom({none}, at(true)), false);
  // No process at all is an error with the exited code, kept apart from false so that a caller can
  // tell a process that is gone from one that started normally.
  auto exited = createdSuspendedFrom({}, at(true));
  ASSERT_THAT(exited, HasCode(codes::kExited));
}

}  // namespace
}  // namespace veq::procinfo
