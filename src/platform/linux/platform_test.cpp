#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "platform/account.h"
#include "platform/console.h"
#include "platform/dpapi.h"
#include "platform/fs.h"
#include "platform/linux/audited_files.h"
#include "platform/linux/filelock.h"
#include "platform/linux/process_proc.h"
#include "platform/lockfile.h"
#include "platform/machine.h"
#include "platform/mutex.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "platform/testing/matchers.h"
#include "platform/wts.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class MachineTest : public testing::MachineRootFixture {};

TEST_F(MachineTest, DriveMapping) {
  auto h = HostPath("C:\\Windows\\System32");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, root() + "/drive_c/Windows/System32");
  // Existing components match without regard to case; missing ones keep their spelling.
  EXPECT_EQ(*HostPath("c:/windows/SYSTEM32/NewDir"), root() + "/drive_c/Windows/System32/NewDir");
  EXPECT_EQ(*HostPath("\\\\?\\C:\\Windows\\..\\ProgramData"), root() + "/drive_c/ProgramData");
  EXPECT_EQ(*HostPath("Z:\\usr\\bin\\cat"), "/usr/bin/cat");
  EXPECT_EQ(WinPathOf("/usr/bin/cat"), "Z:\\usr\\bin\\cat");
  EXPECT_EQ(WinPathOf(root() + "/drive_c/Users/Public"), "C:\\Users\\Public");
  struct Mapped {
    std::string win, host;  // host "" = kBadPathname
  } mapped[] = {
      {"C:\\", root() + "/drive_c"},
      {"C:", root() + "/drive_c"},
      {"c:\\WINDOWS\\", root() + "/drive_c/Windows"},
      {"C:\\users\\PUBLIC\\\\desktop\\.", root() + "/drive_c/Users/Public/Desktop"},
      {"C:\\..\\..\\Windows\\..\\..", root() + "/drive_c"},  // never above the drive
      {"\\\\.\\C:\\ProgramData", root() + "/drive_c/ProgramData"},
      {"\\??\\C:\\ProgramData", root() + "/drive_c/ProgramData"},
      {"\\\\?\\UNC\\srv\\share\\x", ""},
      {"\\\\srv\\share\\x", ""},
      {"C:x", ""},
      {"relative\\path", ""},
      {std::string("C:\\ProgramData\\x.json\0.exe", 26), ""},  // the host would stop at the NUL
  };
  for (const auto& m : mapped) {
    auto got = HostPath(m.win);
    if (m.host.empty()) {
      EXPECT_TRUE(!got && Is(got.error(), codes::kBadPathname)) << m.win;
    } else {
      EXPECT_EQ(got.value_or("<error>"), m.host) << m.win;
    }
  }
  EXPECT_THAT(HostPath("Q:\\x"), HasCode(codes::kPathNotFound));
  // Further drives are folders of the root.
  ASSERT_TRUE(MkdirAll("Z:" + root() + "/drive_d/Data"));
  EXPECT_EQ(*HostPath("D:\\data"), root() + "/drive_d/Data");
  EXPECT_EQ(WinPathOf(root() + "/drive_d/Data"), "D:\\Data");
  EXPECT_EQ(WinPathOf(root() + "/drive_d"), "D:\\");
}

