/*
 * Plants, moves, renames, replants and removes baits for made-up accounts and checks the outcome
 * three ways: the sentence returned, the state read back from disk and the files themselves. The
 * sync tests share a fixture whose cfg holds the chosen baits; a test typically syncs once,
 * changes cfg or a file, syncs again and compares with what it noted before. The canary tests have
 * their own fixture, where a local HTTPS server answers the token requests. The last two tests
 * check wording and ids alone and need no fixture.
 */
#include "install/sync.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/availability.h"
#include "baits/catalog.h"
#include "baits/locations.h"
#include "config/config.h"
#include "config/internal.h"
#include "config/state.h"
#include "install/testing/person.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "platform/testing/https_server.h"
#include "base/strings.h"
#include "platform/testing/host_files.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "paths/paths.h"
#include <fstream>
#include "platform/testing/matchers.h"
#include "winsec/winsec.h"

namespace veq::install {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::veq::testing::IsOk;

// RefusedBaitsWaitWithTheReason sets EnableControlledFolderAccess below this key: 1 makes baits
// wait, 0 lets the next sync plant them.
constexpr std::string_view kCfaKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";

using fixtures::PersonOf;

// Two accounts exist, but cfg protects alex until a test changes that. SetUp neither plants nor
// saves anything, so a test that compares with LoadConfig has to call SaveConfig first.
class SyncTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // Skipping in SetUp also leaves out the test body, so no test runs with the accounts and cfg
    // below unset.
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
    alex = PersonOf("alex", AddPerson("alex", 1000).sid.str());
    sam = PersonOf("sam", AddPerson("sam", 1001).sid.str());
    cfg.User = alex;
    // The choice is every default bait that fits alex's account. The empty path marks a catalog
    // bait; a custom bait carries its file's path there.
    for (const auto& a : baits::Plan({}, alex))
      if (a.Available && a.Spec.Default) cfg.Baits.push_back({a.Spec.ID, ""});
    // Has to come after the loop: the host browser is picked from the chosen ids, which are still
    // none before it.
    cfg.User.DecoyBrowser = baits::ChooseHost(chosenIDs());
  }
  std::set<std::string> chosenIDs() const {
    std::set<std::string> ids;
    for (const auto& b : cfg.Baits) ids.insert(b.ID);
    return ids;
  }
  // Loads the state anew on each call, so a copy taken earlier keeps the old values and can be
  // compared with a later one.
  static config::State State() {
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    return *st;
  }
  // Every file below the profiles with its bytes and last-write time.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Host("C:\\Users"))) {
      // Folders are left out, so two snapshots can be equal although an empty folder came or went.
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      // The write time is part of the value, so a file rewritten with the very same bytes still
      // counts as changed.
      out[e.path().string()] = bytes + "|" + std::to_string(e.last_write_time().time_since_epoch().count());
    }
    return out;
  }
  // A file that can't be opened reads as an empty string, the same as an empty file.
  std::string ReadHost(const std::string& winPath) const {
    std::ifstream in(Host(winPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  config::UserInfo alex, sam;
  config::Config cfg;
  std::vector<config::BaitConfig> chosenSaved;  // empty: a sync with it takes every bait away
};

TEST_F(SyncTest, PlantingTellsHowManyBaitsAreDone) {
  const auto total = static_cast<std::int64_t>(cfg.Baits.size());
  std::vector<std::int64_t> done;
  auto said = plantBaits(cfg, {}, [&](std::int64_t d, std::int64_t t, std::string_view unit) {
    EXPECT_EQ(t, total);
    EXPECT_EQ(unit, "baits");
    done.push_back(d);
  });
  ASSERT_THAT(said, IsOk());
  // One report before each bait and one at the end, counting up to all of them.
  ASSERT_EQ(done.size(), cfg.Baits.size() + 1);
  // Each value must equal its index, so a skipped or repeated count fails. With 12 baits the
  // reports are 0 to 12, 13 in all.
  for (std::size_t i = 0; i < done.size(); i++) EXPECT_EQ(done[i], static_cast<std::int64_t>(i));
}

TEST_F(SyncTest, FirstSyncPlantsEveryChosenBaitAndASecondChangesNothing) {
  // Keeps the test from passing on a nearly empty choice, where the loop below would check little.
  ASSERT_GE(cfg.Baits.size(), 10u);
  auto said = plantBaits(cfg, {});
  ASSERT_THAT(said, IsOk());
  // When everything in place is new, the words leave the new count out: 12 made of 12 reads "12 in
  // place", not "12 in place, 12 new". The second sync, which makes none, therefore gives the same
  // sentence, and only the snapshots tell the two apart.
  EXPECT_EQ(*said, fmt::format("{} in place", cfg.Baits.size()));
  auto st = State();
  EXPECT_EQ(st.Protected, alex.SID);
  EXPECT_TRUE(st.BaitOwners.contains(alex.SID));
  EXPECT_FALSE(st.Persona.empty());
  for (const auto& chosen : cfg.Baits) {
    SCOPED_TRACE(chosen.ID);
    ASSERT_TRUE(st.Baits.contains(chosen.ID));
    const auto& b = st.Baits.at(chosen.ID);
    EXPECT_EQ(b.Status, "ok");
    EXPECT_FALSE(b.Files.empty());
    // Compares the audit flag on record with the file itself, in both directions: a file recorded
    // without auditing must not have it either.
    for (const auto& f : b.Files) EXPECT_EQ(winsec::HasBaitAudit(f.Path), f.Audit) << f.Path;
  }
  const auto before = Snapshot();
  said = plantBaits(cfg, {});
  ASSERT_THAT(said, IsOk());
  EXPECT_EQ(*said, fmt::format("{} in place", cfg.Baits.size()));
  EXPECT_EQ(Snapshot(), before);
}

// A bait of several files whose last place holds a file of the person's own: the files before it
// are planted and kept on record, and the bait says it is not in place.
TEST_F(SyncTest, APartlyPlantedBaitIsStoredAsAnError) {
  std::optional<baits::Spec> spec;
  for (const auto& chosen : cfg.Baits) {
    auto e = baits::SpecFor(chosen.ID, chosen.Path);
    // A usable bait needs a list of places, must not be one that adopts a file, and needs at least
    // two places, so that something can be planted before the blocked one.
    if (e && e->Files && !e->Adopt && e->Files(alex).size() >= 2) {
      spec = e;
      break;
    }
  }
  ASSERT_TRUE(spec) << "no chosen bait of several files";
  const auto files = spec->Files(alex);
  // The last place is the one blocked. With three files, two are made and recorded before the
  // third is refused, hence the size less one below.
  const std::string theirs = files.back().Path;
  fs::create_directories(fs::path(Host(theirs)).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the owner change
  // and the sync find the full text.
  std::ofstream(Host(theirs)) << "mine";
  ASSERT_TRUE(veq::testing::HostChown(Host(theirs), 1000));

  auto said = plantBaits(cfg, {});
  ASSERT_FALSE(said);
  EXPECT_THAT(said.error().message(), HasSubstr(theirs + " is already there and isn't VEQ's"));
  auto st = State();
  ASSERT_TRUE(st.Baits.contains(spec->ID));
  const auto& b = st.Baits.at(spec->ID);
  EXPECT_EQ(b.Status, "error");
  EXPECT_THAT(b.StatusNote, HasSubstr(theirs + " is already there and isn't VEQ's"));
  EXPECT_EQ(b.Files.size(), files.size() - 1);
  EXPECT_EQ(ReadHost(theirs), "mine");
}

TEST_F(SyncTest, ABaitNoLongerChosenIsTakenAway) {
  ASSERT_TRUE(plantBaits(cfg, {}));
  // Taken before the second sync, since the entry leaves the state with the bait and its file path
  // could not be looked up afterwards.
  auto gone = State().Baits.at("documents-passwords");
  std::erase_if(cfg.Baits, [](const auto& b) { return b.ID == "documents-passwords"; });
  auto said = plantBaits(cfg, {});
  ASSERT_THAT(said, IsOk());
  EXPECT_EQ(*said, fmt::format("{} in place, 1 removed", cfg.Baits.size()));
  EXPECT_FALSE(State().Baits.contains("documents-passwords"));
  EXPECT_FALSE(fs::exists(Host(gone.Files[0].Path)));
}

TEST_F(SyncTest, ProtectionMovesToAnotherAccount) {
  const std::string custom = alex.Documents + "\\mine.txt";
  {
    std::ofstream(Host(custom)) << "my own text";
    ASSERT_TRUE(veq::testing::HostChown(Host(custom), 1000));
  }
  cfg.Baits.push_back({CustomID(custom), custom});
  ASSERT_TRUE(plantBaits(cfg, {}));
  // Counts without the custom bait just added, because that one stays with alex while the others
  // move.
  const std::size_t catalogBaits = cfg.Baits.size() - 1;
  cfg.User = sam;
  // Assigning sam replaced the whole user record, the decoy browser included, so the host has to
  // be chosen again.
  cfg.User.DecoyBrowser = baits::ChooseHost(chosenIDs());
  auto said = plantBaits(cfg, {});
  ASSERT_THAT(said, IsOk());
  // A moved bait counts twice, as new and as moved, while the custom bait counts only as in place.
  // With 12 catalog baits the words are "13 in place, 12 new, 12 moved to sam's folders".
  EXPECT_EQ(*said, fmt::format("{} in place, {} new, {} moved to sam's folders", cfg.Baits.size(), catalogBaits,
                               catalogBaits));
  auto st = State();
  EXPECT_EQ(st.Protected, sam.SID);
  EXPECT_EQ(st.Baits.at("documents-passwords").Owner, sam.SID);
  EXPECT_EQ(st.Baits.at(CustomID(custom)).Owner, alex.SID) << "a custom bait stays in its owner's folders";
  EXPECT_EQ(winsec::HasBaitAudit(custom), true);
  EXPECT_FALSE(fs::exists(Host(alex.Documents + "\\" + "passwords.txt")));
}

TEST_F(SyncTest, DecoyBrowserChangeMovesTheWalletInside) {
  ASSERT_TRUE(plantBaits(cfg, {}));
  auto st = State();
  if (!st.Baits.contains("metamask")) GTEST_SKIP() << "no wallet-extension bait chosen";
  const std::string oldHost = cfg.User.DecoyBrowser;
  std::string next;
  // The new host must itself be a chosen bait, so it is already planted and the wallet is the one
  // thing that has to change place. If several fit, the last one wins.
  for (const auto& h : baits::hostBrowsers())
    if (h != oldHost && chosenIDs().contains(h)) next = h;
  ASSERT_FALSE(next.empty());
  cfg.User.DecoyBrowser = next;
  auto said = plantBaits(cfg, {});
  ASSERT_THAT(said, IsOk());
  // The wallet is made again inside the other browser, which gives the "1 new". The removal of its
  // old copy isn't reported, and "moved" is kept for a change of account.
  EXPECT_EQ(*said, fmt::format("{} in place, 1 new", cfg.Baits.size())) << "neither removed nor moved";
  auto mm = State().Baits.at("metamask");
  EXPECT_TRUE(paths::Under(mm.Files.front().Path, baits::BrowserUserData(next, cfg.User)));
}

TEST_F(SyncTest, RefusedBaitsWaitWithTheReason) {
  ASSERT_TRUE(platform::RegSetValue(std::string(kCfaKey), platform::RegValue::Dword("EnableControlledFolderAccess", 1)));
  auto said = plantBaits(cfg, {});
  // Being refused by this protection is no failure: the pass succeeds and the affected baits go to
  // the waiting list.
  ASSERT_THAT(said, IsOk());
  auto st = State();
  ASSERT_FALSE(st.Waiting.empty());
  // A bait is either in place or waiting, never both, as the loop below checks. With 12 chosen and
  // 3 waiting the words begin "9 of 12 in place; ".
  const int n = static_cast<int>(cfg.Baits.size() - st.Waiting.size());
  EXPECT_THAT(*said, StartsWith(fmt::format("{} of {} in place; ", n, cfg.Baits.size())));
  EXPECT_THAT(*said, HasSubstr("Controlled folder access (Windows Security's ransomware protection) doesn't let VEQ "
                               "make files in your protected folders. VEQ plants them within 5 minutes of being "
                               "allowed. To allow it: Windows Security > "));
  for (const auto& [id, w] : st.Waiting) {
    EXPECT_EQ(w.Owner, alex.SID);
    EXPECT_FALSE(st.Baits.contains(id));
  }
  EXPECT_FALSE(fs::exists(Host(alex.Documents + "\\passwords.txt")));
  // Allowed again: the next sync plants them and the waiting list goes.
  ASSERT_TRUE(platform::RegSetValue(std::string(kCfaKey), platform::RegValue::Dword("EnableControlledFolderAccess", 0)));
  said = plantBaits(cfg, {});
  ASSERT_THAT(said, IsOk());
  // st is still the state from before this sync, so its waiting list gives the number of baits
  // that are new now.
  EXPECT_EQ(*said, fmt::format("{} in place, {} new", cfg.Baits.size(), st.Waiting.size()));
  EXPECT_TRUE(State().Waiting.empty());
}

// A sync killed anywhere leaves a readable state, and the next sync plants every chosen bait and
// leaves nothing of ours that the state does not hold.
TEST_F(SyncTest, KilledSyncIsFinishedByTheNext) {
  // Taken once, before the first round, so whatever was in the profiles at the start isn't
  // mistaken for something left behind in a later round.
  std::set<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(Host("C:\\Users"))) before.insert(e.path().string());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Between 0 and 2.5 seconds, drawn anew each round. The messages below print it, because the
    // random seed isn't kept and the delay is what tells where a failing round was cut off.
    const auto killAfter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2'500'000)(rng));
    auto child = veq::testing::ForkedChild::Fork([this](veq::testing::ForkedChild&) {
      auto said = plantBaits(cfg, {});
      return said ? 0 : 1;
    });
    ASSERT_TRUE(child.Started());
    // The kill point is random on purpose: somewhere inside (or after) the child's sync.
    std::this_thread::sleep_for(killAfter);
    (void)child.Kill();  // how it ended does not matter
    // Read on its own before the next sync writes, so that a state file damaged by the kill shows
    // up here and isn't hidden by the new one.
    auto read = config::readState(paths::StateFile(), true);
    ASSERT_THAT(read, IsOk()) << "killed after " << killAfter.count() << " us";

    auto said = plantBaits(cfg, {});
    ASSERT_THAT(said, IsOk()) << "killed after " << killAfter.count() << " us";
    auto st = State();
    // Both sets hold host paths, because they are compared with what the directory walk returns.
    std::set<std::string> tracked, dirs;
    for (const auto& chosen : cfg.Baits) {
      ASSERT_TRUE(st.Baits.contains(chosen.ID)) << chosen.ID;
      EXPECT_EQ(st.Baits.at(chosen.ID).Status, "ok") << chosen.ID;
    }
    for (const auto& [id, b] : st.Baits) {
      for (const auto& f : b.Files) tracked.insert(Host(f.Path));
      for (const auto& d : b.CreatedDirs) dirs.insert(Host(d));
    }
    for (const auto& e : fs::recursive_directory_iterator(Host("C:\\Users"))) {
      const std::string path = e.path().string();
      if (before.contains(path) || tracked.contains(path)) continue;
      bool inMade = false;
      for (const auto& d : dirs)
        if (path == d || path.starts_with(d + "/")) inMade = true;
      // Folders at or below one that the state records as created may stay. A file there still
      // fails, since every file of ours must be on record by its own path.
      EXPECT_TRUE(inMade && e.is_directory()) << "untracked after a kill at " << killAfter.count() << " us: " << path;
    }
    // Start the next round from nothing planted.
    cfg.Baits.swap(chosenSaved);
    ASSERT_TRUE(plantBaits(cfg, {}));
    cfg.Baits.swap(chosenSaved);
  }
}

