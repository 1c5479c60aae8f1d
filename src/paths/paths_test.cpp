/*
 * Checks the path rules and the file lookups. The pure text functions run from tables without any
 * machine. Tests that need folders, drives or files use the PathsMachine fixture, which prepares
 * C:\Data on the machine its base sets up. The lookups by ID take the ID from a file just written,
 * through fileIdOf, then move, delete or alter something and look again.
 */
#include "paths/paths.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::paths {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Rows worth knowing: a drive without a backslash means its current folder, so "C:" becomes "c:."
// and not the root. Surplus ".." parts vanish at a root, but a relative path keeps them, as in
// "..\b".
TEST(Clean, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:", "c:."},
      {"C:\\", "c:\\"},
      {"C:/Users//Ann/./X.TXT", "c:\\users\\ann\\x.txt"},
      {"C:\\Users\\Ann\\..\\..\\..\\x", "c:\\x"},
      {"C:\\Data\\", "c:\\data"},
      {"\\\\Server\\Share\\A\\..\\B", "\\\\server\\share\\b"},
      {"C:\\ÄRGER\\Ölfass", "c:\\ärger\\ölfass"},
      {"a\\..\\..\\b", "..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// Both sides are cleaned, so dots, slash direction, a closing backslash and letter case, "Ä"
// included, make no difference.
TEST(Same, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"C:\\Users\\Ann\\..\\ann\\x.txt", "c:/users/ann/X.TXT", true},
      {"C:\\Data\\", "c:\\data", true},
      {"C:\\Data", "C:\\Data2", false},
      {"C:\\Data", "D:\\Data", false},
      {"C:\\Ärger", "c:\\ärger", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Same(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Under, Table) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {"C:\\Data\\Sub\\f.txt", "C:\\Data", true},
      {"C:\\Data\\Sub\\f.txt", "C:\\data\\", true},
      {"c:/data/sub", "C:\\Data", true},
      {"C:\\Data", "C:\\Data", false},
      {"C:\\Data\\", "C:\\Data", false},
      {"C:\\DataX\\f", "C:\\Data", false},
      {"C:\\Data\\..\\Other\\f", "C:\\Data", false},
      {"C:\\Windows\\x", "C:\\", true},
      {"C:\\", "C:\\", true},
      {"D:\\x", "C:\\", false},
      {"C:\\x", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Under(c.path, c.folder), c.want) << c.path << " under " << c.folder;
}

// The full message is compared, so these rows also fix the order of the checks and the quoting,
// which shows a tab as \t. The accepted rows lie just beside a rule: 255 bytes, "COM10", "NULL", a
// superscript four, an invalid byte and the delete character.
TEST(WinName, Table) {
  struct Case {
    std::string name;
    std::string err;  // "" when accepted
  } cases[] = {
      {"report.txt", ""},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "\"" + std::string(256, 'a') + "\" is too long for a file name"},
      {"", "the path has an empty or odd part (\"\")"},
      {".", "the path has an empty or odd part (\".\")"},
      {"..", "the path has an empty or odd part (\"..\")"},
      {"a:b", "\"a:b\" has a character a file name can't have"},
      {"a\tb", "\"a\\tb\" has a character a file name can't have"},
      {"a*", "\"a*\" has a character a file name can't have"},
      {"a\\b", "\"a\\\\b\" has a character a file name can't have"},
      {"name.", "\"name.\" ends in a dot or a space"},
      {"name ", "\"name \" ends in a dot or a space"},
      {"CONIN$.log", "\"CONIN$.log\" is the name of a device on Windows"},
      {"con.txt", "\"con.txt\" is the name of a device on Windows"},
      {"Aux .log", "\"Aux .log\" is the name of a device on Windows"},
      {"COM0", "\"COM0\" is the name of a device on Windows"},
      {"lpt\u00b2", "\"lpt\u00b2\" is the name of a device on Windows"},
      {"clock$", "\"clock$\" is the name of a device on Windows"},
      {"console", ""},
      {"COM10", ""},
      {"NULL", ""},
      {"lpt\u2074", ""},
      {"caf\xc3\xa9", ""},
      {"bad\xff utf8", ""},
      {"del\x7f", ""},
  };
  for (const auto& c : cases) {
    auto s = WinName(c.name);
    if (c.err.empty()) {
      EXPECT_THAT(s, IsOk()) << c.name;
    } else {
      // Stops the table here, because a result without an error has no message to read.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

// The backslash after the bin's name decides: with it the path counts as inside, without it not. A
// bin on a network share or below another folder is not a drive's own.
TEST(InRecycleBin, Table) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"D:\\$RECYCLE.BIN\\S-1-5-21-1\\$R1.txt", true},
      {"c:\\$Recycle.Bin\\x", true},
      {"C:\\$Recycle.Bin", false},
      {"C:\\$Recycle.Bin\\", true},
      {"\\\\server\\share\\$RECYCLE.BIN\\x", false},
      {"C:\\Users\\$Recycle.Bin\\x", false},
      {"C:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InRecycleBin(c.path), c.want) << c.path;
}

class PathsMachine : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    // Must run before the folder is made, since C:\Data belongs on the machine that the base
    // fixture prepares.
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll("C:\\Data"));
  }
};

