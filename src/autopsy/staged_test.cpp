// The staged-file search on a stand-in machine: what counts as new, what is passed over, the
// limits, and the tests that set aside the program's own files and copies of it and of the baits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "autopsy/internal.h"
#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/testing/machine_root.h"

namespace veq::autopsy::detail {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs findStaged and its helpers on files made under Windows paths and checks what comes back and
// in which order. SetUp places since one hour before now; a test then makes files with put, dates
// them with times, may move since, and calls search, which uses the value since has at that
// moment. Host gives the real path where a test needs the file system itself, as for sparse files,
// hard links or files by the thousand. The checks on archives, program copies and folder lists are
// also called directly.
constexpr std::int64_t kHour = 36000000000;  // FILETIME ticks

class StagedTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    now = ToFiletime(Now());
    since = FromFiletime(now - kHour);
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
  // failed but runs on. The same holds for times.
  void put(const std::string& p, const std::string& bytes = "x") {
    ASSERT_TRUE(platform::MkdirAll(p.substr(0, p.rfind('\\'))));
    ASSERT_TRUE(platform::WriteFile(p, bytes));
  }
  // Creation and last-write times in FILETIME ticks.
  void times(const std::string& p, std::int64_t created, std::int64_t written) {
    auto h = platform::OpenForAttributes(p);
    ASSERT_TRUE(h);
    ASSERT_TRUE(platform::SetFileBasicInfo(*h, platform::FileBasicInfo{created, 0, written, 0, 0}));
  }
  // A null own or twin means that test is skipped.
  stagedSearch search(const std::vector<Dir>& dirs, const std::set<std::string>& never = {},
                      const pathTest& own = nullptr, const pathTest& twin = nullptr) {
    return findStaged(dirs, since, never, "C:\\ProgramData\\Tessivar\\evidence", own, twin);
  }
  // Keeps the order of the result, so ElementsAre also checks the sorting.
  static std::vector<std::string> pathsOf(const stagedSearch& s) {
    std::vector<std::string> out;
    for (const auto& r : s.staged) out.push_back(r.Path);
    return out;
  }

  std::int64_t now = 0;
  Time since;
};

TEST_F(StagedTest, AppearedIsTheLaterOfCreationAndLastWrite) {
  put("C:\\T\\edge.txt");
  put("C:\\T\\rewritten.txt");
  put("C:\\T\\copied-in.txt");
  put("C:\\T\\old.txt");
  put("C:\\T\\just-before.txt");
  // Equal to the time since is set to below, so edge.txt sits exactly on the limit and
  // just-before.txt one tick under it.
  const std::int64_t at = now - kHour;
  times("C:\\T\\edge.txt", at, at);
  times("C:\\T\\rewritten.txt", now - 10 * kHour, now);
  times("C:\\T\\copied-in.txt", now - 1, now - 10 * kHour);
  times("C:\\T\\old.txt", now - 10 * kHour, now - 10 * kHour);
  times("C:\\T\\just-before.txt", at - 1, at - 1);
  since = FromFiletime(at);
  auto s = search({{"C:\\T", 0}});
  EXPECT_THAT(pathsOf(s), ElementsAre("C:\\T\\rewritten.txt", "C:\\T\\copied-in.txt", "C:\\T\\edge.txt"));
  EXPECT_EQ(ToFiletime(s.staged[2].Appeared), at);
  // One nanosecond is less than a FILETIME tick of 100, yet it is enough to shut out edge.txt:
  // since is compared at its full precision.
  since = FromFiletime(at).Add(std::chrono::nanoseconds(1));
  EXPECT_THAT(pathsOf(search({{"C:\\T", 0}})), ElementsAre("C:\\T\\rewritten.txt", "C:\\T\\copied-in.txt"));
}

// Times are the program's to set: a file dated ahead counts from when the file system last saw it
// change, so a decoy planted before the program ran is not taken for something it left.
TEST_F(StagedTest, ATimeInTheFutureIsNotTrusted) {
  put("C:\\T\\decoy.tar.gz");
  times("C:\\T\\decoy.tar.gz", now + kHour, now + kHour);
  // Going through FILETIME cuts since to a whole tick. With a remainder left in it, stolen.zip,
  // dated to the same tick below, would fall before since and be dropped.
  since = FromFiletime(ToFiletime(Now()));  // the program started after the decoy was planted
  put("C:\\T\\stolen.zip");
  times("C:\\T\\stolen.zip", ToFiletime(since), ToFiletime(since));
  EXPECT_THAT(pathsOf(search({{"C:\\T", 0}})), ElementsAre("C:\\T\\stolen.zip"));
}

