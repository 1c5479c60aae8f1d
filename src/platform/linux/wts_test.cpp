#include "platform/wts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"
#include "platform/privilege.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using veq::testing::WaitFor;
using namespace std::chrono_literals;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class WtsTest : public veq::testing::MachineRootFixture {
 protected:
  void TearDown() override {
    OverrideCurrentTokenForTests(std::nullopt);
    MachineRootFixture::TearDown();
  }
};

std::string ReadLine(PipeEnd& out) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto got = out.Read(256);
    if (!got || got->empty()) break;
    line += *got;
  }
  return line;
}

std::set<std::string> Fds(std::uint32_t pid) {
  std::set<std::string> out;
  auto dir = ReadDir(WinPathOf("/proc/" + std::to_string(pid) + "/fd"));
  if (dir)
    for (const auto& e : *dir) out.insert(e.name);
  return out;
}

// The pipe identity that an fd of a process points at ("pipe:[inode]").
std::string FdTarget(std::uint32_t pid, int fd) {
  char buf[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
std::string PipeId(const PipeEnd& p) {
  return FdTarget(static_cast<std::uint32_t>(getpid()), static_cast<int>(p.native()));
}

TEST_F(WtsTest, WithoutASessionFileEveryPersonHasAnActiveSession) {
  auto alex = AddPerson("alex", 1000, false);
  auto sam = AddPerson("sam", 1001, true);
  auto list = WTSEnumerateSessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].SessionId, 0u);
  EXPECT_NE((*list)[0].State, WtsConnectState::Active);
  EXPECT_EQ((*list)[1].SessionId, alex.session);
  EXPECT_EQ((*list)[2].State, WtsConnectState::Active);
  EXPECT_EQ(*WTSQuerySessionInformation(sam.session, WtsInfoClass::UserName), "sam");
  auto rec = WTSQuerySessionInfoRecord(alex.session);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), kWtsInfoSize);
  std::int64_t logon = 0;
  std::memcpy(&logon, rec->data() + kWtsInfoLogonTimeOffset, 8);
  EXPECT_GT(logon, 0);
  EXPECT_EQ(WTSQuerySessionInfoRecord(0)->size(), 0u);  // nobody signed in there
}