// Replanting a decoy browser takes the wallet living inside it away first and plants both again
// with fresh content; a changed hosted file stops it before anything is removed.
TEST_F(SyncTest, ReplantTakesTheHostedBaitAlong) {
  ASSERT_TRUE(plantBaits(cfg, {}));
  const std::string host = cfg.User.DecoyBrowser;
  ASSERT_FALSE(host.empty());
  auto before = State();
  ASSERT_TRUE(before.Baits.contains("metamask"));
  const std::string hostName = before.Baits.at(host).Name, mmName = before.Baits.at("metamask").Name;
  const std::string login = before.Baits.at(host).Files[0].Path;
  // Read before replanting, because the fresh file is made at the same path and the old text would
  // be gone.
  const std::string oldLogin = ReadHost(login);

  auto said = ReplantBait(cfg, host);
  ASSERT_THAT(said, IsOk());
  // The wallet is named first, in the order of removal: it has to go before the browser it lives
  // in.
  EXPECT_EQ(*said, fmt::format("planted again with fresh fake content: {}, {}", mmName, hostName));
  auto after = State();
  EXPECT_EQ(after.Baits.at(host).Status, "ok");
  EXPECT_EQ(after.Baits.at("metamask").Status, "ok");
  EXPECT_NE(ReadHost(login), oldLogin) << "fresh fake content";

  // A hosted file changed since it was made: nothing is taken away.
  const std::string mmFile = after.Baits.at("metamask").Files[0].Path;
  std::ofstream(Host(mmFile), std::ios::app) << "the person's own line";
  // Taken after the person's line was added, so the comparison below covers only what ReplantBait
  // does.
  const auto snap = Snapshot();
  auto refused = ReplantBait(cfg, host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("{} wasn't replanted: metamask, which lives inside it: {} changed after VEQ made it (something "
                        "else may use it now): VEQ leaves it as it is",
                        host, mmFile));
  EXPECT_EQ(Snapshot(), snap);
  EXPECT_EQ(State().Baits, after.Baits);

  EXPECT_EQ(ReplantBait(cfg, "nope").error().message(), "no bait \"nope\"");
}

