/*
 * Checks how Windows paths are opened, refused and identified, against a small drive tree that the
 * fixture builds on disk. Files are made through std::filesystem under the folder that serves as
 * C:\, then some are given reparse tags, attributes or an oplock break through platform calls. The
 * tests name the same files by their Windows paths. Some call detail::openFor to see the exact
 * skip text and flags, others call Probe and ID to see what a caller of the package is told.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/ntfile.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "safefile/opener.h"
#include "safefile/safefile.h"

namespace veq::safefile {
namespace {

namespace fs = std::filesystem;
namespace p = veq::platform;
using ::veq::testing::IsOk;

class OpenTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    c_ = root() + "/drive_c";
    fs::create_directories(c_ + "/T/real/sub");
    put("T/real/f.txt", "hello");
    put("T/real/sub/g.txt", "deep");
    fs::create_directory_symlink("real", c_ + "/T/linkdir");             // relative folder link
    fs::create_directory_symlink(c_ + "/T/real", c_ + "/T/junction");    // absolute folder link
    fs::create_symlink(c_ + "/T/real/f.txt", c_ + "/T/flink.txt");       // file link
    put("T/cloud.txt", "remote content");
    // 0x9000101A is the cloud tag with a bit set in the part cloudTag masks off (0x9000101A &
    // ~0xF000 = 0x9000001A). The tag alone doesn't make contents refuse the file; the recall
    // attribute set next does.
    ASSERT_TRUE(p::SetReparseTag("C:\\T\\cloud.txt", 0x9000101A));
    ASSERT_TRUE(p::SetExtraAttributes("C:\\T\\cloud.txt", p::kAttrRecallOnDataAccess));
    fs::create_directories(c_ + "/T/cloudfolder");
    put("T/cloudfolder/inner.txt", "inside");
    // Tagged as a cloud folder but with no recall attribute: inner.txt below it must still open,
    // since a placeholder on the way is not a link.
    ASSERT_TRUE(p::SetReparseTag("C:\\T\\cloudfolder", p::kTagCloud));
    put("T/busy.txt", "held");
    ASSERT_TRUE(p::SetOplockBreak("C:\\T\\busy.txt", true));
  }

  // The folder must exist already: ofstream makes none, and a failed write goes unnoticed here.
  void put(const std::string& rel, const std::string& data) {
    std::ofstream(c_ + "/" + rel, std::ios::binary) << data;
  }

  // The disk folder behind C:\, so c_ + "/T/real" and "C:\\T\\real" are the same folder.
  std::string c_;
};

// split turns these forms down, so openFor returns before it asks for the drive type or opens a
// handle.
TEST_F(OpenTest, PathFormsRefusedBeforeAnyOpen) {
  struct Case {
    const char* path;
    std::string_view skip;
  } cases[] = {
      {"C:\\", kNotDriveLetter},
      {"C:\\T\\", kNotDriveLetter},
      {"C:\\T\\.\\real", kNotDriveLetter},
      {"C:\\T\\..\\T", kNotDriveLetter},
      {"C:\\T\\\\real", kNotDriveLetter},
      {"C:T\\real", kNotDriveLetter},
      {"T\\real\\f.txt", kNotDriveLetter},
      {"C:\\T\\a*b", kNotDriveLetter},
      {"C:/T/real/f.txt", kNotDriveLetter},
      {"\\\\?\\C:\\T\\real\\f.txt", kNotDriveLetter},
      {"\\\\.\\C:\\T\\real\\f.txt", kNotDriveLetter},
      {"\\??\\C:\\T\\real\\f.txt", kNotDriveLetter},
      {"\\Device\\HarddiskVolume3\\T", kNotDriveLetter},
      {"\\\\server\\share\\f.txt", kRemoteText},
      {"\\\\?\\UNC\\server\\share\\f.txt", kRemoteText},
      {"\\DEVICE\\MUP\\server\\share", kRemoteText},
      {"\\??\\unc\\server\\share", kRemoteText},
      {"C:\\T\\real\\f.txt:Zone.Identifier", kStreamText},
      {"C:\\T\\real\\f.txt::$DATA", kStreamText},
  };
  for (const auto& c : cases) {
    auto o = detail::openFor(c.path, false);
    EXPECT_FALSE(o.handle.Valid()) << c.path;
    EXPECT_EQ(o.skip, c.skip) << c.path;
    EXPECT_FALSE(o.missing) << c.path;
    // NotLocalWord knows nothing of streams, so for the two stream rows it gives kNotDriveLetter
    // while openFor gives kStreamText. That is why the expected word comes from Remote and not
    // from c.skip.
    EXPECT_EQ(NotLocalWord(c.path), Remote(c.path) ? kRemoteText : kNotDriveLetter) << c.path;
  }
}

// Probe passes on the reasons for links, cloud files and held files, but leaves why empty for
// folders, missing files and paths that are not local.
TEST_F(OpenTest, LinksAnywhereOnThePathAreRefused) {
  struct Case {
    const char* path;
    bool ok;
    std::string_view why;
  } cases[] = {
      {"C:\\T\\real\\f.txt", true, ""},
      {"c:\\t\\REAL\\F.TXT", true, ""},  // drive letter and names in any case
      {"C:\\T\\linkdir\\f.txt", false, kLinkText},
      {"C:\\T\\junction\\sub\\g.txt", false, kLinkText},
      {"C:\\T\\flink.txt", false, kLinkText},
      {"C:\\T\\cloud.txt", false, kCloudText},
      {"C:\\T\\cloudfolder\\inner.txt", true, ""},
      {"C:\\T\\busy.txt", false, kHeldText},
      {"C:\\T\\real", false, ""},          // a folder: not a plain file, said without words
      {"C:\\T\\nothing.txt", false, ""},   // missing
      {"C:\\T\\nowhere\\x.txt", false, ""},
      {"Q:\\x.txt", false, ""},            // no such drive
      {"\\\\server\\share\\f.txt", false, ""},
  };
  for (const auto& c : cases) {
    auto [ok, why] = Probe(c.path);
    EXPECT_EQ(ok, c.ok) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

TEST_F(OpenTest, OpenResultFlags) {
  // The same folder for which Probe gives no words: openFor itself does name the reason.
  auto dir = detail::openFor("C:\\T\\real", false);
  EXPECT_EQ(dir.skip, kNotPlainText);
  // The parent folder is missing too, which NT reports with a different status than a missing
  // file; both must set missing.
  auto missing = detail::openFor("C:\\T\\nowhere\\x.txt", false);
  EXPECT_TRUE(missing.missing);
  EXPECT_EQ(missing.skip, "");
  auto link = detail::openFor("C:\\T\\flink.txt", true);  // identity mode refuses links too
  EXPECT_EQ(link.skip, kLinkText);
  auto cloud = detail::openFor("C:\\T\\cloud.txt", true);  // but accepts placeholders
  EXPECT_TRUE(cloud.handle.Valid());
  // Identity mode clears reparse whatever the tag, because such a handle is not meant for reading
  // contents.
  EXPECT_FALSE(cloud.reparse);
  // A reparse point that is neither a link nor a placeholder is read through its filter.
  put("T/dedup.bin", "dedup");
  ASSERT_TRUE(p::SetReparseTag("C:\\T\\dedup.bin", p::kTagDedup));
  auto dd = detail::openFor("C:\\T\\dedup.bin", false);
  ASSERT_TRUE(dd.handle.Valid());
  EXPECT_TRUE(dd.reparse);
  // With reparse true, readHandle opens the file a second time through the filter and compares the
  // two IDs, so success also shows that they match.
  auto rh = detail::readHandle(dd.handle, dd.reparse, dd.info);
  EXPECT_THAT(rh, IsOk());
  // A tag that can't be told from a link (name-surrogate bit) is refused as one.
  put("T/surrogate.bin", "x");
  // 0xA0000019 has bit 0x20000000 set and is no placeholder tag, so linkTag decides.
  ASSERT_TRUE(p::SetReparseTag("C:\\T\\surrogate.bin", 0xA0000019));
  EXPECT_EQ(detail::openFor("C:\\T\\surrogate.bin", false).skip, kLinkText);
}

TEST_F(OpenTest, DrivesThatAreNotLocal) {
  ASSERT_TRUE(p::AddDrive('N', p::kDriveRemote));
  std::ofstream(root() + "/drive_n/x.txt") << "x";
  // The path has a proper drive-letter form, so the refusal comes from the drive type in rootOf,
  // and the text is kNotDriveLetter, not kRemoteText.
  EXPECT_EQ(detail::openFor("N:\\x.txt", false).skip, kNotDriveLetter);
  auto d = p::AddDrive('D', p::kDriveFixed);
  ASSERT_TRUE(d);
  std::ofstream(*d + "/y.txt") << "y";
  EXPECT_EQ(Probe("D:\\y.txt"), (ProbeResult{true, ""}));
}

TEST_F(OpenTest, FileIDs) {
  auto [id, ok] = ID("C:\\T\\real\\f.txt");
  ASSERT_TRUE(ok);
  // Three 32-bit numbers of 8 hex digits each: volume serial, index high, index low.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ID("C:\\t\\real\\F.txt").id, id);
  EXPECT_NE(ID("C:\\T\\real\\sub\\g.txt").id, id);
  // The inode is the file index: a rename keeps the ID.
  fs::rename(c_ + "/T/real/f.txt", c_ + "/T/real/renamed.txt");
  EXPECT_EQ(ID("C:\\T\\real\\renamed.txt").id, id);
  EXPECT_TRUE(ID("C:\\T\\cloud.txt").ok);  // no recall needed for an ID
  EXPECT_EQ(ID("C:\\T\\flink.txt"), FileID{});
  EXPECT_EQ(ID("C:\\T\\gone.txt"), FileID{});

  // Volumes with 128-bit file IDs whose upper half is not zero get the long form.
  ASSERT_TRUE(p::SetFileIdHigh("C:\\T\\real\\sub\\g.txt", 0x0102030405060708ull));
  auto [wide, wok] = ID("C:\\T\\real\\sub\\g.txt");
  ASSERT_TRUE(wok);
  // 24 digits of the short form, a dash, and 16 digits for the upper 8 bytes.
  EXPECT_EQ(wide.size(), 41u);
  EXPECT_TRUE(wide.ends_with("-0102030405060708")) << wide;

  p::ByHandleFileInformation info;
  info.VolumeSerialNumber = 0x1A2B3C4D;
  info.FileIndexHigh = 0x00010000;
  info.FileIndexLow = 0x0000ABCD;
  // Leading zeros are kept (0x0000ABCD gives 0000abcd); without them, different field values could
  // run together into the same string.
  EXPECT_EQ(detail::idOf(info), "1a2b3c4d000100000000abcd");
}

TEST_F(OpenTest, TagClasses) {
  for (std::uint32_t t : {0x9000001Au, 0x9000101Au, 0x9000F01Au, 0x9000001Cu}) EXPECT_TRUE(detail::placeholderTag(t)) << t;
  // 0x9000001C counts as a placeholder through kTagProjfs, not through the cloud mask.
  EXPECT_FALSE(detail::cloudTag(0x9000001Cu));
  EXPECT_TRUE(detail::isLink(p::kTagSymlink));
  EXPECT_TRUE(detail::isLink(p::kTagMountPoint));
  EXPECT_FALSE(detail::isLink(p::kTagDedup));
  EXPECT_FALSE(detail::isLink(0));
}

TEST_F(OpenTest, ChangeTimeAndUSN) {
  auto o = detail::openFor("C:\\T\\real\\f.txt", true);
  ASSERT_TRUE(o.handle.Valid());
  EXPECT_EQ(detail::usnOf(o.handle), 0);  // no change journal on the stand-in volumes
  auto t = detail::changeTime(o.handle, o.info);
  // Equality is allowed because changeTime falls back to LastWriteTime when the basic info can't
  // be had.
  EXPECT_GE(t, o.info.LastWriteTime);
  EXPECT_GT(t, kFiletimeUnixEpoch);
}

TEST_F(OpenTest, ZoneMarkIsCutAt8192Bytes) {
  put("T/dl.exe", "MZ");
  // 9000 bytes are more than zoneOf reads, so the result shows a cut rather than a failure.
  ASSERT_TRUE(p::WriteStream("C:\\T\\dl.exe", "Zone.Identifier", std::string(9000, 'z')));
  auto o = detail::openFor("C:\\T\\dl.exe", false);
  ASSERT_TRUE(o.handle.Valid());
  EXPECT_EQ(detail::zoneOf(o.handle).size(), 8192u);
  auto plain = detail::openFor("C:\\T\\real\\f.txt", false);
  // A file without the stream gives an empty string, not an error.
  EXPECT_EQ(detail::zoneOf(plain.handle), "");
}

}  // namespace
}  // namespace veq::safefile
