// The record's tables on made-up reports: bursts and destinations, placeholders, names, lapses,
// trimming and pruning, and the questions about processes (which program, whose child).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/testing/heap.h"
#include "netrec/internal.h"
#include "netrec/netrec.h"
#include "netrec/record_impl.h"

namespace veq::netrec {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pids above the kernel's largest pid: nothing here can reach a real process.
constexpr std::uint32_t P = 5'000'000;
const Time T0 = Time::FromUnix(1'700'000'000);
Time at(std::chrono::nanoseconds d) { return T0.Add(d); }
AddrPort ap(std::string_view text) { return *AddrPort::Parse(text); }

// The heap in use: the general one and the record's own.
std::optional<std::size_t> heapInUse() {
  auto m = veq::testing::MallocInUse();
  if (!m) return std::nullopt;
  return *m + detail::Kept::Heap().InUse();
}

class RecordTest : public ::testing::Test {
 protected:
  Time now = at(0s);
  Record rec{[this] { return now; }};

  // The sends of one member that started at -1 s, whole record.
  std::vector<netrec::Send> sendsOf(std::uint32_t pid, Time start = at(-1s)) {
    return rec.Query({{{pid, start}}, at(-24h), at(24h)}).Sends;
  }
  void started(std::uint32_t pid) { rec.Started(pid, 1, at(-1s), "p.exe"); }
  // A running record that heard everything from T0.
  void running() { rec.Began(at(0s), nullptr); }
};

TEST_F(RecordTest, BurstsJoinWithinOneSecondAndOldOnesMerge) {
  started(P);
  rec.Send(at(0s), P, ap("192.0.2.7:443"), 100, false, false);
  rec.Send(at(1s), P, ap("192.0.2.7:443"), 10, false, false);        // 1 s after the burst's end: joins
  rec.Send(at(2001ms), P, ap("192.0.2.7:443"), 1, false, false);     // 1.001 s after: a new burst
  auto s = sendsOf(P);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Bytes, 111);
  EXPECT_EQ(s[0].Sends, 3);
  auto& bursts = detail::SendParts::bursts(s[0]);
  ASSERT_EQ(bursts.size(), 2u);
  EXPECT_EQ(bursts[0].bytes, 110);
  EXPECT_TRUE(bursts[0].to.Equal(at(1s)));

  // Nine more bursts: the oldest ones fold into one merged burst holding their sum.
  for (int i = 0; i < 9; ++i) rec.Send(at(std::chrono::seconds(10 + 5 * i)), P, ap("192.0.2.7:443"), 1000, false, false);
  s = sendsOf(P);
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(detail::SendParts::bursts(s[0]).size(), 9u);  // the merged one first, then the kept eight
  EXPECT_EQ(detail::SendParts::bursts(s[0])[0].bytes, 110 + 1 + 1000);  // eleven bursts: three folded
  EXPECT_EQ(s[0].Bytes, 111 + 9000);
}

TEST_F(RecordTest, ConnectsCountAttemptsAndThe65thAddressOverflows) {
  started(P);
  rec.Send(at(0s), P, ap("192.0.2.7:443"), 0, true, false);
  rec.Send(at(0s), P, ap("192.0.2.7:443"), 1200, false, false);
  for (int i = 1; i < 64; ++i) rec.Send(at(1s), P, ap(fmt::format("198.51.100.{}:80", i)), 1, false, false);
  rec.Send(at(2s), P, ap("203.0.113.1:80"), 5, false, true);
  rec.Send(at(2s), P, ap("203.0.113.2:80"), 6, false, false);
  auto s = sendsOf(P);
  ASSERT_EQ(s.size(), 65u);
  auto first = std::find_if(s.begin(), s.end(), [](auto& x) { return x.Remote == ap("192.0.2.7:443"); });
  ASSERT_NE(first, s.end());
  EXPECT_EQ(first->Conns, 1);
  EXPECT_EQ(first->Bytes, 1200);
  auto other = std::find_if(s.begin(), s.end(), [](auto& x) { return !x.Remote.Valid(); });
  ASSERT_NE(other, s.end());
  EXPECT_EQ(other->Bytes, 11);
  EXPECT_FALSE(other->UDP);
  EXPECT_EQ(other->Where(), "other addresses");
}

TEST_F(RecordTest, IgnoredAddressesLeaveNoTrace) {
  for (auto a : {"127.0.0.1:80", "[::1]:80", "0.0.0.0:80", "224.0.0.251:5353", "255.255.255.255:67",
                 "[::ffff:127.0.0.1]:80", "[ff02::1]:5353", "[::]:1"})
    rec.Send(at(0s), P, ap(a), 10, false, false);
  EXPECT_EQ(rec.Status().Procs, 0);
  EXPECT_FALSE(Ignored(*IpAddr::Parse("192.0.2.1")));
  EXPECT_TRUE(Ignored(IpAddr{}));
  EXPECT_TRUE(LocalNetwork(*IpAddr::Parse("::ffff:10.1.2.3")));
  EXPECT_TRUE(LocalNetwork(*IpAddr::Parse("172.31.0.1")));
  EXPECT_FALSE(LocalNetwork(*IpAddr::Parse("172.32.0.1")));
  EXPECT_TRUE(LocalNetwork(*IpAddr::Parse("fd00::1")));
  EXPECT_TRUE(LocalNetwork(*IpAddr::Parse("fe80::1")));
  EXPECT_TRUE(LocalNetwork(*IpAddr::Parse("169.254.1.1")));
  EXPECT_FALSE(LocalNetwork(*IpAddr::Parse("8.8.8.8")));
}

TEST_F(RecordTest, APlaceholderBecomesTheProcessThatStarts) {
  rec.Send(at(10s), P, ap("192.0.2.7:443"), 50, false, false);
  rec.Started(P, P + 1, at(9s), "C:\\x\\early.exe");  // started 1 s before the first send: the same
  auto st = rec.Status();
  EXPECT_EQ(st.Procs, 1);
  EXPECT_EQ(st.Sending, 1);
  auto s = sendsOf(P, at(9s));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Image, "early.exe");

