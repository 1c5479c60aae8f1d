/*
 * Checks the availability rules against a throwaway machine with made-up program files, folders
 * and signatures. The large table in PlanReasons rebuilds the person's folders for each row and
 * compares the exact reason text, so a change of wording or of the order of checks shows up there.
 * The smaller tests cover program detection, owner folders, profile indexes and snapshot copies
 * one function at a time. The Specs tests need no files: they look at how ids, custom paths and
 * sync notes are resolved. Several expectations rest on the real catalog, so changes to its
 * entries can break them.
 */
#include "baits/availability.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "baits/locations.h"
#include "baits/names.h"
#include "baits/testing/places.h"
#include "base/sha256.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/signing.h"
#include "platform/testing/machine_root.h"
#include "provenance/provenance.h"

namespace veq::baits {
namespace {

using testing::Ann;
using testing::Link;
using testing::MakeDir;
using testing::Touch;

class Fit : public veq::testing::MachineRootFixture {};

// Reasons and paths are compared letter for letter, so these must match the spelling that the
// catalog's callbacks build.
const std::string kLad = "C:\\Users\\ann\\AppData\\Local";
const std::string kRad = "C:\\Users\\ann\\AppData\\Roaming";
const std::string kDocs = "C:\\Users\\ann\\Documents";

// Returns a copy, so a test can set callbacks on it without touching the shared catalog.
Spec Entry(std::string_view id) { return ByID(id).spec; }

TEST_F(Fit, PlanReasons) {
  const std::string atomicExe = kLad + "\\Programs\\atomic\\Atomic Wallet.exe";
  const std::string chromeExe = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  const std::vector<std::string> seedNames = NamePool("seed")->Pool;
  // Says that the file at `path` carries a signature by `signer`; the path must also be in the
  // row's `files`, or there is nothing to sign.
  struct Signed {
    std::string path, signer;
  };
  struct Case {
    const char* name;
    const char* id;
    std::vector<std::string> files, dirs;
    std::vector<Signed> signers;
    std::set<std::string> planted;
    std::string want;  // the reason; empty when available
  };
  std::vector<std::string> allSeeds, fiveSeeds;
  for (const auto& n : seedNames) allSeeds.push_back(kDocs + "\\" + n);
  // Leaves out the last name of the pool, so one name is still free for the bait to settle on.
  fiveSeeds.assign(allSeeds.begin(), allSeeds.end() - 1);
  const std::string electrumExe = "C:\\Program Files\\Electrum\\electrum-4.5.exe";
  // Many rows come in pairs, the same files with and without the id in `planted`, to show which
  // checks a planted bait skips. A trusted program is a reason in both; an untrusted program, a
  // data folder, a missing folder or taken names are a reason only before planting.
  const Case cases[] = {
      {"nothing installed", "electrum", {}, {}, {}, {}, ""},
      {"installed in Program Files", "electrum", {electrumExe}, {}, {}, {},
       "you have it installed (" + electrumExe + ")"},
      {"installed in Program Files, decoy planted", "electrum", {electrumExe}, {}, {}, {"electrum"},
       "you have it installed (" + electrumExe + ")"},
      {"signed by its maker, decoy planted", "atomic", {atomicExe}, {}, {{atomicExe, "Atomic Labs"}}, {"atomic"},
       "you have it installed (" + atomicExe + ")"},
      {"untrusted program", "atomic", {atomicExe}, {}, {}, {}, "you have it installed (" + atomicExe + ")"},
      {"untrusted program, decoy planted", "atomic", {atomicExe}, {}, {{atomicExe, "Someone Else"}}, {"atomic"}, ""},
      {"a later marker is trusted",
       "discord",
       {kLad + "\\Discord\\Update.exe", kLad + "\\DiscordPTB\\Update.exe"},
       {},
       {{kLad + "\\DiscordPTB\\Update.exe", "Discord Inc."}},
       {"discord"},
       "you have it installed (" + kLad + "\\DiscordPTB\\Update.exe)"},
      {"data folder in use", "exodus", {}, {kRad + "\\Exodus"}, {}, {}, "its data folder already exists (you use or used it)"},
      {"data folder of a planted decoy", "exodus", {}, {kRad + "\\Exodus"}, {}, {"exodus"}, ""},
      {"extra profile without its browser", "chrome-profile", {}, {}, {}, {}, "you don't use it"},
      {"browser program without Local State", "chrome-profile", {chromeExe}, {}, {}, {}, "you don't use it"},
      {"browser data without the program", "chrome-profile", {kLad + "\\Google\\Chrome\\User Data\\Local State"}, {}, {},
       {}, "you don't use it"},
      {"browser in use", "chrome-profile", {chromeExe, kLad + "\\Google\\Chrome\\User Data\\Local State"}, {}, {}, {}, ""},
      {"Firefox in use", "firefox-profile",
       {kLad + "\\Mozilla Firefox\\firefox.exe", kRad + "\\Mozilla\\Firefox\\profiles.ini"}, {}, {}, {}, ""},
      {"missing folder", "ssh-backup", {}, {}, {}, {}, "folder C:\\Users\\ann\\.ssh doesn't exist"},
      {"missing folder of a planted bait", "ssh-backup", {}, {}, {}, {"ssh-backup"}, ""},
      {"all names taken", "seed-phrase", allSeeds, {}, {}, {},
       "you already have a file there with that name (" + kDocs + "\\wallet recovery phrase.txt)"},
      {"one name free", "seed-phrase", fiveSeeds, {}, {}, {}, ""},
      {"all names taken, planted", "seed-phrase", allSeeds, {}, {}, {"seed-phrase"}, ""},
      {"wallet with no fake browser left",
       "metamask",
       {},
       {kLad + "\\Vivaldi", kLad + "\\Yandex", kLad + "\\BraveSoftware\\Brave-Browser"},
       {},
       {},
       "needs one of the fake browsers (vivaldi, yandex, brave), and you use all of them"},
      {"wallet with one fake browser left", "metamask", {}, {kLad + "\\Vivaldi", kLad + "\\Yandex"}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse the same paths, so programs and data folders of the previous row have to go
    // first.
    ASSERT_TRUE(platform::RemoveAll("C:\\Users\\ann"));
    ASSERT_TRUE(platform::RemoveAll("C:\\Program Files"));
    // File baits are refused when their folder is missing, so these two are made for every row.
    // The .ssh folder is left out, which is what the "missing folder" row relies on.
    for (const char* d : {"C:\\Users\\ann\\Desktop", "C:\\Users\\ann\\Documents"}) MakeDir(d);
    // Contents differ from case to case, so that a signature declared for one case's file (by
    // its content) is no other case's.
    auto content = [&](const std::string& f) { return fmt::format("MZ {} {}", f, c.name); };
    for (const auto& f : c.files) Touch(f, content(f));
    for (const auto& d : c.dirs) MakeDir(d);
    for (const auto& s : c.signers) {
      platform::SignerEntry e;
      // The signature is tied to the hash of the content, so this must be the same text that Touch
      // wrote for that path above.
      e.SHA256 = Sha256Hex(content(s.path));
      e.Signer = s.signer;
      ASSERT_TRUE(platform::AddSigner(e));
    }
    // Comes after the files and signers are in place and before Plan, so no verdict cached for the
    // same path in an earlier row is used.
    provenance::ResetCacheForTests();
    UserInfo u = Ann();
    auto plan = Plan(c.planted, u);
    ASSERT_EQ(plan.size(), Catalog().size());
    // Plan must return the catalog's order one for one, also for entries that don't fit.
    for (std::size_t i = 0; i < plan.size(); ++i) ASSERT_EQ(plan[i].Spec.ID, Catalog()[i].ID);
    auto it = std::ranges::find_if(plan, [&](const Availability& a) { return a.Spec.ID == c.id; });
    EXPECT_EQ(it->Reason, c.want);
    EXPECT_EQ(it->Available, c.want.empty());
    // Ann() gives the starting values again; this would fail if the trial run of Settle inside
    // Plan wrote to the caller's data.
    EXPECT_EQ(u, Ann()) << "the person's names are not changed";
  }
}

TEST_F(Fit, InstalledAndItsMarker) {
  const std::string userExe = kLad + "\\Programs\\Opera\\opera.exe";
  const std::string pfExe = "C:\\Program Files\\Opera\\opera.exe";
  // With nothing on disk the result is an empty path, not an error.
  EXPECT_EQ(Installed(Entry("opera"), Ann()).Path, "");
  Touch(userExe);
  InstalledApp app = Installed(Entry("opera"), Ann());
  EXPECT_EQ(app.Path, userExe);
  // The file was made without a signer and lies in the person's own folder, so neither ground for
  // trust holds.
  EXPECT_FALSE(app.Trusted);
  // From here both programs exist. Installed moves on to the one in Program Files because it is
  // trusted by its place alone, while InstalledMarker below still gives the one in the person's
  // folder, which comes first in the marker list.
  Touch(pfExe);
  app = Installed(Entry("opera"), Ann());
  EXPECT_EQ(app.Path, pfExe);
  EXPECT_TRUE(app.Trusted);
  // The first existing marker, trusted or not.
  EXPECT_EQ(InstalledMarker(Entry("opera"), Ann()), userExe);
  EXPECT_EQ(InstalledMarker(Entry("git-credentials"), Ann()), "");
  // A pattern marker gives its first match in name order.
  Touch("C:\\Program Files\\Electrum\\electrum-4.5.exe");
  // Made second but expected first, so the result can't depend on the order of creation.
  Touch("C:\\Program Files\\Electrum\\Electrum-4.4.exe");
  EXPECT_EQ(InstalledMarker(Entry("electrum"), Ann()), "C:\\Program Files\\Electrum\\Electrum-4.4.exe");
}

TEST_F(Fit, OwnerDirs) {
  Spec s;
  s.Markers = [](const UserInfo&) {
    // The first two share a folder apart from case, so only "C:\A" is kept, in its first spelling.
    // The third has its wildcard in the folder and is dropped; the fourth has it in the file name
    // and still gives "C:\B".
    return std::vector<std::string>{"C:\\A\\x.exe", "c:\\a\\y.exe", "C:\\B*\\z.exe", "C:\\B\\*.exe"};
  };
  // "C:\A" was already seen among the markers, so the hosts add only "C:\C", after the marker
  // folders.
  s.Host = [](const UserInfo&) { return std::vector<std::string>{"C:\\A\\h.exe", "C:\\C\\h.exe"}; };
  EXPECT_EQ(OwnerDirs(s, Ann()), (std::vector<std::string>{"C:\\A", "C:\\B", "C:\\C"}));
  // None of these programs is on the test disk: the folders come from the entry's paths alone.
  EXPECT_EQ(OwnerDirs(Entry("edge-profile"), Ann()),
            (std::vector<std::string>{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application",
                                      "C:\\Program Files\\Microsoft\\Edge\\Application"}));
  EXPECT_TRUE(OwnerDirs(Entry("home-passwords"), Ann()).empty());
}

TEST_F(Fit, ProfilesIndex) {
  // The first entry uses the default index name, the second sets its own. The third is a whole
  // fake browser and not an extra profile, so it has no index around it.
  EXPECT_EQ(ProfilesIndex(Entry("chrome-profile"), Ann()), kLad + "\\Google\\Chrome\\User Data\\Local State");
  EXPECT_EQ(ProfilesIndex(Entry("firefox-profile"), Ann()), kRad + "\\Mozilla\\Firefox\\profiles.ini");
  EXPECT_EQ(ProfilesIndex(Entry("brave"), Ann()), "");
}

TEST_F(Fit, SnapshotCopies) {
  const std::string data = kLad + "\\Google\\Chrome\\User Data";
  const std::string snaps = data + "\\Snapshots";
  // Only this name has four groups of at most six digits; the next two fail on the number of
  // groups and on a seven-digit group.
  MakeDir(snaps + "\\120.0.6099.71");
  MakeDir(snaps + "\\1.2.3");
  MakeDir(snaps + "\\1.2.3.1234567");
  Touch(snaps + "\\121.0.1.2");  // a file, not a version folder
  const Spec chrome = Entry("chrome-profile");
  const std::string v = snaps + "\\120.0.6099.71";
  // The case is deliberately off: folder and file names match without regard to case, and the
  // results repeat the caller's spelling. No copied file was made, so a result is a place to look,
  // not proof that a copy is there.
  auto copies = SnapshotCopies(data + "\\profile 29\\LOGIN DATA", chrome, Ann());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Version, v);
  EXPECT_EQ(copies[0].Folder, v + "\\profile 29");
  EXPECT_EQ(copies[0].Path, v + "\\profile 29\\LOGIN DATA");

  // Each row misses the conditions in its own way: too deep, a name that isn't in snapshotFiles, a
  // different profile folder, a path outside the browser's data, and a browser with another index
  // file.
  struct Case {
    const char* name;
    std::string path;
    Spec e;
  } none[] = {
      {"file two levels down", data + "\\Profile 29\\Network\\Cookies", chrome},
      {"not a profile file", data + "\\Profile 29\\Notes", chrome},
      {"another profile", data + "\\Profile 3\\Login Data", chrome},
      {"outside the browser", "C:\\Users\\ann\\Profile 29\\Login Data", chrome},
      {"Firefox keeps none", kRad + "\\Mozilla\\Firefox\\Profile 29\\Login Data", Entry("firefox-profile")},
  };
  for (const auto& c : none) EXPECT_TRUE(SnapshotCopies(c.path, c.e, Ann()).empty()) << c.name;

  // 64 entries are read, 65 are too many.
  for (int i = 0; i < 60; ++i) MakeDir(fmt::format("{}\\x{}", snaps, i));
  // Three folders and one file were there before, and x0 to x59 bring the total to 64. Still one
  // copy, since the x folders aren't version names.
  EXPECT_EQ(SnapshotCopies(data + "\\Profile 29\\Web Data", chrome, Ann()).size(), 1u);
  MakeDir(snaps + "\\x60");
  EXPECT_TRUE(SnapshotCopies(data + "\\Profile 29\\Web Data", chrome, Ann()).empty());

  // A Snapshots folder that is a link is not read.
  ASSERT_TRUE(platform::RemoveAll(snaps));
  // The link's target holds a valid version folder, so following the link would give one copy and
  // fail the test. The old folder is removed first because its 65 entries would also give an empty
  // result.
  MakeDir("C:\\elsewhere\\120.0.6099.71");
  Link("C:\\elsewhere", snaps);
  EXPECT_TRUE(SnapshotCopies(data + "\\Profile 29\\Web Data", chrome, Ann()).empty());
}

TEST(Specs, CustomAndConfigured) {
  Spec custom = CustomSpec("my-bank", "C:\\Users\\ann\\Documents\\bank.txt");
  EXPECT_EQ(custom.ID, "my-bank");
  EXPECT_EQ(custom.Name, "bank.txt (custom)");
  EXPECT_EQ(custom.Category, "Custom");
  EXPECT_EQ(custom.Kind, "file");
  EXPECT_TRUE(custom.Adopt);
  // With these unset, Installed, OwnerDirs and ProfilesIndex have nothing to report for a custom
  // bait.
  EXPECT_FALSE(custom.Root || custom.Markers || custom.Inside || custom.Host);
  auto files = custom.Files(Ann());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Path, "C:\\Users\\ann\\Documents\\bank.txt");
  EXPECT_TRUE(files[0].Audit && files[0].Text && files[0].Gen && !files[0].Alt);