// Matching a name without regard to case lists its folder: never one reached through a link, so
// that a person's link can't make the system list another account's private folder.
TEST_F(MachineTest, NamesAreMatchedIgnoringCaseOnlyWithoutALinkOnTheWay) {
  ASSERT_TRUE(MkdirAll("C:\\Users\\Public\\Theirs\\Inner"));
  ASSERT_TRUE(WriteFile("C:\\Users\\Public\\Theirs\\Inner\\Secret.txt", "x"));
  ASSERT_TRUE(CreateSymlink("C:\\Users\\Public\\Theirs", "C:\\Users\\Public\\Way"));
  const std::string pub = root() + "/drive_c/Users/Public";
  struct Case {
    std::string name, win, host;
  } cases[] = {
      {"no link", "C:\\Users\\Public\\theirs\\inner\\secret.txt", pub + "/Theirs/Inner/Secret.txt"},
      {"a link on the way", "C:\\Users\\Public\\Way\\Inner\\secret.txt", pub + "/Way/Inner/secret.txt"},
      {"a link just above", "C:\\Users\\Public\\Way\\inner", pub + "/Way/inner"},
      {"a link at the end", "C:\\Users\\Public\\way", pub + "/Way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostPath(c.win).value_or("<error>"), c.host);
  }
  // An open relative to a folder that follows the link on its way finds the name as written only.
  auto drive = OpenForAttributes("C:\\");
  ASSERT_TRUE(drive);
  const std::uint32_t caseless = kObjCaseInsensitive;
  EXPECT_TRUE(NtCreateFile(*drive, "Users\\Public\\theirs\\inner\\secret.txt", kFileReadAttributes, 0, caseless));
  EXPECT_FALSE(NtCreateFile(*drive, "Users\\Public\\Way\\Inner\\secret.txt", kFileReadAttributes, 0, caseless));
}

TEST_F(MachineTest, AtomicWriteReplacesWholeAndCleansUp) {
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\config.json", "one"));
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\config.json", "two", {.ownerOnly = true}));
  EXPECT_EQ(*ReadFile("C:\\ProgramData\\Tessivar\\config.json"), "two");
  auto entries = ReadDir("C:\\ProgramData\\Tessivar");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);  // no temporary file left behind
  EXPECT_EQ(testing::HostMode(Host("C:\\ProgramData\\Tessivar\\config.json")), 0600u);
  // A target that is a folder can't be replaced: the error comes back and nothing is left over.
  ASSERT_TRUE(MkdirAll("C:\\ProgramData\\Tessivar\\dir.json"));
  EXPECT_FALSE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\dir.json", "x"));
  EXPECT_EQ(ReadDir("C:\\ProgramData\\Tessivar")->size(), 2u);
  EXPECT_THAT(ReadFile("C:\\nope.txt"), HasCode(codes::kFileNotFound));
  // The temporary file is private from its creation and named ".<base>.<number>.tmp"; a failing
  // last step removes it and leaves the target as it was.
  std::vector<std::string> seen;
  AtomicOptions failing{.ownerOnly = true, .beforeRename = [&]() -> Status {
                          auto entries = ReadDir("C:\\ProgramData\\Tessivar");
                          for (const auto& e : entries.value_or(std::vector<DirEntry>{})) {
                            if (!e.name.ends_with(".tmp")) continue;
                            seen.push_back(e.name);
                            EXPECT_TRUE(e.name.starts_with(".config.json.")) << e.name;
                            EXPECT_EQ(testing::HostMode(Host("C:\\ProgramData\\Tessivar\\" + e.name)), 0600u);
                          }
                          return Fail("stopped", codes::kCancelled);
                        }};
  auto stopped = WriteFileAtomic("C:\\ProgramData\\Tessivar\\config.json", "three", failing);
  EXPECT_TRUE(!stopped && Is(stopped.error(), codes::kCancelled));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(*ReadFile("C:\\ProgramData\\Tessivar\\config.json"), "two");
  EXPECT_EQ(ReadDir("C:\\ProgramData\\Tessivar")->size(), 2u);
  // New files take the reach of their folder: private in a folder others can't list.
  ASSERT_EQ(chmod(Host("C:\\ProgramData\\Tessivar").c_str(), 0711), 0);
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\state.json", "{}"));
  ASSERT_TRUE(AppendFile("C:\\ProgramData\\Tessivar\\service.log", "x\n"));
  EXPECT_EQ(testing::HostMode(Host("C:\\ProgramData\\Tessivar\\state.json")), 0600u);
  EXPECT_EQ(testing::HostMode(Host("C:\\ProgramData\\Tessivar\\service.log")), 0600u);
}