// A file of the browser held open without delete sharing: the removal stops there, what was
// taken away is planted again, and the answer says what stayed.
TEST_F(SyncTest, ReplantThatCantTakeABaitAway) {
  ASSERT_TRUE(plantBaits(cfg, {}));
  const std::string host = cfg.User.DecoyBrowser;
  auto before = State();
  const std::string login = before.Baits.at(host).Files[0].Path;
  // The 3 shares reading and writing (1 + 2) but not deleting (4), so Windows refuses to delete
  // the file while this handle is open.
  auto held = platform::CreateFileExisting(login, platform::kFileReadAttributes, 3, 0);
  ASSERT_TRUE(held);
  auto said = ReplantBait(cfg, host);
  // Closed only after the call returns, so the file stays locked through both the removal and the
  // planting that follows it.
  held->Close();
  ASSERT_FALSE(said);
  EXPECT_THAT(said.error().message(),
              StartsWith(fmt::format("couldn't take {} away to plant it again (", host)));
  EXPECT_THAT(said.error().message(), ::testing::EndsWith("); what's left of it stays as it is, try again in a moment"));
  // The wallet went first and was planted again by the sync; the browser kept what it could.
  auto st = State();
  EXPECT_EQ(st.Baits.at("metamask").Status, "ok");
  // A new creation time shows that the wallet really was taken away and planted again, not just
  // left where it was.
  EXPECT_NE(st.Baits.at("metamask").CreatedAt, before.Baits.at("metamask").CreatedAt);
  ASSERT_TRUE(st.Baits.contains(host));
  EXPECT_TRUE(fs::exists(Host(login)));
}