// All 250 files are new enough, but only f000 to f199 find room. f200 to f249 are newer still and
// yet missing, which shows that the limit applies during the walk and the sorting comes after it.
TEST_F(StagedTest, TheFirstTwoHundredMetAreKeptNewestFirst) {
  for (int i = 0; i < 250; ++i) {
    std::string p = fmt::format("C:\\T\\f{:03d}", i);
    put(p);
    times(p, now - 1000 + i, now - 1000 + i);  // the later the name, the newer the file
  }
  auto s = search({{"C:\\T", 0}});
  ASSERT_EQ(s.staged.size(), kStagedRecords);
  EXPECT_EQ(s.staged.front().Path, "C:\\T\\f199");
  EXPECT_EQ(s.staged.back().Path, "C:\\T\\f000");
}

TEST_F(StagedTest, StopsBeforeTheThirtyThousandthEntry) {
  // Ten folders of 3,000 files: the walk meets 29,999 entries (the folders among them) and stops.
  for (int d = 0; d < 10; ++d) {
    std::string dir = Host(fmt::format("C:\\Big\\d{}", d));
    fs::create_directories(dir);
    for (int i = 0; i < 3000; ++i) std::ofstream(fmt::format("{}/f{:04d}", dir, i));
  }
  put("C:\\Later\\new.txt");
  // Counted in the own-code test, which is asked about each file that passes the earlier tests,
  // because the staged list stops growing long before the walk does.
  int asked = 0;
  auto s = search({{"C:\\Big", 1}, {"C:\\Later", 0}}, {}, [&](std::string_view) {
    ++asked;
    return false;
  });
  // Nine folders with their files make 27,009 entries and the tenth folder one more, which leaves
  // 2,989 of its files: 29,989 files in all.
  EXPECT_EQ(asked, 29999 - 10);
  // Later was opened and so is listed, though the spent count keeps the walk from looking inside.
  EXPECT_THAT(s.searched, ElementsAre("C:\\Big", "C:\\Later"));
  for (const auto& r : s.staged) EXPECT_NE(r.Path, "C:\\Later\\new.txt");
}

// The limit itself is still allowed. These sizes also need more than 32 bits: cut to 32, they
// would read as 0 and 1.
TEST_F(StagedTest, FourGigabytesAtMost) {
  put("C:\\T\\exact.bin");
  put("C:\\T\\over.bin");
  fs::resize_file(Host("C:\\T\\exact.bin"), std::uintmax_t{4} << 30);  // sparse: nothing is written
  fs::resize_file(Host("C:\\T\\over.bin"), (std::uintmax_t{4} << 30) + 1);
  auto s = search({{"C:\\T", 0}});
  ASSERT_THAT(pathsOf(s), ElementsAre("C:\\T\\exact.bin"));
  EXPECT_EQ(s.staged[0].Size, std::int64_t{4} << 30);
}

// dropped.txt is the only file that should be left. Elsewhere is not among the searched folders,
// so inside.txt could turn up only through one of the links.
TEST_F(StagedTest, PassesOverVEQsFoldersLinksAndNeverStaged) {
  put("C:\\ProgramData\\Tessivar\\state.json");
  put("C:\\ProgramData\\Tessivar\\evidence\\a\\x.bin");
  put("C:\\ProgramData\\dropped.txt");
  put("C:\\Elsewhere\\secret\\inside.txt");
  put("C:\\ProgramData\\Program.EXE");
  ASSERT_TRUE(platform::CreateSymlink("C:\\Elsewhere\\secret", "C:\\ProgramData\\junction"));
  ASSERT_TRUE(platform::CreateSymlink("C:\\Elsewhere\\secret\\inside.txt", "C:\\ProgramData\\link.txt"));
  // A name Windows can't hold ("a\\b" here) is no way into the folder "a" below.
  put("C:\\Odd\\a\\b");
  // Makes a single entry whose name contains a backslash. Opened by that name, it would lead to
  // the file b in the folder a, which a search of depth 0 must not reach.
  std::ofstream(Host("C:\\Odd") + "/a\\b");
  // Written in another form than the walk meets it: compared by path key.
  auto s = search({{"C:\\ProgramData", 2}, {"C:\\Odd", 0}}, {"c:/programdata/program.exe"});
  EXPECT_THAT(pathsOf(s), ElementsAre("C:\\ProgramData\\dropped.txt"));
}

