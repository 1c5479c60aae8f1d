// The folder checks and confined handles on real folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/rooted.h"
#include "platform/testing/btrfs_machine.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "undo/root.h"

namespace veq::undo {
namespace {

using ::testing::HasSubstr;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Documents holds Sub\a.txt, and outside.txt lies next to Documents, one step above the folder
// under test. The tests pass sid only with moved false, where checkRoot doesn't look at it; the
// owner check is reached with the SID of uid 1000 instead.
class Folders : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll(docs + "\\Sub"));
    ASSERT_TRUE(platform::WriteFile(docs + "\\Sub\\a.txt", "a"));
    ASSERT_TRUE(platform::WriteFile(outside, "secret"));
    sid = std::string(platform::SidOfUid(0).str());
  }
  std::string docs = "C:\\Users\\ann\\Documents";
  std::string outside = "C:\\Users\\ann\\outside.txt";
  std::string sid;
};

TEST_F(Folders, ConfinedHandlesNeverLeaveTheirFolder) {
  auto id = checkRoot(docs, sid, false);
  ASSERT_THAT(id, IsOk());
  auto root = openRoot(docs, *id, false, sid);
  ASSERT_THAT(root, IsOk());
  // Shows that the handle does open a file inside, so the refusals below can't come from a handle
  // that opens nothing.
  EXPECT_TRUE(platform::RootedOpen(*root, "Sub\\a.txt"));
  ASSERT_TRUE(platform::CreateSymlink(outside, docs + "\\link.txt"));
  ASSERT_TRUE(platform::CreateSymlink("C:\\Users\\ann", docs + "\\up"));
  // rel names a file that exists, so a refusal can't be mistaken for a missing file. For example,
  // Sub\..\..\outside.txt climbs from Sub to Documents to ann and would reach the real
  // outside.txt.
  struct Case {
    const char* name;
    const char* rel;     // an existing file outside
    const char* create;  // a new name outside
  } cases[] = {
      {"dot-dot", "..\\outside.txt", "..\\new.txt"},
      {"dot-dot inside", "Sub\\..\\..\\outside.txt", "Sub\\..\\..\\new.txt"},
      {"absolute", "C:\\Users\\ann\\outside.txt", "C:\\Users\\ann\\new.txt"},
      {"rooted", "\\Users\\ann\\outside.txt", "\\Users\\ann\\new.txt"},
      {"link to a file", "link.txt", "link.txt"},
      {"link to a folder", "up\\outside.txt", "up\\new.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::RootedOpen(*root, c.rel));
    EXPECT_FALSE(platform::RootedCreate(*root, c.create));
  }
  // A refused call could still have left something behind, so the disk is checked too. Five of the
  // create names lead to this one path; the sixth, link.txt, leads to outside.txt, whose content
  // is read next.
  EXPECT_FALSE(platform::Exists("C:\\Users\\ann\\new.txt"));
  EXPECT_EQ(platform::ReadFile(outside).value_or(""), "secret");
}

TEST_F(Folders, AMountInsideIsNeitherEnteredNorRestoredThrough) {
  // Only missing root rights matter here: the mount is a tmpfs, so other reasons for btrfs being
  // unavailable don't skip the test.
  if (veq::testing::BtrfsUnavailable().starts_with("needs root")) GTEST_SKIP() << "needs root to mount";
  ASSERT_TRUE(platform::MkdirAll(docs + "\\Mounted"));
  std::string host = Host(docs + "\\Mounted");
  ASSERT_TRUE(veq::testing::MountTmpfs(host));
  // A failed ASSERT returns from the test early, so the unmount sits in a destructor. It is set up
  // only after the mount succeeded.
  struct Unmounted {
    std::string host;
    ~Unmounted() { veq::testing::Unmount(host); }
  } unmount{host};
  auto root = platform::OpenRootedFolder(docs);
  ASSERT_TRUE(root);
  auto in = platform::RootedCreate(*root, "Mounted\\x.txt");
  ASSERT_THAT(in, HasCode(codes::kStopLoopingReparse));
  // The mount point itself is refused as a root as well, by the reparse tag check, since moved is
  // false and ownership isn't asked.
  auto check = checkRoot(docs + "\\Mounted", sid, false);
  ASSERT_FALSE(check);
  EXPECT_THAT(check.error().message(), HasSubstr("is a junction or link: VEQ doesn't restore through it"));
}

TEST_F(Folders, OpenRootRefusesAFolderThatIsNoLongerTheOneChecked) {
  auto id = checkRoot(docs, sid, false);
  ASSERT_TRUE(id);
  // Replaced by a new folder at the same path.
  ASSERT_TRUE(platform::Rename(docs, docs + ".old"));
  // The old folder still exists under its .old name, so its file index can't be reused for the new
  // one and the two identities must differ.
  ASSERT_TRUE(platform::MkdirAll(docs));
  auto swapped = openRoot(docs, *id, false, sid);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), docs + " isn't the folder the preview looked at (it was replaced, or is a junction or link now): nothing was restored there");
  // Made a link to the old folder.
  ASSERT_TRUE(platform::RemoveAll(docs));
  // The link leads to the very folder whose identity was kept. Following it would give a match, so
  // the refusal depends on checkRoot opening the link itself.
  ASSERT_TRUE(platform::CreateSymlink(docs + ".old", docs));
  auto linked = openRoot(docs, *id, false, sid);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), docs + " is a junction or link: VEQ doesn't restore through it");
  // A moved folder owned by someone else.
  auto other = checkRoot(docs + ".old", std::string(platform::SidOfUid(1000).str()), true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), docs + ".old doesn't belong to you, so VEQ restores nothing there");
  EXPECT_TRUE(checkRoot(docs + ".old", sid, false)) << "the profile itself is not asked for its owner";
  // A plain file is opened successfully and is refused only afterwards, by its attributes.
  EXPECT_EQ(checkRoot(docs + ".old\\Sub\\a.txt", sid, false).error().message(), docs + ".old\\Sub\\a.txt isn't a folder");
}