TEST_F(SyncTest, AddCatalogBait) {
  // The refused cases compare the saved settings with cfg, so the two have to be equal from the
  // start.
  ASSERT_TRUE(config::SaveConfig(cfg));
  std::string unfit, fits;
  for (const auto& a : baits::Plan({}, cfg.User)) {
    if (!a.Available && unfit.empty()) unfit = a.Spec.ID;
    // SetUp already chose every default bait that fits, so this finds a fitting one that isn't a
    // default.
    if (a.Available && !chosenIDs().contains(a.Spec.ID) && fits.empty()) fits = a.Spec.ID;
  }
  ASSERT_FALSE(unfit.empty());
  ASSERT_FALSE(fits.empty());
  std::string unfitWhy;
  for (const auto& a : baits::Plan({}, cfg.User))
    if (a.Spec.ID == unfit) unfitWhy = a.Spec.Name + " doesn't fit this PC: " + a.Reason;
  struct Case {
    std::string name, id, err;
  };
  const Case refused[] = {
      {"not in the catalog", "nope", "no bait \"nope\" in the catalog (see `veq bait catalog`)"},
      {"already chosen", "documents-passwords", "documents-passwords is already planted"},
      {"doesn't fit", unfit, unfitWhy},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, so nothing a refused call does to the settings reaches the next
    // case.
    config::Config changed = cfg;
    Status s = AddCatalogBait(changed, c.id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.err);
    EXPECT_EQ(config::LoadConfig()->Baits, cfg.Baits) << "nothing saved";
  }
  ASSERT_TRUE(AddCatalogBait(cfg, fits));
  auto saved = config::LoadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Baits.back(), (config::BaitConfig{fits, ""}));
  // cfg is the object that was passed in, so this checks that the user record in memory and the
  // saved one agree after the call.
  EXPECT_EQ(saved->User, cfg.User);
  EXPECT_FALSE(State().Baits.contains(fits)) << "adding plants nothing";
}

