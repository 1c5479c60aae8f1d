/*
 * Checks how bait names are picked, moved and tested against a browser's own data. The NameVectors
 * tests are pure: they build a person and compare picks with fixed values, so a changed
 * expectation there means that installs would get other file names. The Names tests work on a fake
 * machine root: they write files, links and browser state as Ann's, call Settle, Moved,
 * FreeProfile, Crowded, TakenOver or Adopted, and read the answer from the return value or from
 * the person's Names table. Files stay on that root between the cases of one test, so several
 * loops wipe a folder before each case.
 */
#include "baits/names.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "baits/availability.h"
#include "baits/locations.h"
#include "baits/testing/places.h"
#include "base/strings.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"

namespace veq::baits {
namespace {

using testing::Ann;
using testing::Link;
using testing::MakeDir;
using testing::Touch;

// Ann is a person of the machine here: the browsers' own files that these tests write are hers, as
// the guarded reads require.
class Names : public veq::testing::MachineRootFixture {
 protected:
  // Goes both to AddPerson and to HostChown, so that the files written by Touch and the SID in
  // Ann() belong to the same account.
  static constexpr std::uint32_t kAnnUid = 1001;
  // The base fixture has to be set up first, as AddPerson registers Ann on the machine it
  // provides; the SID is kept because every Ann() of the fixture carries it.
  void SetUp() override {
    MachineRootFixture::SetUp();
    sid_ = AddPerson("ann", kAnnUid).sid.str();
  }
  // Hides the free function of the same name, so the call inside must stay qualified or it would
  // call itself. The result is a fresh person each time: changes to Names or Embedded in one case
  // don't reach the next.
  UserInfo Ann(std::string variant = "", std::string decoy = "") const {
    UserInfo u = testing::Ann(std::move(variant), std::move(decoy));
    u.SID = sid_;
    return u;
  }
  // Hides testing::Touch as well. Only root may give a file away, so the owner is changed only
  // then; otherwise the file keeps the owner it was created with. A failed ASSERT leaves just this
  // helper, and the calling test runs on.
  void Touch(std::string_view winPath, std::string_view content = "x") {
    testing::Touch(winPath, content);
    if (veq::testing::RunningAsRoot()) {
      ASSERT_TRUE(veq::testing::HostChown(Host(std::string(winPath)), kAnnUid));
    }
  }

 private:
  std::string sid_;
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. An unknown id
// therefore marks the test as failed but still hands back whatever ByID gave.
Spec Entry(std::string_view id) {
  auto [s, found] = ByID(id);
  EXPECT_TRUE(found) << id;
  return s;
}

// Expected values computed outside this code base, with python3's hashlib:
// SHA-256 of variant + "|" + key, first four bytes read little-endian.
TEST(NameVectors, PoolPicks) {
  // The h beside a row leads to pool position h mod pool size. The codes pool has four names:
  // 1864768088 mod 4 is 0, the first name, and 2079385811 mod 4 is 3, the fourth. Reordering a
  // pool breaks these rows and would rename the baits of installs that have no stored choice.
  struct Case {
    const char* variant;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "passwords-home", "passwords.txt"},
      {"", "seed", "wallet recovery phrase.txt"},
      {"", "codes", "google backup codes.txt"},
      {"", "kdbx", "Passwords.kdbx"},
      {"", "ssh", "id_rsa_backup_2023"},
      {"3f085473bfed2331", "passwords-home", "accounts and passwords.txt"},        // h = 3933529478
      {"3f085473bfed2331", "passwords-documents", "pass.txt"},                    // h = 1204256397
      {"3f085473bfed2331", "passwords-desktop", "password list.txt"},             // h = 283738155
      {"3f085473bfed2331", "seed", "seed phrase.txt"},                            // h = 1773321631
      {"3f085473bfed2331", "codes", "google backup codes.txt"},                   // h = 1864768088
      {"3f085473bfed2331", "kdbx", "passwords backup.kdbx"},                      // h = 276174779
      {"3f085473bfed2331", "ssh", "id_rsa.orig"},                                 // h = 530183637
      {"0000000000000000", "passwords-home", "logins and passwords.txt"},         // h = 316779068
      {"0000000000000000", "passwords-documents", "passwords.txt"},               // h = 2504558752
      {"0000000000000000", "seed", "wallet backup seed.txt"},                     // h = 2695148627
      {"0000000000000000", "codes", "google 2fa codes.txt"},                      // h = 2079385811
      {"0000000000000000", "ssh", "id_rsa_backup_2023"},                          // h = 1777553988
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.variant, c.key));
    const Alt* pool = NamePool(c.key);
    ASSERT_NE(pool, nullptr);
    // Settle stores its choice in Names under the pool's What, while vary looks it up by the key.
    // If the two differed, a settled name would not be found again.
    EXPECT_EQ(pool->What, c.key);
    EXPECT_EQ(vary(c.key, pool->Pool, Ann(c.variant)), c.want);
  }
}