TEST_F(WtsTest, UserTokensFollowTheSessionAndTheAccount) {
  auto alex = AddPerson("alex", 1000, false);
  auto sam = AddPerson("sam", 1001, true);
  ASSERT_TRUE(SetSessions({{0, std::nullopt, WtsConnectState::Disconnected, 0, 0, true},
                           {1, alex.sid, WtsConnectState::Active, 5, 0, true},
                           {2, sam.sid, WtsConnectState::Active, 6, 0, true},
                           {3, sam.sid, WtsConnectState::Active, 7, 3, false}}));
  struct Case {
    std::string name;
    std::uint32_t session;
    TokenElevationType type;
    std::optional<bool> linkedElevated;  // none: no linked token
  };
  const Case cases[] = {
      {"standard user", 1, TokenElevationType::Default, std::nullopt},
      {"administrator with a split token", 2, TokenElevationType::Limited, true},
      {"limited token whose linked one is not elevated", 3, TokenElevationType::Limited, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = WTSQueryUserToken(c.session);
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(t->token.session, c.session);
    EXPECT_EQ(*GetTokenElevationType(*t), c.type);
    EXPECT_FALSE(t->token.elevated);
    auto linked = GetTokenLinkedToken(*t);
    ASSERT_EQ(linked.has_value(), c.linkedElevated.has_value());
    if (linked) {
      EXPECT_EQ(linked->token.elevated, *c.linkedElevated);
    }
  }
  auto nobody = WTSQueryUserToken(0);
  ASSERT_THAT(nobody, HasCode(kErrorNoToken));
  OverrideCurrentTokenForTests(TokenOfUid(alex.uid));
  auto denied = WTSQueryUserToken(1);
  ASSERT_THAT(denied, HasCode(codes::kPrivilegeNotHeld));
}

// A real child started with a person's token runs as that person, in that session, created by its
// starter, and holds exactly the two pipe ends it was given.
TEST_F(WtsTest, AChildRunsAsThePersonWithOnlyItsPipes) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting a process as another account needs root";
  auto alex = AddPerson("alex", 4242, false);
  auto tok = WTSQueryUserToken(alex.session);
  ASSERT_THAT(tok, IsOk());
  auto in = CreatePipe(0);
  auto out = CreatePipe(0);
  auto stray = CreatePipe(0);
  ASSERT_TRUE(in && out && stray);
  int leaky = dup(static_cast<int>(stray->read.native()));  // inheritable, as a careless library would leave one
  ASSERT_GE(leaky, 0);
  StartupInfo si;
  si.desktop = "winsta0\\default";
  si.stdInput = &in->read;
  si.stdOutput = &out->write;
  si.stdError = &out->write;
  si.handleList = {&in->read, &out->write};
  auto env = CreateEnvironmentBlock(*tok);
  ASSERT_TRUE(env);
  auto pi = CreateProcessAsUser(&*tok, "Z:\\bin\\sh",
                                "sh -c \"printf 'uid=%s gid=%s home=%s\\n' $(id -u) $(id -g) $USERPROFILE; read l; echo in=$l\"",
                                true, kCreateNoWindow, *env, "", si);
  close(leaky);
  ASSERT_THAT(pi, IsOk());
  in->read.Close();
  out->write.Close();
  EXPECT_EQ(ReadLine(out->read), "uid=4242 gid=4242 home=C:\\Users\\alex\n");
  // It now waits on its input: look at what it holds.
  EXPECT_EQ(Fds(pi->pid), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(FdTarget(pi->pid, 0), PipeId(in->write));
  EXPECT_EQ(FdTarget(pi->pid, 1), PipeId(out->read));
  EXPECT_EQ(FdTarget(pi->pid, 2), PipeId(out->read));
  EXPECT_EQ(*ProcessIdToSessionId(pi->pid), alex.session);
  // Its creator is the process that started it, not the start's own child that the host calls its
  // parent.
  EXPECT_EQ(QueryInheritedFromPid(pi->process).value_or(0), CurrentProcessId());
  auto st = QueryStartupWindow(pi->process);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->desktop, "winsta0\\default");
  for (const auto& e : std::filesystem::directory_iterator(MachineRoot() + "/processes"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  EXPECT_FALSE(*WaitForProcess(pi->process, std::chrono::milliseconds(0)));
  ASSERT_TRUE(in->write.Write("hello\n"));
  EXPECT_EQ(ReadLine(out->read), "in=hello\n");
  EXPECT_TRUE(*WaitForProcess(pi->process, std::chrono::seconds(10)));
}

// A person's program in the second session reads what tells it who and where it is (its own
// token's record, the accounts, the sessions), as any program may on Windows, also on a machine
// root that others may pass but not list; one that could not would take itself for the first
// session's and work on that session's clipboard.
TEST_F(WtsTest, APersonsProgramReadsItsTokenAndTheAccountsInAPrivateMachineRoot) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting a program as a person needs root";
  std::filesystem::permissions(root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  auto alex = AddPerson("alex", 4242, false);
  auto bea = AddPerson("bea", 4243, false);
  ASSERT_TRUE(SetSessions({{alex.session, alex.sid, WtsConnectState::Active, 5, 0, false},
                           {bea.session, bea.sid, WtsConnectState::Active, 6, 0, false}}));
  auto tok = WTSQueryUserToken(bea.session);
  ASSERT_THAT(tok, IsOk());
  auto pi = CreateProcessAsUser(&*tok, "Z:\\bin\\sh", "sh -c \"sleep 60\"", false, kCreateNoWindow, std::nullopt, "",
                                {});
  ASSERT_THAT(pi, IsOk());
  std::string record;
  for (const auto& e : std::filesystem::directory_iterator(MachineRoot() + "/processes"))
    if (e.path().filename().string().starts_with("token-" + std::to_string(pi->pid) + "-")) record = e.path();
  EXPECT_FALSE(record.empty());
  for (const std::string& f : {record, root() + "/accounts.json", root() + "/sessions.json"})
    EXPECT_TRUE(veq::testing::ReadableAs(4243, f)) << f;
  EXPECT_FALSE(veq::testing::ReadableAs(4242, record)) << "another account reads bea's token";
  EXPECT_FALSE(veq::testing::ReadableAs(4243, root())) << "the machine root stays unlisted";
  ASSERT_TRUE(TerminateProcess(pi->process, 1));
  EXPECT_TRUE(*WaitForProcess(pi->process, std::chrono::seconds(10)));
}

TEST_F(WtsTest, TheSystemAccountCanMoveIntoASession) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "the local system account is root here";
  AddPerson("alex", 4242, false);
  auto tok = DuplicateOwnToken();
  ASSERT_TRUE(tok);
  auto luid = LookupPrivilegeValue("SeTcbPrivilege");
  ASSERT_TRUE(luid);
  ASSERT_TRUE(AdjustTokenPrivilege(*luid));
  ASSERT_TRUE(SetTokenSessionId(*tok, 1));
  auto out = CreatePipe(0);
  StartupInfo si;
  si.stdOutput = &out->write;
  si.handleList = {&out->write};
  auto pi = CreateProcessAsUser(&*tok, "Z:\\bin\\sh", "sh -c \"id -u; read l\"", true, 0, std::nullopt, "", si);
  ASSERT_THAT(pi, IsOk());
  out->write.Close();
  EXPECT_EQ(ReadLine(out->read), "0\n");
  EXPECT_EQ(*ProcessIdToSessionId(pi->pid), 1u);
  auto pt = OpenProcessToken(pi->process);
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->localSystem);
  ASSERT_TRUE(TerminateProcess(pi->process, 1));
  EXPECT_TRUE(*WaitForProcess(pi->process, std::chrono::seconds(10)));
  EXPECT_EQ(*GetExitCodeProcess(pi->process), 1u);
}