// The paths are computed inside the test body, after SetUp, so they come from the prepared
// machine. The session number is the largest 32-bit value, which would show as -1 if it were ever
// formatted as signed.
TEST_F(PathsMachine, FoldersOfTheDefaultMachine) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {InstallDir(), "C:\\Program Files\\Tessivar"},
      {InstalledCLI(), "C:\\Program Files\\Tessivar\\veq.exe"},
      {InstalledService(), "C:\\Program Files\\Tessivar\\tevsvc.exe"},
      {InstalledApp(), "C:\\Program Files\\Tessivar\\rod-uda.exe"},
      {AppOffFile(), "C:\\Program Files\\Tessivar\\rod-uda.off"},
      {DataDir(), "C:\\ProgramData\\Tessivar"},
      {ConfigFile(), "C:\\ProgramData\\Tessivar\\config.json"},
      {StateFile(), "C:\\ProgramData\\Tessivar\\state.json"},
      {SecretsFile(), "C:\\ProgramData\\Tessivar\\secrets.json"},
      {AlertsDir(), "C:\\ProgramData\\Tessivar\\alerts"},
      {EvidenceDir(), "C:\\ProgramData\\Tessivar\\evidence"},
      {LogFile(), "C:\\ProgramData\\Tessivar\\service.log"},
      {TestFile(), "C:\\ProgramData\\Tessivar\\pending-test.json"},
      {TestPhoneFile(), "C:\\ProgramData\\Tessivar\\test-phone.json"},
      {ClipboardTestFile(), "C:\\ProgramData\\Tessivar\\clipboard-test.json"},
      {AppDir(), "C:\\ProgramData\\Tessivar\\app"},
      {AppShownFile(4294967295u, "a1b2"), "C:\\ProgramData\\Tessivar\\app\\shown-4294967295-a1b2"},
      {AppWelcomedFile(), "C:\\ProgramData\\Tessivar\\app\\welcomed"},
      {TourFile(), "C:\\ProgramData\\Tessivar\\welcome-tour.json"},
      {WhatsNewFile(), "C:\\ProgramData\\Tessivar\\whats-new.json"},
      {PublicDir(), "C:\\ProgramData\\Tessivar\\public"},
      {PublicStatusFile(), "C:\\ProgramData\\Tessivar\\public\\status.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(PathsMachine, KeyIsTheCleanedLowerCasedLongForm) {
  // This folder exists, so its row gets a real answer to the long name lookup. MISSIN~1 does not,
  // and falls back to the path as written.
  ASSERT_TRUE(platform::MkdirAll("C:\\Users\\PROGRA~1\\Sub"));
  // A remote drive is never asked, so E: needs no such folder; Q: is not added at all and has to
  // come back unchanged too.
  auto e = platform::AddDrive('E', platform::kDriveRemote);
  ASSERT_THAT(e, IsOk());
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // No 8.3 names exist on this machine: an existing "~" path is its own long form.
      {"C:\\Users\\PROGRA~1\\.\\Sub", "c:\\users\\progra~1\\sub"},
      {"C:\\Users\\MISSIN~1\\x", "c:\\users\\missin~1\\x"},
      {"E:\\SHARE~1\\x", "e:\\share~1\\x"},                     // network drive: as written
      {"C:\\Users\\PROGRA~1:stream", "c:\\users\\progra~1:stream"},  // alternate stream
      {"Q:\\NODRIV~1", "q:\\nodriv~1"},
      {"C:/Plain/Path/", "c:\\plain\\path"},
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.in), c.want) << c.in;
  // The forward slashes show that Long doesn't clean: it leaves that to Key.
  EXPECT_EQ(Long("C:/Users/x"), "C:/Users/x");  // nothing to look up: unchanged
}