TEST_F(MachineTest, RegistryModel) {
  const std::string key = "HKLM\\SOFTWARE\\Test\\Key";
  ASSERT_TRUE(RegSetValue(key, RegValue::String("b", "two")));
  ASSERT_TRUE(RegSetValue(key, RegValue::Dword("A", 7)));
  ASSERT_TRUE(RegSetValue(key, RegValue::Multi("c", {"x", "y"})));
  ASSERT_TRUE(RegSetValue(key, RegValue::Qword("d", 1ULL << 40)));
  ASSERT_TRUE(RegSetValue(key, RegValue::Binary("e", std::string("\x00\xff", 2))));
  ASSERT_TRUE(RegCreateKey("hklm\\software\\test\\key\\Zed"));
  ASSERT_TRUE(RegCreateKey("HKLM\\SOFTWARE\\TEST\\KEY\\alpha"));
  auto values = RegValues("HKEY_LOCAL_MACHINE\\Software\\test\\KEY");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 5u);
  EXPECT_EQ((*values)[0].name, "A");  // stable order: by name, ignoring case
  EXPECT_EQ((*values)[1].str, "two");
  EXPECT_EQ((*values)[2].multi, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*values)[3].num, 1ULL << 40);
  EXPECT_EQ((*values)[4].bin, std::string("\x00\xff", 2));
  EXPECT_EQ(*RegSubkeys(key), (std::vector<std::string>{"alpha", "Zed"}));
  EXPECT_EQ(*RegGetNumber(key, "a"), 7u);
  // Names keep the case they were made with when written again in another case.
  ASSERT_TRUE(RegSetValue(key, RegValue::Dword("a", 8)));
  ASSERT_TRUE(RegCreateKey(key + "\\ZED"));
  EXPECT_EQ((*RegValues(key))[0].name, "A");
  EXPECT_EQ(*RegGetNumber(key, "A"), 8u);
  EXPECT_EQ(*RegSubkeys(key), (std::vector<std::string>{"alpha", "Zed"}));
  EXPECT_THAT(RegGetValue(key, "missing"), HasCode(codes::kFileNotFound));
  EXPECT_THAT(RegValues("HKLM\\SOFTWARE\\Nope"), HasCode(codes::kFileNotFound));
  ASSERT_TRUE(RegDeleteValue(key, "B"));
  ASSERT_TRUE(RegSetSecurity(key, "S:(AU;SA;0x10027;;;WD)"));
  EXPECT_EQ(*RegGetSecurity(key), "S:(AU;SA;0x10027;;;WD)");
  ASSERT_TRUE(RegDeleteTree("HKLM\\SOFTWARE\\Test"));
  EXPECT_FALSE(RegKeyExists(key));
  // The default image holds the machine folders.
  EXPECT_EQ(*RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"),
            "C:\\Program Files");
  EXPECT_TRUE(RegKeyExists("HKLM\\SOFTWARE\\Policies")) << "every Windows has it; the Defender watch audits it";
}

TEST_F(MachineTest, RegistryBadTextAndDamagedHives) {
  // Text that is not UTF-8 is stored with U+FFFD in its place, never thrown on.
  ASSERT_TRUE(RegSetValue("HKLM\\SOFTWARE\\Test", RegValue::String("v", "a\xfe")));
  ASSERT_TRUE(RegCreateKey("HKLM\\SOFTWARE\\Test\\k\xff"));
  EXPECT_EQ(*RegGetString("HKLM\\SOFTWARE\\Test", "v"), "a\xef\xbf\xbd");
  EXPECT_EQ(RegSubkeys("HKLM\\SOFTWARE\\Test")->size(), 1u);

  // A hive of the wrong shape is reported as damaged, not walked into a crash.
  const std::string hive = root() + "/registry/HKU.json";
  // Keys nested `depth` levels below the root, the deepest holding a list value.
  auto chain = [](int depth) {
    std::string text;
    for (int i = 0; i <= depth; ++i) {
      text += R"({"name":"k","values":[)";
      if (i == depth) text += R"({"name":"m","type":7,"data":["a"]})";
      text += R"(],"keys":[)";
    }
    for (int i = 0; i <= depth; ++i) text += "]}";
    return text;
  };
  struct Case {
    std::string text;
    bool damaged;
  } cases[] = {
      {chain(512), false},
      {chain(513), true},
      {R"({"name":"","values":[],"keys":[],"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}", true},
      {"[]", true},
      {"{}", true},
      {R"({"name":"","values":[],"keys":[{"name":1,"values":[],"keys":[]}]})", true},
      {R"({"name":"","values":[],"keys":[{"name":"k"}]})", true},
      {R"({"name":"","values":[{"type":1}],"keys":[]})", true},
      {R"({"name":"","values":[{"name":"x","type":-1}],"keys":[]})", true},
      {R"({"name":"","values":[],"keys":[],"sd":7})", true},
      {R"({"name":"","values":[{"name":"b","type":3,"data":"zz"},{"name":"n","type":4,"data":"x"}],"keys":[]})",
       false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(WinPathOf(hive), c.text));
    auto v = RegValues("HKU");
    const std::string shown = c.text.substr(0, 100);
    EXPECT_EQ(!v && Is(v.error(), codes::kInvalidData), c.damaged) << shown;
    EXPECT_EQ(RegSetValue("HKU\\S-1-5-21-1", RegValue::Dword("x", 1)).has_value(), !c.damaged) << shown;
  }
}

