/*
 * Checks how names are resolved against an open handle of C:\, and how an opened file is
 * identified, renamed and found again. Setup builds the tree on the host side, with a link beside
 * the real folder, so the same file can be reached directly or through the link. The flags given
 * to an open decide whether case and links matter, and failed opens are matched on their exact
 * status. The later tests follow a file by its index through a rename and a removal, and check
 * drive types, volume serials and 16-byte file ids.
 */
#include "platform/ntfile.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/account.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

namespace fs = std::filesystem;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// root_ is the handle of the drive itself, so names are given without a drive letter, as in
// N\Dir\File.txt.
class NtFileTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    c_ = root() + "/drive_c";
    fs::create_directories(c_ + "/N/Dir");
    std::ofstream(c_ + "/N/Dir/File.txt") << "data";
    // The link points at a folder on the same drive, so following it leads to the same File.txt.
    fs::create_directory_symlink(c_ + "/N/Dir", c_ + "/N/link");
    auto r = OpenForAttributes("C:\\");
    ASSERT_THAT(r, IsOk());
    root_ = std::move(*r);
  }
  std::string c_;
  FileHandle root_;
};

TEST_F(NtFileTest, RelativeOpensAndLinks) {
  constexpr std::uint32_t kSafe = kObjCaseInsensitive | kObjDontReparse;
  auto f = NtCreateFile(root_, "n\\dir\\FILE.TXT", kFileReadAttributes, kFileNonDirectoryFile, kSafe);
  ASSERT_THAT(f, IsOk());
  EXPECT_FALSE(NtCreateFile(root_, "n\\dir\\FILE.TXT", kFileReadAttributes, 0, kObjDontReparse));  // case matters
  // The link sits in the middle of the path, so the don't-reparse flag stops the open there. The
  // same name without that flag succeeds just below.
  auto through = NtCreateFile(root_, "N\\link\\File.txt", kFileReadAttributes, 0, kSafe);
  ASSERT_THAT(through, HasCode(ntstatus::kReparsePointEncountered));
  auto followed = NtCreateFile(root_, "N\\link\\File.txt", kFileReadAttributes, 0, kObjCaseInsensitive);
  EXPECT_TRUE(followed);
  // Both restrictions can be combined: a link as the last name is opened itself, not followed, so
  // nothing is refused.
  auto itself = NtCreateFile(root_, "N\\link", kFileReadAttributes, kFileOpenReparsePoint, kSafe);
  ASSERT_TRUE(itself);
  auto tag = GetFileAttributeTagInfo(*itself);
  ASSERT_TRUE(tag);
  // A symlink to a directory on the host is presented as a mount point that also has the directory
  // attribute.
  EXPECT_EQ(tag->ReparseTag, kTagMountPoint);
  EXPECT_TRUE(tag->FileAttributes & kAttrDirectory);
  // N\..\N would come back to N, but a ".." is rejected as an invalid name instead of being
  // resolved.
  EXPECT_THAT(NtCreateFile(root_, "N\\..\\N", kFileReadAttributes, 0, kSafe), HasCode(ntstatus::kObjectNameInvalid));
  EXPECT_THAT(NtCreateFile(root_, "N\\none", 0x80, 0, kSafe), HasCode(ntstatus::kObjectNameNotFound));
  // Here the missing part is a parent, which gives a different status from a missing last name.
  EXPECT_THAT(NtCreateFile(root_, "N\\none\\x", 0x80, 0, kSafe), HasCode(ntstatus::kObjectPathNotFound));
  EXPECT_THAT(NtCreateFile(root_, "N\\Dir", 0x80, kFileNonDirectoryFile, kSafe), HasCode(ntstatus::kFileIsADirectory));
  EXPECT_THAT(NtCreateFile(root_, "N\\Dir\\File.txt", 0x80, kFileDirectoryFile, kSafe),
              HasCode(ntstatus::kNotADirectory));
}

// A plain POSIX open of a FIFO for reading waits for a writer. There is none here, so such an open
// would hang the test.
TEST_F(NtFileTest, AFifoNeverBlocksAnOpen) {
  ASSERT_EQ(::mkfifo((c_ + "/N/pipe").c_str(), 0600), 0);
  auto h = NtCreateFile(root_, "N\\pipe", kFileReadData | kFileReadAttributes, 0, kObjDontReparse);
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(GetFileType(*h), kFileTypePipe);
}

