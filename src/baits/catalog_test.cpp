#include "baits/catalog.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"

namespace veq::baits {
namespace {

struct Row {
  const char* id;
  const char* category;
  const char* kind;
  bool def;
  std::int64_t since;
  const char* name;
  const char* description;
  const char* caveat;
};

constexpr const char* kExtra = "A fake profile next to your real ones. Stealers take every profile; ";

const Row kRows[] = {
    {"home-passwords", "Files", "file", true, 0, "password list in your home folder",
     "Scripts and dev-tool based stealers sweep the home folder.", ""},
    {"documents-passwords", "Files", "file", true, 0, "password list in Documents",
     "File grabbers sweep Documents for *.txt with names like password/wallet/seed.", ""},
    {"desktop-passwords", "Files", "file", true, 0, "password list on the Desktop",
     "The #1 folder file grabbers look in. You'll see it every day: don't open it.", ""},
    {"seed-phrase", "Files", "file", true, 0, "wallet recovery phrase (Documents)",
     "Crypto stealers grep for 'seed', 'wallet', 'recovery'.", ""},
    {"backup-codes", "Files", "file", true, 0, "2FA backup codes (Documents)", "Backup codes bypass 2FA, so stealers grab them.",
     ""},
    {"keepass", "Files", "file", true, 0, "KeePass database (Documents)", "Stealers collect *.kdbx files to crack offline.", ""},
    {"brave", "Browsers", "decoy", true, 0, "Brave browser profile",
     "Fake saved passwords + cookies. Nothing legit reads them if you don't use Brave.", ""},
    {"opera", "Browsers", "decoy", true, 0, "Opera browser profile", "Fake saved passwords + cookies.", ""},
    {"vivaldi", "Browsers", "decoy", true, 0, "Vivaldi browser profile", "Fake saved passwords + cookies.", ""},
    {"yandex", "Browsers", "decoy", true, 0, "Yandex browser profile", "Yandex's password store is on every stealer's list.", ""},
    {"firefox", "Browsers", "decoy", false, 0, "Firefox profile", "Fake logins.json + key4.db.",
     "If you install Firefox later it may pick up this fake profile before VEQ retires it."},
    {"chrome-profile", "Browsers", "decoy", true, 3, "extra profile inside your Chrome", "Chrome", ""},
    {"edge-profile", "Browsers", "decoy", true, 3, "extra profile inside your Edge", "Edge", ""},
    {"brave-profile", "Browsers", "decoy", true, 3, "extra profile inside your Brave", "Brave", ""},
    {"firefox-profile", "Browsers", "decoy", true, 4, "extra profile inside your Firefox", "Firefox", ""},
    {"metamask", "Wallets", "decoy", true, 0, "MetaMask wallet (inside a fake browser)",
     "The most targeted wallet extension. Lives inside one of the fake browser profiles.", ""},
    {"exodus", "Wallets", "decoy", true, 0, "Exodus wallet", "Fake seed.seco + passphrase.json.", ""},
    {"electrum", "Wallets", "decoy", true, 0, "Electrum wallet", "Fake default_wallet file.", ""},
    {"atomic", "Wallets", "decoy", true, 0, "Atomic Wallet", "Fake wallet storage.", ""},
    {"telegram", "Apps", "decoy", true, 0, "Telegram Desktop session", "Stolen tdata = logged-in Telegram account.", ""},
    {"discord", "Apps", "decoy", true, 0, "Discord token store", "Token grabbers read Discord's Local Storage.", ""},
    {"filezilla", "Apps", "decoy", true, 0, "FileZilla saved servers", "Saved FTP/SFTP logins.", ""},
    {"aws", "Credentials", "canary", true, 0, "AWS credentials (~/.aws)",
     "With canary tokens on, these keys email you if anyone ever uses them.", ""},
    {"git-credentials", "Credentials", "decoy", true, 4, "saved git passwords (~/.git-credentials)",
     "Where git keeps passwords in plain text when told to. Git for Windows uses the Credential Manager instead; stealers "
     "look here anyway.",
     ""},
    {"ssh-backup", "Credentials", "file", false, 0, "Old SSH key backup (~/.ssh)", "Grabbers copy the whole .ssh folder.",
     "Goes in your real .ssh folder. ssh never reads this file name, but tools that scan .ssh will trip it."},
};

TEST(Catalog, EntriesInOrderWithTheirTexts) {
  const auto& c = Catalog();
  ASSERT_EQ(c.size(), 25u);
  for (std::size_t i = 0; i < c.size(); ++i) {
    const Row& r = kRows[i];
    const Spec& s = c[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(s.ID, r.id);
    EXPECT_EQ(s.Category, r.category);
    EXPECT_EQ(s.Kind, r.kind);
    EXPECT_EQ(s.Default, r.def);
    EXPECT_EQ(s.Since, r.since);
    EXPECT_EQ(s.Name, r.name);
    if (s.ID.ends_with("-profile")) {
      EXPECT_EQ(s.Description, std::string(kExtra) + r.description + " never opens this one.");
    } else {
      EXPECT_EQ(s.Description, r.description);
    }
    EXPECT_EQ(s.Caveat, r.caveat);
    // Caveated entries are never chosen by default.
    if (!s.Caveat.empty()) {
      EXPECT_FALSE(s.Default);
    }
    EXPECT_FALSE(s.Adopt);
    EXPECT_FALSE(s.Synced);
  }
  EXPECT_EQ(c[11].Description, "A fake profile next to your real ones. Stealers take every profile; Chrome never opens this one.");
}

TEST(Catalog, OwnerApplications) {
  struct Owner {
    const char* id;
    std::vector<std::string> exes;
    const char* signer;
    bool sharedSDK;
  } owners[] = {
      {"brave", {"brave.exe"}, "Brave Software", false},
      {"opera", {"opera.exe", "launcher.exe"}, "Opera Norway", false},
      {"vivaldi", {"vivaldi.exe"}, "Vivaldi Technologies", false},
      {"yandex", {"browser.exe"}, "YANDEX", false},
      {"firefox", {"firefox.exe"}, "Mozilla", false},
      {"chrome-profile", {"chrome.exe"}, "Google", false},
      {"edge-profile", {"msedge.exe"}, "Microsoft", false},
      {"brave-profile", {"brave.exe"}, "Brave Software", false},
      {"firefox-profile", {"firefox", "firefox-bin", "firefox-esr", "firefox.exe"}, "Mozilla", false},
      {"metamask", {}, "", false},
      {"exodus", {"exodus.exe"}, "Exodus Movement", false},
      {"electrum", {}, "Electrum", false},
      {"atomic", {"atomic wallet.exe"}, "Atomic", false},
      {"telegram", {"telegram.exe"}, "Telegram", false},
      {"discord", {"discord.exe", "update.exe"}, "Discord", false},
      {"filezilla", {"filezilla.exe"}, "Tim Kosse", false},
      {"aws", {"aws.exe"}, "Amazon", true},
  };
  std::set<std::string> listed;
  for (const auto& o : owners) {
    SCOPED_TRACE(o.id);
    auto [s, found] = ByID(o.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(s.OwnerExes, o.exes);
    EXPECT_EQ(s.Signer, o.signer);
    EXPECT_EQ(s.SharedSDK, o.sharedSDK);
    listed.insert(o.id);
  }
  for (const Spec& s : Catalog()) {
    if (s.ID != "metamask") {
      EXPECT_TRUE(s.RequiresAny.empty()) << s.ID;
    }
    if (listed.contains(s.ID)) continue;
    SCOPED_TRACE(s.ID);
    EXPECT_TRUE(s.OwnerExes.empty());
    EXPECT_EQ(s.Signer, "");
    EXPECT_FALSE(s.SharedSDK);
  }
  for (const Spec& s : Catalog())
    for (const auto& exe : s.OwnerExes) EXPECT_EQ(exe, str::ToLower(exe)) << s.ID;
}

TEST(Catalog, CategoriesRunInOrder) {
  std::vector<std::string> runs;
  for (const Spec& s : Catalog())
    if (runs.empty() || runs.back() != s.Category) runs.push_back(s.Category);
  EXPECT_EQ(runs, (std::vector<std::string>{"Files", "Browsers", "Wallets", "Apps", "Credentials"}));
}

TEST(Catalog, LookUps) {
  auto [brave, found] = ByID("brave");
  ASSERT_TRUE(found);
  EXPECT_EQ(brave.Name, "Brave browser profile");
  EXPECT_EQ(brave.ID, Catalog()[6].ID);
  for (const char* miss : {"Brave", "brave ", "", "custom"}) {
    auto [s, ok] = ByID(miss);
    EXPECT_FALSE(ok) << miss;
    EXPECT_EQ(s.ID, "");
  }

  EXPECT_EQ(ChooseHost({"brave", "yandex"}), "yandex");
  EXPECT_EQ(ChooseHost({"brave", "vivaldi", "yandex", "opera"}), "vivaldi");
  EXPECT_EQ(ChooseHost({"brave"}), "brave");
  EXPECT_EQ(ChooseHost({"opera", "firefox"}), "");
  EXPECT_EQ(ChooseHost({}), "");

  EXPECT_EQ(hostBrowsers(), (std::vector<std::string>{"vivaldi", "yandex", "brave"}));
  auto [mm, ok] = ByID("metamask");
  ASSERT_TRUE(ok);
  EXPECT_EQ(mm.RequiresAny, hostBrowsers());
  auto position = [](const std::string& id) {
    const auto& c = Catalog();
    return std::find_if(c.begin(), c.end(), [&](const Spec& s) { return s.ID == id; }) - c.begin();
  };
  for (const auto& id : mm.RequiresAny) EXPECT_LT(position(id), position("metamask")) << id;

  struct P {
    const char* id;
    const char* file;
    const char* dir;
  } profiles[] = {{"chrome-profile", "Local State", ""},
                  {"edge-profile", "Local State", ""},
                  {"brave-profile", "Local State", ""},
                  {"firefox-profile", "profiles.ini", "Profiles"}};
  for (const auto& p : profiles) {
    auto [s, f] = ByID(p.id);
    ASSERT_TRUE(f);
    EXPECT_EQ(s.profilesFile(), p.file);
    EXPECT_EQ(s.ProfileDir, p.dir);
  }
  for (const Spec& s : Catalog()) {
    if (s.ID != "firefox-profile") {
      EXPECT_EQ(s.Profiles, "") << s.ID;
    }
  }
}

TEST(Catalog, SeedWords) {
  const auto& w = seedWords();
  ASSERT_EQ(w.size(), 258u);
  EXPECT_EQ(std::set<std::string>(w.begin(), w.end()).size(), 258u);
  EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
  EXPECT_EQ(w.front(), "abandon");
  std::map<char, int> byLetter;
  for (const auto& word : w) {
    EXPECT_TRUE(RE2::FullMatch(word, "[a-z]{3,8}")) << word;
    ++byLetter[word[0]];
  }
  EXPECT_EQ(byLetter, (std::map<char, int>{{'a', 100}, {'b', 94}, {'c', 64}}));
}

TEST(Catalog, ModuleData) {
  EXPECT_EQ(snapshotFiles().size(), 14u);
  EXPECT_TRUE(snapshotFiles().contains("login data for account"));
  EXPECT_TRUE(snapshotFiles().contains("google profile picture.png"));
  for (const char* yes : {"000003.log", "123456.ldb", "000000.log"})
    EXPECT_TRUE(RE2::FullMatch(yes, levelDBFile())) << yes;
  for (const char* no : {"00003.log", "0000003.log", "000003.LOG", "000003.log.bak", "abcdef.ldb", "000003.sst", ""})
    EXPECT_FALSE(RE2::FullMatch(no, levelDBFile())) << no;
}

}  // namespace
}  // namespace veq::baits
