/*
 * Checks the uninstall list's order, the words its steps return, and what is left on disk and in
 * the audit settings afterwards. Fakes supplies the outside effects, such as the service, the
 * filter and the undo copies, with results a test can set. upTo builds a new list on each call and
 * runs the service step plus the one asked for, so settings a test saves beforehand reach that
 * step. The delayed delete and the program file removal are called directly. Saved settings and
 * state carry over between calls within a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/state.h"
#include "install/steps.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/movefile.h"
#include "platform/process.h"
#include "platform/testing/matchers.h"
#include "procinfo/procinfo.h"
#include "platform/testing/machine_root.h"
#include "winsec/winsec.h"

namespace veq::install {
namespace {

using ::testing::HasSubstr;
using ::veq::testing::IsOk;

// Holds the results the fake calls hand back and counts the calls that tests care about.
struct Fakes {
  Counted miner;
  Changed filter;
  Released released;
  bool undo = true;
  int turnedOff = 0, filtersRemoved = 0;
  // Several lambdas capture this object, so it must outlive the steps built from them. They read
  // its fields when called, not when n() runs.
  Neighbours n() {
    Neighbours x;
    x.elevated = [] { return true; };
    x.serviceState = [] { return std::string("running"); };
    x.stopService = x.startService = x.deleteService = [] { return Status{}; };
    x.installService = [](std::string_view) { return Status{}; };
    x.installWarning = [] { return Result<std::string>(""); };
    x.removeWarning = [] { return Status{}; };
    x.removeMinerRules = [this] { return miner; };
    x.fetchBlockLists = [](const std::vector<std::string>&, const ProgressFn&) { return Result<std::size_t>(0); };
    x.disengageFilter = [this] { return filter; };
    x.removeBlockLists = [] {};
    x.undoSupported = [this] { return undo; };
    // Counted so a test can prove the call was not made on a machine without support.
    x.turnOffUndo = [this] {
      ++turnedOff;
      return Result<std::string>("2 copies deleted; limit put back");
    };
    x.releaseAll = [this] { return released; };
    x.removeFilters = [this] { ++filtersRemoved; };
    x.removeDefenderWatch = [] { return Result<std::string>(""); };
    x.removeElevationTraps = [] { return Status{}; };
    x.sendTest = [](const config::PhoneConfig&) { return Status{}; };
    return x;
  }
};

// Gives each test its own Fakes, so the counters start at zero.
class Uninstall : public testing::MachineRootFixture {
 protected:
  // Runs the list's steps up to and including the named one; the named one's result.
  Result<std::string> upTo(bool purge, std::string_view name) {
    // Each call makes a new list with new shared data, so nothing remembered by an earlier run's
    // steps leaks into the next.
    for (const auto& s : UninstallSteps(purge, fakes.n())) {
      // Steps other than these two are skipped, not run. The service step is always included
      // because it notes whether RazAriraz was on, which a later step reads.
      if (s.Name != name && s.Name != "Stopping and removing the service") continue;
      auto r = s.Run([](std::int64_t, std::int64_t, std::string_view) {});
      if (s.Name == name) return r;
    }
    // Reached when no step has that name, so a renamed step fails the test instead of passing
    // unnoticed.
    ADD_FAILURE() << "no step " << name;
    return Fail("no step");
  }
  Fakes fakes;
};

TEST_F(Uninstall, TheListInOrder) {
  // Each pair is the step's name and its soft flag. The two app steps come from appUninstallSteps
  // and must sit between PATH and the program files.
  const std::vector<std::pair<std::string, bool>> want = {
      {"Stopping and removing the service", false},
      {"Removing the \"VEQ isn't running\" warning", true},
      {"Removing the miner trap", false},
      {"Taking RazAriraz out", false},
      {"Deleting VEQ's ransomware-undo copies", true},
      {"Releasing frozen processes and network blocks", true},
      {"Removing baits", false},
      {"Restoring Windows audit settings", true},
      {"Removing the flight recorder's audit rules", true},
      {"Removing the Defender watch's audit rules", true},
      {"Removing the Discord watch's audit rules", true},
      {"Removing the admin prompt traps", true},
      {"Removing from PATH", true},
      {"Removing VEQ from Installed apps and the Start menu", true},
      {"Removing the VEQ app's browser data", true},
      {"Deleting program files", true},
      {"Cleaning up data", false},
  };
  // Purging changes what the last step does, not which steps there are, so both lists must be
  // equal.
  for (bool purge : {false, true}) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& s : UninstallSteps(purge, fakes.n())) got.emplace_back(s.Name, s.Soft);
    EXPECT_EQ(got, want);
  }
}

// Covers the words of the miner and RazAriraz steps for nothing found, something removed, and
// failure.
TEST_F(Uninstall, NameRuleWords) {
  const std::string minerBack = "mining pools' names resolve normally again";
  const std::string dnsBack = "name lookups go straight to your DNS servers again";
  // The third case tells the two steps apart: with no rule found, the miner step says it wasn't
  // on, while RazAriraz goes by the saved setting and says lookups are back.
  struct Case {
    std::string name;
    Counted miner;
    Changed filter;
    bool razOnInSettings;
    std::string wantMiner, wantRaz;  // "!" + error
  } cases[] = {
      {"nothing was on", {0, {}}, {false, {}}, false, "it wasn't on", "it wasn't on"},
      {"rules were there", {2, {}}, {true, {}}, false, minerBack, dnsBack},
      {"on in the settings, rule already gone", {0, {}}, {false, {}}, true, "it wasn't on", dnsBack},
      {"failures", {0, Fail("denied")}, {false, Fail("denied")}, false, "!" + minerBack + ": denied",
       "!" + dnsBack + ": denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    cfg.RazAriraz.On = c.razOnInSettings;
    // The setting has to be on disk, as the service step loads it from there.
    ASSERT_TRUE(config::SaveConfig(cfg));
    fakes.miner = c.miner;
    fakes.filter = c.filter;
    for (const auto& [step, want] : {std::pair{"Removing the miner trap", c.wantMiner}, {"Taking RazAriraz out", c.wantRaz}}) {
      auto r = upTo(false, step);
      // The mark is cut off before comparing, so "!" plus the words and ": denied" expects an
      // error with exactly that message.
      if (want.starts_with("!")) {
        ASSERT_FALSE(r) << step;
        EXPECT_EQ(r.error().message(), want.substr(1));
      } else {
        ASSERT_TRUE(r) << step;
        EXPECT_EQ(*r, want);
      }
    }
  }
}

// The three parts of a release are what was done, what failed singly, and an overall status, which
// stays good here. One single failure must turn the step into an error, even though something else
// was reconnected.
TEST_F(Uninstall, ReleaseFailuresAreNeverShownAsDone) {
  fakes.released = {{"reconnected", "unfroze 1 process"}, {}, {}};
  // The fallback "!" can't match the expected words, so an error fails the comparison.
  EXPECT_EQ(upTo(false, "Releasing frozen processes and network blocks").value_or("!"),
            "reconnected; unfroze 1 process");
  fakes.released = {{"reconnected"}, {"couldn't unfreeze 4242: access denied"}, {}};
  auto r = upTo(false, "Releasing frozen processes and network blocks");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't unfreeze 4242: access denied");
  // Both runs count, the failed one too: filters are removed before single failures are reported.
  EXPECT_EQ(fakes.filtersRemoved, 2);
}

// The unsupported case must be a quiet success, with an empty text and no call to turn the copies
// off.
TEST_F(Uninstall, UndoCopiesOnlyWhereSupported) {
  fakes.undo = false;
  EXPECT_EQ(upTo(false, "Deleting VEQ's ransomware-undo copies").value_or("!"), "");
  EXPECT_EQ(fakes.turnedOff, 0);
  fakes.undo = true;
  EXPECT_EQ(upTo(false, "Deleting VEQ's ransomware-undo copies").value_or("!"), "2 copies deleted; limit put back");
}

TEST_F(Uninstall, AuditSettingPutBackExactly) {
  // Nothing has been recorded yet, so the step must not touch the setting.
  EXPECT_EQ(upTo(false, "Restoring Windows audit settings").value_or("!"), "left as is");
  // The current value is set to 3 and the recorded one to 0, so the test fails if a recorded 0 is
  // taken for no record at all.
  ASSERT_TRUE(winsec::SetFileSystemAudit(3));
  ASSERT_TRUE(config::UpdateState([](config::State& st) -> Status {
    st.AuditOriginal = 0u;
    return {};
  }));
  ASSERT_TRUE(upTo(false, "Restoring Windows audit settings"));
  // The fallback 9 makes a failed read differ from the expected 0.
  EXPECT_EQ(winsec::FileSystemAudit().value_or(9), 0u);
}

// Runs the data step both ways over the same files: keeping must leave alerts, evidence and the
// log, while purging must remove the data folder itself.
TEST_F(Uninstall, DataKeptOrPurged) {
  const std::string data = paths::DataDir();
  // Includes a state backup and a damaged copy, which the step finds in different ways: the first
  // by its fixed name, the second by listing the folder.
  const std::vector<std::string> gone = {paths::ConfigFile(), paths::StateFile(), paths::SecretsFile(),
                                         paths::TestFile(), paths::PublicStatusFile(), paths::TourFile(),
                                         paths::StateFile() + ".bak", paths::StateFile() + ".damaged-20260101-000000"};
  const std::vector<std::string> kept = {paths::AlertsDir() + "\\a1.json", paths::EvidenceDir() + "\\e1",
                                         paths::LogFile()};
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    // Written again on each pass, since the one before has deleted them.
    for (const auto& f : gone) ASSERT_TRUE(platform::WriteFileAtomic(f, "x"));
    for (const auto& f : kept) ASSERT_TRUE(platform::WriteFileAtomic(f, "x"));
    auto r = upTo(purge, "Cleaning up data");
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, purge ? "everything deleted" : "kept alert history in " + data);
    for (const auto& f : gone) EXPECT_FALSE(platform::Exists(f)) << f;
    for (const auto& f : kept) EXPECT_EQ(platform::Exists(f), !purge) << f;
    EXPECT_EQ(platform::Exists(data), !purge);
  }
}

TEST_F(Uninstall, DelayedDeleteRefusesPathsAShellWouldRead) {
  // One path for each refused character. The check comes before the helper is started, so the test
  // launches nothing.
  for (std::string bad : {"C:\\a\"b", "C:\\100%", "C:\\a&b", "C:\\a|b", "C:\\a<b", "C:\\a>b", "C:\\a^b"}) {
    auto st = deleteDirAfterExit(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "not deleting " + bad + ": unexpected characters in the path");
  }
}

// Uses the test's own process as the one to wait for, as it is certain to be running.
TEST_F(Uninstall, HelperDeletesTheFolderOnceTheProcessIsGone) {
  const std::string dir = "C:\\Program Files\\Gone";
  ASSERT_TRUE(platform::WriteFileAtomic(dir + "\\sub\\veq.exe", "x"));
  const std::uint32_t self = platform::CurrentProcessId();
  auto created = procinfo::CreateTime(self);
  ASSERT_TRUE(created);
  // While the process runs, the folder stays.
  auto st = DeleteWhenFree(dir, self, *created, 2, std::chrono::milliseconds(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Exists(dir));
  // The pid alone is not the process: another creation time is one that has ended.
  ASSERT_TRUE(platform::MoveFileEx(dir + "\\sub\\veq.exe", std::nullopt, platform::kMoveFileDelayUntilReboot));
  // Adding 1 to the creation time names a process that doesn't exist, though the pid is in use.
  ASSERT_TRUE(DeleteWhenFree(dir, self, *created + 1, 3, std::chrono::milliseconds(1)));
  EXPECT_FALSE(platform::Exists(dir));
  EXPECT_TRUE(platform::PendingMoves().empty());
}

TEST_F(Uninstall, ProgramFilesGoWithTheirDeletesForTheRestart) {
  // An earlier copy left its old program to be deleted at the next start (it was still running).
  const std::string aside = paths::InstalledService() + ".old-1";
  ASSERT_TRUE(platform::WriteFileAtomic(aside, "old"));
  ASSERT_TRUE(platform::MoveFileEx(aside, std::nullopt, platform::kMoveFileDelayUntilReboot));
  // An entry outside the install folder, which must survive when the folder's own entries are
  // dropped.
  ASSERT_TRUE(platform::MoveFileEx("C:\\elsewhere.exe", std::nullopt, platform::kMoveFileDelayUntilReboot));
  auto r = deleteProgramFiles();
  ASSERT_THAT(r, IsOk());
  // Empty words mean the folder was deleted on the spot, neither handed to the helper nor left for
  // a restart.
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(platform::Exists(paths::InstallDir()));
  EXPECT_EQ(platform::PendingMoves(), (std::vector<platform::PendingMove>{{"C:\\elsewhere.exe", ""}}));
}

}  // namespace
}  // namespace veq::install