// Out of handles, an open fails as an ordinary failure, not as the invalid-parameter answer that
// stands for a system refusing the don't-reparse open.
TEST_F(NtFileTest, RunningOutOfHandlesIsAnOrdinaryFailure) {
  // The lowered limit and the used-up descriptors belong to the child alone and vanish when it
  // exits.
  auto child = testing::ForkedChild::Fork([this](testing::ForkedChild&) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    // A small limit makes the table quick to fill. Taking the minimum only ever lowers the soft
    // limit, which keeps it within the hard one.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    // The copies are kept on purpose: the loop ends when dup fails, and then no descriptor is free
    // for the open below.
    while (::dup(root_.native()) >= 0) {
    }
    auto f = NtCreateFile(root_, "N\\Dir\\File.txt", kFileReadAttributes, 0, kObjDontReparse);
    if (f) return 2;
    // Exit code 0 is the general failure, 1 another error, 2 an open that succeeded, and 3 a limit
    // that could not be read or set.
    return Is(f.error(), ntstatus::kUnsuccessful) ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(NtFileTest, IdentityPathsAndRename) {
  auto f = NtCreateFile(root_, "N\\Dir\\File.txt", kFileReadAttributes, 0, kObjDontReparse);
  ASSERT_TRUE(f);
  auto info = GetFileInformationByHandle(*f);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FileSizeLow, 4u);
  auto rootInfo = GetFileInformationByHandle(root_);
  ASSERT_TRUE(rootInfo);
  // A file and the root of its drive must report the same serial; DrivesAndWideIds checks that two
  // drives differ.
  EXPECT_EQ(info->VolumeSerialNumber, rootInfo->VolumeSerialNumber);
  EXPECT_EQ(*GetFinalPathNameByHandle(*f, kVolumeNameDos), "\\\\?\\C:\\N\\Dir\\File.txt");
  EXPECT_EQ(*GetFinalPathNameByHandle(*f, kVolumeNameNt), "\\Device\\HarddiskVolume3\\N\\Dir\\File.txt");
  EXPECT_EQ(*GetOwnerSid(*f), SidOfUid(static_cast<std::uint32_t>(::geteuid())));

  ASSERT_TRUE(RenameByHandle(*f, "C:\\N\\Moved.txt", false));
  // Joins the two 32-bit halves: high 1 and low 2 give 0x100000002. The cast comes before the
  // shift, since shifting a 32-bit value by 32 is undefined.
  std::uint64_t index = (static_cast<std::uint64_t>(info->FileIndexHigh) << 32) | info->FileIndexLow;
  // The index was read before the rename and still finds the file, so identity belongs to the file
  // and not to its name.
  auto again = OpenFileById(root_, index);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*GetFinalPathNameByHandle(*again, kVolumeNameDos), "\\\\?\\C:\\N\\Moved.txt");
  std::ofstream(c_ + "/N/Other.txt") << "o";
  // With the replace argument false, an existing target makes the rename fail.
  EXPECT_FALSE(RenameByHandle(*again, "C:\\N\\Other.txt", false));
  fs::remove(c_ + "/N/Moved.txt");
  fs::remove(c_ + "/N/Other.txt");
  // f and again are still open, yet a file that no longer has a name is not found by its index.
  EXPECT_THAT(OpenFileById(root_, index), HasCode(codes::kFileNotFound));

  auto list = ListDirectory(*NtCreateFile(root_, "N", kFileListDirectory, kFileDirectoryFile, 0));
  ASSERT_TRUE(list);
  // Only Dir and link are left, since both text files were removed above; "." and ".." are not
  // listed.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].FileName, "Dir");
  EXPECT_TRUE((*list)[1].FileAttributes & kAttrReparsePoint);
}

TEST_F(NtFileTest, DrivesAndWideIds) {
  EXPECT_EQ(GetDriveType("C:\\"), kDriveFixed);
  EXPECT_EQ(GetDriveType("Q:\\"), kDriveNoRootDir);
  ASSERT_TRUE(AddDrive('R', kDriveRemovable));
  // Added as 'R' and asked for as "r:", so the case of the drive letter does not matter.
  EXPECT_EQ(GetDriveType("r:\\"), kDriveRemovable);
  EXPECT_EQ(*QueryDosDevice('C'), "\\Device\\HarddiskVolume3");
  auto d = AddDrive('D');
  ASSERT_TRUE(d);
  auto dr = OpenForAttributes("D:\\");
  ASSERT_TRUE(dr);
  EXPECT_NE(GetFileInformationByHandle(*dr)->VolumeSerialNumber, GetFileInformationByHandle(root_)->VolumeSerialNumber);

  ASSERT_TRUE(SetFileIdHigh("C:\\N\\Dir\\File.txt", 0x0102030405060708ull));
  auto f = NtCreateFile(root_, "N\\Dir\\File.txt", kFileReadAttributes, 0, 0);
  ASSERT_TRUE(f);
  auto id = GetFileIdInfo(*f);
  ASSERT_TRUE(id);
  // The value set above fills the upper eight bytes, lowest byte first: 0x08 lands in byte 8 and
  // 0x01 in byte 15.
  EXPECT_EQ(id->FileId[15], 0x01);
  EXPECT_EQ(id->FileId[8], 0x08);
}

}  // namespace
}  // namespace veq::platform
