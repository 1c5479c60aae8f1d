// Oplocks of the Linux implementation: a real child process held inside its open until the
// owner lets go, refused grants while the file is open elsewhere, a dead owner, a vanished file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/oplock_proc.h"
#include "platform/oplock.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;
using veq::testing::ForkedChild;
using veq::testing::WaitFor;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// The times taken here are compared with ones the child prints, which works because steady_clock
// on Linux reads the monotonic clock shared by the processes of one machine, not a count private
// to each process.
std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "opened <t0> <t1> <ok>" → t1, or -1 when the open failed or the line is something else.
std::int64_t openedAt(const std::optional<std::string>& line) {
  if (!line || !line->starts_with("opened ") || !line->ends_with(" 1")) return -1;
  // "opened " fills indexes 0 to 6, so the search starts at the first digit of t0 and finds the
  // space before t1. In "opened 100 250 1" that space is at 10 and parsing starts at 11.
  auto second = line->find(' ', 7);
  std::int64_t t1 = -1;
  // Parsing stops at the first character that is no digit, so the trailing " 1" is left alone. If
  // no number can be read, t1 keeps its -1 and callers that want a time above 0 fail.
  std::from_chars(line->data() + second + 1, line->data() + line->size(), t1);
  return t1;
}

// The kernel's state letter of the process's main thread.
char stateOf(std::uint32_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses before the state and may itself hold spaces or a ')',
  // so only the last ')' is a sure mark. In "42 (a) b) D 1" the letter is two places after it. A
  // process that is gone gives empty text and so '?', which matches no state waited for.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class OplockTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // The skip returns from SetUp and keeps the test body from running, so the bait file is
    // written only when the tests can really run.
    if (geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
    std::ofstream(Host(kFile)) << "bait";
  }
  // Starts the child and reads its "ready" line. Taking that line here matters: the next ReadLine
  // of a test must get the answer to its own command, not the greeting.
  void startOpener(ChildProcess& c) {
    ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "opener", Host(kFile)}));
    auto ready = c.ReadLine();
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
  }
  static constexpr char kFile[] = "C:\\Users\\Public\\bait.txt";
};

