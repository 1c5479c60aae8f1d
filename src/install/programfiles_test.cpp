/*
 * Runs the program-file code against the platform layer's model of a Windows machine, whose files,
 * registry, tasks and restart list the tests can read back. The copy tests break single steps
 * through a failing reader or a replaced rename, then look at what the folder holds. Others keep a
 * real child process running so that its file is in use, and follow the aside copy to the restart.
 * The Path, shortcut and clean-up tests compare the stored state before and after, down to the
 * registry's own files. Table cases share one machine, so each sets up or resets what it depends
 * on.
 */
#include "install/programfiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "baits/lnk.h"
#include "install/app.h"
#include "install/app_entry.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "platform/broadcast.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/movefile.h"
#include "platform/registry.h"
#include "platform/tasks.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::install {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::veq::testing::IsOk;

// Spelt out again because the constant in programfiles.cpp is local to that file.
constexpr std::string_view kEnv = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

class ProgramFilesTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(p::MkdirAll(dir));
  }
  // The names in the folder, sorted.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto entries = p::ReadDir(dir);
    EXPECT_TRUE(entries);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Matches in lower case only, unlike the clean-up itself, which ignores case.
  std::vector<std::string> asideCopies() {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (n.starts_with("veq.exe.old")) out.push_back(n);
    return out;
  }
  // Must stay above dest, which is built from it: members are initialized in the order they are
  // declared.
  const std::string dir = "C:\\Program Files\\Tessivar";
  const std::string dest = dir + "\\veq.exe";
};

