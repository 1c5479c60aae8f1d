#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/ntfile.h"
#include "platform/testing/machine_root.h"
#include "safefile/opener.h"
#include "safefile/safefile.h"

namespace veq::safefile {
namespace {

namespace fs = std::filesystem;
namespace p = veq::platform;

class LocalLinkTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    c_ = root() + "/drive_c";
    auto d = p::AddDrive('D');
    ASSERT_TRUE(d);
    d_ = *d;
    fs::create_directories(d_ + "/Data/sub");
    std::ofstream(d_ + "/Data/sub/bait.txt") << "bait";
    fs::create_directories(c_ + "/U/real");
    std::ofstream(c_ + "/U/real/f.txt") << "12345";
  }
  std::string c_, d_;
};

TEST_F(LocalLinkTest, JunctionToAnotherLocalDrive) {
  fs::create_directory_symlink(d_ + "/Data", c_ + "/U/junction");
  auto [viaLink, ok] = BaitID("C:\\U\\junction\\sub\\bait.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(viaLink, BaitID("D:\\Data\\sub\\bait.txt").id);
  EXPECT_EQ(viaLink, ID("D:\\Data\\sub\\bait.txt").id);
  // The link-refusing opener says no to the same path.
  EXPECT_EQ(ID("C:\\U\\junction\\sub\\bait.txt").ok, false);
}

TEST_F(LocalLinkTest, RelativeLinksResolveAgainstTheirParent) {
  fs::create_directories(c_ + "/U/a");
  fs::create_directory_symlink("../real", c_ + "/U/a/rel");
  fs::create_directory_symlink("U/real", c_ + "/toplink");  // directly under the drive root
  auto want = ID("C:\\U\\real\\f.txt").id;
  EXPECT_EQ(BaitID("C:\\U\\a\\rel\\f.txt"), (FileID{want, true}));
  EXPECT_EQ(BaitID("C:\\toplink\\f.txt"), (FileID{want, true}));
}

TEST_F(LocalLinkTest, EightLinksAreFollowedNotNine) {
  // l1 → l2 → ... each link's target goes through the next link.
  fs::create_directories(c_ + "/chain");
  for (int i = 1; i <= 9; ++i) {
    std::string next = i == 9 ? c_ + "/U/real" : c_ + "/chain/l" + std::to_string(i + 1);
    fs::create_directory_symlink(next, c_ + "/chain/l" + std::to_string(i));
  }
  EXPECT_TRUE(BaitID("C:\\chain\\l2\\f.txt").ok);   // 8 links
  EXPECT_FALSE(BaitID("C:\\chain\\l1\\f.txt").ok);  // 9 links
}

TEST_F(LocalLinkTest, Refusals) {
  fs::create_symlink(c_ + "/U/real/f.txt", c_ + "/U/flink.txt");
  fs::create_directory_symlink(c_ + "/U/real", c_ + "/U/dirlink");
  ASSERT_TRUE(p::AddDrive('N', p::kDriveRemote));
  fs::create_directories(root() + "/drive_n/share");
  std::ofstream(root() + "/drive_n/share/x.txt") << "x";
  fs::create_directory_symlink(root() + "/drive_n/share", c_ + "/U/tonet");

  EXPECT_FALSE(BaitID("C:\\U\\flink.txt").ok);                 // link as the last component
  EXPECT_FALSE(DirCreated("C:\\U\\dirlink").has_value());          // the same for folders
  EXPECT_FALSE(BaitID("C:\\U\\tonet\\x.txt").ok);              // target on a network drive
  EXPECT_FALSE(DirCreated("C:\\U\\real\\f.txt").has_value());      // a file is not a folder
  EXPECT_FALSE(FileAttrs("C:\\U\\real").has_value());              // a folder is not a file
  EXPECT_FALSE(BaitID("C:\\U\\missing\\f.txt").ok);
  EXPECT_FALSE(BaitID("\\\\srv\\share\\f.txt").ok);
  ASSERT_TRUE(p::SetOplockBreak("C:\\U\\real\\f.txt", true));
  EXPECT_FALSE(BaitID("C:\\U\\real\\f.txt").ok);
}

TEST_F(LocalLinkTest, AttrsAndCloudFolders) {
  fs::create_directories(c_ + "/U/cloud/inside");
  std::ofstream(c_ + "/U/cloud/inside/doc.txt") << "abc";
  ASSERT_TRUE(p::SetReparseTag("C:\\U\\cloud", p::kTagCloud));
  auto a = FileAttrs("C:\\U\\cloud\\inside\\doc.txt");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Size, 3);
  EXPECT_EQ(a->ID, ID("C:\\U\\cloud\\inside\\doc.txt").id);
  auto mtime = fs::last_write_time(c_ + "/U/cloud/inside/doc.txt");
  auto sys = std::chrono::file_clock::to_sys(mtime);
  EXPECT_EQ(a->Modified.Unix(), std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
  EXPECT_FALSE(a->Created.IsZero());
  EXPECT_TRUE(DirCreated("C:\\U\\cloud\\inside").has_value());
}

}  // namespace
}  // namespace veq::safefile