TEST_F(PathsMachine, OpenRegular) {
  ASSERT_TRUE(platform::WriteFile("C:\\Data\\f.txt", "hello"));
  auto f = OpenRegular("C:\\Data\\f.txt");
  // Must hold before *f is used below. Reading the content back shows that the handle is open for
  // reading and stands at the start of the file.
  ASSERT_THAT(f, IsOk());
  char buf[16];
  auto n = platform::ReadHandle(*f, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");

  // Folders get the "not an ordinary file" answer and not the access error of the plain open.
  auto dir = OpenRegular("C:\\Data");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "open C:\\Data: not an ordinary file");

  // A missing file keeps its own error code, so callers can tell it from something that exists but
  // isn't a file.
  auto missing = OpenRegular("C:\\Data\\nope.txt");
  ASSERT_THAT(missing, HasCode(codes::kFileNotFound));

  // The null device is neither a folder nor a disk file, so it gets the same refusal as a folder.
  auto dev = OpenRegular("Z:\\dev\\null");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "open Z:\\dev\\null: not an ordinary file");
}

// The 24-digit ID of a file, as the link-safe opens write it.
std::string fileIdOf(const std::string& path) {
  // A failure gives an empty string, which the size checks in the tests below catch before the ID
  // is used.
  auto h = platform::OpenForAttributes(path);
  if (!h) return "";
  auto i = platform::GetFileInformationByHandle(*h);
  if (!i) return "";
  // Each part is padded to eight digits, because WhereIs cuts the ID at fixed places: 0 to 7, 8 to
  // 15 and 16 to 23. A serial of 1a2b must be written 00001a2b.
  return fmt::format("{:08x}{:08x}{:08x}", i->VolumeSerialNumber, i->FileIndexHigh, i->FileIndexLow);
}

TEST_F(PathsMachine, WhereIs) {
  ASSERT_TRUE(platform::WriteFile("C:\\Data\\old.txt", "x"));
  std::string id = fileIdOf("C:\\Data\\old.txt");
  ASSERT_EQ(id.size(), 24u);

  ASSERT_TRUE(platform::MkdirAll("C:\\Data\\Moved"));
  // A rename within the volume keeps the file's ID, which is what lets the old ID lead to the new
  // path.
  ASSERT_TRUE(platform::Rename("C:\\Data\\old.txt", "C:\\Data\\Moved\\new.txt"));
  // C:\anything doesn't exist; only its drive is used.
  Where w = WhereIs(id, "C:\\anything");
  EXPECT_TRUE(w.found);
  EXPECT_FALSE(w.err) << w.err->message();
  EXPECT_EQ(w.path, "C:\\Data\\Moved\\new.txt");

  // The digits may be in either case, and so may the drive letter; the path comes back in the
  // disk's spelling.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(WhereIs(upper, "c:\\").path, "C:\\Data\\Moved\\new.txt");

  ASSERT_TRUE(platform::RemoveFile("C:\\Data\\Moved\\new.txt"));
  w = WhereIs(id, "C:\\x");
  // Gone is told apart from "couldn't check" by the empty err alone, so both fields are checked.
  EXPECT_FALSE(w.found);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.path, "");
}

// The first four rows fail the shape check: a longer ID, one digit short, a drive without a
// backslash, and a share. The last has the right length and fails only when its first group is
// parsed, so the message quotes those eight characters and not the whole ID.
TEST_F(PathsMachine, WhereIsInputErrors) {
  ASSERT_TRUE(platform::WriteFile("C:\\Data\\f.txt", "x"));
  std::string id = fileIdOf("C:\\Data\\f.txt");
  ASSERT_EQ(id.size(), 24u);
  struct Case {
    std::string id;
    std::string path;
    std::string err;
  } cases[] = {
      {id + "-0000000000000001", "C:\\x", "not a file ID or a path on a drive"},
      {id.substr(1), "C:\\x", "not a file ID or a path on a drive"},
      {id, "C:", "not a file ID or a path on a drive"},
      {id, "\\\\server\\share", "not a file ID or a path on a drive"},
      {"zz" + id.substr(2), "C:\\x", "parse file ID: \"zz" + id.substr(2, 6) + "\" is not a hexadecimal number"},
  };
  for (const auto& c : cases) {
    Where w = WhereIs(c.id, c.path);
    EXPECT_FALSE(w.found) << c.id;
    ASSERT_TRUE(w.err) << c.id;
    EXPECT_EQ(w.err->message(), c.err);
  }
  // Another volume's serial.
  std::string other = fmt::format("{:08x}", std::stoul(id.substr(0, 8), nullptr, 16) ^ 0x1u) + id.substr(8);
  // Flipping the lowest bit of the serial is sure to change it, while the file index still fits an
  // existing file, so only the comparison of serials can refuse this ID.
  Where w = WhereIs(other, "C:\\x");
  EXPECT_FALSE(w.found);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->message(), "the file ID is of another drive");
  // A drive that isn't there: couldn't check.
  w = WhereIs(id, "Q:\\x");
  // Here err is set, unlike for a deleted file: without the drive nothing can be said about the
  // file.
  EXPECT_FALSE(w.found);
  EXPECT_TRUE(w.err);
}

}  // namespace
}  // namespace veq::paths