TEST_F(SyncTest, PlaceEmbedded) {
  auto [extra, ok] = baits::ByID("chrome-profile");
  ASSERT_TRUE(ok);
  struct Case {
    std::string name, id;
    bool planted;
    std::optional<std::string> before;  // the Embedded entry, none when absent
    // True when the entry must stay exactly as it was, which includes staying absent.
    bool kept;
  };
  // A name is kept only when the bait is also planted: "Profile 30" stays, while "Keep Me" without
  // a planted bait is replaced. An empty name counts as none, even for a planted bait.
  const Case cases[] = {
      {"not an extra profile", "documents-passwords", false, std::nullopt, true},
      {"planted and named", "chrome-profile", true, "Profile 30", true},
      {"named but not planted", "chrome-profile", false, "Keep Me", false},
      {"planted without a name", "chrome-profile", true, "", false},
      {"neither", "chrome-profile", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config changed = cfg;
    changed.User.Embedded.clear();
    if (c.before) changed.User.Embedded[c.id] = *c.before;
    std::set<std::string> planted;
    if (c.planted) planted.insert(c.id);
    placeEmbedded(changed, planted, baits::ByID(c.id).spec);
    if (c.kept) {
      EXPECT_EQ(changed.User.Embedded.contains(c.id), c.before.has_value());
      if (c.before) {
        EXPECT_EQ(changed.User.Embedded.at(c.id), *c.before);
      }
      continue;
    }
    ASSERT_TRUE(changed.User.Embedded.contains(c.id));
    EXPECT_THAT(changed.User.Embedded.at(c.id), ::testing::MatchesRegex("Profile [0-9]+"));
  }
}

TEST_F(SyncTest, CustomBaits) {
  const std::string mine = alex.Documents + "\\mine.txt";
  std::ofstream(Host(mine)) << "my own text";
  ASSERT_TRUE(veq::testing::HostChown(Host(mine), 1000));
  const std::string samFile = sam.Documents + "\\theirs.txt";
  // This file doesn't exist and its path has a needless "." step. It is still accepted, and both
  // the path and the id come from the cleaned form, ending in "\later.txt".
  const std::string unclean = alex.Documents + "\\.\\later.txt";
  auto got = customBaits({mine, samFile, unclean}, alex);
  const std::string later = alex.Documents + "\\later.txt";
  EXPECT_EQ(got.baits,
            (std::vector<config::BaitConfig>{{CustomID(mine), mine}, {CustomID(later), later}}));
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_THAT(got.notes[0], StartsWith(samFile + " is no longer a bait ("));
  EXPECT_THAT(got.notes[0], HasSubstr("isn't in your own user folder"));
}

TEST_F(SyncTest, RenameGivesFreshNames) {
  ASSERT_TRUE(plantBaits(cfg, {}));
  ASSERT_TRUE(config::SaveConfig(cfg));
  auto before = State();
  const std::string oldVariant = cfg.User.Variant;
  auto said = RenameBaits(cfg);
  ASSERT_THAT(said, IsOk());
  EXPECT_NE(cfg.User.Variant, oldVariant);
  EXPECT_THAT(cfg.User.Variant, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(config::LoadConfig()->User, cfg.User);
  auto after = State();
  int renamed = 0;
  for (const auto& chosen : cfg.Baits) {
    SCOPED_TRACE(chosen.ID);
    ASSERT_TRUE(after.Baits.contains(chosen.ID));
    EXPECT_EQ(after.Baits.at(chosen.ID).Status, "ok");
    const auto& was = before.Baits.at(chosen.ID).Files;
    const auto& now = after.Baits.at(chosen.ID).Files;
    // Compared as sets, so a different order of files is no rename. One differing path is enough
    // to count the bait.
    std::set<std::string> kept, old;
    for (const auto& f : now) kept.insert(f.Path);
    for (const auto& f : was) old.insert(f.Path);
    if (kept == old) continue;
    ++renamed;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(Host(f))) << f;
    for (const auto& f : old) {
      // A renamed bait may keep some of its paths; only those missing from the new set must be
      // gone.
      if (!kept.contains(f)) {
        EXPECT_FALSE(fs::exists(Host(f))) << f;
      }
    }
  }
  EXPECT_GT(renamed, 0);
  EXPECT_EQ(*said, fmt::format("{} baits renamed", renamed));
}

class CanaryTokensTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(server.ok()) << server.error();
    service.apiBase = server.BaseURL() + "/api";
    service.trust = server.Trust();
  }
  // Answers each kind with a token, or with a failure for the kinds in `failing`.
  void Serve(std::set<std::string> failing) {
    // The kinds are captured by copy, because the handler is called long after Serve has returned.
    server.Handle("POST", "/api/generate", [failing](const veq::testing::HttpsServer::Request& r) {
      for (const auto& kind : failing)
        if (r.Body.find("\"token_type\":\"" + kind + "\"") != std::string::npos)
          return veq::testing::HttpsServer::Answer(400, R"({"error":"no"})");
      return veq::testing::HttpsServer::Answer(200, R"({"token":"t","auth_token":"a","token_url":"https://x/t",)"
                                                       R"("aws_access_key_id":"AKIAX","aws_secret_access_key":"s"})");
    });
  }
  veq::testing::HttpsServer server{"canarytokens.org"};
  canary::Service service;
};