TEST_F(OplockTest, OpenerIsHeldUntilReleaseAndNamedWithItsAccess) {
  struct Case {
    std::string name;
    std::string command;
    std::uint32_t access;
  };
  const Case cases[] = {
      {"read", "open", kGenericRead},
      {"write", "openw", kGenericWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    startOpener(child);
    // The oplock is asked for after the child is up but before it is told to open. The file is
    // then free when the grant is decided, and the open is sure to meet the guard.
    auto lock = RequestOplock(kFile);
    ASSERT_THAT(lock, IsOk());
    ASSERT_TRUE(child.WriteLine(c.command));
    // A default stop_token can never be stopped, so this wait ends only with a break or an error.
    // The outer value tells whether the wait worked, the inner one whether there was a break.
    auto brk = lock->WaitForBreak(std::stop_token{});
    ASSERT_TRUE(brk && *brk);
    EXPECT_EQ((*brk)->Opener, child.pid());
    EXPECT_NE((*brk)->OpenerThread, 0u);
    EXPECT_EQ((*brk)->Flags, kOplockOutputModesProvided);
    EXPECT_EQ((*brk)->AccessMode, c.access);

    // Held inside open(): an uninterruptible wait the thread list shows as Waiting/Executive,
    // begun around the tick of the break (the scheduler's clock may stray from the monotonic
    // one by some ticks; a wrong unit would be off by far more).
    ASSERT_TRUE(WaitFor([&] { return stateOf(child.pid()) == 'D'; }));
    // Read only once the child is seen blocked, and right before the process list is taken, so
    // that the two tick values lie close together.
    std::uint32_t tick = InterruptTickCount();
    auto procs = QuerySystemProcesses([&](std::uint32_t pid) { return pid == child.pid(); });
    ASSERT_TRUE(procs && procs->size() == 1 && !(*procs)[0].threads.empty());
    const auto& t = (*procs)[0].threads[0];
    EXPECT_EQ(t.state, 5u);
    EXPECT_EQ(t.waitReason, 0u);
    // The difference is taken as a signed number, so it may fall on either side of zero and
    // survives a wrap of the counter. With waitTime 990 and tick 1000, d is -10 and the message
    // says 10 ticks before now; with 5 and 0xFFFFFFFE it is 7.
    auto d = static_cast<std::int32_t>(t.waitTime - tick);
    EXPECT_LE(std::abs(d), 64) << "wait began " << -d << " ticks before now";

    // Taken before Release, never after: the child may return from its open while Release is still
    // running, and a later reading could then exceed a correct t1.
    std::int64_t releasedAt = monoNs();
    lock->Release();
    std::int64_t t1 = openedAt(child.ReadLine());
    ASSERT_GT(t1, 0);
    EXPECT_GE(t1, releasedAt) << "the open returned before the break was acknowledged";
    EXPECT_TRUE(lock->Users().empty());
  }
}

TEST_F(OplockTest, NotGrantedWhileAnotherProcessHoldsTheFile) {
  ChildProcess child;
  startOpener(child);
  ASSERT_TRUE(child.WriteLine("hold"));
  ASSERT_EQ(child.ReadLine(), "held");

  const std::uint32_t self = CurrentProcessId();
  auto users = FileUsers(kFile);
  // The expected list is in ascending order of process id, hence min and max: self 57 and child 40
  // give {40, 57}. The calling process is expected in it although it has not asked for an oplock
  // yet.
  EXPECT_EQ(users, (std::vector<std::uint32_t>{std::min(self, child.pid()), std::max(self, child.pid())}));
  auto refused = RequestOplock(kFile);
  ASSERT_THAT(refused, HasCode(codes::kOplockNotGranted));

  ASSERT_TRUE(child.WriteLine("drop"));
  // The answer is awaited before asking again; otherwise the request could race with the child's
  // letting go and be refused once more.
  ASSERT_EQ(child.ReadLine(), "dropped");
  EXPECT_EQ(FileUsers(kFile), std::vector<std::uint32_t>{self});
  auto granted = RequestOplock(kFile);
  ASSERT_THAT(granted, IsOk());
  EXPECT_EQ(granted->Users(), std::vector<std::uint32_t>{self});
  // For a path with no file the user list is simply empty, while asking for an oplock on the same
  // path is an error with its own code.
  EXPECT_TRUE(FileUsers("C:\\Users\\Public\\nothing.txt").empty());

  auto missing = RequestOplock("C:\\Users\\Public\\nothing.txt");
  ASSERT_THAT(missing, HasCode(codes::kFileNotFound));
}

TEST_F(OplockTest, SeveralAskedAtOnceAreRefusedOnlyWhereTheFileIsHeldElsewhere) {
  const std::string files[] = {"C:\\Users\\Public\\a.txt", "C:\\Users\\Public\\held.txt",
                               "C:\\Users\\Public\\c.txt"};
  for (const auto& f : files) std::ofstream(Host(f)) << "bait";
  ChildProcess holder, heldOpener, freeOpener;
  ASSERT_TRUE(holder.Start({VEQ_PROC_CHILD, "opener", Host(files[1])}));
  // Two children share files[1]: one keeps it open so that the request is refused, the other stays
  // idle until later, when it shows what a refusal means for a new opener.
  ASSERT_TRUE(heldOpener.Start({VEQ_PROC_CHILD, "opener", Host(files[1])}));
  ASSERT_TRUE(freeOpener.Start({VEQ_PROC_CHILD, "opener", Host(files[2])}));
  for (auto* c : {&holder, &heldOpener, &freeOpener}) ASSERT_TRUE(c->ReadLine());
  ASSERT_TRUE(holder.WriteLine("hold"));
  ASSERT_EQ(holder.ReadLine(), "held");

  // Answers come back in the order asked, one for each request, and one refusal does not spoil the
  // others. Indexes 0 and 2 must be granted between and beside the two failures at 1 and 3.
  const OplockRequest asked[] = {{files[0], std::nullopt}, {files[1], std::nullopt}, {files[2], std::nullopt},
                                 {"C:\\Users\\Public\\nothing.txt", std::nullopt}};
  auto got = RequestOplocks(asked);
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    bool granted;
    ErrorCode code;
  };
  const Want want[] = {{true, 0}, {false, codes::kOplockNotGranted}, {true, 0}, {false, codes::kFileNotFound}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].has_value(), want[i].granted) << (got[i] ? "granted" : got[i].error().message());
    // Only a refused entry carries an error to compare; the 0 in the granted rows is a filler that
    // is not looked at.
    if (!got[i]) {
      EXPECT_THAT(got[i], HasCode(want[i].code));
    }
  }

  // The refused file is not guarded at all: its next opener goes on unasked.
  ASSERT_TRUE(heldOpener.WriteLine("open"));
  EXPECT_GT(openedAt(heldOpener.ReadLine()), 0);
  // A granted one holds its opener until the break is acknowledged.
  ASSERT_TRUE(freeOpener.WriteLine("open"));
  auto brk = got[2]->WaitForBreak(std::stop_token{});
  ASSERT_TRUE(brk && *brk);
  EXPECT_EQ((*brk)->Opener, freeOpener.pid());
  // The time is taken before acknowledging, so an open that returned earlier than this was not
  // held by the oplock.
  std::int64_t ackAt = monoNs();
  ASSERT_TRUE(got[2]->Acknowledge());
  EXPECT_GE(openedAt(freeOpener.ReadLine()), ackAt);
}