// Each case breaks the copy at a different step; in all of them the call must fail, dest must
// still read "old", and no aside copy may remain.
TEST_F(ProgramFilesTest, ACopyThatFailsNeverLeavesTheProgramMissing) {
  auto failingReader = [](std::span<char> buf) -> Result<std::size_t> {
    // The flag outlives the call, so calls alternate: the first hands out one byte, the second
    // fails. A copy that makes both calls leaves it ready for another.
    static bool once = false;
    once = !once;
    if (once) {
      buf[0] = 'x';
      return std::size_t{1};
    }
    return Fail("the download broke off", codes::kNoData);
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Reader read;
    CopyOps ops;
    std::string content;  // what D holds afterwards
  };
  const std::vector<Case> cases = {
      {"reader fails half way", [] {}, failingReader, {}, "old"},
      {"the new copy can't be made", [&] { ASSERT_TRUE(p::MkdirAll(dest + ".new\\in-the-way")); }, bytesReader("new"), {}, "old"},
      {"moving the old copy aside fails", [] {}, bytesReader("new"),
       {[&](std::string_view from, std::string_view to) -> Status {
         // Only the move away from dest is refused, so the copy stops with the new file written
         // and the old program still in its place.
         if (from == dest) return Fail("the file is in use", codes::kSharingViolation);
         return p::Rename(from, to);
       }},
       "old"},
      {"the last move fails: the old copy goes back", [] {}, bytesReader("new"),
       {[&](std::string_view from, std::string_view to) -> Status {
         // Only the new file's move is refused. The old program has gone aside by then, and the
         // move back passes through to the real rename.
         if (from == dest + ".new") return Fail("the file is in use", codes::kSharingViolation);
         return p::Rename(from, to);
       }},
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made afresh because a failed case can leave its \".new\" behind, which in the
    // second case is a folder.
    ASSERT_TRUE(p::RemoveAll(dir));
    ASSERT_TRUE(p::MkdirAll(dir));
    ASSERT_TRUE(p::WriteFile(dest, "old"));
    c.prepare();
    EXPECT_FALSE(copyInto(c.read, dest, c.ops));
    EXPECT_EQ(*p::ReadFile(dest), c.content);
    // Nothing was moved aside in the first three cases, and in the last one the aside copy went
    // back to dest.
    EXPECT_TRUE(asideCopies().empty());
  }
}

TEST_F(ProgramFilesTest, ACopyReplacesTheProgramAndClearsEarlierAsideCopies) {
  ASSERT_TRUE(p::WriteFile(dest, "old"));
  ASSERT_TRUE(p::WriteFile(dest + ".old-12", "left by an earlier copy"));
  ASSERT_TRUE(p::WriteFile(dest + ".OLD", "any case"));
  ASSERT_TRUE(p::WriteFile(dest + ".new", "a copy that died"));
  ASSERT_TRUE(p::WriteFile(dir + "\\other.exe.old-1", "not ours"));
  ASSERT_TRUE(copyInto(bytesReader("new"), dest));
  EXPECT_EQ(*p::ReadFile(dest), "new");
  // The dead ".new" was replaced and then renamed to dest, and both aside names are gone, the
  // upper-case one too. The other program's aside copy stays because its name doesn't begin with
  // "veq.exe.old".
  EXPECT_EQ(names(), (std::vector<std::string>{"other.exe.old-1", "veq.exe"}));
  auto host = p::HostPath(dest);
  EXPECT_EQ(fs::status(*host).permissions() & fs::perms::all, fs::perms(0755));
  // Nobody was running the old program, so it was deleted at once and nothing waits for a restart.
  EXPECT_TRUE(p::PendingMoves().empty());
  // From a file, to a folder without the program yet.
  ASSERT_TRUE(p::WriteFile("C:\\setup.bin", "from a file"));
  ASSERT_TRUE(CopyFile("C:\\setup.bin", dir + "\\fresh.exe"));
  EXPECT_EQ(*p::ReadFile(dir + "\\fresh.exe"), "from a file");
  // The source is opened before the destination is touched, so a missing one fails the call early.
  EXPECT_FALSE(CopyFile("C:\\missing.bin", dir + "\\fresh.exe"));
}

TEST_F(ProgramFilesTest, ARunningProgramIsReplacedAndItsOldFileGoesAtTheRestart) {
  const std::string host = *p::HostPath(dest);
  fs::copy_file(VEQ_PROC_CHILD, host);
  fs::permissions(host, fs::perms(0755));
  testing::ChildProcess running;
  ASSERT_TRUE(running.Start({host, "sleep"}));
  // Waits for the child's first line, which shows that it is running; without this the removal
  // below could come before the file is in use.
  ASSERT_TRUE(running.ReadLine().has_value());
  EXPECT_FALSE(p::RemoveFile(dest));  // in use, as on Windows

  ASSERT_TRUE(copyInto(bytesReader("new build"), dest));
  EXPECT_EQ(*p::ReadFile(dest), "new build");
  auto aside = asideCopies();
  ASSERT_EQ(aside.size(), 1u);
  auto pending = p::PendingMoves();
  ASSERT_EQ(pending.size(), 1u);
  // An empty target in the restart list stands for a delete, here of the aside copy that the child
  // still runs from.
  EXPECT_EQ(pending[0], (p::PendingMove{dir + "\\" + aside[0], ""}));

  // A second copy while it still runs leaves the first aside copy for the restart.
  ASSERT_TRUE(copyInto(bytesReader("newer"), dest));
  // Still one: the first aside copy can't be deleted while the child runs, but "new build" was
  // never started, so its own aside copy went at once.
  EXPECT_EQ(asideCopies().size(), 1u);
  EXPECT_EQ(asideCopies()[0], aside[0]);

  // Once it ended, the next copy deletes the aside copy and its entry for the restart with it.
  running.KillGroup();
  ASSERT_TRUE(copyInto(bytesReader("newest"), dest));
  EXPECT_TRUE(asideCopies().empty());
  EXPECT_TRUE(p::PendingMoves().empty());
  // The restart carries out what is still queued; the program must come through it unharmed.
  ASSERT_TRUE(p::RestartForTests());
  EXPECT_EQ(*p::ReadFile(dest), "newest");
}

TEST_F(ProgramFilesTest, TheRestartsListLosesOnlyTheDeletesAlreadyDone) {
  // Gives "C:\\Program Files\\TessivarX", which shares the folder's text as a prefix without lying
  // inside it.
  const std::string sibling = dir + "X";
  ASSERT_TRUE(p::WriteFile(dir + "\\still.exe", "in use"));
  ASSERT_TRUE(p::WriteFile("C:\\moved.txt", "x"));
  const std::vector<p::PendingMove> all = {
      {dir + "\\gone.exe.old-1", ""},           // done: forgotten
      {dir + "\\still.exe", ""},                // still there: stays
      {dir + "\\sub\\deep.dll", ""},            // done, deeper: forgotten
      {sibling + "\\gone.exe", ""},             // another folder that starts alike: stays
      {"C:\\moved.txt", dir + "\\moved.txt"},   // a move: stays
      {"C:\\PROGRAM FILES\\TESSIVAR\\b", ""},  // done, other case: forgotten
  };
  // An empty target is passed on as no target, which queues a delete instead of a move.
  for (const auto& m : all)
    ASSERT_TRUE(p::MoveFileEx(m.from, m.to.empty() ? std::nullopt : std::optional<std::string_view>(m.to),
                              p::kMoveFileDelayUntilReboot));
  // The trailing backslash is on purpose: the folder is accepted with it here and without it
  // below.
  ASSERT_TRUE(p::ForgetDoneDeletes(dir + "\\"));
  EXPECT_EQ(p::PendingMoves(), (std::vector<p::PendingMove>{all[1], all[3], all[4]}));
  // Nothing more to forget: the list stays as it was.
  ASSERT_TRUE(p::ForgetDoneDeletes(dir));
  EXPECT_EQ(p::PendingMoves().size(), 3u);
  ASSERT_TRUE(p::RemoveFile(dir + "\\still.exe"));
  // Traces the last three entries: this call drops the sibling's file, the next drops still.exe,
  // which has just been deleted, and the move stays because it isn't a delete.
  ASSERT_TRUE(p::ForgetDoneDeletes(sibling));
  ASSERT_TRUE(p::ForgetDoneDeletes(dir));
  EXPECT_EQ(p::PendingMoves(), (std::vector<p::PendingMove>{all[4]}));
}

// Each case stores a Path, adds or removes the folder, and checks the text, the value's type and
// the number of broadcasts. An unchanged value must also stay silent.
TEST_F(ProgramFilesTest, PathEntries) {
  const std::string folder = "C:\\Program Files\\Tessivar";
  struct Case {
    const char* name;
    std::string path;
    bool expand;
    bool add;
    std::string after;  // "" : unchanged
  };
  const std::vector<Case> cases = {
      {"added at the end", "C:\\Windows;C:\\Tools", true, true, "C:\\Windows;C:\\Tools;C:\\Program Files\\Tessivar"},
      {"there with a trailing backslash", "C:\\Windows;C:\\Program Files\\Tessivar\\", true, true, ""},
      {"there in another case", "c:\\program files\\TESSIVAR;C:\\Windows", false, true, ""},
      {"empty entries go when it is added", "C:\\A;;C:\\B;", false, true, "C:\\A;C:\\B;C:\\Program Files\\Tessivar"},
      {"both copies removed", "C:\\Program Files\\Tessivar;C:\\A;c:\\program files\\tessivar\\\\", true, false, "C:\\A"},
      {"not there: nothing to remove", "C:\\A;;C:\\B", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p::RegSetValue(kEnv, p::RegValue::String("Path", c.path, c.expand)));
    // Broadcasts pile up over the cases, so each one counts from where the last one ended.
    const auto told = p::SettingChangeBroadcasts().size();
    ASSERT_TRUE(c.add ? AddToPath(folder) : RemoveFromPath(folder));
    auto v = p::RegGetValue(kEnv, "Path");
    ASSERT_TRUE(v);
    // An unchanged value is compared as it was stored, so "C:\\A;;C:\\B" has to keep its empty
    // entry when there is nothing to remove.
    EXPECT_EQ(v->str, c.after.empty() ? c.path : c.after);
    EXPECT_EQ(v->type, c.expand ? p::RegType::ExpandSz : p::RegType::Sz);
    auto said = p::SettingChangeBroadcasts();
    EXPECT_EQ(said.size(), told + (c.after.empty() ? 0 : 1));
    if (!c.after.empty()) {
      EXPECT_EQ(said.back(), "Environment");
    }
  }
  // Without a Path value the edit fails; it doesn't create one holding just this folder.
  ASSERT_TRUE(p::RegDeleteValue(kEnv, "Path"));
  EXPECT_FALSE(AddToPath(folder));
}

// Every file of the registry model, by name, without the keys' last-write times (every write
// moves them on, as on Windows).
std::map<std::string, std::string> registryFiles(const std::string& root) {
  // Takes the comma before the field along with it, so that two files differing only in write
  // times come out as the same text.
  static const std::regex kWritten(R"(,?\s*"written": \d+)");
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(root + "/registry")) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] =
        std::regex_replace(std::string(std::istreambuf_iterator<char>(in), {}), kWritten, "");
  }
  return out;
}