TEST_F(WtsTest, StartFailures) {
  auto alex = AddPerson("alex", 4242, false);
  struct Case {
    std::string name;
    bool asPerson;
    std::string app;
    ErrorCode code;
    std::string desktop = "";
  };
  const Case cases[] = {
      {"a program that is not there", false, "C:\\Program Files\\Tessivar\\veq.exe", codes::kFileNotFound},
      {"a person starting as another account", true, "Z:\\bin\\sh", codes::kPrivilegeNotHeld},
      {"a desktop name that would break its record", false, "Z:\\bin\\true", codes::kInvalidParameter,
       "winsta0\\de\nfault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserToken other;
    other.native = alex.uid + 1;  // the model's token value is the account's uid
    other.token = TokenOfUid(alex.uid + 1);
    UserToken self;
    self.native = static_cast<std::uint32_t>(geteuid());
    self.token = CurrentToken();
    if (c.asPerson) OverrideCurrentTokenForTests(TokenOfUid(alex.uid));
    StartupInfo si;
    si.desktop = c.desktop;
    auto pi = CreateProcessAsUser(c.asPerson ? &other : &self, c.app, "x", false, 0, std::nullopt, "", si);
    OverrideCurrentTokenForTests(std::nullopt);
    ASSERT_THAT(pi, HasCode(c.code));
    // No record of a start that failed is left half made.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(MachineRoot() + "/processes", ec))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// The program starts with the starting thread's signal mask (the start blocks every signal
// while it runs), and the handle names the program's process from before it ran.
TEST_F(WtsTest, TheProgramKeepsTheStartersSignalMaskAndItsHandleNamesIt) {
  auto out = CreatePipe(0);
  auto in = CreatePipe(0);
  ASSERT_TRUE(out && in);
  StartupInfo si;
  si.stdInput = &in->read;
  si.stdOutput = &out->write;
  si.handleList = {&in->read, &out->write};
  Result<ProcessInformation> pi = Fail("not started", codes::kInvalidParameter);
  std::thread starter([&] {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    // It prints its mask, then waits on its input.
    pi = CreateProcessAsUser(nullptr, "Z:\\bin\\grep", "grep -h --line-buffered SigBlk /proc/self/status -", true, 0,
                             std::nullopt, "", si);
  });
  starter.join();
  ASSERT_THAT(pi, IsOk());
  out->write.Close();
  in->read.Close();
  EXPECT_EQ(ReadLine(out->read), "SigBlk:\t0000000000000800\n");
  auto st = linux_impl::ReadProcStat(pi->pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(pi->process.startTicks(), st->startTicks);
  EXPECT_EQ(pi->process.pid(), pi->pid);
  in->write.Close();
  EXPECT_TRUE(*WaitForProcess(pi->process, std::chrono::seconds(10)));
}

TEST_F(WtsTest, WritingToAPipeWhoseReaderIsGoneIsAnError) {
  auto p = CreatePipe(0);
  ASSERT_TRUE(p);
  p->read.Close();
  auto w = p->write.Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), 109u);
}

// A starter that dies while several of its threads are starting programs leaves none of its
// descriptors behind: no child keeps one while it waits for a go that never comes. (A permission
// group of the file guards kept that way would leave the guarded files' readers hanging.)
TEST_F(WtsTest, AStarterKilledMidStartLeavesNoDescriptorOfItsOwnBehind) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int canary[2];
    ASSERT_EQ(::pipe2(canary, O_CLOEXEC), 0);
    auto starter = veq::testing::ForkedChild::Fork([&](veq::testing::ForkedChild& self) {
      ::close(canary[0]);
      std::vector<std::jthread> starters;
      for (int t = 0; t < 6; ++t)
        starters.emplace_back([] {
          for (;;) (void)CreateProcessAsUser(nullptr, "Z:\\bin\\true", "true", false, 0, std::nullopt, "", {});
        });
      self.Signal();
      for (;;) ::pause();
      return 0;
    });
    ::close(canary[1]);
    ASSERT_TRUE(starter.WaitSignal(10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 8));  // somewhere among the starts
    starter.Kill();
    pollfd p{canary[0], POLLIN, 0};
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < until) {
      char c;
      ended = ::poll(&p, 1, 100) == 1 && ::read(canary[0], &c, 1) == 0;
    }
    ::close(canary[0]);
    EXPECT_TRUE(ended) << "a child of the dead starter still holds one of its descriptors";
  }
}