TEST_F(MachineTest, RegistryReadsSeeEveryChangeOfAnotherProcess) {
  // Another process rewrites the hive twice between two reads here, with values of the same size
  // and within one tick of the file clock (pinned here): the second version may reuse the first
  // one's inode on the host, yet must never pass for it.
  const std::string key = "HKLM\\SOFTWARE\\Race";
  const std::string hive = root() + "/registry/HKLM.json";
  const timespec tick[2] = {{1765720725, 0}, {1765720725, 0}};
  auto set = [&](std::uint64_t n) {
    return RegSetValue(key, RegValue::Qword("n", n)) && utimensat(AT_FDCWD, hive.c_str(), tick, 0) == 0;
  };
  ASSERT_TRUE(set(1000000));
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  constexpr int kRounds = 200;
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    for (int i = 0; i < kRounds; ++i) {
      if (read(go[0], &c, 1) != 1) _exit(2);
      if (!set(1000001 + 2 * i) || !set(1000002 + 2 * i)) _exit(3);
      if (write(done[1], "x", 1) != 1) _exit(4);
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int stale = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto n = RegGetNumber(key, "n");
    ASSERT_TRUE(n);
    if (*n != static_cast<std::uint64_t>(1000000 + 2 * i)) ++stale;
    char c;
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ASSERT_EQ(read(done[0], &c, 1), 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stale, 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST_F(MachineTest, RegistryChangesOfManyProcessesAllLand) {
  constexpr int kProcs = 4, kEach = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        if (!RegSetValue("HKLM\\SOFTWARE\\Many", RegValue::Dword(fmt::format("p{}v{:02}", p, i), 1))) _exit(3);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto values = RegValues("HKLM\\SOFTWARE\\Many");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), static_cast<std::size_t>(kProcs * kEach));
  EXPECT_TRUE(std::is_sorted(values->begin(), values->end(),
                             [](const RegValue& a, const RegValue& b) { return a.name < b.name; }));
}

TEST_F(MachineTest, AccountsAndTokens) {
  auto alex = AddPerson("alex", 1000, true);
  auto sam = AddPerson("sam", 1001);
  EXPECT_EQ(alex.sid.str(), MachineSid().str() + "-1000");
  EXPECT_EQ(LookupName("sam")->sid, sam.sid);
  EXPECT_EQ(LookupSid(alex.sid)->name, "alex");
  EXPECT_EQ(LookupSid(kAdministratorsSid)->name, "Administrators");
  EXPECT_FALSE(AddAccount("ALEX", 1002, false));
  EXPECT_TRUE(Exists("C:\\Users\\alex\\AppData\\Roaming"));
  EXPECT_EQ(*RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sam.sid.str(),
                          "ProfileImagePath"),
            "C:\\Users\\sam");
  auto t = TokenOfUid(1001);
  EXPECT_EQ(t.userSid, sam.sid);
  EXPECT_FALSE(t.elevated);
  EXPECT_TRUE(TokenOfUid(0).localSystem);
  OverrideCurrentTokenForTests(t);
  EXPECT_EQ(CurrentToken().userSid, sam.sid);
}

// The model files keep SIDs as text. An entry whose SID is damaged stands for nobody: the account
// list skips it, a session with it has nobody signed in; the rest of each file still loads.
TEST_F(MachineTest, DamagedSidsInTheModelFilesStandForNobody) {
  auto alex = AddPerson("alex", 1000);
  const std::string accounts = root() + "/accounts.json";
  auto text = ReadFile(WinPathOf(accounts));
  ASSERT_TRUE(text);
  auto list = jsonx::Parse(*text);
  ASSERT_TRUE(list && list->is_array() && list->size() == 1u);
  for (const char* bad : {"s-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-99999999999", "", "nobody"}) {
    jsonx::Json e = (*list)[0];
    e["name"] = std::string("bad ") + bad;
    e["uid"] = 1001;
    e["sid"] = bad;
    list->push_back(e);
  }
  ASSERT_TRUE(WriteFileAtomic(WinPathOf(accounts), list->dump(1)));
  auto people = Accounts();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].sid, alex.sid);

  ASSERT_TRUE(SetSessions({{1, alex.sid, WtsConnectState::Active, 5, 0, true},
                           {2, alex.sid, WtsConnectState::Active, 6, 0, true}}));
  const std::string sessions = root() + "/sessions.json";
  auto stored = jsonx::Parse(*ReadFile(WinPathOf(sessions)));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0]["user"], alex.sid.str());  // written as text, as before
  (*stored)[1]["user"] = "S-1-5-21-x";
  ASSERT_TRUE(WriteFileAtomic(WinPathOf(sessions), stored->dump(1)));
  auto got = Sessions();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].userSid, alex.sid);
  EXPECT_FALSE(got[1].userSid);
  EXPECT_EQ(*WTSQuerySessionInformation(2, WtsInfoClass::UserName), "");
}