  rec.Send(at(20s), P + 2, ap("192.0.2.7:443"), 50, false, false);
  rec.Started(P + 2, P + 1, at(21001ms), "late.exe");  // started more than 1 s after: another life
  EXPECT_EQ(rec.Status().Procs, 3);
}

TEST_F(RecordTest, ALaterReportOfALifeNamesItsNewImage) {
  rec.StartedSeq(P, P + 1, at(0s), "\\Device\\X\\bin\\sh", 7, 3);
  rec.StartedSeq(P, P + 1, at(0s), "Z:\\usr\\bin\\curl", 7, 3);  // it started another program
  running();
  auto s = rec.StartOf(P, at(1s));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Image, "Z:\\usr\\bin\\curl");
  rec.StartedSeq(P, P + 1, at(0s), "curl", 0, 0);  // a report that knows only the file name
  EXPECT_EQ(rec.StartOf(P, at(1s))->Image, "Z:\\usr\\bin\\curl");
}

TEST_F(RecordTest, NamesGoToTheProcessAndTheGlobalMapRotates) {
  started(P);
  started(P + 8);
  rec.Send(at(0s), P, ap("192.0.2.7:443"), 1, false, false);
  rec.Resolved(at(1s), P, "one.example", {*IpAddr::Parse("192.0.2.7")});
  rec.Resolved(at(2s), P, "one.example", {*IpAddr::Parse("192.0.2.7")});  // same newest name: kept once
  for (int i = 0; i < 4095; ++i)
    rec.Resolved(at(3s), P + 9, "filler.example", {*IpAddr::Parse(fmt::format("10.{}.{}.1", i / 256, i % 256))});
  // 4096 names: the next answer moves them all to the older generation.
  rec.Resolved(at(4s), P + 9, "new.example", {*IpAddr::Parse("198.51.100.1")});
  rec.Send(at(5s), P + 8, ap("192.0.2.7:443"), 1, false, false);
  auto s = sendsOf(P + 8);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Name, "one.example") << "found in the older generation";
  EXPECT_EQ(sendsOf(P)[0].Name, "one.example");
}