// A program whose start waits on a permission group of its starter goes on once the starter lets
// the group go: the program's process holds no copy of the starter's descriptors meanwhile (the
// close-on-exec marks take effect only once the program runs, after the wait). A copy held there
// would keep the group, and with it the wait, alive for good; a file guard's group kept that way
// would also hold every reader of its guarded files.
TEST_F(WtsTest, AProgramWaitingOnItsStartersGroupGoesOnWhenTheGroupIsLetGo) {
  if (!veq::testing::ForkedChild::Root()) GTEST_SKIP() << "a permission group needs root";
  const std::string program = root() + "/waits-to-start";
  std::filesystem::copy_file("/bin/true", program);
  int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (group < 0) GTEST_SKIP() << "no permission groups here: " << std::strerror(errno);
  ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, program.c_str()), 0)
      << std::strerror(errno);
  Result<ProcessInformation> pi = Fail("not started", codes::kInvalidParameter);
  std::thread starter([&] { pi = CreateProcessAsUser(nullptr, WinPathOf(program), "true", false, 0, std::nullopt, "", {}); });
  // The start's question, asked by the program's own process, is never answered. Nothing here
  // returns before the starting thread is joined.
  fanotify_event_metadata event{};
  pollfd ready{group, POLLIN, 0};
  const bool asked = ::poll(&ready, 1, 30000) == 1 &&
                     ::read(group, &event, sizeof event) == static_cast<ssize_t>(sizeof event) && event.fd >= 0;
  int waiting = -1;
  if (asked) {
    ::close(event.fd);
    waiting = static_cast<int>(::syscall(SYS_pidfd_open, event.pid, 0));
  }
  ::close(group);
  pollfd ended{waiting, POLLIN, 0};
  const bool wentOn = waiting >= 0 && ::poll(&ended, 1, 30000) == 1;
  if (waiting >= 0 && !wentOn) (void)::syscall(SYS_pidfd_send_signal, waiting, SIGKILL, nullptr, 0);  // a killable wait
  starter.join();
  if (waiting >= 0) ::close(waiting);
  ASSERT_TRUE(asked) << "the start asked nothing";
  ASSERT_GE(waiting, 0);
  EXPECT_TRUE(wentOn) << "the program's process kept the starter's group, and so its own wait";
  EXPECT_THAT(pi, IsOk());
}