// From Temp at depth 3, a is searched at 2, b at 1 and c at 0, just deep enough for deep.txt.
// Local comes later and finds Temp already done; had it come first, Temp would have been searched
// at depth 0 and deep.txt missed. The lower-case Temp has the same key, so it is neither searched
// nor listed again.
TEST_F(StagedTest, FoldersAreSearchedOnceAtTheDepthFirstReached) {
  put("C:\\Users\\ann\\AppData\\Local\\Temp\\a\\b\\c\\deep.txt");
  put("C:\\Users\\ann\\AppData\\Local\\top.txt");
  auto s = search({{"C:\\Users\\ann\\AppData\\Local\\Temp", 3},
                   {"Temp", 3},  // relative: refused by the safe open
                   {"C:\\Users\\ann\\AppData\\Local", 1},
                   {"c:\\users\\ann\\appdata\\local\\temp", 0}});
  EXPECT_THAT(s.searched, ElementsAre("C:\\Users\\ann\\AppData\\Local\\Temp", "C:\\Users\\ann\\AppData\\Local"));
  EXPECT_THAT(pathsOf(s), ::testing::UnorderedElementsAre("C:\\Users\\ann\\AppData\\Local\\Temp\\a\\b\\c\\deep.txt",
                                                          "C:\\Users\\ann\\AppData\\Local\\top.txt"));
}

TEST_F(StagedTest, OwnCodeIsCountedNotListed) {
  put("C:\\App\\unpacked\\_ssl.pyd", "12345");
  put("C:\\App\\unpacked\\mod.DLL", "123");
  put("C:\\App\\unpacked\\notes.txt");
  put("C:\\App\\loaded.bin", "1234567");
  // Written as path keys, in lower case, because ownCode converts the path it is given but not the
  // sets.
  std::set<std::string> files = {"c:\\app\\loaded.bin"};
  std::set<std::string> folders = {"c:\\app\\unpacked"};
  auto s = search({{"C:\\App", 1}}, {}, [&](std::string_view p) { return ownCode(p, files, folders); });
  // notes.txt lies in a code folder but has no code extension, so it is still listed.
  EXPECT_THAT(pathsOf(s), ElementsAre("C:\\App\\unpacked\\notes.txt"));
  auto list = unpackedList(s.unpacked);
  ASSERT_EQ(list.size(), 2u);
  // loaded.bin counts for C:\App because it is named in files, in spite of its extension.
  EXPECT_EQ(list[0].Dir, "C:\\App");
  EXPECT_EQ(list[0].Files, 1);
  EXPECT_EQ(list[0].Size, 7);
  EXPECT_EQ(list[1].Dir, "C:\\App\\unpacked");
  EXPECT_EQ(list[1].Files, 2);
  // 5 bytes of _ssl.pyd and 3 of mod.DLL.
  EXPECT_EQ(list[1].Size, 8);
  // Joins the totals the walk made for the same folder: 2 files and 8 bytes become 3 and 108.
  addMine(s.unpacked, alerts::Staged{.Path = "C:\\App\\unpacked\\libs.zip", .Size = 100});
  EXPECT_EQ(unpackedList(s.unpacked)[1].Files, 3);
  EXPECT_EQ(unpackedList(s.unpacked)[1].Size, 108);
}

TEST(AllCode, Cases) {
  using E = alerts::ArchiveEntry;
  EXPECT_FALSE(allCode({}));
  EXPECT_TRUE(allCode({E{"lib/_ssl.pyd", 1, ""}, E{"python3.DLL", 1, ""}}));
  EXPECT_FALSE(allCode({E{"lib/_ssl.pyd", 1, ""}, E{"readme", 1, ""}}));
  // A code extension is not enough when the entry carries a remark in its third field.
  EXPECT_FALSE(allCode({E{"a.dll", 1, "named like a bait (x)"}}));
  EXPECT_TRUE(allCode({E{"dir.txt\\a.dll", 1, ""}}));
}