  // The path decides, not the id: the same id gives the catalog entry without a path and a custom
  // bait with one. An unknown id without a path gives nothing.
  EXPECT_EQ(SpecFor("keepass", "")->Name, "KeePass database (Documents)");
  EXPECT_EQ(SpecFor("keepass", "C:\\x\\k.kdbx")->Name, "k.kdbx (custom)");
  EXPECT_FALSE(SpecFor("nope", "").has_value());

  config::Config settings;
  // The first id is listed twice on purpose: its first item has a path and wins over the second.
  // An id missing from this list falls back to the catalog, and one in neither gives nothing.
  settings.Baits = {{"keepass", "C:\\Users\\ann\\mine.kdbx"}, {"keepass", ""}, {"my-bank", "C:\\b.txt"}};
  EXPECT_EQ(SpecByID(settings, "keepass")->Name, "mine.kdbx (custom)");
  EXPECT_EQ(SpecByID(settings, "my-bank")->Name, "b.txt (custom)");
  EXPECT_EQ(SpecByID(settings, "opera")->Name, "Opera browser profile");
  EXPECT_FALSE(SpecByID(settings, "other").has_value());

  // Follows the order in which the catalog is built, so moving the first entry of a category there
  // changes this list.
  EXPECT_EQ(Categories(), (std::vector<std::string>{"Files", "Browsers", "Wallets", "Apps", "Credentials"}));
}

TEST(Specs, SyncNote) {
  // All three ids are chosen below, but the last entry isn't available, so its note and id must
  // both stay out. Of the two that remain, the later note is kept.
  auto plan = std::vector<Availability>{{Entry("opera"), true, ""}, {Entry("brave"), true, ""}, {Entry("aws"), false, "x"}};
  plan[0].Spec.Synced = [](const UserInfo&) { return std::string("first"); };
  plan[1].Spec.Synced = [](const UserInfo&) { return std::string("second"); };
  plan[2].Spec.Synced = [](const UserInfo&) { return std::string("unavailable"); };
  auto note = SyncNote(plan, {"opera", "brave", "aws"}, Ann());
  EXPECT_EQ(note.Note, "second");
  EXPECT_EQ(note.IDs, (std::vector<std::string>{"opera", "brave"}));
  // The catalog itself has no synced entries.
  std::vector<Availability> all;
  // Everything is marked available and chosen, so only the lack of a sync note can keep the result
  // empty.
  for (const auto& s : Catalog()) all.push_back({s, true, ""});
  std::set<std::string> ids;
  for (const auto& s : Catalog()) ids.insert(s.ID);
  auto none = SyncNote(all, ids, Ann());
  EXPECT_TRUE(none.Note.empty());
  EXPECT_TRUE(none.IDs.empty());
}

}  // namespace
}  // namespace veq::baits
