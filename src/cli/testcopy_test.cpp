/*
 * Runs startTestCopy and TestReader::Close on a made-up machine whose Windows paths map to host
 * folders. The hooks steer the tests: after lets a row change the file between two steps, the
 * starter hooks replace the process starts, and the delete and sleep hooks count tries without
 * waiting. What remains in the temporary folder tells whether the copy was deleted. The last test
 * leaves the starters unset and starts a real child program, so it is skipped unless the process
 * is elevated.
 */
#include "cli/testcopy.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/window.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"

namespace veq::cli::detail {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
using ::veq::testing::IsOk;

const std::string kTemp = R"(C:\Windows\Temp)";

class TestCopy : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(pf::MkdirAll(kTemp));
  }
  // The copies left in the temporary folder.
  std::vector<std::string> left() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Host(kTemp))) out.push_back(e.path().filename().string());
    return out;
  }
  std::string host(const std::string& winPath) { return Host(winPath); }
  static std::string program() {
    auto bytes = pf::ReadFile(pf::WinPathOf(VEQ_PROC_CHILD));
    EXPECT_TRUE(bytes) << VEQ_PROC_CHILD;
    return bytes ? *bytes : std::string();
  }
};

// Reports success without starting a process, so proc stays unset and Close has just the file to
// delete.
Status okStarter(TestReader& r, const std::string&) {
  r.As = "fake";
  return {};
}

// What another program does to the copy between two steps, and what the start must say.
TEST_F(TestCopy, AFileTamperedWithBeforeTheStartIsNeverRun) {
  struct Case {
    const char* name;
    const char* step;
    std::function<void(const std::string& hostPath)> act;
    const char* says;  // "" when it starts
    bool fileLeft;
  };
  // A change at "written" is caught by identity or link count, and the file stays, since it may
  // not be ours. A change at "locked" keeps the identity, so the bytes read back must reveal it,
  // and the copy is deleted through the held handle.
  const Case cases[] = {
      {"untouched", "locked", [](const std::string&) {}, "", true},
      {"second hard link", "written", [](const std::string& p) { fs::create_hard_link(p, p + ".lnk"); },
       "was replaced by another program", true},
      {"symlink put in its place", "written",
       [](const std::string& p) {
         // The moved file keeps its identity, but the reopening opens the link itself and not its
         // target, so the identities differ.
         fs::rename(p, p + ".moved");
         fs::create_symlink(p + ".moved", p);
       },
       "was replaced by another program", true},
      {"other file of the same name", "written",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "bytes";
         fs::rename(p + ".new", p);
       },
       "was replaced by another program", true},
      {"last byte changed", "locked",
       [](const std::string& p) {
         // The file is the same one and its size stays at 16 bytes, so it takes a comparison of
         // the bytes to find this.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('!');
       },
       "was changed by another program", false},
      {"one byte more", "locked", [](const std::string& p) { std::ofstream(p, std::ios::app) << 'x'; },
       "was changed by another program", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Refused rows can leave files behind, which would spoil the check of the next row.
    for (const auto& f : left()) fs::remove(host(kTemp) + "/" + f);
    TestCopyHooks hooks;
    hooks.tempDir = kTemp;
    hooks.asDesktop = okStarter;
    hooks.after = [&](std::string_view step, const std::string& path) {
      if (step == k.step) k.act(host(path));
    };
    auto r = startTestCopy("MZ program bytes", {"test-reader"}, hooks);
    if (std::string(k.says).empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ((*r)->As, "fake");
      EXPECT_TRUE((*r)->Path.starts_with(kTemp + "\\veq-test-")) << (*r)->Path;
      // The backslash, the 9 characters of "veq-test-", 16 hex digits for 8 random bytes and the 4
      // of ".exe".
      EXPECT_EQ((*r)->Path.size(), kTemp.size() + 1 + 9 + 16 + 4);
      EXPECT_EQ((*r)->exe, (*r)->Path);
      r->reset();
      EXPECT_TRUE(left().empty()) << "closing deletes the copy";
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(k.says), std::string::npos) << r.error().message();
    bool copyLeft = false;
    // The .lnk and .moved files made by the rows don't end in .exe, so they don't count as the
    // copy.
    for (const auto& f : left()) copyLeft |= f.ends_with(".exe");
    EXPECT_EQ(copyLeft, k.fileLeft);
  }
}

