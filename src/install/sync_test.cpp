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
#include "platform/registry.h"
#include "platform/testing/host_files.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "paths/paths.h"
#include <fstream>
#include "winsec/winsec.h"

namespace veq::install {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kCfaKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";

config::UserInfo personOf(const std::string& name, const std::string& sid) {
  config::UserInfo u;
  const std::string p = "C:\\Users\\" + name;
  u.SID = sid;
  u.Name = name;
  u.Profile = p;
  u.Desktop = p + "\\Desktop";
  u.Documents = p + "\\Documents";
  u.Downloads = p + "\\Downloads";
  u.LocalAppData = p + "\\AppData\\Local";
  u.RoamingAppData = p + "\\AppData\\Roaming";
  return u;
}

class SyncTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
    alex = personOf("alex", AddPerson("alex", 1000).sid);
    sam = personOf("sam", AddPerson("sam", 1001).sid);
    cfg.User = alex;
    for (const auto& a : baits::Plan({}, alex))
      if (a.Available && a.Spec.Default) cfg.Baits.push_back({a.Spec.ID, ""});
    cfg.User.DecoyBrowser = baits::ChooseHost(chosenIDs());
  }
  std::set<std::string> chosenIDs() const {
    std::set<std::string> ids;
    for (const auto& b : cfg.Baits) ids.insert(b.ID);
    return ids;
  }
  static config::State State() {
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    return *st;
  }
  // Every file below the profiles with its bytes and last-write time.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Host("C:\\Users"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      out[e.path().string()] = bytes + "|" + std::to_string(e.last_write_time().time_since_epoch().count());
    }
    return out;
  }
  config::UserInfo alex, sam;
  config::Config cfg;
  std::vector<config::BaitConfig> chosenSaved;  // empty: a sync with it takes every bait away
};

TEST_F(SyncTest, FirstSyncPlantsEveryChosenBaitAndASecondChangesNothing) {
  ASSERT_GE(cfg.Baits.size(), 10u);
  auto said = plantBaits(cfg, {});
  ASSERT_TRUE(said) << said.error().message();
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
    for (const auto& f : b.Files) EXPECT_EQ(winsec::HasBaitAudit(f.Path), f.Audit) << f.Path;
  }
  const auto before = Snapshot();
  said = plantBaits(cfg, {});
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(*said, fmt::format("{} in place", cfg.Baits.size()));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SyncTest, ABaitNoLongerChosenIsTakenAway) {
  ASSERT_TRUE(plantBaits(cfg, {}));
  auto gone = State().Baits.at("documents-passwords");
  std::erase_if(cfg.Baits, [](const auto& b) { return b.ID == "documents-passwords"; });
  auto said = plantBaits(cfg, {});
  ASSERT_TRUE(said) << said.error().message();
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
  const std::size_t catalogBaits = cfg.Baits.size() - 1;
  cfg.User = sam;
  cfg.User.DecoyBrowser = baits::ChooseHost(chosenIDs());
  auto said = plantBaits(cfg, {});
  ASSERT_TRUE(said) << said.error().message();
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
  for (const auto& h : baits::hostBrowsers())
    if (h != oldHost && chosenIDs().contains(h)) next = h;
  ASSERT_FALSE(next.empty());
  cfg.User.DecoyBrowser = next;
  auto said = plantBaits(cfg, {});
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(*said, fmt::format("{} in place, 1 new", cfg.Baits.size())) << "neither removed nor moved";
  auto mm = State().Baits.at("metamask");
  EXPECT_TRUE(paths::Under(mm.Files.front().Path, baits::BrowserUserData(next, cfg.User)));
}

TEST_F(SyncTest, RefusedBaitsWaitWithTheReason) {
  ASSERT_TRUE(platform::RegSetValue(std::string(kCfaKey), platform::RegValue::Dword("EnableControlledFolderAccess", 1)));
  auto said = plantBaits(cfg, {});
  ASSERT_TRUE(said) << said.error().message();
  auto st = State();
  ASSERT_FALSE(st.Waiting.empty());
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
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(*said, fmt::format("{} in place, {} new", cfg.Baits.size(), st.Waiting.size()));
  EXPECT_TRUE(State().Waiting.empty());
}

// A sync killed anywhere leaves a readable state, and the next sync plants every chosen bait and
// leaves nothing of ours that the state does not hold.
TEST_F(SyncTest, KilledSyncIsFinishedByTheNext) {
  std::set<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(Host("C:\\Users"))) before.insert(e.path().string());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto killAfter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2'500'000)(rng));
    auto child = veq::testing::ForkedChild::Fork([this](veq::testing::ForkedChild&) {
      auto said = plantBaits(cfg, {});
      return said ? 0 : 1;
    });
    ASSERT_TRUE(child.Started());
    // The kill point is random on purpose: somewhere inside (or after) the child's sync.
    std::this_thread::sleep_for(killAfter);
    (void)child.Kill();  // how it ended does not matter
    auto read = config::readState(paths::StateFile(), true);
    ASSERT_TRUE(read) << "killed after " << killAfter.count() << " us: " << read.error().message();

    auto said = plantBaits(cfg, {});
    ASSERT_TRUE(said) << "killed after " << killAfter.count() << " us: " << said.error().message();
    auto st = State();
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
      EXPECT_TRUE(inMade && e.is_directory()) << "untracked after a kill at " << killAfter.count() << " us: " << path;
    }
    // Start the next round from nothing planted.
    cfg.Baits.swap(chosenSaved);
    ASSERT_TRUE(plantBaits(cfg, {}));
    cfg.Baits.swap(chosenSaved);
  }
}

TEST(SyncWords, AsThePersonReadsThem) {
  struct Case {
    std::string name;
    planting pl;
    std::string want;
  };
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
  EXPECT_EQ(CustomID("C:\\Users\\Ann\\Documents\\notes.txt"), "custom-608003db");
  EXPECT_EQ(CustomID("C:\\USERS\\ANN\\DOCUMENTS\\NOTES.TXT"), "custom-608003db");
  EXPECT_EQ(CustomID("C:\\Users\\Ann\\.\\Documents\\\\notes.txt"), "custom-608003db");
}

}  // namespace
}  // namespace veq::install