TEST_F(StagedTest, CopiesOfTheProgramKnownByChecksum) {
  const std::string program = "MZ program bytes, version 1";
  put("C:\\Program\\stealer.exe", program);
  put("C:\\T\\copy.exe", program);
  std::string differs = program;
  // One flipped bit keeps the length, so only the checksum can tell this file from the program.
  differs[5] ^= 1;
  put("C:\\T\\differs.exe", differs);
  budget b;
  selfCopy self("C:\\Program\\stealer.exe", b);
  const auto size = static_cast<std::int64_t>(program.size());
  EXPECT_TRUE(self.is("C:\\T\\copy.exe", size));
  EXPECT_FALSE(self.is("C:\\T\\differs.exe", size));
  // The program's own path in other letter case: the program is not a copy of itself.
  EXPECT_FALSE(self.is("C:\\program\\STEALER.exe", size));
  // The content does match; the size passed in decides before anything is read.
  EXPECT_FALSE(self.is("C:\\T\\copy.exe", size + 1));
  selfCopy none("", b);
  EXPECT_FALSE(none.is("C:\\T\\copy.exe", size));
}

TEST_F(StagedTest, HardLinkToABaitIsPassedOver) {
  put("C:\\Users\\ann\\Documents\\passwords.txt", "bait");
  // Same bytes and size as the bait, but a file of its own, so it has to stay in the results.
  put("C:\\T\\other.txt", "bait");
  fs::create_hard_link(Host("C:\\Users\\ann\\Documents\\passwords.txt"), Host("C:\\T\\linked.txt"));
  baitTwins twins(std::map<std::string, std::string>{{"C:\\Users\\ann\\Documents\\passwords.txt", "a password list"}});
  EXPECT_TRUE(twins.is("C:\\T\\linked.txt"));
  EXPECT_FALSE(twins.is("C:\\T\\other.txt"));
  // A path that can't be looked up counts as a twin, and so would be left out of the results.
  EXPECT_TRUE(twins.is("C:\\T\\missing.txt"));
  auto s = search({{"C:\\T", 0}}, {}, nullptr, [&](std::string_view p) { return twins.is(p); });
  EXPECT_THAT(pathsOf(s), ElementsAre("C:\\T\\other.txt"));
}

TEST(Folders, DefaultsStartupAndHome) {
  Case c;
  c.User.LocalAppData = "C:\\Users\\ann\\AppData\\Local";
  c.User.RoamingAppData = "C:\\Users\\ann\\AppData\\Roaming";
  // Mixed case, to show that the cloud folder is recognised whatever its spelling. Downloads and
  // Profile stay empty and are left out as well.
  c.User.Desktop = "C:\\Users\\ann\\oneDRIVE\\Desktop";
  c.User.Documents = "C:\\Users\\ann\\Documents";
  EXPECT_THAT(DefaultStagingDirs(c),
              ElementsAre(Dir{"C:\\Users\\ann\\AppData\\Local\\Temp", 3}, Dir{"C:\\Windows\\Temp", 2},
                          Dir{"C:\\Users\\Public", 2}, Dir{"C:\\ProgramData", 1}, Dir{"C:\\Users\\ann\\Documents", 1},
                          Dir{"C:\\Users\\ann\\AppData\\Local", 1}, Dir{"C:\\Users\\ann\\AppData\\Roaming", 1}));
  EXPECT_THAT(StartupDirs(c),
              ElementsAre("C:\\Users\\ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
                          "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"));
  Case empty;
  // Without LocalAppData only the relative Temp remains, a form the search refuses to open.
  EXPECT_EQ(DefaultStagingDirs(empty).front(), (Dir{"Temp", 3}));
  EXPECT_THAT(StartupDirs(empty), ElementsAre("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"));
  EXPECT_THAT(homeDirs(empty), IsEmpty());
}

}  // namespace
}  // namespace veq::autopsy::detail