TEST_F(TestCopy, StartersAreTriedInOrderAndAllTheirReasonsTold) {
  struct Case {
    const char* name;
    bool desktop, filtered, asIs;
    const char* as;
  };
  const Case cases[] = {
      {"desktop", true, true, true, "desktop"},
      {"shell elevated or absent", false, true, true, "filtered"},
      {"only as started", false, false, true, "as is"},
      {"none", false, false, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> tried;
    // ok, as and why are copied into the starter because they are gone once this lambda returns;
    // tried is shared by reference to record the order across the starters.
    auto starter = [&](bool ok, std::string as, std::string why) {
      return [&tried, ok, as, why](TestReader& r, const std::string& line) -> Status {
        tried.push_back(as);
        // The argument with a space must arrive in quotes, the plain one without.
        EXPECT_TRUE(line.ends_with(" test-reader \"C:\\my baits\\x.txt\"")) << line;
        if (!ok) return Fail(why);
        r.As = as;
        return {};
      };
    };
    TestCopyHooks hooks;
    hooks.tempDir = kTemp;
    hooks.asDesktop = starter(k.desktop, "desktop", "the desktop runs with admin rights itself");
    hooks.filtered = starter(k.filtered, "filtered", "with admin rights filtered out: no");
    hooks.asIs = starter(k.asIs, "as is", "access denied");
    auto r = startTestCopy("bytes", {"test-reader", R"(C:\my baits\x.txt)"}, hooks);
    if (*k.as) {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->As, k.as);
      // The last one tried is the one that worked, so no starter ran after a success.
      EXPECT_EQ(tried.back(), k.as);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "start the fake stealer: the desktop runs with admin rights itself; with admin rights filtered out: "
                "no; access denied");
      EXPECT_TRUE(left().empty()) << "the copy is deleted";
    }
  }
}

TEST_F(TestCopy, CloseDeletesOnceAndGivesUpAfterTwentyTries) {
  for (bool deletes : {true, false}) {
    SCOPED_TRACE(deletes ? "delete works" : "delete keeps failing");
    int calls = 0;
    std::vector<std::chrono::milliseconds> slept;
    TestCopyHooks hooks;
    hooks.tempDir = kTemp;
    hooks.asDesktop = okStarter;
    hooks.deleteByHandle = [&](const pf::FileHandle& h) -> Status {
      ++calls;
      if (!deletes) return Fail("sharing violation", codes::kSharingViolation);
      return pf::SetFileDispositionInfoEx(h, pf::kDispositionDelete | pf::kDispositionPosixSemantics);
    };
    // Recording the waits instead of sleeping saves 5 seconds in the failing case.
    hooks.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    auto r = startTestCopy("bytes", {}, hooks);
    ASSERT_TRUE(r);
    (*r)->Close();
    (*r)->Close();
    // The second Close finds no valid lock and asks for no further delete. Each failed try is
    // followed by a wait, the last one too, hence 20 of both.
    EXPECT_EQ(calls, deletes ? 1 : 20);
    EXPECT_EQ(slept.size(), deletes ? 0u : 20u);
    if (!slept.empty()) {
      EXPECT_EQ(slept.front(), std::chrono::milliseconds(250));
    }
    EXPECT_FALSE((*r)->lock.Valid()) << "the handle is closed either way";
    EXPECT_EQ(left().empty(), deletes);
    for (const auto& f : left()) fs::remove(host(kTemp) + "/" + f);
  }
}

