/*
 * Checks how baits that couldn't be planted wait, explain themselves and get planted later. The
 * tests write controlled folder access values to the registry and read the effect back through the
 * blocking check, the reason texts and real planting attempts. Waiting entries live in the state,
 * keyed by bait ID, so most steps build on what earlier ones left in the same state object. The
 * last test goes through the saved state and the planting journal, where the order of planting,
 * saving and committing matters.
 */
#include "baits/waiting.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/journal.h"
#include "baits/testing/person_fixture.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/registry.h"
#include "platform/testing/host_files.h"

namespace veq::baits {
namespace {

namespace p = platform;
using ::testing::IsEmpty;

constexpr std::string_view kPolicy =
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";
constexpr std::string_view kDefender =
    "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";

class WaitingTest : public testing::PersonFixture {};

// Tells how the two keys combine: an on/off value under the policy key decides if it is there,
// otherwise the other key's value does, and an allowed program isn't blocked.
TEST_F(WaitingTest, FolderAccessBlocks) {
  struct Case {
    std::string name;
    // Empty means the value isn't written at all, which differs from 0: a policy of 2 beats a 1
    // under the other key, while an absent policy lets that 1 count.
    std::optional<std::uint32_t> policy, defender;
    std::string allowed;  // a value name under the defender key's AllowedApplications
    bool blocks;
  };
  const std::string exe = ServiceExe();
  // In the variable row, the search from index 3 skips the backslash of "C:\" and finds the one
  // after the first folder. C:\Program Files\X\y.exe thus becomes %ProgramFiles%\X\y.exe, and
  // matching it needs the variable expanded.
  const Case cases[] = {
      {"neither key", std::nullopt, std::nullopt, "", false},
      {"policy on wins over the other off", 1, 0, "", true},
      {"policy 2 is off", 2, 1, "", false},
      {"only the other key on", std::nullopt, 1, "", true},
      {"allowed by its path", std::nullopt, 1, exe, false},
      {"allowed through a variable", std::nullopt, 1, "%ProgramFiles%\\" + exe.substr(exe.find("\\", 3) + 1), false},
      {"another program allowed", 1, std::nullopt, "C:\\Other\\x.exe", true},
  };
  for (const auto& c : cases) {
    // Rows share one registry, so both keys go first or a value from the row before would decide
    // this one. The results are dropped because there may be no key to delete.
    SCOPED_TRACE(c.name);
    (void)p::RegDeleteTree(kPolicy);
    (void)p::RegDeleteTree(kDefender);
    if (c.policy) {
      ASSERT_TRUE(p::RegSetValue(kPolicy, p::RegValue::Dword("EnableControlledFolderAccess", *c.policy)));
    }
    if (c.defender) {
      ASSERT_TRUE(p::RegSetValue(kDefender, p::RegValue::Dword("EnableControlledFolderAccess", *c.defender)));
    }
    if (!c.allowed.empty()) {
      ASSERT_TRUE(p::RegSetValue(std::string(kDefender) + "\\AllowedApplications", p::RegValue::Dword(c.allowed, 0)));
      // Makes the policy key exist without a list of allowed programs. The rows that allow the
      // service must still find it in the list under the other key.
      ASSERT_TRUE(p::RegSetValue(kPolicy, p::RegValue::Dword("unrelated", 0)));
    }
    EXPECT_EQ(FolderAccessBlocks(exe), c.blocks);
    // The hint has to agree with the check in each row: some text when blocked, empty when not.
    EXPECT_EQ(LeftBehindHint(exe).empty(), !c.blocks);
  }
}

TEST_F(WaitingTest, WhyInOrder) {
  config::State st = config::NewState();
  EXPECT_THAT(WaitingNames(nullptr), IsEmpty());
  const Time t0 = Now();
  // The keepass entry has the newer time and also the ID that sorts first, and its error is the
  // one the reason quotes.
  Wait(st, ByID("seed-phrase").spec, alex, Error("first"), t0);
  Wait(st, ByID("keepass").spec, alex, Error("later"), t0.Add(std::chrono::seconds(5)));
  EXPECT_EQ(WaitingWhy(st, alex).Why, "Windows didn't let VEQ make them (later). VEQ tries again every 5 minutes");
  EXPECT_EQ(WaitingWhy(st, alex).Hint, "");

  // The state isn't touched here, yet the reason changes: WaitingWhy looks at the registry when
  // asked rather than at what Wait stored.
  ASSERT_TRUE(p::RegSetValue(kDefender, p::RegValue::Dword("EnableControlledFolderAccess", 1)));
  auto cfa = WaitingWhy(st, alex);
  EXPECT_THAT(cfa.Why, ::testing::StartsWith("Controlled folder access (Windows Security's ransomware protection)"));
  EXPECT_THAT(cfa.Hint, ::testing::EndsWith(": add " + ServiceExe()));

  // A missing Documents folder with a bait waiting there is named first, even with the above on.
  std::filesystem::remove_all(Host(docs));
  auto gone = WaitingWhy(st, alex);
  EXPECT_EQ(gone.Why, "your Documents folder (" + docs +
                          ") isn't there, and VEQ doesn't make it. VEQ plants them once it's back");

  // Waiting again for the same owner keeps Since; for another owner it starts over.
  const Time t1 = t0.Add(std::chrono::minutes(5));
  Wait(st, ByID("keepass").spec, alex, Error("again"), t1);
  EXPECT_EQ(st.Waiting.at("keepass").Since, t0.Add(std::chrono::seconds(5)));
  EXPECT_EQ(st.Waiting.at("keepass").Tried, t1);
  // Just the SID differs from the first owner, so it is the SID that tells owners apart and
  // restarts Since.
  config::UserInfo other = alex;
  other.SID = sam;
  Wait(st, ByID("keepass").spec, other, Error("x"), t1);
  EXPECT_EQ(st.Waiting.at("keepass").Since, t1);
  // Waiting again replaced the keepass entry instead of adding one, so two names remain after four
  // calls of Wait.
  auto names = WaitingNames(&st);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(WaitingTest, PlantWaitingPlantsOrKeepsWaiting) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
  config::Config cfg;
  cfg.User = alex;
  cfg.Baits = {{"keepass", ""}, {"seed-phrase", ""}, {"aws", ""}};
  config::State st = config::NewState();
  const Time t0 = Now();
  Wait(st, ByID("keepass").spec, alex, Error("x"), t0);
  Wait(st, ByID("seed-phrase").spec, alex, Error("x"), t0);
  config::UserInfo other = alex;
  other.SID = sam;
  Wait(st, ByID("aws").spec, other, Error("x"), t0);  // another owner: dropped unplanted

  ASSERT_TRUE(p::RegSetValue(kDefender, p::RegValue::Dword("EnableControlledFolderAccess", 1)));
  const Time t1 = t0.Add(std::chrono::minutes(5));
  // A blocked try is neither planted nor a failure: the entry stays with its old Since, a new
  // Tried, and the fresh error in place of "x".
  auto tried = PlantWaiting(st, cfg, NewGen(), t1);
  EXPECT_THAT(tried.Planted, IsEmpty());
  EXPECT_THAT(tried.Failures, IsEmpty());
  ASSERT_EQ(st.Waiting.size(), 2u);
  EXPECT_EQ(st.Waiting.at("keepass").Since, t0);
  EXPECT_EQ(st.Waiting.at("keepass").Tried, t1);
  EXPECT_THAT(st.Waiting.at("keepass").Why, ::testing::HasSubstr("Access is denied"));
  EXPECT_FALSE(st.Baits.contains("aws"));
  EXPECT_FALSE(There(docs + "\\Passwords.kdbx"));

  ASSERT_TRUE(p::RegSetValue(kDefender, p::RegValue::Dword("EnableControlledFolderAccess", 0)));
  // Tried again at the same t1 and planted, so PlantWaiting itself keeps no pause between tries.
  tried = PlantWaiting(st, cfg, NewGen(), t1);
  EXPECT_EQ(tried.Planted, (std::vector<std::string>{ByID("keepass").spec.Name, ByID("seed-phrase").spec.Name}));
  EXPECT_TRUE(st.Waiting.empty());
  EXPECT_EQ(st.Baits.at("keepass").Status, "ok");
}

// A planting of waiting baits killed before its state update saved leaves files that no record
// holds; the next one takes them away through the planting journal and plants afresh.
TEST_F(WaitingTest, KilledPlantingOfWaitingBaitsIsFinishedByTheNext) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
  config::Config cfg;
  cfg.User = alex;
  cfg.Baits = {{"vivaldi", ""}};
  // Goes through UpdateState so that the waiting entry is saved and the later updates start from
  // it.
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    Wait(st, ByID("vivaldi").spec, alex, Error("x"), Now());
    return {};
  }));
  const auto files = ByID("vivaldi").spec.Files(alex);
  // The update is given up after the planting, as a kill before the save would leave it.
  Status killed = config::UpdateState([&](config::State& st) -> Status {
    auto tried = PlantWaiting(st, cfg, NewGen(), Now());
    // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a lambda returning
    // Status can't do.
    EXPECT_EQ(tried.Planted.size(), 1u);
    return Fail("killed before the save");
  });
  ASSERT_FALSE(killed);
  ASSERT_TRUE(There(files[0].Path)) << "the killed planting made files no record holds";

  // Declared outside the update because its Journal is needed after the save.
  WaitingPlanted tried;
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    tried = PlantWaiting(st, cfg, NewGen(), Now());
    return {};
  }));
  // Must follow the successful save. Committed any earlier, a kill in between would leave files
  // that neither the state nor the journal answers for.
  PlantingJournal().Committed(tried.Journal);
  EXPECT_THAT(tried.Failures, IsEmpty());
  EXPECT_EQ(tried.Planted, std::vector<std::string>{ByID("vivaldi").spec.Name});
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Baits.contains("vivaldi"));
  EXPECT_EQ(st->Baits.at("vivaldi").Status, "ok");
  EXPECT_EQ(st->Baits.at("vivaldi").Files.size(), files.size());
  EXPECT_TRUE(st->Waiting.empty());
  // A committed planting is never undone by a later one.
  PlantingJournal().Recover(config::NewState(), alex);
  // Recover was given a state without baits, so the files' survival rests on the commit and not on
  // a record.
  for (const auto& f : files) EXPECT_TRUE(There(f.Path)) << f.Path;
}

}  // namespace
}  // namespace veq::baits