TEST_F(OplockTest, EveryOpenerWaitingOnTheBreakGoesOnAtRelease) {
  ChildProcess first, second;
  startOpener(first);
  startOpener(second);
  auto lock = RequestOplock(kFile);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(first.WriteLine("open"));
  auto brk = lock->WaitForBreak(std::stop_token{});
  ASSERT_TRUE(brk && *brk);
  EXPECT_EQ((*brk)->Opener, first.pid());
  ASSERT_TRUE(second.WriteLine("open"));  // meets the break in progress: waits as well
  // The second opener must be seen blocked before the release. Were it still on its way to the
  // open, it could arrive after the guard was gone and succeed without having waited at all.
  ASSERT_TRUE(WaitFor([&] { return stateOf(second.pid()) == 'D'; }));
  lock->Release();
  EXPECT_GT(openedAt(first.ReadLine()), 0);
  EXPECT_GT(openedAt(second.ReadLine()), 0) << "an opener queued behind the break was left waiting";
}

TEST_F(OplockTest, AnOwnerThatDiesLetsThePendingOpenThrough) {
  ChildProcess opener;
  startOpener(opener);
  // The owner has to be a process of its own, since the test kills it. It signals twice: once when
  // the oplock is granted, once when it has the break in hand. On an early return the signal due
  // next is not sent, so the parent's wait for it cannot succeed.
  auto owner = ForkedChild::Fork([](ForkedChild& self) {
    auto lock = RequestOplock(kFile);
    if (!lock) return 1;
    self.Signal();
    auto brk = lock->WaitForBreak(std::stop_token{});
    if (!brk || !*brk) return 2;
    self.Signal();
    (void)self.WaitGo(60s);  // killed before this ends
    return 0;
  });
  // The opener is told to open only after the first signal; an earlier open could finish before
  // there was an oplock to break.
  ASSERT_TRUE(owner.WaitSignal(10s));
  ASSERT_TRUE(opener.WriteLine("open"));
  ASSERT_TRUE(owner.WaitSignal(10s));  // the owner holds the break
  ASSERT_TRUE(WaitFor([&] { return stateOf(opener.pid()) == 'D'; }));
  // Death closes the owner's descriptors. When the last descriptor of a fanotify group closes, the
  // kernel allows the permission events still unanswered, which is what frees the opener without
  // anybody acknowledging.
  owner.Kill();
  EXPECT_GT(openedAt(opener.ReadLine()), 0);
}

