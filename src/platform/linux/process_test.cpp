// Job objects of the Linux implementation: what happens to held processes when the holder and
// its keeper are gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/iphlp.h"
#include "platform/linux/model.h"
#include "platform/linux/process_proc.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;
using veq::testing::ProcessRunning;
using veq::testing::ProcessStopped;
using veq::testing::WaitFor;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// A stop sent to a process held inside an open stays in its shared queue until the open
// returns: that pending stop is what makes the suspend certain without waiting for it.
TEST(SuspendRules, AStopPendingInTheSharedQueue) {
  struct Case {
    std::string name;
    std::string status;
    bool pending;
  };
  const Case cases[] = {
      {"SIGSTOP pending", "Name:\tr\nSigQ:\t1/63\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000040000\n", true},
      {"SIGSTOP among others", "Name:\tr\nShdPnd:\t0000000000044002\n", true},
      {"only another signal", "Name:\tr\nShdPnd:\t0000000000000100\n", false},
      {"no such line", "Name:\tr\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linux_impl::StopPendingIn(c.status), c.pending);
  }
}

// A process's effective user, as the label of its start and the rights to open it use it: also
// for a process that can't be dumped since it changed users (the files of its /proc folder then
// belong to root, the folder itself still to the user).
TEST(ProcessOwner, EffectiveUserOfAProcessThatChangedUsers) {
  if (!testing::ForkedChild::Root()) GTEST_SKIP() << "changing users needs root";
  constexpr unsigned kOther = 1000;
  auto child = testing::ForkedChild::Fork([](testing::ForkedChild& self) {
    if (!testing::ForkedChild::BecomeAccount(kOther)) return 1;
    self.Signal();
    return self.WaitGo(60s) ? 0 : 2;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitSignal(30s));
  const auto pid = static_cast<std::uint32_t>(child.Pid());
  EXPECT_EQ(linux_impl::EffectiveUid(pid), kOther);
  EXPECT_EQ(linux_impl::EffectiveUid(CurrentProcessId()), 0u);
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(linux_impl::EffectiveUid(pid), std::nullopt) << "a process that is gone has none";
}

// A stat line is read field by field after the last ')': a program's name may hold spaces and
// parentheses of its own.
TEST(ProcStatRules, FieldsAfterTheName) {
  // Fields 5 to 52, with utime (14) 77, stime (15) 88, the start (22) 987654, the exit code (52) 256.
  const std::string tail = " 5 6 7 8 9 10 11 12 13 77 88 16 17 18 19 20 21 987654 23 24 25 26 27 28 29 30 31 32 33 34 "
                           "35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 256\n";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string comm;
    char state;
    std::uint32_t ppid;
    std::uint64_t utime, stime, start;
    int exitCode;
  };
  const Case cases[] = {
      {"plain", "4242 (reader) S 17" + tail, true, "reader", 'S', 17, 77, 88, 987654, 256},
      {"name with spaces and parens", "4242 (a) (b c) T 9" + tail, true, "a) (b c", 'T', 9, 77, 88, 987654, 256},
      {"a short line ending at the start", "4242 (r) Z 1 5 6 7 8 9 10 11 12 13 77 88 16 17 18 19 20 21 555", true, "r",
       'Z', 1, 77, 88, 555, 0},
      {"cut before the start", "4242 (r) R 1 5 6 7 8 9 10 11 12 13 77 88 16 17 18 19 20 21", false, "", '?', 0, 0, 0, 0,
       0},
      {"no name", "4242 r R 1" + tail, false, "", '?', 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = linux_impl::ParseProcStat(c.text);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!st) continue;
    EXPECT_EQ(st->pid, 4242u);
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->ppid, c.ppid);
    EXPECT_EQ(st->utime, c.utime);
    EXPECT_EQ(st->stime, c.stime);
    EXPECT_EQ(st->startTicks, c.start);
    EXPECT_EQ(st->exitCode, c.exitCode);
  }
  auto self = linux_impl::ReadProcStat(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(getppid()));
}

class JobTest : public testing::MachineRootFixture {};

pid_t forkSleeper() {
  pid_t p = fork();
  if (p == 0) {
    for (;;) pause();
  }
  return p;
}

// The job folders of the holds a process made: "<holder>-<start>-<keeper>-<start>".
std::vector<std::string> jobFoldersOf(pid_t holder) {
  std::vector<std::string> out;
  for (const char* parent : {"/sys/fs/cgroup/unified/veq-holds", "/sys/fs/cgroup/veq-holds"}) {
    DIR* d = opendir(parent);
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(std::to_string(holder) + "-")) out.push_back(std::string(parent) + "/" + name);
    }
    closedir(d);
  }
  return out;
}