// A starter that dies while its program's start waits on the starter's own permission group lets
// the start go on: neither child of the start holds a descriptor of that group (no shared table,
// no copy), so the group ends with the starter and its question is answered. A child that kept
// it would wait for an answer only the group's holder could give, and a file guard's group kept
// that way would hold every reader of the guarded files for as long.
TEST_F(WtsTest, NoChildOfAStartHoldsTheStartersPermissionGroup) {
  if (!veq::testing::ForkedChild::Root()) GTEST_SKIP() << "a permission group needs root";
  const std::string program = root() + "/waits-to-start";
  std::filesystem::copy_file("/bin/true", program);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  auto starter = veq::testing::ForkedChild::Fork([&](veq::testing::ForkedChild& self) {
    ::close(report[0]);
    int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group < 0 || fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, program.c_str()) != 0) return 2;
    // Left running: the start waits on this process's own group, so joining it would wait for
    // ever; the thread ends with this child, which the test kills.
    std::thread([&] { (void)CreateProcessAsUser(nullptr, WinPathOf(program), "true", false, 0, std::nullopt, "", {}); })
        .detach();
    fanotify_event_metadata event{};
    if (::read(group, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) return 3;
    (void)!::write(report[1], &event.pid, sizeof event.pid);  // the program's process, waiting
    self.Signal();
    for (;;) ::pause();  // never answers
    return 0;
  });
  ::close(report[1]);
  ASSERT_TRUE(starter.WaitSignal(30s)) << "the start asked nothing";
  std::int32_t pid = 0;
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  int waiting = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(waiting, 0) << std::strerror(errno);
  auto parent = linux_impl::ReadProcStat(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(parent);
  EXPECT_NE(parent->ppid, static_cast<std::uint32_t>(starter.Pid())) << "the program's process is the start's second";
  int first = static_cast<int>(::syscall(SYS_pidfd_open, parent->ppid, 0));
  ASSERT_GE(first, 0) << std::strerror(errno);
  EXPECT_EQ(veq::testing::FanotifyGroupsOf(static_cast<std::uint32_t>(pid)), 0) << "the program's process";
  EXPECT_EQ(veq::testing::FanotifyGroupsOf(parent->ppid), 0) << "the start's first child";

  starter.Kill();
  pollfd ended{waiting, POLLIN, 0};
  const bool wentOn = ::poll(&ended, 1, 30000) == 1;
  for (int fd : {waiting, first}) {
    if (!wentOn) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);  // killable waits
    ::close(fd);
  }
  EXPECT_TRUE(wentOn) << "the start still waits on the group of its dead starter";
}

}  // namespace
}  // namespace veq::platform