TEST_F(Folders, RenameExclNeverReplacesAndMovesOnlyTheOpenFile) {
  auto root = platform::OpenRootedFolder(docs + "\\Sub");
  ASSERT_TRUE(root);
  ASSERT_TRUE(platform::WriteFile(docs + "\\Sub\\b.txt", "b"));
  // The handle stays with this file whatever it is called later; the second half of the test
  // relies on that.
  auto a = platform::RootedOpen(*root, "a.txt");
  ASSERT_TRUE(a);
  auto taken = renameExcl(*root, *a, "a.txt", "b.txt");
  ASSERT_THAT(taken, HasCode(codes::kAlreadyExists));
  EXPECT_EQ(platform::ReadFile(docs + "\\Sub\\a.txt").value_or(""), "a");
  EXPECT_EQ(platform::ReadFile(docs + "\\Sub\\b.txt").value_or(""), "b");
  // The name now holds another file: nothing is renamed.
  ASSERT_TRUE(platform::Rename(docs + "\\Sub\\a.txt", docs + "\\Sub\\moved.txt"));
  ASSERT_TRUE(platform::WriteFile(docs + "\\Sub\\a.txt", "someone else's"));
  // Here the handle and the name disagree: the handle is on moved.txt, while a.txt is another
  // file. Renaming by name alone would move the wrong one.
  EXPECT_FALSE(renameExcl(*root, *a, "a.txt", "c.txt"));
  EXPECT_EQ(platform::ReadFile(docs + "\\Sub\\a.txt").value_or(""), "someone else's");
  // The same handle works once the name passed is the file's current one, and c.txt then holds the
  // original "a".
  EXPECT_TRUE(renameExcl(*root, *a, "moved.txt", "c.txt"));
  EXPECT_EQ(platform::ReadFile(docs + "\\Sub\\c.txt").value_or(""), "a");
  // The code must still be found after the error has been wrapped, as checkRoot does with its
  // errors.
  EXPECT_TRUE(inUse(Error("x", codes::kSharingViolation).Wrap("wrapped")));
  EXPECT_FALSE(inUse(Error("x", codes::kFileNotFound)));
}

}  // namespace
}  // namespace veq::undo