TEST_F(TestCopy, ACopyOnANetworkShareIsRefused) {
  ASSERT_TRUE(pf::AddDrive('n', pf::kDriveRemote));
  TestCopyHooks hooks;
  hooks.tempDir = R"(N:\)";
  // Leaves "N:", as startTestCopy adds the backslash itself.
  hooks.tempDir.pop_back();
  // This starter would succeed, so the refusal has to come from the path check before it.
  hooks.asDesktop = okStarter;
  auto r = startTestCopy("bytes", {}, hooks);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is on a network share: not running it from there"), std::string::npos)
      << r.error().message();
}

// The copy really runs from the held file, as the person at the desktop, or as this process
// without its administrator rights.
TEST_F(TestCopy, RealStartsRunTheHeldFile) {
  if (!pf::CurrentToken().elevated) GTEST_SKIP() << "starting as another account needs root";
  auto alex = AddPerson("alex", 1000);
  auto shellToken = pf::WTSQueryUserToken(alex.session);
  ASSERT_THAT(shellToken, IsOk());
  const std::string content = program();

  struct Case {
    const char* name;
    bool shell;
    const char* as;
    bool person;
  };
  const Case cases[] = {
      {"desktop at medium integrity", true, "with the desktop's token", true},
      {"no desktop", false, "with admin rights filtered out", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared outside the branch because the shell's process must still be there when
    // startTestCopy looks up its pid and token.
    std::optional<pf::ProcessInformation> shell;
    if (k.shell) {
      auto started = pf::CreateProcessAsUser(&*shellToken, pf::WinPathOf(VEQ_PROC_CHILD), "child sleep", false,
                                             pf::kCreateNoWindow, std::nullopt, "", {});
      ASSERT_THAT(started, IsOk());
      shell = std::move(*started);
      pf::WindowModel w;
      w.session = alex.session;
      w.pid = shell->pid;
      w.shell = true;
      ASSERT_TRUE(pf::SetWindows({w}));
    } else {
      // With no windows there is no shell to take a token from, so the desktop starter fails and
      // the filtered one gets its turn.
      ASSERT_TRUE(pf::SetWindows({}));
    }
    TestCopyHooks hooks;
    hooks.tempDir = kTemp;
    auto r = startTestCopy(content, {"sleep"}, hooks);
    ASSERT_THAT(r, IsOk());
    TestReader& copy = **r;
    EXPECT_EQ(copy.As, k.as);
    EXPECT_TRUE(copy.Running());
    // An unreadable time gives -1 here but 0 in CreateTime, so two failed reads can't pass as
    // equal.
    EXPECT_EQ(procinfo::CreateTime(copy.PID).value_or(-1), copy.CreateTime);
    auto token = pf::OpenProcessToken(copy.proc);
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->elevated);
    EXPECT_EQ(token->integrity, pf::kIntegrityMedium);
    // Both rows lose the administrator rights, but the desktop start also changes the account to
    // alex.
    EXPECT_EQ(token->userSid == alex.sid, k.person);
    auto status = pf::ReadFile(fmt::format("Z:\\proc\\{}\\status", copy.PID));
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("CapEff:\t0000000000000000"), std::string::npos) << "no capability left";
    auto image = procinfo::ImagePath(copy.PID);
    ASSERT_TRUE(image);
    EXPECT_TRUE(str::EqualFold(*image, copy.exe)) << *image;

    copy.Close();
    EXPECT_FALSE(copy.Running());
    // Close clears proc but keeps PID and CreateTime, so the process can still be looked up; the
    // time keeps a reused pid from counting as the copy.
    EXPECT_FALSE(procinfo::Alive(copy.PID, copy.CreateTime));
    EXPECT_TRUE(left().empty());
    if (shell) (void)pf::TerminateProcess(shell->process, 0);
  }
}

}  // namespace
}  // namespace veq::cli::detail