TEST_F(MachineTest, DataProtectionIsBoundToTheMachine) {
  auto blob = ProtectMachine("secret text");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("secret"), std::string::npos);
  EXPECT_EQ(*UnprotectMachine(*blob), "secret text");
  // Any changed byte (mark, key id, nonce, text, tag) or a cut blob fails as invalid data.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string damaged = *blob;
    damaged[i] ^= 0x20;
    auto r = UnprotectMachine(damaged);
    EXPECT_TRUE(!r && Is(r.error(), codes::kInvalidData)) << "byte " << i;
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{41}, blob->size() - 1}) {
    auto r = UnprotectMachine(blob->substr(0, n));
    EXPECT_TRUE(!r && Is(r.error(), codes::kInvalidData)) << "cut to " << n;
  }
  EXPECT_EQ(*UnprotectMachine(*ProtectMachine("")), "");
  struct stat st;
  ASSERT_EQ(stat((root() + "/keys/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Another machine root has another key. Its first key is made even over a half-made one
  // that a process which died while making it left behind.
  std::string other = testing::MakeTempMachineRoot();
  setenv("VEQ_MACHINE_ROOT", other.c_str(), 1);
  ASSERT_TRUE(EnsureMachine());
  {
    int fd = open((other + "/keys/machine.key.new").c_str(), O_WRONLY | O_CREAT, 0400);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto r = UnprotectMachine(*blob);
  EXPECT_FALSE(r);
  ASSERT_TRUE(ProtectMachine("x"));
  EXPECT_FALSE(std::filesystem::exists(other + "/keys/machine.key.new"));
  r = UnprotectMachine(*blob);
  EXPECT_TRUE(!r && Is(r.error(), codes::kInvalidData));
  setenv("VEQ_MACHINE_ROOT", root().c_str(), 1);
  testing::RemoveTree(other);
}

// Ctrl+C in a console run asks for an orderly stop instead of ending the process; once the guard
// is gone, the default is back.
TEST(ConsoleControl, CtrlCAsksForAStopWhileTheGuardLives) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::stop_source stop;
    auto guard = StopOnConsoleControl(stop);
    ASSERT_THAT(guard, IsOk());
    ASSERT_EQ(raise(sig), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(stop.stop_requested());
    guard->reset();
    struct sigaction now {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST_F(MachineTest, NamedMutexTimeoutAndAbandon) {
  auto a = OpenNamedMutex("Global\\VEQTestLock");
  auto b = OpenNamedMutex("Global\\VEQTestLock");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*(*a)->Wait(0ms), WaitResult::Acquired);
  EXPECT_EQ(*(*b)->Wait(20ms), WaitResult::Timeout);
  ASSERT_TRUE((*a)->Release());
  EXPECT_EQ(*(*b)->Wait(0ms), WaitResult::Acquired);
  ASSERT_TRUE((*b)->Release());

  // Names are told apart exactly: other punctuation or case is another mutex.
  ASSERT_EQ(*(*a)->Wait(0ms), WaitResult::Acquired);
  for (const char* other : {"Global\\VEQTestLock.", "Global_VEQTestLock", "Global\\VEQTestLoc_", "Global\\veqtestlock",
                            "Local\\VEQTestLock"}) {
    auto m = OpenNamedMutex(other);
    ASSERT_TRUE(m) << other;
    EXPECT_EQ(*(*m)->Wait(0ms), WaitResult::Acquired) << other;
  }
  ASSERT_TRUE((*a)->Release());
  EXPECT_FALSE((*a)->Release());  // not held any more

  // A holder that dies without releasing leaves an abandoned mutex to the next waiter.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto m = OpenNamedMutex("Global\\VEQTestLock");
    if (!m || !(*m)->Wait(1000ms)) _exit(2);
    (void)!write(ready[1], "x", 1);
    _exit(0);  // dies holding it
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(*(*a)->Wait(1000ms), WaitResult::Abandoned);
  ASSERT_TRUE((*a)->Release());
  EXPECT_EQ(*(*a)->Wait(0ms), WaitResult::Acquired);
  close(ready[0]);
  close(ready[1]);
}

// A program of another account (uid 1000) that opened a file and holds an exclusive flock on it
// until the test lets go.
class HeldByThePerson {
 public:
  explicit HeldByThePerson(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      if (setgid(1000) != 0 || setuid(1000) != 0) _exit(1);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      char c;
      (void)!read(release_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char c;
    held_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~HeldByThePerson() {
    close(release_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

// Lock files left readable by everybody (by an older version) that another account holds hold up
// nothing the system does: each is replaced by a private file, which no other account can open.
TEST_F(MachineTest, LockFilesAnotherAccountCanOpenHoldNothingUp) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's program needs root";
  struct Case {
    std::string name, lock;
    std::function<bool()> work;
  };
  const std::vector<Case> cases = {
      {"the boot record", "/boot.lock",
       [] {
         std::filesystem::remove(MachineRoot() + "/boot");
         return linux_impl::TicksToFiletime(0) > 0;
       }},
      {"a registry hive", "/registry/HKLM.lock",
       [] { return RegSetValue("HKLM\\SOFTWARE\\VEQTest", RegValue::Dword("x", 1)).has_value(); }},
      // The list names every audited file: it is the system's alone, and one that an older version
      // left readable by all is made private at the next look.
      {"the list of audited files", "/eventlog/audited.json.lock",
       [] {
         const std::string list = linux_impl::AuditedListFile();
         auto privateList = [&] {
           struct stat st;
           return stat(list.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
         };
         int fd = open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         if (fd < 0 || write(fd, "{\"files\":[]}", 12) != 12 || fchmod(fd, 0644) != 0) return false;
         close(fd);
         auto before = linux_impl::ReadAuditedFiles();
         if (!before || !privateList()) return false;
         linux_impl::NoteAuditEntries("/nowhere/bait", 1, 2, true, ParseSddl("S:(AU;SA;FR;;;WD)")->sacl);
         auto l = linux_impl::ReadAuditedFiles();
         return l && l->size() == 1 && privateList();
       }},
      {"a private named mutex", "/mutex/Global_5cVEQTestPrivate",
       [] {
         auto m = OpenNamedMutex("Global\\VEQTestPrivate", "D:(A;;GA;;;SY)(A;;GA;;;BA)");
         return m && *(*m)->Wait(5000ms) == WaitResult::Acquired;
       }},
  };
  ASSERT_TRUE(MkdirAll(WinPathOf(root() + "/eventlog")));
  // The other account passes through to the lock files, and lists the event log's folder.
  ASSERT_EQ(chmod(root().c_str(), 0711), 0);
  ASSERT_EQ(chmod((root() + "/eventlog").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = root() + c.lock;
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    close(fd);
    HeldByThePerson person(lock);
    ASSERT_TRUE(person.held());
    EXPECT_TRUE(c.work());
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the lock file is private now";
  }
}

// A lock the system waits for is had in bounded time or not at all, and the wait that ran out
// says which lock it waited for and is kept for the service's health list.
TEST_F(MachineTest, AWaitForALockIsBounded) {
  const std::string path = root() + "/registry/HKLM.lock";
  std::optional<linux_impl::FileLock> first;
  first.emplace(path);
  ASSERT_TRUE(first->ok());
  // Waited for beside: a wait that never ends fails here, and is let through to end the test.
  std::optional<linux_impl::FileLock> second;
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread waiter([&] {
    second.emplace(path, 100ms);
    done.set_value();
  });
  const bool bounded = ended.wait_for(30s) == std::future_status::ready;
  if (!bounded) first.reset();
  waiter.join();
  ASSERT_TRUE(bounded) << "the wait for a held lock did not end";
  ASSERT_FALSE(second->ok());
  Error why = second->failure("lock registry hive HKLM");
  EXPECT_TRUE(Is(why, codes::kLockTimeout));
  EXPECT_NE(why.message().find("HKLM.lock"), std::string::npos) << why.message();
  auto last = LastLockWaitRunOut();
  ASSERT_TRUE(last);
  EXPECT_NE(last->Lock.find("HKLM.lock"), std::string::npos);
}

}  // namespace
}  // namespace veq::platform