// Told as the name changes, not at the next look of a timer (the wait here ends well before it).
TEST_F(OplockTest, AFileThatLeavesItsPathBreaksAsADelete) {
  struct Case {
    std::string name;
    std::function<int(const std::string&)> leave;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& host) { return ::unlink(host.c_str()); }},
      {"renamed away", [](const std::string& host) { return ::rename(host.c_str(), (host + ".old").c_str()); }},
      {"another file put in its place",
       [](const std::string& host) {
         // The new file is written beside the old one and renamed over it. That swaps the file
         // behind the path in one step, while writing to the path itself would keep the same file
         // and only change its content.
         std::ofstream(host + ".new") << "other";
         return ::rename((host + ".new").c_str(), host.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, because the round before may have deleted or renamed the file
    // and an oplock needs one to exist.
    std::ofstream(Host(kFile)) << "secret";
    auto lock = RequestOplock(kFile);
    ASSERT_THAT(lock, IsOk());
    ASSERT_EQ(c.leave(Host(kFile)), 0);
    // The wait takes a span of pointers, so a named pointer is needed whose address can serve as
    // an array of one.
    Oplock* one = &*lock;
    auto brk = WaitForAnyBreak(std::span<Oplock* const>(&one, 1), std::stop_token{}, 30s);
    ASSERT_TRUE(brk && *brk);
    EXPECT_EQ((*brk)->Break.AccessMode, kAccessDelete);
    // Nobody opened the file, so there is no process to name and the opener is 0. Code that reads
    // a delete break must not treat that as a process id.
    EXPECT_EQ((*brk)->Break.Opener, 0u);
    lock->Release();
    // Only the renaming case leaves this file; for the others the call finds nothing and does no
    // harm, since remove reports a missing file by its return value.
    std::filesystem::remove(Host(kFile) + ".old");
  }
}

TEST_F(OplockTest, OpensThatMustNotWaitFailDuringABreak) {
  ChildProcess child;
  startOpener(child);
  auto lock = RequestOplock(kFile);
  ASSERT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(::stat(Host(kFile).c_str(), &st), 0);
  // The marker is named after the host file's device and inode in hex, not after its path: device
  // 2049 and inode 255 give "801-ff". That is why the host file is looked up with stat first.
  std::string marker = fmt::format("{}/oplocks/{:x}-{:x}", root(), st.st_dev, st.st_ino);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  ASSERT_TRUE(child.WriteLine("open"));
  ASSERT_TRUE(lock->WaitForBreak(std::stop_token{}));
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "no break-in-progress marker while the opener is held";
  lock->Release();
  // Looked at right after Release and without a retry, so the marker has to be gone by the time
  // Release returns. The checks before and after the break show that it lives only as long as the
  // break does.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  EXPECT_GT(openedAt(child.ReadLine()), 0);
}

TEST_F(OplockTest, AStopEndsTheWait) {
  auto lock = RequestOplock(kFile);
  ASSERT_TRUE(lock);
  std::stop_source stop;
  // The stop may come before the wait begins or in the middle of it, and both must end it. The
  // thread is declared after the stop source, so it is joined before the source it uses goes away.
  std::jthread stopper([&] { stop.request_stop(); });
  auto brk = lock->WaitForBreak(stop.get_token());
  ASSERT_TRUE(brk);
  // A stopped wait is a success with no break inside, not an error, so callers have to look at
  // both levels.
  EXPECT_FALSE(brk->has_value());
}

TEST_F(OplockTest, OneGroupServesEveryOplockAndOneWaitTellsWhichBroke) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Counted as a difference from this start value, so groups the process may already have do not
  // disturb the result.
  const int before = veq::testing::FanotifyGroupsOf(self);
  std::vector<Oplock> locks;
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(fmt::format("C:\\Users\\Public\\bait{}.txt", i));
    std::ofstream(Host(files.back())) << "bait";
    auto lock = RequestOplock(files.back());
    ASSERT_THAT(lock, IsOk());
    // The oplock is moved into the vector, and moved again when the vector grows, so it has to go
    // on working from a new address.
    locks.push_back(std::move(*lock));
  }
  EXPECT_EQ(veq::testing::FanotifyGroupsOf(self), before + 1);

  ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "opener", Host(files[7])}));
  ASSERT_TRUE(child.ReadLine());
  ASSERT_TRUE(child.WriteLine("open"));
  std::vector<Oplock*> all;
  // The pointers are collected only once the vector is full; taken inside the first loop they
  // would dangle as soon as it grew.
  for (auto& l : locks) all.push_back(&l);
  std::uint32_t named = 0;
  auto got = WaitForAnyBreak(all, std::stop_token{}, 30s, [&](std::size_t, std::uint32_t opener) { named = opener; });
  ASSERT_TRUE(got && *got) << (got ? "timed out" : got.error().message());
  // The index is the place in the list passed to the wait. It is 7 because the child opens
  // files[7] and both vectors were filled in the same order.
  EXPECT_EQ((*got)->Index, 7u);
  EXPECT_EQ((*got)->Break.Opener, child.pid());
  EXPECT_EQ(named, child.pid()) << "the opener is named before the break is read whole";
  EXPECT_EQ(stateOf(child.pid()), 'D');
  ASSERT_TRUE(locks[7].Acknowledge());
  EXPECT_GT(openedAt(child.ReadLine()), 0);
  locks.clear();
  EXPECT_EQ(veq::testing::FanotifyGroupsOf(self), before) << "the group outlived its last oplock";
}