TEST_F(RecordTest, LapsesMergeOnlyWithTheSameReasonWithinASecond) {
  rec.Lost(at(0s), at(1s), "a");
  rec.Lost(at(1500ms), at(2s), "a");
  rec.Lost(at(2500ms), at(3s), "b");
  rec.Lost(at(10s), at(11s), "b");
  auto r = rec.Query({{}, at(-1h), at(1h)});
  ASSERT_EQ(r.Lapses.size(), 3u);
  EXPECT_TRUE(r.Lapses[0].To.Equal(at(2s)));
  EXPECT_EQ(r.Lapses[1].Why, "b");
  for (int i = 0; i < 1000; ++i) rec.Lost(at(std::chrono::seconds(100 + 10 * i)), at(std::chrono::seconds(101 + 10 * i)), "c");
  EXPECT_EQ(rec.Query({{}, at(-1h), at(24h)}).Lapses.size(), 1000u);
}

TEST_F(RecordTest, TrimDropsEndedAndPlaceholderLivesLeastRecentFirst) {
  // 10 000 running processes, 10 000 ended ones, then one more entry.
  for (std::uint32_t i = 0; i < 10'000; ++i) rec.Started(P + i, 1, at(0s), "run.exe");
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    rec.Started(P + 20'000 + i, 1, at(0s), "ended.exe");
    rec.Exited(P + 20'000 + i, at(0s), at(std::chrono::seconds(1 + i)));
  }
  EXPECT_EQ(rec.Status().Procs, 20'000);
  rec.Started(P + 40'000, 1, at(0s), "one-more.exe");
  EXPECT_EQ(rec.Status().Procs, 18'000);
  // The ended ones with the oldest last activity went; their latest is what the record forgot.
  auto r = rec.Query({{}, at(0s), at(24h)});
  EXPECT_TRUE(r.Forgot.Equal(at(std::chrono::seconds(2001))));
  EXPECT_FALSE(rec.StartOf(P + 20'000, at(1s)));

  // Fewer droppable entries than needed: all of them go and the count stays above the mark.
  Record full([this] { return now; });
  for (std::uint32_t i = 0; i < 19'999; ++i) full.Started(P + i, 1, at(0s), "run.exe");
  full.Send(at(0s), P + 30'000, ap("192.0.2.1:1"), 1, false, false);  // a placeholder
  full.Started(P + 30'001, 1, at(0s), "run.exe");
  EXPECT_EQ(full.Status().Procs, 20'000);
}

// A worst-case life: 64 IPv6 destinations of nine bursts each, and four long names for each of 32
// addresses; it starts at `start` and, when it ends, ends 20 s later.
void busyLife(Record& rec, std::uint32_t pid, const Time& start, bool ends) {
  rec.Started(pid, 1, start, "C:\\Program Files\\Busy Application\\busy.exe");
  for (int d = 0; d < 64; ++d) {
    auto to = ap(fmt::format("[2001:db8:{:x}::{:x}]:443", pid & 0xFFFF, d + 1));
    for (int b = 0; b < 9; ++b) rec.Send(start.Add(std::chrono::seconds(2 * b)), pid, to, 1000, false, false);
    if (d < 32)
      for (int n = 0; n < 4; ++n)
        rec.Resolved(start.Add(std::chrono::seconds(n)), pid, fmt::format("name-{}-of-a-busy-host-{}.example.com", n, d),
                     {to.Addr});
  }
  if (ends) rec.Exited(pid, start, start.Add(20s));
}

TEST_F(RecordTest, TheCapBoundsTheHeapAndKeepsTheNewest) {
  constexpr std::size_t kCap = 2 << 20;
  rec.SetCap(kCap);
  const auto heapBefore = heapInUse();
  const std::size_t keptBefore = detail::Kept::Heap().InUse();
  // Ended lives, 30 s apart: some five times what the cap holds.
  constexpr std::uint32_t kEnded = 200;
  auto startOf = [](std::uint32_t i) { return at(std::chrono::seconds(30 * i)); };
  for (std::uint32_t i = 0; i < kEnded; ++i) busyLife(rec, P + i, startOf(i), true);
  auto st = rec.Status();
  // The estimate the cap is held to follows what the record's own heap holds.
  const double kept = static_cast<double>(detail::Kept::Heap().InUse() - keptBefore);
  EXPECT_GE(static_cast<double>(st.Bytes), kept) << "the record holds more than its estimate says";
  EXPECT_LE(static_cast<double>(st.Bytes), kept * 1.5) << "the estimate wastes the cap";
  EXPECT_EQ(st.Cap, static_cast<std::int64_t>(kCap));
  EXPECT_LE(st.Bytes, st.Cap);
  EXPECT_LT(st.Procs, kEnded / 4);
  if (auto heap = heapInUse()) {
    EXPECT_LE(*heap - *heapBefore, kCap + kCap / 4) << "the estimate misses real heap: " << st.Bytes;
  }
  // The newest life is whole; the oldest is gone, and the record says what it forgot.
  EXPECT_EQ(sendsOf(P + kEnded - 1, startOf(kEnded - 1)).size(), 64u);
  EXPECT_EQ(sendsOf(P + kEnded - 1, startOf(kEnded - 1))[0].Bytes, 9000);
  EXPECT_THAT(sendsOf(P, startOf(0)), IsEmpty());
  auto r = rec.Query({{}, at(0s), at(24h)});
  EXPECT_TRUE(r.Forgot.After(startOf(0)));

  // Running lives: with no ended life left, their oldest destinations go; the lives stay.
  constexpr std::uint32_t kRunning = 60;
  for (std::uint32_t i = 0; i < kRunning; ++i) busyLife(rec, P + kEnded + i, startOf(kEnded + i), false);
  st = rec.Status();
  EXPECT_LE(st.Bytes, st.Cap);
  EXPECT_EQ(st.Procs, kRunning);
  if (auto heap = heapInUse()) {
    EXPECT_LE(*heap - *heapBefore, kCap + kCap / 4);
  }
  EXPECT_EQ(sendsOf(P + kEnded + kRunning - 1, startOf(kEnded + kRunning - 1)).size(), 64u);
  EXPECT_THAT(sendsOf(P + kEnded, startOf(kEnded)), IsEmpty());
  EXPECT_EQ(rec.RunningAt(P + kEnded, startOf(kEnded + 1)).Image, "C:\\Program Files\\Busy Application\\busy.exe");

  // A smaller cap takes effect at once; a larger one lets the record grow again.
  rec.SetCap(kCap / 2);
  EXPECT_LE(rec.Status().Bytes, static_cast<std::int64_t>(kCap / 2));
  rec.SetCap(kCap * 4);
  for (std::uint32_t i = 0; i < 100; ++i) busyLife(rec, P + 2 * kEnded + i, startOf(2 * kEnded + i), true);
  EXPECT_GT(rec.Status().Bytes, static_cast<std::int64_t>(kCap));
}

// Kept for hours among the short-lived blocks of everything else, the lives would keep the general
// heap's freed pages from going back to the system: they, their tables and names have a heap of
// their own.
TEST_F(RecordTest, LivesAndTheirTablesStayOutOfTheGeneralHeap) {
  auto signedDelta = [](std::size_t now, std::size_t then) {
    return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(then);
  };
  const auto mallocBefore = veq::testing::MallocInUse();
  const std::size_t keptBefore = detail::Kept::Heap().InUse();
  for (std::uint32_t i = 0; i < 20; ++i) busyLife(rec, P + i, at(std::chrono::seconds(30 * i)), i % 2 == 0);
  for (std::uint32_t i = 20; i < 2000; ++i) {
    rec.Started(P + i, P, at(std::chrono::seconds(i)), "C:\\Program Files\\Some Application\\helper.exe");
    rec.SawCommandLine(P + i, at(std::chrono::seconds(i)), "\"helper.exe\" --type=renderer --lang=en-US");
    rec.Exited(P + i, at(std::chrono::seconds(i)), at(std::chrono::seconds(i + 1)));
  }
  const std::int64_t held = rec.Status().Bytes;
  ASSERT_GT(held, 1 << 20);
  EXPECT_GT(signedDelta(detail::Kept::Heap().InUse(), keptBefore), held / 2);
  if (auto m = veq::testing::MallocInUse()) {
    EXPECT_LT(signedDelta(*m, *mallocBefore), held / 100) << "lives left in the general heap";
  }
  // What a forgotten life held goes back to the record's heap.
  rec.SetCap(0);
  EXPECT_LT(signedDelta(detail::Kept::Heap().InUse(), keptBefore), held / 4);
}

// Most lives send nothing, or once: the estimate follows what those hold too, and a life that sent
// nothing holds no tables for it.
TEST_F(RecordTest, TheEstimateFollowsLivesThatSendLittleOrNothing) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t pid)> life;
    std::size_t most;  // record heap a life may hold, at most
  } cases[] = {
      {"silent", [](std::uint32_t) {}, 384},
      {"one send", [this](std::uint32_t pid) { rec.Send(at(0s), pid, ap("192.0.2.9:443"), 100, false, false); }, 1280},
      {"one name", [this](std::uint32_t pid) { rec.Resolved(at(0s), pid, "one.example", {ap("192.0.2.9:1").Addr}); },
       1024},
  };
  std::uint32_t pid = P;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.SetCap(0);
    rec.SetCap(64 << 20);
    const std::size_t keptBefore = detail::Kept::Heap().InUse();
    const std::int64_t bytesBefore = rec.Status().Bytes;
    constexpr std::size_t kLives = 1000;
    for (std::size_t i = 0; i < kLives; ++i, ++pid) {
      rec.Started(pid, 1, at(0s), "C:\\Windows\\System32\\cmd.exe");
      c.life(pid);
    }
    const double kept = static_cast<double>(detail::Kept::Heap().InUse() - keptBefore);
    const double estimate = static_cast<double>(rec.Status().Bytes - bytesBefore);
    EXPECT_GE(estimate, kept) << "the record holds more than its estimate says";
    EXPECT_LE(estimate, kept * 1.5) << "the estimate wastes the cap";
    EXPECT_LE(kept / kLives, c.most);
  }
}

TEST_F(RecordTest, PruneForgetsEndedLivesAfterThreeHoursAndLapsesAfterADay) {
  rec.Started(P, 1, at(0s), "ended.exe");
  rec.Exited(P, at(0s), at(1s));
  rec.Started(P + 1, 1, at(0s), "running.exe");
  rec.Lost(at(0s), at(1s), "x");
  now = at(3h + 1s);
  rec.Prune();
  EXPECT_EQ(rec.Status().Procs, 2) << "exactly three hours: kept";
  now = at(3h + 1s + 1ns);
  rec.Prune();
  EXPECT_EQ(rec.Status().Procs, 1);
  now = at(25h);
  rec.Prune();
  EXPECT_THAT(rec.Query({{}, at(-1h), at(48h)}).Lapses, IsEmpty());
  EXPECT_EQ(rec.Status().Procs, 1) << "a running process stays";
}

TEST_F(RecordTest, StartOfNeedsOneLifeHeardThroughout) {
  rec.Started(P, 1, at(0s), "a.exe");
  EXPECT_FALSE(rec.StartOf(P, at(5s))) << "not running: nobody heard it throughout";
  running();
  rec.Started(P, 1, at(0s), "a.exe");  // learned again while running
  auto s = rec.StartOf(P, at(5s));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->At.Equal(at(0s)));
  EXPECT_FALSE(rec.StartOf(P, at(-2s))) << "before it started";
  rec.Lost(at(3s), at(4s), "dropped");
  EXPECT_FALSE(rec.StartOf(P, at(5s))) << "its exit may have gone unheard";
  rec.Exited(P, at(0s), at(4500ms));
  rec.Started(P, 1, at(4600ms), "b.exe");
  EXPECT_FALSE(rec.StartOf(P, at(4550ms))) << "two lives within a second of the moment";
  EXPECT_EQ(rec.RunningAt(P, at(2s)).Image, "a.exe");
}

TEST_F(RecordTest, ParentsBySequenceOrByTime) {
  running();
  // Two lives of the parent pid, both alive at the child's start, no sequence numbers: no parent.
  rec.Started(P + 1, 1, at(1s), "old.exe");
  rec.Started(P + 1, 1, at(2s), "new.exe");
  rec.Started(P, P + 1, at(3s), "child.exe");
  EXPECT_THAT(rec.Lineage(P, at(3s), 8), IsEmpty());
  // With sequence numbers the right life is named.
  rec.StartedSeq(P + 3, 1, at(1s), "a.exe", 10, 0);
  rec.StartedSeq(P + 3, 1, at(2s), "b.exe", 11, 0);
  rec.StartedSeq(P + 2, P + 3, at(3s), "child.exe", 12, 10);
  auto l = rec.Lineage(P + 2, at(3s), 8);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Image, "a.exe");
  // A parent that exited before the child started is not it; one that exited after is.
  rec.Started(P + 5, 1, at(0s), "gone.exe");
  rec.Exited(P + 5, at(0s), at(1s));
  rec.Started(P + 5, 1, at(1500ms), "later.exe");
  rec.Exited(P + 5, at(1500ms), at(10s));
  rec.Started(P + 4, P + 5, at(3s), "child.exe");
  l = rec.Lineage(P + 4, at(3s), 8);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Image, "later.exe");
  EXPECT_TRUE(l[0].Exit.Equal(at(10s)));
}

TEST_F(RecordTest, ALapseInTheParentsLifeCostsTheLink) {
  running();
  rec.Started(P + 1, 1, at(5s), "parent.exe");
  rec.Started(P, P + 1, at(10s), "child.exe");
  ASSERT_EQ(rec.Lineage(P, at(10s), 8).size(), 1u);
  rec.Lost(at(3s), at(4100ms), "dropped");  // within a second before the parent's start
  EXPECT_THAT(rec.Lineage(P, at(10s), 8), IsEmpty());
}

TEST_F(RecordTest, LineageEndsCompleteAtPidZeroOrASelfParent) {
  running();
  rec.Started(P + 2, 0, at(0s), "top.exe");
  rec.Started(P + 1, P + 2, at(1s), "mid.exe");
  rec.Started(P, P + 1, at(2s), "leaf.exe");
  rec.Started(P + 3, P + 3, at(0s), "self.exe");
  rec.Started(P + 4, P + 3, at(1s), "under-self.exe");
  int asked = 0;
  rec.Began(at(0s), [&](std::chrono::nanoseconds) { return ++asked, true; });
  auto l = rec.Lineage(P, at(2s), 8);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].Image, "top.exe");
  EXPECT_EQ(rec.Lineage(P + 4, at(1s), 8).size(), 1u);
  EXPECT_EQ(rec.Lineage(P, at(2s), 1).size(), 1u);
  EXPECT_EQ(asked, 0) << "a complete chain never waits for reports";
  // An incomplete one waits once and asks again.
  rec.Started(P + 6, P + 7, at(5s), "orphan.exe");
  EXPECT_THAT(rec.Lineage(P + 6, at(5s), 8), IsEmpty());
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(rec.Lineage(P, at(0s) , 8), IsEmpty()) << "no life started then";
  EXPECT_THAT(rec.Lineage(P, Time{}, 8), IsEmpty());
}

TEST_F(RecordTest, ServiceHostsAndTheTaskScheduler) {
  running();
  rec.Started(P + 1, 1, at(0s), "C:\\Windows\\System32\\SVCHOST.EXE");
  rec.SawCommandLine(P + 1, at(0s), "svchost.exe -k netsvcs -p -s Schedule");
  rec.Started(P, P + 1, at(1s), "task.exe");
  auto h = rec.ServiceHostOf(P, at(1s));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->PID, P + 1);
  EXPECT_TRUE(TaskScheduler(h->CmdLine));
  rec.Started(P + 2, 1, at(0s), "explorer.exe");
  rec.Started(P + 3, P + 2, at(1s), "x.exe");
  EXPECT_FALSE(rec.ServiceHostOf(P + 3, at(1s)));

  struct Case {
    std::string_view cmd;
    bool scheduler;
  } cases[] = {
      {"svchost.exe -k netsvcs -p -s Schedule", true},
      {"SVCHOST.EXE  -K   NETSVCS\t-P -S   schedule", true},
      {"svchost.exe -k netsvcs -p -s BITS", false},
      {"svchost.exe -k netsvcs", true},
      {"svchost.exe -k LocalService", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskScheduler(c.cmd), c.scheduler) << c.cmd;
}

TEST_F(RecordTest, StatusAndDnsResultText) {
  rec.Started(P, 1, at(0s), "a.exe");
  rec.Send(at(1s), P, ap("192.0.2.7:443"), 1, false, false);
  rec.Started(P + 1, 1, at(0s), "b.exe");
  auto st = rec.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Why, "it hasn't started");
  EXPECT_EQ(st.Procs, 2);
  EXPECT_EQ(st.Sending, 1);
  running();
  rec.Stopped(at(9s), "the service stopped");
  st = rec.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Why, "the service stopped");
  EXPECT_EQ(rec.Query({{}, at(0s), at(10s)}).Lapses.size(), 1u);

  auto addrs = DNSAddrs(" 192.0.2.7 ;::ffff:198.51.100.2;type: 5 x.example;;");
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[1].String(), "198.51.100.2");
}

}  // namespace
}  // namespace veq::netrec
