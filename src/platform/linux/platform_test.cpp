#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/account.h"
#include "platform/dpapi.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/mutex.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_TRUE(Is(HostPath("relative\\path").error(), codes::kBadPathname));
  EXPECT_TRUE(Is(HostPath("Q:\\x").error(), codes::kPathNotFound));
  // Further drives are folders of the root.
  ASSERT_TRUE(MkdirAll("Z:" + root() + "/drive_d/Data"));
  EXPECT_EQ(*HostPath("D:\\data"), root() + "/drive_d/Data");
  EXPECT_EQ(WinPathOf(root() + "/drive_d/Data"), "D:\\Data");
  EXPECT_EQ(WinPathOf(root() + "/drive_d"), "D:\\");
}

TEST_F(MachineTest, AtomicWriteReplacesWholeAndCleansUp) {
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\config.json", "one"));
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\config.json", "two", {.ownerOnly = true}));
  EXPECT_EQ(*ReadFile("C:\\ProgramData\\Tessivar\\config.json"), "two");
  auto entries = ReadDir("C:\\ProgramData\\Tessivar");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);  // no temporary file left behind
  EXPECT_EQ(Stat("C:\\ProgramData\\Tessivar\\config.json")->mode, 0600u);
  // A target that is a folder can't be replaced: the error comes back and nothing is left over.
  ASSERT_TRUE(MkdirAll("C:\\ProgramData\\Tessivar\\dir.json"));
  EXPECT_FALSE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\dir.json", "x"));
  EXPECT_EQ(ReadDir("C:\\ProgramData\\Tessivar")->size(), 2u);
  EXPECT_TRUE(Is(ReadFile("C:\\nope.txt").error(), codes::kFileNotFound));
  // New files take the reach of their folder: private in a folder others can't list.
  ASSERT_EQ(chmod(Host("C:\\ProgramData\\Tessivar").c_str(), 0711), 0);
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\Tessivar\\state.json", "{}"));
  ASSERT_TRUE(AppendFile("C:\\ProgramData\\Tessivar\\service.log", "x\n"));
  EXPECT_EQ(Stat("C:\\ProgramData\\Tessivar\\state.json")->mode, 0600u);
  EXPECT_EQ(Stat("C:\\ProgramData\\Tessivar\\service.log")->mode, 0600u);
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
  EXPECT_TRUE(Is(RegGetValue(key, "missing").error(), codes::kFileNotFound));
  EXPECT_TRUE(Is(RegValues("HKLM\\SOFTWARE\\Nope").error(), codes::kFileNotFound));
  ASSERT_TRUE(RegDeleteValue(key, "B"));
  ASSERT_TRUE(RegSetSecurity(key, "S:(AU;SA;0x10027;;;WD)"));
  EXPECT_EQ(*RegGetSecurity(key), "S:(AU;SA;0x10027;;;WD)");
  ASSERT_TRUE(RegDeleteTree("HKLM\\SOFTWARE\\Test"));
  EXPECT_FALSE(RegKeyExists(key));
  // The default image holds the machine folders.
  EXPECT_EQ(*RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"),
            "C:\\Program Files");
}

TEST_F(MachineTest, AccountsAndTokens) {
  auto alex = AddPerson("alex", 1000, true);
  auto sam = AddPerson("sam", 1001);
  EXPECT_EQ(alex.sid, MachineSid() + "-1000");
  EXPECT_TRUE(IsWellFormedSid(alex.sid));
  EXPECT_EQ(LookupName("sam")->sid, sam.sid);
  EXPECT_EQ(LookupSid(alex.sid)->name, "alex");
  EXPECT_EQ(LookupSid("S-1-5-32-544")->name, "Administrators");
  EXPECT_FALSE(AddAccount("ALEX", 1002, false));
  EXPECT_TRUE(Exists("C:\\Users\\alex\\AppData\\Roaming"));
  EXPECT_EQ(*RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sam.sid,
                          "ProfileImagePath"),
            "C:\\Users\\sam");
  auto t = TokenOfUid(1001);
  EXPECT_EQ(t.userSid, sam.sid);
  EXPECT_FALSE(t.elevated);
  EXPECT_TRUE(TokenOfUid(0).localSystem);
  OverrideCurrentTokenForTests(t);
  EXPECT_EQ(CurrentToken().userSid, sam.sid);
}

TEST_F(MachineTest, DataProtectionIsBoundToTheMachine) {
  auto blob = ProtectMachine("secret text");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("secret"), std::string::npos);
  EXPECT_EQ(*UnprotectMachine(*blob), "secret text");
  std::string damaged = *blob;
  damaged[damaged.size() - 1] ^= 1;
  EXPECT_TRUE(Is(UnprotectMachine(damaged).error(), codes::kInvalidData));
  struct stat st;
  ASSERT_EQ(stat((root() + "/keys/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Another machine root has another key.
  std::string other = testing::MakeTempMachineRoot();
  setenv("VEQ_MACHINE_ROOT", other.c_str(), 1);
  auto r = UnprotectMachine(*blob);
  EXPECT_FALSE(r);
  ASSERT_TRUE(ProtectMachine("x"));
  r = UnprotectMachine(*blob);
  EXPECT_TRUE(!r && Is(r.error(), codes::kInvalidData));
  setenv("VEQ_MACHINE_ROOT", root().c_str(), 1);
  testing::RemoveTree(other);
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

}  // namespace
}  // namespace veq::platform