TEST(NameVectors, StemsAndProfileFolders) {
  struct Case {
    const char* variant;
    const char* key;
    // Filled while the table is built, so all calls have run before the first comparison.
    std::string got;
    const char* want;
  };
  // The fallback matters only for an empty variant, which is why the digit rows can pass an empty
  // one. Results are text and keep leading zeros, as "00" and "07" show.
  auto chars = [](const char* v, const char* key, const char* fallback, std::size_t n, std::string_view alphabet) {
    return varyChars(key, fallback, n, alphabet, Ann(v));
  };
  const Case cases[] = {
      {"", "firefox", chars("", "firefox", "q8m3kx2v", 8, kStemChars), "q8m3kx2v"},
      {"3f085473bfed2331", "firefox", chars("3f085473bfed2331", "firefox", "q8m3kx2v", 8, kStemChars), "250dch89"},
      {"0000000000000000", "firefox", chars("0000000000000000", "firefox", "q8m3kx2v", 8, kStemChars), "nwm22k5p"},
      {"3f085473bfed2331", "metamask", chars("3f085473bfed2331", "metamask", "", 2, "0123456789"), "00"},
      {"3f085473bfed2331", "atomic", chars("3f085473bfed2331", "atomic", "", 2, "0123456789"), "07"},
      {"0000000000000000", "discord", chars("0000000000000000", "discord", "", 2, "0123456789"), "81"},
      {"", "firefox-profile", firefoxFolder("firefox-profile", Ann()), "w7d2kq9p.default-release-1"},
      {"3f085473bfed2331", "firefox-profile", firefoxFolder("firefox-profile", Ann("3f085473bfed2331")),
       "eu2vd575.default-release-1"},
      {"0000000000000000", "firefox-profile", firefoxFolder("firefox-profile", Ann("0000000000000000")),
       "vws9ox9m.default-release-1"},
      // Without a variant the folder number still comes from the hash of "|" + id.
      {"", "chrome-profile", ProfileFolder("chrome-profile", Ann()), "Profile 29"},
      {"", "edge-profile", ProfileFolder("edge-profile", Ann()), "Profile 36"},
      {"", "brave-profile", ProfileFolder("brave-profile", Ann()), "Profile 38"},
      {"3f085473bfed2331", "chrome-profile", ProfileFolder("chrome-profile", Ann("3f085473bfed2331")), "Profile 26"},
      {"0000000000000000", "brave-profile", ProfileFolder("brave-profile", Ann("0000000000000000")), "Profile 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.variant << " " << c.key;
}

// A stored choice is taken as it stands: the name need not be in the pool, and "Profile 7" lies
// outside the range that ProfileFolder picks from. This keeps a planted bait's name stable even if
// its pool changes later.
TEST(NameVectors, StoredChoicesWin) {
  UserInfo u = Ann(std::string(testing::kVariant));
  u.Names["seed"] = "not in the pool.txt";
  u.Embedded["chrome-profile"] = "Profile 7";
  u.Embedded["firefox-profile"] = "abc.default-release-1";
  EXPECT_EQ(vary("seed", NamePool("seed")->Pool, u), "not in the pool.txt");
  EXPECT_EQ(ProfileFolder("chrome-profile", u), "Profile 7");
  EXPECT_EQ(firefoxFolder("firefox-profile", u), "abc.default-release-1");
  // An empty stored entry does not count.
  u.Names["kdbx"] = "";
  EXPECT_EQ(vary("kdbx", NamePool("kdbx")->Pool, u), "passwords backup.kdbx");
  // No Names entry exists for this place, so the name comes from the hash although other keys have
  // stored choices.
  PoolName n = passwordsName("desktop", u);
  EXPECT_EQ(n.Name, "password list.txt");
  ASSERT_NE(n.Alt, nullptr);
  EXPECT_EQ(n.Alt->What, "passwords-desktop");
  // The size is part of the pick. With h = 283738155, eight names give position 3, but nine would
  // give position 6, so adding a name moves the pick of installs without a stored choice.
  EXPECT_EQ(n.Alt->Pool.size(), 8u);
}

TEST_F(Names, SettleWalksThePoolFromTheCurrentName) {
  const std::string docs = "C:\\Users\\ann\\Documents\\";
  // The codes pool: 0 "google backup codes.txt", 1 "2fa backup codes.txt", 2 "backup-codes.txt",
  // 3 "google 2fa codes.txt". The current name is at position 2.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in Documents
    std::vector<std::string> skip;   // in Documents
    std::string wantName;            // in Names["codes"] afterwards
    // When all names are taken, Settle returns the path under its current name and leaves the
    // stored name as it was.
    bool stuck;
  } cases[] = {
      {"current name free", {}, {}, "backup-codes.txt", false},
      {"next one after it", {"backup-codes.txt"}, {}, "google 2fa codes.txt", false},
      {"wraps to the first", {"backup-codes.txt", "google 2fa codes.txt"}, {}, "google backup codes.txt", false},
      {"then the second",
       {"backup-codes.txt", "google 2fa codes.txt", "google backup codes.txt"},
       {},
       "2fa backup codes.txt",
       false},
      {"all taken",
       {"backup-codes.txt", "google 2fa codes.txt", "google backup codes.txt", "2fa backup codes.txt"},
       {},
       "backup-codes.txt",
       true},
      {"own bait in the skip set", {"backup-codes.txt"}, {"backup-codes.txt"}, "backup-codes.txt", false},
      {"skip set frees a candidate",
       {"backup-codes.txt", "google 2fa codes.txt"},
       {"google 2fa codes.txt"},
       "google 2fa codes.txt",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left from the case before would count as taken and shift the walk, so the folder is
    // emptied and made anew.
    ASSERT_TRUE(platform::RemoveAll("C:\\Users\\ann\\Documents"));
    MakeDir("C:\\Users\\ann\\Documents");
    for (const auto& f : c.files) Touch(docs + f);
    std::set<std::string> skip;
    // Settle compares path keys, not paths, so the set must be filled through paths::Key.
    for (const auto& f : c.skip) skip.insert(paths::Key(docs + f));
    UserInfo u = Ann();
    // The stored name sets the start of the walk at position 2. With positions 2 and 3 taken, the
    // walk wraps round and settles on 0.
    u.Names["codes"] = "backup-codes.txt";
    // Settle puts a new table in place of Names; this unrelated choice shows that the other
    // entries are carried over.
    u.Names["seed"] = "seed phrase.txt";
    auto stuck = Settle(u, skip, Entry("backup-codes"));
    EXPECT_EQ(u.Names["codes"], c.wantName);
    EXPECT_EQ(u.Names["seed"], "seed phrase.txt");
    if (c.stuck) {
      EXPECT_EQ(stuck, std::vector<std::string>{docs + "backup-codes.txt"});
    } else {
      EXPECT_TRUE(stuck.empty());
    }
  }
}

TEST_F(Names, SettleStartsAfterTheLastPlaceOfARepeatedName) {
  // The name "a" stands at positions 0 and 2. Starting after the first would settle on "b";
  // starting after the last gives "c", which the test expects. The pool is static, so the lambda
  // can use it without a capture and the pointer in the FileSpec stays valid.
  static const Alt pool{"k", {"a", "b", "a", "c"}};
  Spec e;
  e.Files = [](const UserInfo& u) {
    return std::vector<FileSpec>{FileSpec{u.Documents + "\\a", true, true, nullptr, &pool}};
  };
  Touch("C:\\Users\\ann\\Documents\\a");
  UserInfo u = Ann();
  EXPECT_TRUE(Settle(u, {}, e).empty());
  EXPECT_EQ(u.Names["k"], "c");
}

TEST_F(Names, SettleCountsFoldersLinksAndOddNamesAsTaken) {
  const std::string docs = "C:\\Users\\ann\\Documents\\";
  MakeDir(docs + "passwords.txt");                       // a folder
  // The name itself counts, not what it points to. Following the link would find nothing and
  // wrongly report the name as free.
  Link("C:\\nowhere", docs + "my passwords.txt");         // a dangling link
  UserInfo u = Ann();
  EXPECT_TRUE(Settle(u, {}, Entry("documents-passwords")).empty());
  // "Passwords.txt" is the folder's own name in another case.
  EXPECT_EQ(u.Names["passwords-documents"], "password list.txt");
}

TEST_F(Names, SettleLeavesOtherEntriesAlone) {
  // A file without a pool that is taken is reported; extra profiles and custom baits settle nothing.
  Touch("C:\\Users\\ann\\.aws\\credentials");
  // "Profile 29" is the folder that a person without a variant gets for this entry, so the file
  // really sits at one of the places the entry could use.
  Touch("C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data\\Profile 29\\Login Data");
  Touch("C:\\Users\\ann\\Documents\\bank.txt");
  UserInfo u = Ann();
  EXPECT_EQ(Settle(u, {}, Entry("aws")), std::vector<std::string>{"C:\\Users\\ann\\.aws\\credentials"});
  EXPECT_TRUE(Settle(u, {}, Entry("chrome-profile")).empty());
  EXPECT_TRUE(Settle(u, {}, CustomSpec("custom-1", "C:\\Users\\ann\\Documents\\bank.txt")).empty());
  // A path that is merely reported leaves no choice behind, so the table stays empty after all
  // three calls.
  EXPECT_TRUE(u.Names.empty());
}

TEST_F(Names, Moved) {
  UserInfo u = Ann();
  Spec e = Entry("atomic");
  config::BaitState b;
  for (const auto& f : e.Files(u)) b.Files.push_back(config::BaitFile{.Path = f.Path});
  EXPECT_FALSE(Moved(b, e, u));
  // Path keys ignore letter case.
  b.Files[0].Path = str::ToUpper(b.Files[0].Path);
  EXPECT_FALSE(Moved(b, e, u));
  // The variant changes the names this entry yields, so the same recorded files no longer match.
  EXPECT_TRUE(Moved(b, e, Ann(std::string(testing::kVariant))));
  // A missing record counts as moved too, even though the remaining paths still agree.
  b.Files.pop_back();
  EXPECT_TRUE(Moved(b, e, u));
}

constexpr const char* kChromeData = "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data";
constexpr const char* kFirefoxData = "C:\\Users\\ann\\AppData\\Roaming\\Mozilla\\Firefox";

// Builds a small "Local State" around the two values the code reads; doubled braces are fmt's
// escape for a single one. For 3 and "Profile 14" it gives
// {"other":1,"profile":{"info_cache":{"Profile 14":{"name":"x"}},"profiles_created":3}}. Names go
// in unescaped, so they must hold no quotes or backslashes.
std::string LocalStateText(std::int64_t created, std::vector<std::string> known = {}) {
  std::string cache;
  for (const auto& k : known) cache += fmt::format("{}\"{}\":{{\"name\":\"x\"}}", cache.empty() ? "" : ",", k);
  return fmt::format(R"({{"other":1,"profile":{{"info_cache":{{{}}},"profiles_created":{}}}}})", cache, created);
}

// Skips the eight characters of "Profile ". The EXPECT does not stop a wrong name, and stoll then
// throws if no digits follow.
std::int64_t NumberOf(const std::string& name) {
  EXPECT_TRUE(name.starts_with("Profile ")) << name;
  return std::stoll(name.substr(8));
}

TEST_F(Names, FreeProfileNumbersAboveTheBrowsersOwn) {
  Spec chrome = Entry("chrome-profile");
  struct Case {
    std::int64_t created;
    std::int64_t lo, hi;
  } cases[] = {{3, 12, 31}, {20, 28, 47}, {-5, 12, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    Touch(std::string(kChromeData) + "\\Local State", LocalStateText(c.created));
    std::set<std::int64_t> seen;
    // Both ends of the window must turn up. With even draws, 200 tries miss a given one of twenty
    // numbers with a chance of 0.95^200, about 0.000035; far fewer tries would make the test fail
    // now and then.
    for (int i = 0; i < 200; ++i) seen.insert(NumberOf(FreeProfile(chrome, Ann())));
    EXPECT_EQ(*seen.begin(), c.lo);
    EXPECT_EQ(*seen.rbegin(), c.hi);
  }
}

TEST_F(Names, FreeProfileNeverReturnsAUsedName) {
  Spec chrome = Entry("chrome-profile");
  // Created 3: names 12 to 31. Half are folders on disk or known to the browser.
  std::vector<std::string> known;
  for (int n = 12; n <= 31; n += 2) {
    // Multiples of four (12, 16, 20, 24, 28) become folders and the other even numbers go into the
    // info cache, so each source of used names is needed to leave only odd numbers.
    if (n % 4 == 0) {
      MakeDir(fmt::format("{}\\Profile {}", kChromeData, n));
    } else {
      known.push_back(fmt::format("Profile {}", n));
    }
  }
  Touch(std::string(kChromeData) + "\\Local State", LocalStateText(3, known));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(NumberOf(FreeProfile(chrome, Ann())) % 2, 1);
  // With every name in use it goes further up without looking.
  for (int n = 13; n <= 31; n += 2) MakeDir(fmt::format("{}\\Profile {}", kChromeData, n));
  for (int i = 0; i < 100; ++i) {
    auto n = NumberOf(FreeProfile(chrome, Ann()));
    // The window ends at 31, so the fallback range is the 900 numbers that follow it, 32 to 931.
    EXPECT_GE(n, 32);
    EXPECT_LE(n, 931);
  }
}

TEST_F(Names, FreeProfileForFirefox) {
  Touch(std::string(kFirefoxData) + "\\profiles.ini", "[Profile0]\r\nPath=Profiles/abcd1234.default-release\r\n");
  // FullMatch ties the pattern to the whole name, so it needs no anchors.
  const RE2 shape("[a-z0-9]{8}\\.default-release-1");
  for (int i = 0; i < 50; ++i) {
    std::string name = FreeProfile(Entry("firefox-profile"), Ann());
    EXPECT_TRUE(RE2::FullMatch(name, shape)) << name;
  }
}

TEST_F(Names, Crowded) {
  struct Case {
    const char* name;
    const char* folder;
    const char* localState;  // null: no file
    // The edge lies where created + 4 reaches the folder's number: 23 + 4 is 27, but 22 + 4 is
    // only 26. Counts below one are taken as 1, so "Profile 5" is crowded and "Profile 6" is not.
    bool want;
  } cases[] = {
      {"22 created", "Profile 27", R"({"profile":{"profiles_created":22}})", false},
      {"23 created", "Profile 27", R"({"profile":{"profiles_created":23}})", true},
      {"none created counts as one", "Profile 5", R"({"profile":{"profiles_created":0}})", true},
      {"none created, above the threshold", "Profile 6", R"({"profile":{"profiles_created":0}})", false},
      {"negative count", "Profile 5", R"({"profile":{"profiles_created":-3}})", true},
      {"keys in any letter case", "Profile 27", R"({"Profile":{"Profiles_Created":23}})", true},
      {"no Local State", "Profile 1", nullptr, false},
      {"Local State damaged", "Profile 1", R"({"profile":)", false},
      {"count of the wrong type", "Profile 1", R"({"profile":{"profiles_created":"9"}})", false},
      {"folder not numbered", "Fake Profile", R"({"profile":{"profiles_created":50}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the case without a file, which would otherwise read the "Local State" of the case
    // before.
    ASSERT_TRUE(platform::RemoveAll(kChromeData));
    if (c.localState) Touch(std::string(kChromeData) + "\\Local State", c.localState);
    UserInfo u = Ann();
    // Fixes the folder through the stored entry, so the number compared doesn't depend on the
    // hash.
    u.Embedded["chrome-profile"] = c.folder;
    EXPECT_EQ(Crowded(Entry("chrome-profile"), u), c.want);
  }
  EXPECT_FALSE(Crowded(Entry("firefox-profile"), Ann()));
  EXPECT_FALSE(Crowded(Entry("brave"), Ann()));
}

TEST_F(Names, TakenOver) {
  const std::string fake = std::string(kChromeData) + "\\Profile 29\\";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    // Two foreign entries directly in the folder are needed; a single one is tolerated. A folder
    // counts once by its own name, so "Extensions\x" adds one. Names ending in -journal, -wal or
    // -shm don't count, even where the base name, such as History, would.
    bool want;
  } cases[] = {
      {"only the bait's files", {}, false},
      {"journals, write-ahead logs and shared memory",
       {"Login Data-journal", "Web Data-journal", "Cookies-wal", "History-wal", "Cookies-shm", "History-shm"},
       false},
      {"the bait's own names in another case", {"LOGIN DATA", "network\\x"}, false},
      {"one foreign entry", {"History"}, false},
      {"two foreign entries", {"History", "Bookmarks"}, true},
      {"a foreign folder and file", {"Extensions\\x", "Favicons"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::RemoveAll(kChromeData));
    // Plants the bait's own files first, so that only the extras of a case can tip the result.
    for (const auto& f : Entry("chrome-profile").Files(Ann())) Touch(f.Path);
    for (const auto& f : c.extra) Touch(fake + f);
    EXPECT_EQ(TakenOver(Entry("chrome-profile"), Ann()), c.want);
  }
  ASSERT_TRUE(platform::RemoveAll(kChromeData));
  EXPECT_FALSE(TakenOver(Entry("chrome-profile"), Ann())) << "a folder that can't be listed";
  EXPECT_FALSE(TakenOver(Entry("brave"), Ann()));
}

TEST_F(Names, AdoptedAndTheProfileLists) {
  Touch(std::string(kChromeData) + "\\Local State", LocalStateText(4, {"Default", "Profile 29"}));
  EXPECT_TRUE(Adopted(Entry("chrome-profile"), Ann()));
  LocalState ls = readLocalState(kChromeData, Ann());
  EXPECT_TRUE(ls.ok);
  EXPECT_EQ(ls.Created, 4);
  EXPECT_EQ(ls.InfoCache.size(), 2u);
  // The record is kept as JSON text and not decoded further.
  EXPECT_EQ(ls.InfoCache["Profile 29"], R"({"name":"x"})");
  UserInfo moved = Ann();
  moved.Embedded["chrome-profile"] = "profile 29";  // compared exactly
  EXPECT_FALSE(Adopted(Entry("chrome-profile"), moved));
  EXPECT_FALSE(Adopted(Entry("edge-profile"), Ann())) << "no Local State";

  Touch(std::string(kFirefoxData) + "\\profiles.ini",
        "[Profile1]\r\nName=x\r\nPath=Profiles/w7d2kq9p.default-release-1\r\n  Path=C:\\Other\\Kept.Case  \r\n"
        "[Path=header]\nIsRelative=1\nNotPath=Profiles/ignored\n");
  // Only the last element of a path is kept, after either kind of slash, with its letter case.
  // Blanks and carriage returns around a line are dropped, while the section header and the
  // NotPath key must not pass for a Path line.
  EXPECT_EQ(firefoxProfiles(kFirefoxData, Ann()), (std::set<std::string>{"w7d2kq9p.default-release-1", "Kept.Case"}));
  EXPECT_TRUE(Adopted(Entry("firefox-profile"), Ann()));
  // The variant gives the fake profile another stem, which the list does not hold.
  EXPECT_FALSE(Adopted(Entry("firefox-profile"), Ann(std::string(testing::kVariant))));
  EXPECT_TRUE(firefoxProfiles("C:\\Users\\ann\\nothing", Ann()).empty());
  EXPECT_FALSE(Adopted(Entry("brave"), Ann()));
}

}  // namespace
}  // namespace veq::baits
