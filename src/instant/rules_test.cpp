// The watcher's pure rules on made-up thread lists (pids above the kernel's limit).
#include <gtest/gtest.h>

#include "instant/internal.h"

namespace veq::instant::detail {
namespace {

// kP must stay below kQ: the expected lists below rely on it to tell ascending order from order of
// appearance.
constexpr std::uint32_t kP = 5000001;
constexpr std::uint32_t kQ = 5000002;

TEST(PausedRules, WaitStartsAroundTheBreakCount) {
  struct Case {
    std::string name;
    std::uint32_t waitTime;
    std::uint32_t wakeTick;
    std::uint32_t armTick;
    bool changed;  // not in the same wait in the second snapshot
    int want;      // 1 paused now, 2 paused earlier, 0 neither
  };
  // Rows sit on both sides of each limit. At 967 the arm tick of 900 would allow the thread, so
  // only the limit of 32 ticks rejects it; at 980 the distance of 20 fits, so only the arm tick of
  // 990 does. In the last row 0xFFFFFFF0 lies 17 ticks before 1 and 240 after the arm.
  const Case cases[] = {
      {"at the wake", 1000, 1000, 900, false, 1},
      {"two ticks after", 1002, 1000, 900, false, 1},
      {"three ticks after", 1003, 1000, 900, false, 0},
      {"three ticks before", 997, 1000, 900, false, 1},
      {"four ticks before, after the arm", 996, 1000, 990, false, 2},
      {"32 ticks before, at the arm", 968, 1000, 968, false, 2},
      {"33 ticks before", 967, 1000, 900, false, 0},
      {"before the arm", 980, 1000, 990, false, 0},
      {"left the wait", 1000, 1000, 900, true, 0},
      {"across the wrap", 0xFFFFFFFE, 1, 0xFFFFFF00, false, 1},
      {"earlier across the wrap", 0xFFFFFFF0, 1, 0xFFFFFF00, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Thread t{kP, 7, c.waitTime, 3};
    Thread again = t;
    // Only the switch count differs, so the row fails if the comparison ever relies on the wait
    // time alone.
    if (c.changed) again.CtxSwitches++;
    auto got = FindPaused({t}, {again}, c.wakeTick, c.armTick);
    // Both lists are checked in every row, so a thread put in the wrong list, or in both, is
    // caught.
    EXPECT_EQ(got.Now.size(), c.want == 1 ? 1u : 0u);
    EXPECT_EQ(got.Earlier.size(), c.want == 2 ? 1u : 0u);
  }
}

TEST(PausedRules, OnlyExecutiveWaitsOfRealProcessesAreTaken) {
  using procinfo::SysProcess;
  using procinfo::SysThread;
  // The wait time and switch count derive from the thread id, so a mixed-up field shows: thread 11
  // must come out as {kP, 11, 110, 11}.
  auto th = [](std::uint32_t tid, std::uint32_t state, std::uint32_t reason) {
    SysThread t;
    t.TID = tid;
    t.State = state;
    t.WaitReason = reason;
    t.WaitTime = tid * 10;
    t.CtxSwitches = tid;
    return t;
  };
  // Thread 1 would qualify but for its process id; threads 12 and 14 fail on the reason alone and
  // thread 13 on the state alone.
  std::vector<SysProcess> procs = {
      {4, 0, 0, {th(1, 5, 0)}},                                  // the system process
      {kP, 1, 0, {th(11, 5, 0), th(12, 5, 6), th(13, 2, 0), th(14, 5, 5)}},  // executive, user request, running, suspended
      {kQ, 1, 0, {th(21, 5, 0)}},
  };
  EXPECT_EQ(StuckFrom(procs, 0), (std::vector<Thread>{{kP, 11, 110, 11}, {kQ, 21, 210, 21}}));
  EXPECT_EQ(StuckFrom(procs, kQ), (std::vector<Thread>{{kP, 11, 110, 11}}));
}

TEST(PausedRules, WhoLeftTheirWait) {
  // The thread of the larger pid comes first on purpose: LeftWait must sort to kP, kQ, while
  // ProcessesOf must keep kQ, kP.
  Thread a{kQ, 1, 100, 5};
  Thread b{kP, 2, 100, 5};
  Thread c{kP, 3, 100, 5};
  Thread bLater = b;
  // Same thread and same switch count, so the wait time alone has to mark this as another wait.
  bLater.WaitTime = 101;
  // a left (gone), b waits again (another wait), c still in the same one.
  EXPECT_EQ(LeftWait({a, b, c}, {bLater, c}), (Pids{kP, kQ}));
  // Thread 2 still exists in the snapshot but is left out, because its wait is a new one.
  EXPECT_EQ(StillIn({a, b, c}, {bLater, c}), (std::vector<Thread>{c}));
  EXPECT_TRUE(LeftWait({c}, {c}).empty());
  EXPECT_EQ(ProcessesOf({a, b, c}), (Pids{kQ, kP}));
}

TEST(PausedRules, NewUsersLeaveOutSelfSystemAndEarlierUsers) {
  // 4 and 0 fall to the id limit, 77 is self and 12 was a user before; kQ, given twice, appears
  // once and after kP.
  EXPECT_EQ(NewFrom({kQ, 4, 0, 77, kP, kQ, 12}, 77, {12}), (Pids{kP, kQ}));
}

TEST(PausedRules, IntentOfTheBreakingOpen) {
  using namespace platform;
  struct Case {
    std::string name;
    std::uint32_t flags;
    std::uint32_t access;
    std::optional<Intent> want;
  };
  // The first row carries delete access without the flag and must still be a read. The mixed rows
  // pin the precedence of read over write over delete, and the last has bits outside all three
  // groups.
  const Case cases[] = {
      {"modes unknown", 0, kAccessDelete, Intent::Read},
      {"generic read", kOplockOutputModesProvided, kGenericRead, Intent::Read},
      {"read data", kOplockOutputModesProvided, 0x1, Intent::Read},
      {"execute", kOplockOutputModesProvided, kFileExecute, Intent::Read},
      {"maximum allowed", kOplockOutputModesProvided, kMaximumAllowed, Intent::Read},
      {"read and delete", kOplockOutputModesProvided, kGenericRead | kAccessDelete, Intent::Read},
      {"generic write", kOplockOutputModesProvided, kGenericWrite, Intent::Write},
      {"append", kOplockOutputModesProvided, kFileAppendData, Intent::Write},
      {"write and delete", kOplockOutputModesProvided, kFileWriteData | kAccessDelete, Intent::Write},
      {"delete", kOplockOutputModesProvided, kAccessDelete, Intent::Delete},
      {"attributes and security", kOplockOutputModesProvided, 0x80 | 0x40000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the flags and the access mode vary, as IntentOf reads nothing else of the break.
    EXPECT_EQ(IntentOf(OplockBreak{c.flags, c.access, 7, 0, 0}), c.want);
  }
  EXPECT_EQ(String(Intent::Read), "read");
  EXPECT_EQ(String(Intent::Write), "write");
  EXPECT_EQ(String(Intent::Delete), "delete");
  EXPECT_EQ(PidList({1, 22, 333}), "[1 22 333]");
  EXPECT_EQ(PidList({}), "[]");
}

// The file a record's file ID text names; anything else names none, so that no guard is put on
// a file that could not be checked.
TEST(FileIDRules, TheFileAnIDTextNames) {
  using platform::OplockFileId;
  struct Case {
    std::string name;
    std::string text;
    std::optional<OplockFileId> want;
  };
  // The first text splits into 0a0b0c0d, 00000001 and ffff0002, and the last two join to
  // 0x1ffff0002. The second is cut at the dash, leaving 24 digits. The short and long rows have 21
  // and 25 characters. The last two have the right length and fail in the number parsing, which
  // stops at "z" and takes no plus sign.
  const Case cases[] = {
      {"volume, high and low", "0a0b0c0d00000001ffff0002", OplockFileId{0x0a0b0c0d, 0x1ffff0002}},
      {"a 128-bit ID", "0a0b0c0d0000000000000007-00000000000000ff", OplockFileId{0x0a0b0c0d, 7}},
      {"empty", "", std::nullopt},
      {"short", "0a0b0c0d0000000100000", std::nullopt},
      {"long", "0a0b0c0d00000001ffff00021", std::nullopt},
      {"not hex", "0a0b0c0d00000001ffff00zz", std::nullopt},
      {"a sign", "+a0b0c0d00000001ffff0002", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFileID(c.text), c.want);
  }
}

}  // namespace
}  // namespace veq::instant::detail
