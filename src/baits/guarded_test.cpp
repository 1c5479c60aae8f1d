/*
 * Exercises the bait package's guarded file operations: which paths they accept, and how they
 * treat links, hard links, other people's files, existing files and Windows error codes. Most
 * tests lay out files through the fixture, build a bfs for alex, run one operation and then check
 * both the returned error and what is really on the disk. The disk check matters because an
 * operation may report a refusal and still have touched something. The path and error-code tables
 * need no files, so they use plain TEST and run without root.
 */
#include "baits/guarded.h"


#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/testing/person_fixture.h"
#include "platform/testing/host_files.h"
#include "base/fmtx.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "platform/testing/matchers.h"
#include "winsec/winsec.h"

namespace veq::baits {
namespace {

namespace p = platform;
using ::testing::HasSubstr;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class GuardedTest : public testing::PersonFixture {
 protected:
  // The base set-up runs first, then a run without root is skipped. GTEST_SKIP in SetUp keeps the
  // test body from running, so no Chown to sam or to uid 0 is tried without the rights for it.
  void SetUp() override {
    PersonFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "owners of other people's files need root (chown)";
  }
};

TEST(GuardedPaths, PlainFullPathsOnly) {
  const std::string full = "isn't a full path on a drive of this PC (C:\\\u2026)";
  const std::string plain = "isn't written plainly (doubled \\, a . or .. part, a / or a trailing \\)";
  // 3 + 1997 gives exactly 2000 bytes, the longest path accepted. Each replace swaps one character
  // for one, so the length stays, while the backslashes at 250, 500 and so on keep every part at
  // 249 characters or fewer. That leaves the total length as the one thing the first two rows
  // test.
  std::string longest = "C:\\" + std::string(1997, 'a');
  longest.replace(250, 1, "\\");
  longest.replace(500, 1, "\\");
  longest.replace(750, 1, "\\");
  longest.replace(1000, 1, "\\");
  longest.replace(1250, 1, "\\");
  longest.replace(1500, 1, "\\");
  longest.replace(1750, 1, "\\");
  struct Case {
    std::string name, path, want;  // want "" = plain
  };
  // The expected texts differ in what they quote: a path of the wrong shape is quoted whole, while
  // a device name or a bad ending quotes just the offending part. The row with con.txt shows that
  // an extension doesn't make a device name acceptable.
  const Case cases[] = {
      {"2000 bytes", longest, ""},
      {"2001 bytes", longest + "b", Quote(longest + "b") + " " + full},
      {"network path", "\\\\server\\share\\x", Quote("\\\\server\\share\\x") + " " + full},
      {"no backslash after the colon", "C:x\\y", Quote("C:x\\y") + " " + full},
      {"too short", "C:\\", Quote("C:\\") + " " + full},
      {"doubled backslash", "C:\\a\\\\b", Quote("C:\\a\\\\b") + " " + plain},
      {"dot part", "C:\\a\\.\\b", Quote("C:\\a\\.\\b") + " " + plain},
      {"dot-dot part", "C:\\a\\..\\b", Quote("C:\\a\\..\\b") + " " + plain},
      {"trailing backslash", "C:\\a\\", Quote("C:\\a\\") + " " + plain},
      {"forward slash", "C:\\a/b", Quote("C:\\a/b") + " " + plain},
      {"device name", "C:\\a\\con.txt", Quote("con.txt") + " is the name of a device on Windows"},
      {"ends in a dot", "C:\\a\\b.", Quote("b.") + " ends in a dot or a space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = winPath(c.path);
    if (c.want.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      // An ASSERT returns from the whole test, so a path wrongly accepted stops here, before
      // error() is asked of a result that holds none, and the remaining rows don't run.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(GuardedPaths, Below) {
  struct Case {
    const char* name;
    const char* path;
    const char* folder;
    // An empty vector and nullopt are different answers: the first means the path is the folder
    // itself, the second that it lies outside.
    std::optional<std::vector<std::string>> want;
  };
  // The sibling row guards against a bare prefix comparison: C:\Users\alexander starts with the
  // text C:\Users\alex but isn't inside it. The inside row also gives the folder with a trailing
  // backslash, which must not add an empty part to the answer.
  const Case cases[] = {
      {"the folder itself, other case", "C:\\USERS\\Alex", "C:\\Users\\alex", std::vector<std::string>{}},
      {"inside", "C:\\Users\\alex\\a\\b", "C:\\Users\\alex\\", std::vector<std::string>{"a", "b"}},
      {"a longer sibling", "C:\\Users\\alexander", "C:\\Users\\alex", std::nullopt},
      {"an empty folder", "C:\\x", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(below(c.path, c.folder), c.want);
  }
}

TEST_F(GuardedTest, RootsAndResolve) {
  bfs fs = newFS(alex);
  // The size is asserted before roots[0] is read. One root is expected although alex has a
  // Documents folder as well, because that folder lies inside the profile;
  // MkdirAllNeverMakesThePersonsOwnFolders covers one that lies outside.
  ASSERT_EQ(fs.roots.size(), 1u);
  EXPECT_EQ(fs.roots[0].path, "C:\\Users\\alex");
  EXPECT_THAT(fs.own, ::testing::Contains("C:\\Users\\alex\\Documents"));

  struct Case {
    const char* name;
    const char* path;
    const char* want;  // "" = resolves
  };
  const Case cases[] = {
      {"another person's profile", "C:\\Users\\sam\\Documents\\a.txt",
       "C:\\Users\\sam\\Documents\\a.txt isn't in your own user folder: VEQ only puts baits there"},
      {"a folder of the machine", "C:\\Windows\\a.txt",
       "C:\\Windows\\a.txt isn't in your own user folder: VEQ only puts baits there"},
      {"the profile in another letter case", "C:\\USERS\\ALEX\\Documents\\a.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fs.resolve(c.path);
    if (*c.want == '\0') {
      ASSERT_THAT(r, IsOk());
      // The root comes back in the profile's own spelling, even for the row that asks with
      // C:\USERS\ALEX.
      EXPECT_EQ(r->root, "C:\\Users\\alex");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // A root passes as a location but must not be the target itself: removing it would take the
  // person's whole profile.
  auto self = fs.remove("C:\\Users\\alex");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "C:\\Users\\alex is a user folder itself");
}

// Both links sit in alex's folder and lead to sam's files, so an operation that followed one would
// reach another person's data. The rows cover a link in the middle of the path and a link as its
// last part, for reading, writing, making folders and auditing.
TEST_F(GuardedTest, LinksAreNeverFollowed) {
  Put("C:\\Users\\sam\\Documents\\secret.txt", "sam's", kSam);
  Link("C:\\Users\\sam\\Documents", docs + "\\way");                  // a junction on the way
  Link("C:\\Users\\sam\\Documents\\secret.txt", docs + "\\end.txt");  // a link at the end
  bfs fs = newFS(alex);
  struct Case {
    const char* name;
    // The operations return different types, some a result and some a struct with err, so each row
    // reduces its outcome to an optional error that the loop can check in one way.
    std::function<std::optional<Error>()> run;
    // The error must name the link, not the path asked for: reading way\secret.txt reports
    // ...\Documents\way.
    const char* link;
  };
  const Case cases[] = {
      {"read through the way", [&]() -> std::optional<Error> {
         auto r = fs.readOwn(docs + "\\way\\secret.txt", 1000);
         return r ? std::nullopt : std::optional(r.error());
       }, "C:\\Users\\alex\\Documents\\way"},
      {"write through the way", [&] { return fs.writeNew(docs + "\\way\\new.txt", "x").err; },
       "C:\\Users\\alex\\Documents\\way"},
      {"make folders through the way", [&] { return fs.mkdirAll(docs + "\\way\\sub").err; },
       "C:\\Users\\alex\\Documents\\way"},
      {"rewrite the end", [&]() -> std::optional<Error> {
         auto s = fs.rewrite(docs + "\\end.txt", "mine now");
         return s ? std::nullopt : std::optional(s.error());
       }, "C:\\Users\\alex\\Documents\\end.txt"},
      {"audit the end", [&]() -> std::optional<Error> {
         auto s = fs.setTripwire(docs + "\\end.txt");
         return s ? std::nullopt : std::optional(s.error());
       }, "C:\\Users\\alex\\Documents\\end.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.run();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, kElsewhereCode));
    EXPECT_EQ(err->message(), std::string(c.link) + " leads somewhere else (a junction or link): VEQ doesn't follow it");
  }
  // The refusals alone don't prove that nothing happened, so sam's folder is checked too: the text
  // is unchanged, and neither new.txt nor sub has appeared beyond the junction.
  EXPECT_EQ(Read("C:\\Users\\sam\\Documents\\secret.txt"), "sam's");
  EXPECT_FALSE(There("C:\\Users\\sam\\Documents\\new.txt"));
  EXPECT_FALSE(There("C:\\Users\\sam\\Documents\\sub"));
  auto audited = winsec::HasBaitAudit("C:\\Users\\sam\\Documents\\secret.txt");
  EXPECT_FALSE(audited && *audited);
  // The read-only look does not go through the link either.
  auto looked = HasTripwire(alex, docs + "\\end.txt");
  ASSERT_THAT(looked, HasCode(kElsewhereCode));
}

TEST_F(GuardedTest, SecondNamesAndOtherOwners) {
  Put(docs + "\\linked.txt", "two names");
  // Both names now lead to the same file data, so a change made through linked.txt would also show
  // in other.txt. Such a file could have its second name anywhere on the drive, which its path
  // doesn't reveal.
  HardLink(docs + "\\linked.txt", docs + "\\other.txt");
  Put(docs + "\\sams.txt", "not alex's", kSam);
  bfs fs = newFS(alex);
  // A hard link carries the same code as a junction, kElsewhereCode, but its message has its own
  // wording, so the text is compared as well.
  const std::string hard = " leads somewhere else (a junction or link) (it has another name: a hard link): VEQ won't use it";
  auto r = fs.readOwn(docs + "\\linked.txt", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), docs + "\\linked.txt" + hard);
  auto w = fs.rewrite(docs + "\\linked.txt", "x");
  ASSERT_THAT(w, HasCode(kElsewhereCode));
  auto a = fs.setTripwire(docs + "\\linked.txt");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), docs + "\\linked.txt" + hard);
  EXPECT_EQ(Read(docs + "\\other.txt"), "two names");
  // Times, owner and attributes of a file with two names stay as they are.
  auto before = std::filesystem::last_write_time(Host(docs + "\\linked.txt"));
  fs.setTimes(docs + "\\linked.txt", FromFiletime(130000000000000000), FromFiletime(130000000000000000),
              FromFiletime(130000000000000000));
  // The owner is set to uid 0 first so that ownedBy has something to change. Still finding 0
  // afterwards shows that it left the file alone; with alex as owner the check would pass either
  // way.
  Chown(docs + "\\linked.txt", 0);
  fs.ownedBy(docs + "\\linked.txt");
  EXPECT_EQ(std::filesystem::last_write_time(Host(docs + "\\linked.txt")), before);
  EXPECT_EQ(OwnerUid(docs + "\\linked.txt"), 0u);

  // The location is fine here, since the file lies in alex's Documents, so it is the owner alone
  // that gets it refused, with a code different from the one for links.
  auto theirs = fs.readOwn(docs + "\\sams.txt", 100);
  ASSERT_THAT(theirs, HasCode(kNotYoursCode));
  EXPECT_EQ(theirs.error().message(), docs + "\\sams.txt isn't yours (it belongs to " + p::ComputerName() +
                                          "\\sam): VEQ makes baits only of your own files");
}

TEST_F(GuardedTest, WriteNewMakesTheFileThePersonsAndNeverReplaces) {
  bfs fs = newFS(alex);
  auto w = fs.writeNew(docs + "\\new.txt", "fresh");
  // The message is streamed only when the assertion fails, which is when err is set, so err isn't
  // dereferenced on success.
  ASSERT_FALSE(w.err) << w.err->message();
  EXPECT_TRUE(w.created);
  EXPECT_EQ(Read(docs + "\\new.txt"), "fresh");
  // The test runs as root, so a file simply created would belong to root. Finding kAlex shows that
  // writeNew hands the new file over.
  EXPECT_EQ(OwnerUid(docs + "\\new.txt"), kAlex);

  Put(docs + "\\old.txt", "kept");
  // An existing file is an ordinary outcome, not a refusal: the code says already exists, created
  // stays false and the old text is kept. Callers can use created to tell whether the file at the
  // path is theirs to take away again.
  auto again = fs.writeNew(docs + "\\old.txt", "replaced?");
  ASSERT_TRUE(again.err);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(winCode(*again.err), codes::kAlreadyExists);
  EXPECT_FALSE(isRefusal(*again.err));
  EXPECT_EQ(Read(docs + "\\old.txt"), "kept");
  auto onFolder = fs.writeNew(docs, "x");
  ASSERT_TRUE(onFolder.err);
  EXPECT_EQ(winCode(*onFolder.err), codes::kAlreadyExists);

  // Windows refusing the create (controlled folder access) is a refusal with its code.
  ASSERT_TRUE(p::RegSetValue(
      "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access",
      p::RegValue::Dword("EnableControlledFolderAccess", 1)));
  // The registry value set above makes creates in this folder fail, so this step has to come after
  // the writes that must succeed.
  auto refused = fs.writeNew(docs + "\\blocked.txt", "x");
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(refused.created);
  EXPECT_TRUE(isRefusal(*refused.err));
  EXPECT_EQ(winCode(*refused.err), codes::kAccessDenied);
  EXPECT_EQ(refused.err->message(), docs + "\\blocked.txt: Access is denied.");
}

TEST_F(GuardedTest, MkdirAllNeverMakesThePersonsOwnFolders) {
  bfs fs = newFS(alex);
  auto made = fs.mkdirAll(docs + "\\Vault\\Keys");
  ASSERT_FALSE(made.err) << made.err->message();
  // first names the top-most folder that was made, Vault and not Keys, so undoing the call can
  // start from there and cover both.
  EXPECT_EQ(made.first, docs + "\\Vault");
  EXPECT_TRUE(There(docs + "\\Vault\\Keys"));

  // With Documents itself gone, mkdirAll must stop instead of recreating it. first stays empty
  // because nothing was made.
  std::filesystem::remove_all(Host(docs));
  auto none = fs.mkdirAll(docs + "\\Vault");
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(Is(*none.err, kNotThereCode));
  EXPECT_EQ(none.first, "");
  // Only the start of the text is compared, as the rest is the system's own wording for the error.
  EXPECT_THAT(none.err->message(),
              HasSubstr(docs + " isn't there, and VEQ doesn't make your own folders (The system cannot find"));
  EXPECT_FALSE(There(docs));

  auto relative = fs.mkdirAll("");
  ASSERT_TRUE(relative.err);
  EXPECT_EQ(relative.err->message(),
            "Windows didn't say where your folder for it is (\"\"): it isn't there, and VEQ doesn't make your own folders");

  // A Documents folder moved outside the profile is a root of its own that must be the person's.
  config::UserInfo moved = alex;
  moved.Documents = "C:\\Data\\AlexDocs";
  // The person is copied and a second bfs is built from the copy, so fs keeps working with the old
  // Documents while mfs gets the moved one as a root.
  bfs mfs = newFS(moved);
  auto gone = mfs.mkdirAll("C:\\Data\\AlexDocs\\Vault");
  ASSERT_TRUE(gone.err);
  EXPECT_TRUE(Is(*gone.err, kNotThereCode));
  // Put brings the folder into being and the Chown after it makes the folder itself sam's. The
  // same mkdirAll call is thus tried against a missing root, a foreign root and finally alex's
  // own, and only the last may succeed.
  Put("C:\\Data\\AlexDocs\\x", "", kSam);
  Chown("C:\\Data\\AlexDocs", kSam);
  auto foreign = mfs.mkdirAll("C:\\Data\\AlexDocs\\Vault");
  ASSERT_TRUE(foreign.err);
  EXPECT_EQ(foreign.err->message(), "C:\\Data\\AlexDocs doesn't belong to you, so VEQ puts no baits there");
  Chown("C:\\Data\\AlexDocs", kAlex);
  auto ok = mfs.mkdirAll("C:\\Data\\AlexDocs\\Vault");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.first, "C:\\Data\\AlexDocs\\Vault");
}

// The limit is inclusive: 65536 bytes come back in full. One byte more is still a success, but
// without content and with the real size, so a caller must check content before using it and must
// not take its absence for a failed read.
TEST_F(GuardedTest, ReadOwnLimitAndCloudPlaceholders) {
  Put(docs + "\\at.bin", std::string(65536, 'a'));
  Put(docs + "\\over.bin", std::string(65537, 'b'));
  bfs fs = newFS(alex);
  auto at = fs.readOwn(docs + "\\at.bin", 65536);
  ASSERT_THAT(at, IsOk());
  ASSERT_TRUE(at->content);
  EXPECT_EQ(at->content->size(), 65536u);
  auto over = fs.readOwn(docs + "\\over.bin", 65536);
  ASSERT_THAT(over, IsOk());
  EXPECT_FALSE(over->content);
  EXPECT_EQ(over->size, 65537);

  Put(docs + "\\cloud.txt", "in the cloud");
  // A cloud placeholder is a reparse point too, like a junction, but it doesn't lead elsewhere. It
  // has to be read as a normal file and not refused with kElsewhereCode.
  ASSERT_TRUE(p::SetReparseTag(docs + "\\cloud.txt", p::kTagCloud));
  auto cloud = fs.readOwn(docs + "\\cloud.txt", 100);
  ASSERT_THAT(cloud, IsOk());
  EXPECT_EQ(cloud->content, "in the cloud");
}

TEST_F(GuardedTest, OpenTheirsCatchesASwapBetweenItsOpens) {
  Put(docs + "\\swap.txt", "original");
  Put(docs + "\\decoy.txt", "planted");
  bfs fs = newFS(alex);
  // The hook runs after openTheirs has checked the path and before it finishes opening it. The two
  // renames put another file under the same name in that gap, so path checks alone would pass;
  // openTheirs must notice that the file is a different one.
  fs.afterChecks = [&] {
    std::filesystem::rename(Host(docs + "\\swap.txt"), Host(docs + "\\gone.txt"));
    std::filesystem::rename(Host(docs + "\\decoy.txt"), Host(docs + "\\swap.txt"));
  };
  auto h = fs.openTheirs(docs + "\\swap.txt", p::kFileReadData);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), docs + "\\swap.txt changed while VEQ looked at it: left alone");
}

TEST_F(GuardedTest, RemovingFilesAndFolders) {
  Put(docs + "\\ro.txt", "x");
  // The read-only file must still be removable, since baits can carry that attribute.
  veq::testing::HostChmod(Host(docs + "\\ro.txt"), 0444);
  Put(docs + "\\Full\\f.txt", "x");
  std::filesystem::create_directories(Host(docs + "\\Empty"));
  bfs fs = newFS(alex);
  EXPECT_TRUE(fs.remove(docs + "\\ro.txt"));
  EXPECT_FALSE(There(docs + "\\ro.txt"));
  // A folder with something in it must stay, together with its contents; removeDir takes away just
  // the empty one.
  EXPECT_FALSE(fs.removeDir(docs + "\\Full"));
  EXPECT_TRUE(There(docs + "\\Full\\f.txt"));
  EXPECT_TRUE(fs.removeDir(docs + "\\Empty"));
  EXPECT_FALSE(There(docs + "\\Empty"));
  // The look-up must succeed and answer false. The two are checked apart because a failed look-up
  // is not the same as an absent folder.
  auto ex = fs.exists(docs + "\\Empty");
  ASSERT_TRUE(ex);
  EXPECT_FALSE(*ex);
  EXPECT_TRUE(fs.plainDir(docs + "\\Full"));
  EXPECT_FALSE(fs.plainDir(docs + "\\Full\\f.txt"));
}

TEST_F(GuardedTest, AttributesTimesOwnerAndTripwire) {
  Put(docs + "\\Quiet\\bait.txt", "x");
  auto dir = p::OpenForAttributes(docs + "\\Quiet");
  ASSERT_TRUE(dir);
  // The folder is marked as not indexed and the file as read-only and hidden. indexedLikeFolder
  // must then copy the folder's mark to the file without dropping the file's own two attributes,
  // so the check below masks all three bits and expects them all set.
  ASSERT_TRUE(p::SetFileBasicInfo(*dir, p::FileBasicInfo{0, 0, 0, 0, p::kAttrNotContentIndexed}));
  auto file = p::OpenForAttributes(docs + "\\Quiet\\bait.txt");
  ASSERT_TRUE(p::SetFileBasicInfo(*file, p::FileBasicInfo{0, 0, 0, 0, p::kAttrReadonly | p::kAttrHidden}));
  bfs fs = newFS(alex);
  fs.indexedLikeFolder(docs + "\\Quiet\\bait.txt");
  auto a = p::GetFileBasicInfo(*file);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->FileAttributes & (p::kAttrNotContentIndexed | p::kAttrReadonly | p::kAttrHidden),
            p::kAttrNotContentIndexed | p::kAttrReadonly | p::kAttrHidden);

  // The two times differ so that mixing up the created and modified arguments would show.
  const Time created = FromFiletime(130000000000000000), modified = FromFiletime(131000000000000000);
  fs.setTimes(docs + "\\Quiet\\bait.txt", created, modified, modified);
  auto info = p::GetFileInformationByHandle(*file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CreationTime, fileTime(created));
  EXPECT_EQ(info->LastWriteTime, fileTime(modified));

  Chown(docs + "\\Quiet\\bait.txt", 0);
  fs.ownedBy(docs + "\\Quiet\\bait.txt");
  EXPECT_EQ(OwnerUid(docs + "\\Quiet\\bait.txt"), kAlex);

  ASSERT_TRUE(fs.setTripwire(docs + "\\Quiet\\bait.txt"));
  EXPECT_EQ(winsec::HasBaitAudit(docs + "\\Quiet\\bait.txt"), true);
  // The audit entry is read back in two ways, straight through winsec and through HasTripwire, and
  // both must follow setting and clearing.
  EXPECT_EQ(HasTripwire(alex, docs + "\\Quiet\\bait.txt"), true);
  ASSERT_TRUE(fs.clearTripwire(docs + "\\Quiet\\bait.txt"));
  EXPECT_EQ(winsec::HasBaitAudit(docs + "\\Quiet\\bait.txt"), false);
  EXPECT_EQ(HasTripwire(alex, docs + "\\Quiet\\bait.txt"), false);
  // Here EXPECT_FALSE tests whether the result holds a value, not the answer in it: a missing file
  // gives a failed look-up. The line above differs, as it expects a look-up that worked and said
  // false.
  EXPECT_FALSE(HasTripwire(alex, docs + "\\Quiet\\gone.txt"));
}

TEST(GuardedErrors, RefusedAndBusyCodes) {
  struct Case {
    const char* name;
    Error err;
    bool refused, busy;
  };
  // The two answers are independent: access denied inside a refusal is both refused and busy, a
  // sharing violation is busy only, and already exists is neither. The cloud range includes both
  // ends, so 358 and 404 count as refused and 405 doesn't.
  const Case cases[] = {
      {"not found", Error("x", 2), true, false},
      {"access denied inside a refusal", refusal(Error("x", 5)), true, true},
      {"virus", Error("x", 225), true, false},
      {"cloud range low end", Error("x", 358), true, false},
      {"cloud range high end", Error("x", 404), true, false},
      {"past the cloud range", Error("x", 405), false, false},
      {"426", Error("x", 426), true, false},
      {"sharing violation", Error("x", 32), false, true},
      {"lock violation", Error("x", 33), false, true},
      {"already exists", Error("x", 183), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusedErrno(c.err), c.refused);
    EXPECT_EQ(busy(c.err), c.busy);
  }
}

}  // namespace
}  // namespace veq::baits