TEST_F(ProgramFilesTest, AddingAndRemovingThePathEntryLeavesTheRegistryAsItWas) {
  const auto before = registryFiles(root());
  ASSERT_TRUE(AddToPath(paths::InstallDir()));
  // Shows that the comparison notices the edit; otherwise the equality below could hold without
  // proving anything.
  EXPECT_NE(registryFiles(root()), before);
  ASSERT_TRUE(RemoveFromPath(paths::InstallDir()));
  EXPECT_EQ(registryFiles(root()), before);
}

// The files of the Start-menu folder, by name.
std::map<std::string, std::string> startMenuFiles(const std::string& menu) {
  std::map<std::string, std::string> out;
  auto entries = p::ReadDir(menu);
  if (!entries) return out;
  // An unreadable file still gets an entry, with "?" as its content, so it can't drop out of a
  // comparison.
  for (const auto& e : *entries) out[e.name] = p::ReadFile(menu + "\\" + e.name).value_or("?");
  return out;
}

// Walks one machine through the life of the Start-menu entries: registered without the app, app
// added, shortcut deleted by hand, registration lost, and uninstalled. Each stage starts from what
// the one before left, so their order can't be changed.
TEST_F(ProgramFilesTest, ShortcutsFollowTheAppAndAPersonsRemovalStays) {
  auto entry = systemAppEntry();
  ASSERT_THAT(entry, IsOk());
  const std::string menu = entry->StartMenu;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& [n, _] : startMenuFiles(menu)) out.push_back(n);
    return out;
  };
  // The parent keys every Windows has.
  ASSERT_TRUE(p::RegCreateKey("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
  ASSERT_TRUE(p::RegCreateKey("HKLM\\SOFTWARE\\Classes\\AppUserModelId"));
  // Taken after the parent keys are made, so they belong to the state that the uninstall has to
  // restore.
  const auto regBefore = registryFiles(root());
  const auto menuBefore = startMenuFiles(menu);

  // Without the app: the terminal's shortcuts.
  ASSERT_TRUE(RegisterApp("v1.2.3"));
  EXPECT_EQ(names(), (std::vector<std::string>{"VEQ reports.lnk", "Vequell.lnk"}));
  // The version is stored without its leading "v".
  EXPECT_EQ(p::RegGetString("HKLM\\" + std::string(kUninstallKey), "DisplayVersion").value_or(""), "1.2.3");

  // The app arrives: its shortcut replaces them, once.
  ASSERT_TRUE(p::MkdirAll(paths::InstallDir()));
  // The file's content doesn't matter to these checks; it only has to exist at the installed app's
  // path.
  ASSERT_TRUE(p::WriteFile(paths::InstalledApp(), "app"));
  ASSERT_TRUE(appInPlace());
  EXPECT_EQ(names(), (std::vector<std::string>{"VEQ.lnk"}));
  EXPECT_EQ(baits::LnkTarget(p::ReadFile(menu + "\\VEQ.lnk").value_or("")), paths::InstalledApp());

  // The person deletes VEQ.lnk: a refresh leaves it deleted and makes no terminal shortcut.
  ASSERT_TRUE(p::RemoveFile(menu + "\\VEQ.lnk"));
  ASSERT_TRUE(RefreshApp("v1.2.4"));
  EXPECT_TRUE(names().empty());

  // The key deleted: a refresh registers afresh, with the app's shortcut.
  ASSERT_TRUE(p::RegDeleteTree("HKLM\\" + std::string(kUninstallKey)));
  ASSERT_TRUE(RefreshApp("v1.2.4"));
  EXPECT_EQ(names(), (std::vector<std::string>{"VEQ.lnk"}));

  // Uninstall twice: the registry and the folder as they were.
  ASSERT_TRUE(UnregisterApp());
  // The second call finds nothing left to remove and must still succeed.
  ASSERT_TRUE(UnregisterApp());
  EXPECT_EQ(startMenuFiles(menu), menuBefore);
  EXPECT_EQ(registryFiles(root()), regBefore);
}

// The returned text is compared whole, so it pins both what counts as removed and the order: tasks
// first, then the folder.
TEST_F(ProgramFilesTest, LegacyCleanUp) {
  const std::string xml = "<?xml version=\"1.0\"?><Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"/>";
  const std::string legacy = "C:\\Program Files\\Lurewell";
  struct Case {
    const char* name;
    std::vector<std::string> tasks;
    bool folder;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"nothing there", {}, false, "nothing to clean up"},
      {"only the folder", {}, true, "removed C:\\Program Files\\Lurewell (its baits are adopted)"},
      {"both tasks and the folder", {"\\Lurewell\\Responder", "\\Lurewell\\Notify"}, true,
       "removed task \\Lurewell\\Responder, task \\Lurewell\\Notify, C:\\Program Files\\Lurewell (its baits are adopted)"},
      {"one task", {"\\Lurewell\\Notify"}, false, "removed task \\Lurewell\\Notify (its baits are adopted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one machine, but each clean-up must leave neither tasks nor folder, so the
    // next starts clear.
    for (const auto& t : c.tasks) ASSERT_TRUE(p::RegisterTaskDefinition(t, xml, false));
    if (c.folder) {
      ASSERT_TRUE(p::MkdirAll(legacy + "\\bin"));
      ASSERT_TRUE(p::WriteFile(legacy + "\\bin\\lurewell.exe", "old"));
    }
    EXPECT_EQ(migrateLegacy(), c.detail);
    EXPECT_FALSE(p::Exists(legacy));
    EXPECT_FALSE(p::TaskDefinition("\\Lurewell\\Notify"));
    // Deleting the task folder fails here because it no longer exists.
    EXPECT_FALSE(p::DeleteTask("\\Lurewell"));  // the folder went with its tasks
  }
  // Another task in the folder keeps the folder; its own tasks still go.
  ASSERT_TRUE(p::RegisterTaskDefinition("\\Lurewell\\Keep", xml, false));
  ASSERT_TRUE(p::RegisterTaskDefinition("\\Lurewell\\Responder", xml, false));
  // Only the Responder task is named: the task folder's own deletion is never part of the text,
  // and it fails here because another task is still inside.
  EXPECT_EQ(migrateLegacy(), "removed task \\Lurewell\\Responder (its baits are adopted)");
  EXPECT_TRUE(p::TaskDefinition("\\Lurewell\\Keep"));
}

}  // namespace
}  // namespace veq::install