pid_t keeperOf(const std::string& folder) {
  std::string name = folder.substr(folder.rfind('/') + 1);
  std::size_t dash = 0;
  for (int i = 0; i < 2; ++i) dash = name.find('-', dash) + 1;
  int v = 0;
  std::from_chars(name.data() + dash, name.data() + name.size(), v);
  return v;
}

// The tables of a few processes hold exactly the rows those processes own: a socket of this
// process is listed with it among the asked ones and left out when only others are asked.
TEST(ConnectionTables, TheTablesOfAFewProcessesHoldOnlyTheirRows) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto parent = static_cast<std::uint32_t>(getppid());
  struct Case {
    std::string name;
    std::vector<std::uint32_t> pids;
    bool listed;
  };
  const Case cases[] = {
      {"this process among others", {parent, self}, true},
      {"only another process", {parent}, false},
      {"no process", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = GetExtendedTcpTableOf(kAfInet, c.pids);
    ASSERT_THAT(rows, IsOk());
    bool listed = false;
    for (const auto& r : *rows) {
      EXPECT_NE(std::find(c.pids.begin(), c.pids.end(), r.pid), c.pids.end()) << r.pid;
      if (r.localPort == port && r.state == 2 /* listening */) listed = listed || r.pid == self;
    }
    EXPECT_EQ(listed, c.listed);
  }
  close(s);
}

TEST_F(JobTest, StaleJobsOfADeadHolderAndKeeperAreCleanedUp) {
  if (JobFreezerKind() != "cgroup2") GTEST_SKIP() << "needs a cgroup2 hierarchy we may write (run as root)";
  pid_t victim = forkSleeper();
  ASSERT_GT(victim, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    // The holder: holds the victim and waits to be killed.
    close(ready[0]);
    auto h = OpenProcess(kProcessTerminate | kProcessSetQuota, static_cast<std::uint32_t>(victim));
    auto job = CreateJobObject();
    bool ok = h && job && AssignProcessToJobObject(*job, *h) && SetJobFreeze(*job, true).ok() &&
              SetJobKillOnClose(*job, true);
    char c = ok ? '1' : '0';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(static_cast<std::uint32_t>(victim)); }));

  auto folders = jobFoldersOf(holder);
  ASSERT_EQ(folders.size(), 1u);
  pid_t keeper = keeperOf(folders[0]);
  ASSERT_GT(keeper, 0);
  // Keeper first, then the holder: nobody is left to carry out kill on close.
  kill(keeper, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !ProcessRunning(static_cast<std::uint32_t>(keeper)); }));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Nobody ends the victim now but the clean-up (of this process, or of another test process's
  // first job, which may run first).
  CleanStaleJobs();  // (another test process may have cleaned it first)
  int status = 0;
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(jobFoldersOf(holder).empty());
}

TEST_F(JobTest, ClosingAJobWithKillOnCloseEndsItsProcesses) {
  pid_t a = forkSleeper();
  pid_t b = forkSleeper();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  {
    auto killJob = CreateJobObject();
    auto keepJob = CreateJobObject();
    ASSERT_TRUE(killJob && keepJob);
    auto ha = OpenProcess(kProcessTerminate | kProcessSetQuota, static_cast<std::uint32_t>(a));
    auto hb = OpenProcess(kProcessTerminate | kProcessSetQuota, static_cast<std::uint32_t>(b));
    ASSERT_TRUE(ha && hb);
    ASSERT_TRUE(AssignProcessToJobObject(*killJob, *ha));
    ASSERT_TRUE(AssignProcessToJobObject(*keepJob, *hb));
    EXPECT_EQ(SetJobFreeze(*killJob, true), ntstatus::kSuccess);
    EXPECT_EQ(SetJobFreeze(*keepJob, true), ntstatus::kSuccess);
    EXPECT_TRUE(SetJobKillOnClose(*killJob, true));
    EXPECT_TRUE(WaitFor([&] { return ProcessStopped(static_cast<std::uint32_t>(a)); }));
    EXPECT_TRUE(WaitFor([&] { return ProcessStopped(static_cast<std::uint32_t>(b)); }));
    // keepJob closes without kill on close and unfrozen: its process lives on.
    EXPECT_EQ(SetJobFreeze(*keepJob, false), ntstatus::kSuccess);
  }
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(static_cast<std::uint32_t>(b)); }));
  EXPECT_EQ(waitpid(b, &status, WNOHANG), 0);  // still running
  kill(b, SIGKILL);
  waitpid(b, nullptr, 0);
}