// Whether this process may raise a thread to real-time priority.
bool realTimeAllowed() {
  bool ok = false;
  // Tried on a throwaway thread, because on Linux the call with 0 changes the calling thread only;
  // the test's own thread keeps its policy. The join comes before ok is read, so there is no race
  // on it.
  std::thread([&] {
    sched_param rt{};
    rt.sched_priority = 1;
    ok = ::sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
  }).join();
  return ok;
}

// The kernel reports the reset-on-fork flag mixed into the policy number, so it is masked off
// before comparing. A tid of 0 means the calling thread.
int policyOf(pid_t tid) { return ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK; }

// The waiting thread is raised while it waits and until the opener is named, and is ordinary
// again for the rest of the break and once the wait ends; a thread of a policy of its own keeps it.
TEST_F(OplockTest, TheWaitIsUrgentOnlyUntilTheOpenerIsNamed) {
  if (!realTimeAllowed()) GTEST_SKIP() << "no right to raise a thread to real-time priority";
  struct Case {
    std::string name;
    int policy;   // the waiting thread's own
    bool open;    // an opener breaks the oplock, else the wait is stopped
    int waiting;  // while it waits
    int named;    // in the named callback (-1: not called)
  };
  const Case cases[] = {
      {"a break", SCHED_OTHER, true, SCHED_FIFO, SCHED_FIFO},
      {"stopped without a break", SCHED_OTHER, false, SCHED_FIFO, -1},
      {"a policy of its own", SCHED_BATCH, true, SCHED_BATCH, SCHED_BATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    startOpener(child);
    auto lock = RequestOplock(kFile);
    ASSERT_THAT(lock, IsOk());
    std::atomic<pid_t> tid{0};
    // Both start at -1, which is no policy. If the callback is not called, named keeps it and
    // matches the -1 of the stopped case.
    std::atomic<int> named{-1}, after{-1};
    std::stop_source stop;
    std::thread waiter([&] {
      sched_param none{};
      (void)::sched_setscheduler(0, c.policy, &none);  // a policy not taken shows in the checks below
      // Published only after the thread has set its own policy, so the main thread, which waits
      // for a tid other than 0, does not look at the policy too early.
      tid = ::gettid();
      Oplock* one = &*lock;
      (void)WaitForAnyBreak(std::span<Oplock* const>(&one, 1), stop.get_token(), 30s,
                            [&](std::size_t, std::uint32_t) { named = policyOf(0); });
      // Read without the mask on purpose of the comparison below: a reset-on-fork flag left behind
      // would make it differ from the thread's own policy.
      after = ::sched_getscheduler(0);
    });
    // From the thread's start to its join the checks are EXPECT, not ASSERT. An early return would
    // destroy a thread that can still be joined, which ends the whole program.
    EXPECT_TRUE(WaitFor([&] { return tid != 0 && policyOf(tid) == c.waiting; }));
    // EXPECT_TRUE expands to a complete if with its own else, so the else that follows belongs to
    // the test of c.open.
    if (c.open) EXPECT_TRUE(child.WriteLine("open"));
    else stop.request_stop();
    waiter.join();
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(after, c.policy);
    if (c.open) {
      ASSERT_TRUE(lock->Acknowledge());
      EXPECT_GT(openedAt(child.ReadLine()), 0);
    }
  }
}

TEST_F(OplockTest, AnAcknowledgedOplockGoesOnGuardingWhileItsOpenerHoldsTheFile) {
  ChildProcess holder, second, third;
  startOpener(holder);
  startOpener(second);
  startOpener(third);
  auto lock = RequestOplock(kFile);
  ASSERT_THAT(lock, IsOk());
  ASSERT_TRUE(holder.WriteLine("hold"));
  auto brk = lock->WaitForBreak(std::stop_token{});
  ASSERT_TRUE(brk && *brk);
  EXPECT_EQ((*brk)->Opener, holder.pid());
  EXPECT_FALSE(lock->Acknowledge() && lock->Acknowledge()) << "a second acknowledgement of one break";
  // The answer shows that the acknowledgement let the open through. From here on the holder keeps
  // the file open, which is the state the rest of the test needs.
  ASSERT_EQ(holder.ReadLine(), "held");

  // Two openers at once while the holder keeps the file: each is a break of its own, held until
  // its own acknowledgement.
  ASSERT_TRUE(second.WriteLine("open"));
  // Each opener is seen blocked before the next step, so both opens are pending before the first
  // wait begins and neither can arrive late as a plain single break.
  ASSERT_TRUE(WaitFor([&] { return stateOf(second.pid()) == 'D'; }));
  ASSERT_TRUE(third.WriteLine("open"));
  ASSERT_TRUE(WaitFor([&] { return stateOf(third.pid()) == 'D'; }));
  // A break that took both opens at once leaves none for the second wait, which then ends unbroken.
  std::set<std::uint32_t> openers;
  Oplock* one = &*lock;
  for (int i = 0; i < 2; ++i) {
    auto next = WaitForAnyBreak(std::span<Oplock* const>(&one, 1), std::stop_token{}, 30s);
    ASSERT_TRUE(next && *next) << "break " << i + 1 << " never came";
    const std::uint32_t opener = (*next)->Break.Opener;
    // Which opener is reported first is not assumed. The set is compared after the loop, so the
    // same process named twice would leave one entry and fail.
    openers.insert(opener);
    std::int64_t ackAt = monoNs();
    ChildProcess& c = opener == second.pid() ? second : third;
    // Every answer of the group wakes its waiters for a moment; this one goes back to its wait.
    EXPECT_TRUE(WaitFor([&] { return stateOf(c.pid()) == 'D'; }));
    ASSERT_TRUE(lock->Acknowledge());
    EXPECT_GE(openedAt(c.ReadLine()), ackAt) << "the open returned before its own acknowledgement";
  }
  EXPECT_EQ(openers, (std::set<std::uint32_t>{second.pid(), third.pid()}));
}

TEST_F(OplockTest, ALinkOrAnotherFileAtThePathIsNeverGuarded) {
  std::ofstream(Host("C:\\Users\\Public\\real.txt")) << "a person's file";
  std::ofstream(Host("C:\\Users\\Public\\other.txt")) << "another";
  // A folder on the way swapped for a link to another folder, whose file is the one asked for.
  ASSERT_EQ(::mkdir(Host("C:\\Users\\Public\\theirs").c_str(), 0700), 0);
  std::ofstream(Host("C:\\Users\\Public\\theirs\\secret.txt")) << "another account's";
  ASSERT_EQ(::symlink(Host("C:\\Users\\Public\\theirs").c_str(), Host("C:\\Users\\Public\\way").c_str()), 0);
  ASSERT_EQ(::symlink(Host("C:\\Users\\Public\\real.txt").c_str(), Host("C:\\Users\\Public\\link.txt").c_str()), 0);
  // A hard link is a second name for the same inode, so real.txt and twin.txt have the same file
  // ID and a link count of 2.
  ASSERT_EQ(::link(Host("C:\\Users\\Public\\real.txt").c_str(), Host("C:\\Users\\Public\\twin.txt").c_str()), 0);
  // Builds the ID a caller would pass along: the volume serial comes from the platform's own file
  // information, the file number from the inode of the host file.
  auto id = [&](const char* win) {
    struct stat st {};
    EXPECT_EQ(::stat(Host(win).c_str(), &st), 0);
    auto h = OpenForAttributes(win);
    EXPECT_TRUE(h);
    auto info = GetFileInformationByHandle(*h);
    EXPECT_TRUE(info);
    return OplockFileId{info->VolumeSerialNumber, static_cast<std::uint64_t>(st.st_ino)};
  };
  struct Case {
    std::string name;
    std::string path;
    std::optional<OplockFileId> expect;
    ErrorCode code;  // kNone: granted
  };
  // An expected ID makes up for a second name, as the caller has then said which file is meant. It
  // does not make up for a link on the way, even when the link leads to that very file, and a
  // different ID is refused on an otherwise plain path.
  const Case cases[] = {
      {"a symbolic link", "C:\\Users\\Public\\link.txt", std::nullopt, codes::kStopLoopingReparse},
      {"a file with a second name", "C:\\Users\\Public\\twin.txt", std::nullopt, codes::kCantAccessFile},
      {"a file with a second name asked for by its ID", "C:\\Users\\Public\\twin.txt",
       id("C:\\Users\\Public\\real.txt"), codes::kNone},
      {"a link on the way", "C:\\Users\\Public\\way\\secret.txt", std::nullopt, codes::kStopLoopingReparse},
      {"a link on the way to the file asked for", "C:\\Users\\Public\\way\\secret.txt",
       id("C:\\Users\\Public\\theirs\\secret.txt"), codes::kStopLoopingReparse},
      {"another file than the one asked for", kFile, id("C:\\Users\\Public\\other.txt"), codes::kCantAccessFile},
      {"the file asked for", kFile, id(kFile), codes::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A granted oplock ends with its round, so the next case does not run into it.
    auto lock = RequestOplock(c.path, c.expect);
    if (c.code == codes::kNone) {
      EXPECT_THAT(lock, IsOk());
      continue;
    }
    ASSERT_THAT(lock, HasCode(c.code));
  }
}

TEST(OplockRules, OpenFlagsFromTheSyscallLine) {
  struct Case {
    std::string name;
    std::string line;
    std::optional<std::uint64_t> flags;
  };
  // The line holds the call number and then its arguments; for openat the flags are the third
  // argument, after the folder and the path. 0x241 is 0x200 + 0x40 + 0x1: truncate, create, write
  // only. A result of 0 is a real answer, read only, and must stay distinct from no answer.
  const Case cases[] = {
      {"openat read", "257 0xffffff9c 0x7ffd1234 0x0 0x0 0x0 0x0 0x7ffd0000 0x7f00", 0},
      {"openat write trunc", "257 0xffffff9c 0x7ffd1234 0x241 0x1b6 0x0 0x0 0x7ffd0000 0x7f00", 0x241},
      {"another call", "0 0x3 0x7ffd1234 0x1000 0x0 0x0 0x0 0x7ffd0000 0x7f00", std::nullopt},
      {"running", "running", std::nullopt},
      {"too short", "257 0xffffff9c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of the wanted call is passed in, so a line of another call, here 0, gives nothing
    // even though its third argument would parse.
    EXPECT_EQ(linux_impl::OpenFlagsFromSyscall(c.line, 257), c.flags);
  }
}

TEST(OplockRules, AccessOfOpenFlags) {
  struct Case {
    std::string name;
    std::uint64_t flags;
    std::uint32_t access;
  };
  // O_RDONLY is 0 and cannot be tested as a bit; the access mode has to be compared as a whole.
  // Truncating changes the file, so it counts as writing even with a read-only open, while
  // O_APPEND adds nothing to O_WRONLY.
  const Case cases[] = {
      {"read only", O_RDONLY, kGenericRead},
      {"write only", O_WRONLY | O_APPEND, kGenericWrite},
      {"read write", O_RDWR, kGenericRead | kGenericWrite},
      {"truncating read", O_RDONLY | O_TRUNC, kGenericRead | kGenericWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linux_impl::AccessFromOpenFlags(c.flags), c.access);
  }
}

}  // namespace
}  // namespace veq::platform