TEST_F(CanaryTokensTest, TurnedOnOnlyWhenATokenExists) {
  struct Case {
    std::string name;
    std::vector<std::string> saved;  // kinds already saved
    std::set<std::string> failing;
    int made;
    int requests;
    int failures;
    bool enabled;
  };
  // Every kind not saved yet costs one request, so requests equals made plus failures. Enabled
  // depends on whether a token exists at the end, not on one being made: with "web" saved and
  // "aws_keys" failing, made is 0 and the switch is still on.
  const Case cases[] = {
      {"both made", {}, {}, 2, 2, 0, true},
      {"one fails", {}, {"aws_keys"}, 1, 2, 1, true},
      {"both fail", {}, {"aws_keys", "web"}, 0, 2, 2, false},
      {"both there already", {"aws_keys", "web"}, {}, 0, 0, 0, true},
      {"one there, the other fails", {"web"}, {"aws_keys"}, 0, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config settings;
    config::Secrets secrets;
    for (const auto& kind : c.saved) secrets.Canary.Tokens.push_back({kind, "t0", "a0", "https://m/" + kind, "", {}});
    Serve(c.failing);
    // The server lives through all cases and its list keeps growing, so each case counts from
    // here.
    const auto seen = server.Requests().size();
    auto got = MakeCanaryTokens(settings, secrets, "ann@example.org", service);
    EXPECT_EQ(got.made, c.made);
    EXPECT_EQ(static_cast<int>(server.Requests().size() - seen), c.requests);
    if (c.failures == 0) {
      EXPECT_THAT(got.err, IsOk());
    } else {
      ASSERT_FALSE(got.err);
      // One failure per kind, joined by "; ", so two failing kinds give two parts.
      auto parts = str::Split(got.err.error().message(), "; ");
      EXPECT_EQ(static_cast<int>(parts.size()), c.failures) << got.err.error().message();
    }
    EXPECT_EQ(settings.CanaryEnabled, c.enabled);
    auto savedSecrets = config::LoadSecrets();
    ASSERT_TRUE(savedSecrets);
    // The email is saved even when both requests fail.
    EXPECT_EQ(savedSecrets->Canary.Email, "ann@example.org");
    EXPECT_EQ(savedSecrets->Canary.Tokens.size(), c.saved.size() + c.made);
    EXPECT_EQ(config::LoadConfig()->CanaryEnabled, c.enabled);
  }
}

TEST_F(CanaryTokensTest, CanaryLinks) {
  EXPECT_THAT(CanaryLinks(), ::testing::IsEmpty()) << "no secrets saved";
  config::Secrets secrets;
  // The second token has no manage link and is left out, so three tokens give two links in their
  // saved order.
  secrets.Canary.Tokens = {{"web", "t1", "a1", "https://m/1", "passwords", {}},
                           {"dns", "t2", "a2", "", "x", {}},
                           {"aws_keys", "t3", "a3", "https://m/3", "aws", {}}};
  ASSERT_TRUE(config::SaveSecrets(secrets));
  EXPECT_EQ(CanaryLinks(), (std::vector<std::string>{"https://m/1", "https://m/3"}));
}

TEST(SyncWords, AsThePersonReadsThem) {
  struct Case {
    std::string name;
    planting pl;
    std::string want;
  };
  // The first four numbers are created, removed, moved and in place. The total after "of" adds the
  // waiting baits to those in place: 3 in place and 1 waiting gives "3 of 4". Notes come last.
  const Case cases[] = {
      {"first install", {5, 0, 0, 5, {}, {}, {}, ""}, "5 in place"},
      {"some new", {2, 0, 0, 5, {}, {}, {}, ""}, "5 in place, 2 new"},
      {"removed and moved", {0, 1, 2, 4, {}, {}, {}, ""}, "4 in place, 1 removed, 2 moved to Ann's folders"},
      {"one waits", {0, 0, 0, 3, {}, {}, {"KeePass"}, "why"}, "3 of 4 in place; 1 bait waits (KeePass): why"},
      {"three wait and a note",
       {0, 0, 0, 1, {}, {"n1", "n2"}, {"a", "b", "c"}, "w"},
       "1 of 4 in place; 3 baits wait (a, b, c): w; n1; n2"},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.pl, "Ann"), c.want) << c.name;
}

TEST(CustomID, CaseAndFormDoNotMatter) {
  // The state finds a custom bait by this id, so a fixed value is checked: if the result changed,
  // baits already on record would no longer match their paths.
  EXPECT_EQ(CustomID("C:\\Users\\Ann\\Documents\\notes.txt"), "custom-608003db");
  EXPECT_EQ(CustomID("C:\\USERS\\ANN\\DOCUMENTS\\NOTES.TXT"), "custom-608003db");
  EXPECT_EQ(CustomID("C:\\Users\\Ann\\.\\Documents\\\\notes.txt"), "custom-608003db");
}

}  // namespace
}  // namespace veq::install