// Whether the keeper pid still names the process the folder was made for (same start ticks).
bool keeperIsOurs(const std::string& folder, pid_t keeper) {
  std::string name = folder.substr(folder.rfind('/') + 1);
  std::string want = name.substr(name.rfind('-') + 1);
  FILE* f = fopen(("/proc/" + std::to_string(keeper) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[1024] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string text(buf, n);
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Field 22 is the start time; the fields after the name begin with field 3.
  std::size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) pos = text.find(' ', pos) + 1;
  return text.substr(pos, text.find(' ', pos) - pos) == want;
}

TEST_F(JobTest, AHolderOutlivesALostKeeper) {
  if (JobFreezerKind() != "cgroup2") GTEST_SKIP() << "needs a cgroup2 hierarchy we may write (run as root)";
  pid_t a = forkSleeper();
  ASSERT_GT(a, 0);
  std::string folder;
  {
    auto job = CreateJobObject();
    ASSERT_TRUE(job);
    auto h = OpenProcess(kProcessTerminate | kProcessSetQuota, static_cast<std::uint32_t>(a));
    ASSERT_TRUE(h);
    ASSERT_TRUE(AssignProcessToJobObject(*job, *h));
    ASSERT_EQ(SetJobFreeze(*job, true), ntstatus::kSuccess);
    ASSERT_TRUE(SetJobKillOnClose(*job, true));
    ASSERT_TRUE(WaitFor([&] { return ProcessStopped(static_cast<std::uint32_t>(a)); }));
    // The folder of this job is the one that holds the process.
    for (const auto& f : jobFoldersOf(getpid())) {
      FILE* procs = fopen((f + "/cgroup.procs").c_str(), "r");
      if (!procs) continue;
      int pid = 0;
      while (fscanf(procs, "%d", &pid) == 1)
        if (pid == a) folder = f;
      fclose(procs);
    }
    ASSERT_FALSE(folder.empty());
    pid_t keeper = keeperOf(folder);
    ASSERT_GT(keeper, 0);
    ASSERT_TRUE(keeperIsOurs(folder, keeper));
    kill(keeper, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !ProcessRunning(static_cast<std::uint32_t>(keeper)); }));
    // Talking to a keeper that is gone must not end this process (no broken-pipe signal), and
    // kill on close is no longer promised.
    auto promised = SetJobKillOnClose(*job, true);
    ASSERT_THAT(promised, HasCode(codes::kInvalidHandle));
    EXPECT_TRUE(SetJobKillOnClose(*job, false));
    EXPECT_EQ(SetJobFreeze(*job, false), ntstatus::kSuccess);
  }
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(static_cast<std::uint32_t>(a)); }));
  int status = 0;
  EXPECT_EQ(waitpid(a, &status, WNOHANG), 0);  // released, so still running
  EXPECT_NE(access(folder.c_str(), F_OK), 0) << "the released job's folder is left behind";
  kill(a, SIGKILL);
  waitpid(a, nullptr, 0);
}

// The direct children of a process (its main thread's).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(), "r");
  if (!f) return out;
  int c = 0;
  while (fscanf(f, "%d", &c) == 1) out.push_back(c);
  fclose(f);
  return out;
}

pid_t parentOf(pid_t pid) {
  auto st = linux_impl::ReadProcStat(static_cast<std::uint32_t>(pid));
  return st ? static_cast<pid_t>(st->ppid) : -1;
}

// Jobs do not fork their holder (each fork made the holder's whole memory copy-on-write again):
// one starter process forks the keepers, and it ends with the holder.
TEST_F(JobTest, OneStarterForksTheKeepersAndEndsWithTheHolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    auto a = CreateJobObject();
    auto b = CreateJobObject();
    auto c = CreateJobObject();
    char ok = a && b && c ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  auto kids = childrenOf(holder);
  ASSERT_EQ(kids.size(), 1u) << "three jobs, one starter";
  const pid_t starter = kids[0];
  EXPECT_EQ(childrenOf(starter).size(), 3u) << "a keeper per job";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(WaitFor([&] { return !ProcessRunning(static_cast<std::uint32_t>(starter)); }, 30s));
}

