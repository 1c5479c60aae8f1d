/*
 * Exercises the folder operations against a made-up machine with two accounts, alex and sam, where
 * alex is the person served. The fixture's helpers lay out files, links and owners, and each test
 * then calls the public functions and checks both the answer and what is left on disk. Error texts
 * are compared in full in several places, so rewording a message in the code means changing it
 * here too. The PlainDir test stands apart, as it needs no files.
 */
#include "baits/folders.h"


#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/guarded.h"
#include "baits/testing/person_fixture.h"
#include "platform/testing/host_files.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/testing/matchers.h"

namespace veq::baits {
namespace {

namespace p = platform;
using ::testing::HasSubstr;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Skipping in SetUp keeps the test bodies from running, so without root these tests are reported
// as skipped rather than failed.
class FoldersTest : public testing::PersonFixture {
 protected:
  void SetUp() override {
    PersonFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "owners of other people's files need root (chown)";
  }
};

// Covers each way that a wanted path ends: accepted as it stands, accepted though parts are
// missing, or refused with a message.
TEST_F(FoldersTest, CustomPath) {
  Put(docs + "\\mine.txt", "x");
  Put(docs + "\\sams.txt", "x", kSam);
  Put(docs + "\\two.txt", "x");
  // Both names now belong to one file, so names.txt is alex's own and still has to be refused.
  HardLink(docs + "\\two.txt", docs + "\\names.txt");
  // The junction sits in alex's folder but leads into sam's. The expected error names the junction
  // rather than the file below it, because the walk stops at the part that redirects.
  Link("C:\\Users\\sam\\Documents", docs + "\\junction");
  struct Case {
    std::string name, path, want, err;
  };
  const Case cases[] = {
      {"a file that doesn't exist yet", docs + "\\new.txt", docs + "\\new.txt", ""},
      {"its last two folders don't exist yet", docs + "\\A\\B\\new.txt", docs + "\\A\\B\\new.txt", ""},
      {"an existing file of the person's", docs + "\\mine.txt", docs + "\\mine.txt", ""},
      {"the Documents folder", docs, "", docs + " is a folder: a bait is a file"},
      {"the profile itself", "C:\\Users\\alex", "", "C:\\Users\\alex is a folder: a bait is a file"},
      {"through a junction", docs + "\\junction\\x.txt", "",
       docs + "\\junction leads somewhere else (a junction or link): VEQ doesn't follow it"},
      {"another account's file", docs + "\\sams.txt", "",
       docs + "\\sams.txt isn't yours (it belongs to " + p::ComputerName() +
           "\\sam): VEQ makes baits only of your own files"},
      {"a file with a second name", docs + "\\names.txt", "",
       docs + "\\names.txt leads somewhere else (a junction or link) (it has another name: a hard link): VEQ won't use it"},
      {"outside the person's folders", "C:\\Windows\\x.txt", "",
       "C:\\Windows\\x.txt isn't in your own user folder: VEQ only puts baits there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CustomPath(c.path, alex);
    // An empty err marks a case that must succeed; only then does want count.
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST_F(FoldersTest, HeldFolderCanNeitherMoveNorGo) {
  std::filesystem::create_directories(Host(docs + "\\Held"));
  auto hold = HoldDir(docs + "\\Held", alex);
  ASSERT_THAT(hold, IsOk());
  // This handle is opened while the hold lives, so it is the rename through it, not the open, that
  // must fail.
  auto self = p::OpenForAttributes(docs + "\\Held");
  ASSERT_TRUE(self);
  auto moved = p::RenameByHandle(*self, docs + "\\Moved", false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), codes::kSharingViolation);
  EXPECT_FALSE(newFS(alex).removeDir(docs + "\\Held"));
  // The hold pins only the folder itself, so new files can still be made inside.
  EXPECT_TRUE(WriteNewFile(docs + "\\Held\\inside.txt", "x", alex));
  (*hold)();
  // The same handle and the same target now succeed, which shows that the hold alone was in the
  // way.
  EXPECT_TRUE(p::RenameByHandle(*self, docs + "\\Moved", false));

  // A folder that can't be held must keep the operation from running at all, and the flag shows
  // whether it did.
  bool ran = false;
  auto gone = OnHeldDir(docs + "\\Gone", [&](std::string_view) -> Status {
    ran = true;
    return {};
  }, alex);
  ASSERT_FALSE(gone);
  EXPECT_THAT(winCode(gone.error()), ::testing::AnyOf(codes::kFileNotFound, codes::kPathNotFound));
  EXPECT_FALSE(ran);

  // A root itself is held too: while the operation runs the profile can't be renamed.
  std::optional<Error> renamed;
  // The callback keeps the rename's error and still returns success, so this line checks the hold
  // and the lines after it check the refusal.
  EXPECT_TRUE(OnHeldDir("C:\\Users\\alex", [&](std::string_view) -> Status {
    auto profile = p::OpenForAttributes("C:\\Users\\alex");
    if (!profile) return Fail(profile.error());
    auto r = p::RenameByHandle(*profile, "C:\\Users\\alex2", false);
    if (!r) renamed = r.error();
    return {};
  }, alex));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->code(), codes::kSharingViolation);
  EXPECT_TRUE(There("C:\\Users\\alex\\Documents"));
}

// Goes through a full removal, a folder already gone, the depth limit and a removal that only
// partly succeeds.
TEST_F(FoldersTest, RemoveTreeFor) {
  const std::string app = "C:\\Users\\alex\\AppData\\Local\\Tessivar";
  Put(app + "\\a.txt", "x");
  Put(app + "\\Sub\\b.txt", "x");
  Put("C:\\Users\\alex\\Keep\\precious.txt", "keep");
  // The link leads out of the tree. It must be deleted as a link, leaving precious.txt behind it
  // untouched.
  Link("C:\\Users\\alex\\Keep", app + "\\Sub\\link");
  auto gone = RemoveTreeFor(app, alex);
  EXPECT_TRUE(gone.existed);
  EXPECT_FALSE(gone.err) << gone.err->message();
  EXPECT_FALSE(There(app));
  EXPECT_EQ(Read("C:\\Users\\alex\\Keep\\precious.txt"), "keep");

  // The folder went in the first call, so this one finds nothing and must not call that an error.
  auto missing = RemoveTreeFor(app, alex);
  EXPECT_FALSE(missing.existed);
  EXPECT_FALSE(missing.err);

  // 64 levels below the folder are removed; a 65th is refused.
  for (int levels : {64, 65}) {
    SCOPED_TRACE(levels);
    std::string deep = app;
    // The app folder is depth 0, so the last "d" is at depth 64 in the first round and 65 in the
    // second, just past the limit in removeIn.
    for (int i = 0; i < levels; ++i) deep += "\\d";
    Put(deep + "\\f", "x");
    auto r = RemoveTreeFor(app, alex);
    EXPECT_TRUE(r.existed);
    if (levels == 64) {
      EXPECT_FALSE(r.err);
      EXPECT_FALSE(There(app));
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_THAT(r.err->message(), HasSubstr("\\d: too many folders deep"));
      // The refused tree is still on disk, so it is cleared on the host to give the next part a
      // clean start.
      std::filesystem::remove_all(Host(app));
    }
  }

  // One file another program holds open without sharing delete stays, with the folders above it.
  Put(app + "\\x.txt", "x");
  Put(app + "\\Busy\\held.txt", "x");
  Put(app + "\\Busy\\y.txt", "x");
  auto dir = p::OpenForAttributes(app + "\\Busy");
  ASSERT_TRUE(dir);
  // Sharing read and write but not delete makes the later open for deletion fail with a sharing
  // violation.
  auto held = p::NtCreateFileEx(*dir, "held.txt", p::kFileReadData, p::kFileOpen, 0,
                                p::kFileShareRead | p::kFileShareWrite, 0);
  ASSERT_TRUE(held);
  auto partly = RemoveTreeFor(app, alex);
  EXPECT_TRUE(partly.existed);
  ASSERT_TRUE(partly.err);
  // The message is this one line exactly: Busy and the app folder also stay, but only the entry
  // that caused it is reported.
  EXPECT_EQ(partly.err->message(), app + "\\Busy\\held.txt: The process cannot access the file because it is being "
                                         "used by another process.");
  EXPECT_TRUE(There(app + "\\Busy\\held.txt"));
  // The siblings are gone, so one failure doesn't end the work in its folder or in the one above.
  EXPECT_FALSE(There(app + "\\Busy\\y.txt"));
  EXPECT_FALSE(There(app + "\\x.txt"));
}

// The saved folder counts only when it lies strictly below the profile, so both the profile itself
// and a folder on another drive fall back to the default. An unknown SID gives an empty answer
// even with a saved folder.
TEST_F(FoldersTest, DownloadsFolder) {
  struct Case {
    const char* name;
    std::string saved, sid, want;
  };
  const Case cases[] = {
      {"saved inside the profile", "C:\\Users\\alex\\Dl", alex.SID, "C:\\Users\\alex\\Dl"},
      {"saved outside the profile", "D:\\Downloads", alex.SID, "C:\\Users\\alex\\Downloads"},
      {"nothing saved", "", alex.SID, "C:\\Users\\alex\\Downloads"},
      {"the profile itself", "C:\\Users\\alex", alex.SID, "C:\\Users\\alex\\Downloads"},
      {"no profile known", "C:\\Users\\alex\\Dl", "S-1-5-21-1-2-3-4444", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the fixture's alex stays as he was.
    config::UserInfo u = alex;
    u.SID = c.sid;
    u.Downloads = c.saved;
    EXPECT_EQ(Downloads(u), c.want);
  }
}

TEST_F(FoldersTest, ReadUserFileCutsAndNeverFollowsLinks) {
  Put("C:\\Users\\alex\\AppData\\Local\\Browser\\Local State", "0123456789");
  Put("C:\\Users\\sam\\secret", "sam's", kSam);
  Link("C:\\Users\\sam\\secret", "C:\\Users\\alex\\AppData\\Local\\Browser\\profiles.ini");
  // The file has ten bytes: a limit of 4 cuts it to "0123" without an error, and 100 returns it
  // whole.
  auto cut = ReadUserFile("C:\\Users\\alex\\AppData\\Local\\Browser\\Local State", 4, alex);
  ASSERT_THAT(cut, IsOk());
  EXPECT_EQ(*cut, "0123");
  auto whole = ReadUserFile("C:\\Users\\alex\\AppData\\Local\\Browser\\Local State", 100, alex);
  EXPECT_EQ(whole, "0123456789");
  auto link = ReadUserFile("C:\\Users\\alex\\AppData\\Local\\Browser\\profiles.ini", 100, alex);
  // The code shows that the link itself was refused, not merely that sam's file couldn't be read.
  ASSERT_THAT(link, HasCode(kElsewhereCode));
  EXPECT_FALSE(ReadUserFile("C:\\Users\\alex\\AppData\\Local\\Browser", 100, alex));
}

// Uses plain TEST without the fixture, so it runs without root too.
TEST(FolderListing, PlainDir) {
  struct Case {
    const char* name;
    std::optional<p::DirEntryInfo> info;
    bool want;
  };
  const Case cases[] = {
      {"no information", std::nullopt, false},
      {"a folder", p::DirEntryInfo{"Snap", p::kAttrDirectory, 0, 0}, true},
      {"a junction", p::DirEntryInfo{"Snap", p::kAttrDirectory | p::kAttrReparsePoint, 0, 0}, false},
      {"a file", p::DirEntryInfo{"f", p::kAttrArchive, 0, 0}, false},
      {"a device", p::DirEntryInfo{"d", p::kAttrDirectory | 0x40, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing optional becomes a null pointer, which PlainDir must answer with false.
    EXPECT_EQ(PlainDir(c.info ? &*c.info : nullptr), c.want);
  }
}

}  // namespace
}  // namespace veq::baits
