/*
 * Checks the table of real stores as rendered text against a golden file, as path matching and
 * prefixes on plain strings, and as listings of a file tree. Each test gets its stores from
 * RealStores for the person Ann, and the later ones pick a store by its id. Only the last test
 * builds files, so it alone runs on a machine root; the golden test just reads its table from
 * testdata.
 */
#include "baits/stores.h"

#include <gtest/gtest.h>

#include "baits/testing/places.h"
#include "base/strings.h"
#include "platform/testing/machine_root.h"

namespace veq::baits {
namespace {

using testing::Ann;
using testing::Link;
using testing::MakeDir;
using testing::Touch;

// Keeps the stores and their patterns in the order they come, so a mere reordering also shows up
// against stores_plain.txt. A change to this layout needs the golden file changed with it.
std::string Render(const std::vector<Store>& stores) {
  std::string out;
  for (const auto& s : stores) {
    out += s.ID + " | " + s.Kind + " | " + s.Name + " | " + s.Root + "\n";
    for (const auto& f : s.Files) out += "  file " + f + "\n";
    for (const auto& k : s.Skip) out += "  skip " + k + "\n";
  }
  return out;
}

std::vector<std::string> IDs(const std::vector<Store>& stores) {
  std::vector<std::string> out;
  for (const auto& s : stores) out.push_back(s.ID);
  return out;
}

// Returns a reference into the caller's vector, which must outlive it, so don't pass a temporary.
// An unknown id fails the test but still yields a static empty store, which lets the remaining
// cases run.
const Store& ByStoreID(const std::vector<Store>& stores, std::string_view id) {
  static const Store none;
  for (const auto& s : stores)
    if (s.ID == id) return s;
  ADD_FAILURE() << "no store " << id;
  return none;
}

TEST(RealStores, GoldenTableWithNothingPlanted) {
  auto got = str::Split(Render(RealStores({}, Ann())), "\n");
  auto want = str::Split(testing::Golden("stores_plain.txt"), "\n");
  // Golden returns an empty string for a file it can't open, so this stops the test before a
  // missing table is compared line by line.
  ASSERT_GT(want.size(), 1u);
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << "line " << i + 1;
}

TEST(RealStores, PlantedDecoysMakeNoStore) {
  // None of the six planted ids comes back, while brave-profile and firefox-profile have ids of
  // their own and stay. The comparison covers the order too, because StoreFor takes the first
  // match.
  auto stores = RealStores({"brave", "opera", "firefox", "exodus", "git-credentials", "metamask"}, Ann());
  // The Brave extra profile now stands at its own place; the Firefox one still takes the decoy's.
  EXPECT_EQ(IDs(stores), (std::vector<std::string>{"vivaldi", "yandex", "chrome-profile", "edge-profile", "brave-profile",
                                                   "firefox-profile", "electrum", "atomic", "telegram", "discord",
                                                   "filezilla", "aws", "ssh", "credman", "credman-local"}));
}

TEST(RealStores, Matches) {
  const auto stores = RealStores({}, Ann());
  const std::string chrome = "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data";
  const std::string ssh = "C:\\Users\\ann\\.ssh";
  const std::string cred = "C:\\Users\\ann\\AppData\\Roaming\\Microsoft\\Credentials";
  // Letter case is ignored, as "default\login data" and "deploy.PEM" show. A pattern element takes
  // exactly one path element, so "Default\Sub\Login Data" and "old\id_rsa" fall outside, and so
  // does the root itself. Profile 29 is the fake profile: it is skipped in either case and at any
  // depth tried here, though Login Data would match in another profile.
  struct Case {
    const char* store;
    std::string path;
    bool want;
  } cases[] = {
      {"chrome-profile", chrome + "\\Default\\Login Data", true},
      {"chrome-profile", chrome + "\\default\\login data", true},
      {"chrome-profile", chrome + "\\Local State", true},
      {"chrome-profile", chrome + "\\Default\\Network\\Cookies", true},
      {"chrome-profile", chrome + "\\Default\\Local Extension Settings\\nkbihfbeogaeaoehlefnkodbefgpgknn\\000003.log", true},
      {"chrome-profile", chrome + "\\Profile 29\\Login Data", false},
      {"chrome-profile", chrome + "\\profile 29\\Network\\Cookies", false},
      {"chrome-profile", chrome + "\\Default\\Sub\\Login Data", false},
      {"chrome-profile", chrome, false},
      {"chrome-profile", "C:\\Other\\Default\\Login Data", false},
      {"ssh", ssh + "\\id_rsa", true},
      {"ssh", ssh + "\\id_ed25519", true},
      {"ssh", ssh + "\\deploy.PEM", true},
      {"ssh", ssh + "\\id_rsa.pub", false},
      {"ssh", ssh + "\\old\\id_rsa", false},
      {"ssh", ssh + "\\known_hosts", false},
      {"credman", cred + "\\DFBE70A7E5CC19A398EBF1B96859CE5D", true},
      {"credman", cred + "\\sub\\x", false},
      {"atomic", "C:\\Users\\ann\\AppData\\Roaming\\atomic\\Local Storage\\leveldb\\000123.log", true},
      {"atomic", "C:\\Users\\ann\\AppData\\Roaming\\atomic\\Local Storage\\leveldb\\LOCK", false},
      {"git-credentials", "C:\\Users\\ann\\.git-credentials", true},
      {"git-credentials", "C:\\Users\\ann\\.gitconfig", false},
      {"firefox-profile", "C:\\Users\\ann\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\abcd.default\\logins.json", true},
      {"firefox-profile",
       "C:\\Users\\ann\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\w7d2kq9p.default-release-1\\logins.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ByStoreID(stores, c.store).Matches(c.path), c.want) << c.store << " " << c.path;

  // A malformed pattern matches nothing.
  Store odd{"x", "your x", "app", "C:\\X", {"[", "a"}, {}};
  // The unclosed "[" doesn't match even a file of that very name, and it doesn't spoil the pattern
  // after it: "a" still takes "A".
  EXPECT_FALSE(odd.Matches("C:\\X\\["));
  EXPECT_TRUE(odd.Matches("C:\\X\\A"));

  auto hit = StoreFor(stores, ssh + "\\id_rsa");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->ID, "ssh");
  EXPECT_FALSE(StoreFor(stores, "C:\\Windows\\notepad.exe").has_value());
}

TEST(RealStores, Prefixes) {
  const auto stores = RealStores({}, Ann());
  const std::string r = "C:\\Users\\ann\\AppData\\Roaming";
  // Paths with nothing variable come back whole, such as the three Exodus files, while the others
  // are cut at a folder and keep its trailing backslash. Chrome's list is that one folder: Local
  // State, which Matches accepts, lies below it and gets no entry of its own.
  struct Case {
    const char* store;
    std::vector<std::string> want;
  } cases[] = {
      {"chrome-profile", {"C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data\\"}},
      {"ssh", {"C:\\Users\\ann\\.ssh\\"}},
      {"atomic", {r + "\\atomic\\Local Storage\\leveldb\\"}},
      {"exodus",
       {r + "\\Exodus\\exodus.wallet\\info.seco", r + "\\Exodus\\exodus.wallet\\passphrase.json",
        r + "\\Exodus\\exodus.wallet\\seed.seco"}},
      {"git-credentials", {"C:\\Users\\ann\\.git-credentials"}},
      {"opera", {r + "\\Opera Software\\Opera Stable\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ByStoreID(stores, c.store).Prefixes(), c.want) << c.store;
}

class StoreTree : public veq::testing::MachineRootFixture {};

TEST_F(StoreTree, ResolveAndDirs) {
  // A profile folder whose name holds a glob character, and a look-alike next to it that an
  // unescaped root would reach.
  UserInfo u = Ann();
  u.Profile = "C:\\Users\\ann [1]";
  u.LocalAppData = u.Profile + "\\AppData\\Local";
  const std::string root = u.LocalAppData + "\\Google\\Chrome\\User Data";
  const std::string ext = root + "\\Default\\Local Extension Settings\\nkbihfbeogaeaoehlefnkodbefgpgknn";
  Touch(root + "\\Local State");
  Touch(root + "\\Default\\Login Data");
  // Absent from the expected files below: a name has to match its pattern to the end, not just
  // begin like it.
  Touch(root + "\\Default\\Login Data-journal");
  Touch(root + "\\Default\\Network\\Cookies");
  Touch(ext + "\\000003.log");
  Touch(root + "\\Profile 2\\Web Data");
  Touch(root + "\\Profile 29\\Login Data");          // the fake profile
  Touch(root + "\\Profile 29\\Network\\Cookies");
  MakeDir(root + "\\Profile 4\\Web Data");            // a folder by a file's name
  Touch("C:\\elsewhere\\p3\\Login Data");
  Link("C:\\elsewhere\\p3", root + "\\Profile 3");    // a linked profile folder: never listed
  Touch("C:\\elsewhere\\cookies");
  MakeDir(root + "\\Profile 5");
  Link("C:\\elsewhere\\cookies", root + "\\Profile 5\\Login Data");  // a linked file
  // Read as a glob, "ann [1]" means "ann 1", so this file would be found if the root were not
  // taken literally.
  Touch("C:\\Users\\ann 1\\AppData\\Local\\Google\\Chrome\\User Data\\Local State");

  const auto stores = RealStores({}, u);
  const Store& chrome = ByStoreID(stores, "chrome-profile");
  // Every expected path below is built from root, so a different root would make the later
  // comparisons meaningless.
  ASSERT_EQ(chrome.Root, root);
  // Five files remain: Profile 29 is skipped, Profile 4 has only a folder named Web Data, and
  // Profiles 3 and 5 lead to their files through links.
  EXPECT_EQ(chrome.Resolve(), (std::vector<std::string>{
                                  ext + "\\000003.log",
                                  root + "\\Default\\Login Data",
                                  root + "\\Default\\Network\\Cookies",
                                  root + "\\Local State",
                                  root + "\\Profile 2\\Web Data",
                              }));
  // A folder counts here even if Resolve finds no file in it: Profiles 3, 4 and 5 are listed, the
  // first of them although it is a link. Profile 29 stays out of this list as well.
  EXPECT_EQ(chrome.Dirs(), (std::vector<std::string>{
                               root,
                               root + "\\Default",
                               ext,
                               root + "\\Default\\Network",
                               root + "\\Profile 2",
                               root + "\\Profile 3",
                               root + "\\Profile 4",
                               root + "\\Profile 5",
                           }));

  // No Edge folder was made in this tree, and a store without its root gives empty lists rather
  // than an error.
  const Store& edge = ByStoreID(stores, "edge-profile");
  EXPECT_TRUE(edge.Resolve().empty()) << "missing root";
  EXPECT_TRUE(edge.Dirs().empty()) << "missing root";
}

}  // namespace
}  // namespace veq::baits