// A starter that was killed is replaced at the next job, and that job holds as any other.
TEST_F(JobTest, ALostStarterIsReplaced) {
  if (JobFreezerKind() != "cgroup2") GTEST_SKIP() << "needs a cgroup2 hierarchy we may write (run as root)";
  auto first = CreateJobObject();  // kept open while its folder names its keeper
  ASSERT_TRUE(first);
  std::vector<std::string> before = jobFoldersOf(getpid());
  pid_t starter = -1;
  for (const auto& f : before)  // the live keepers' parent that is our child (not a keeper handed on)
    if (pid_t p = parentOf(keeperOf(f)); p > 1 && parentOf(p) == getpid()) starter = p;
  ASSERT_GT(starter, 1);
  kill(starter, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !ProcessRunning(static_cast<std::uint32_t>(starter)); }));

  pid_t a = forkSleeper();
  ASSERT_GT(a, 0);
  {
    auto job = CreateJobObject();
    ASSERT_THAT(job, IsOk());
    auto h = OpenProcess(kProcessTerminate | kProcessSetQuota, static_cast<std::uint32_t>(a));
    ASSERT_TRUE(h);
    ASSERT_TRUE(AssignProcessToJobObject(*job, *h));
    ASSERT_EQ(SetJobFreeze(*job, true), ntstatus::kSuccess);
    ASSERT_TRUE(SetJobKillOnClose(*job, true));
    EXPECT_TRUE(WaitFor([&] { return ProcessStopped(static_cast<std::uint32_t>(a)); }));
  }
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(JobTest, AssignNeedsTheRights) {
  pid_t a = forkSleeper();
  auto job = CreateJobObject();
  ASSERT_TRUE(job);
  auto h = OpenProcess(kProcessQueryLimitedInformation, static_cast<std::uint32_t>(a));
  ASSERT_TRUE(h);
  auto s = AssignProcessToJobObject(*job, *h);
  ASSERT_THAT(s, HasCode(codes::kAccessDenied));
  // A handle whose process has gone puts nothing in the job, whichever freezing the job uses.
  auto strong = OpenProcess(kProcessTerminate | kProcessSetQuota, static_cast<std::uint32_t>(a));
  ASSERT_TRUE(strong);
  kill(a, SIGKILL);
  waitpid(a, nullptr, 0);
  s = AssignProcessToJobObject(*job, *strong);
  ASSERT_THAT(s, HasCode(codes::kInvalidParameter));
}

}  // namespace
}  // namespace veq::platform

namespace veq::platform {
namespace {

class BootTest : public testing::MachineRootFixture {};

// Every process of one boot takes creation times from the first boot-time reading kept in the
// machine root, so a clock step between two processes' first readings can't make them disagree.
TEST_F(BootTest, CreationTimesUseTheBootTimeKeptForThisBoot) {
  std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r");
  if (!f) GTEST_SKIP() << "no boot id on this kernel";
  char id[64] = {};
  ASSERT_TRUE(std::fgets(id, sizeof id, f));
  std::fclose(f);
  std::string bootId(id);
  while (!bootId.empty() && bootId.back() == '\n') bootId.pop_back();

  // Another process of this boot saw a boot time 1000 s earlier (before a clock step).
  std::FILE* rec = std::fopen((root() + "/boot").c_str(), "w");
  ASSERT_TRUE(rec);
  std::FILE* stat = std::fopen("/proc/stat", "r");
  ASSERT_TRUE(stat);
  long long kernel = 0;
  char line[512];
  while (std::fgets(line, sizeof line, stat))
    if (std::sscanf(line, "btime %lld", &kernel) == 1) break;
  std::fclose(stat);
  ASSERT_GT(kernel, 0);
  std::fprintf(rec, "%s %lld\n", bootId.c_str(), kernel - 1000);
  std::fclose(rec);

  auto h = OpenProcess(kProcessQueryLimitedInformation, CurrentProcessId());
  ASSERT_TRUE(h);
  auto ct = GetProcessCreationTime(*h);
  ASSERT_TRUE(ct);
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t created = (*ct - 116444736000000000LL) / 10'000'000;
  // This process started less than an hour ago by the kernel's clock; by the kept boot time it
  // started 1000 s earlier than that.
  EXPECT_LT(created, now - 900);
  EXPECT_GT(created, now - 1000 - 3600);
}

// The list without names gives every process the parent and creation time the full snapshot
// and the process's own handle give it.
TEST_F(BootTest, TheListWithoutNamesAgreesWithTheSnapshot) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  auto h = OpenProcess(kProcessQueryLimitedInformation, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(h);
  auto created = GetProcessCreationTime(*h);
  auto lineage = ProcessLineage();
  auto snap = ProcessSnapshot();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(created);
  ASSERT_TRUE(lineage);
  ASSERT_TRUE(snap);
  auto find = [](const std::vector<ProcessEntry>& list, std::uint32_t pid) -> const ProcessEntry* {
    for (const auto& e : list)
      if (e.pid == pid) return &e;
    return nullptr;
  };
  const ProcessEntry* mine = find(*lineage, static_cast<std::uint32_t>(child));
  const ProcessEntry* full = find(*snap, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(mine);
  ASSERT_TRUE(full);
  EXPECT_EQ(mine->ppid, CurrentProcessId());
  EXPECT_EQ(mine->createTime, *created);
  EXPECT_EQ(full->createTime, *created);
  EXPECT_TRUE(mine->exeFile.empty());
  EXPECT_FALSE(full->exeFile.empty());
  EXPECT_TRUE(find(*lineage, CurrentProcessId()));
}

}  // namespace
}  // namespace veq::platform
