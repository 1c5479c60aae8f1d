/*
 * Checks the lookup tables, the splitting of paths, the placing of programs by folder, the glob
 * matcher and the turning of versioned paths into patterns. Most tests walk a local array of cases
 * and print the failing input; they use EXPECT, so one bad row doesn't hide the rows after it. The
 * Env tests take the fixed folders of TestEnv and change their own copy, while the DefaultEnv
 * tests need the machine root fixture around them. GeneralizePath is also checked through Glob,
 * since its result has to work as a pattern.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classify/classify.h"
#include "classify/glob.h"
#include "classify/internal.h"
#include "classify/tables.h"
#include "classify/testing/fakes.h"
#include "platform/testing/machine_root.h"

namespace veq::classify {
namespace {

using testing::TestEnv;

// The tables are sets and maps, so a name entered twice counts once and these sizes are counts of
// distinct entries. Adding or removing an entry means changing the number here as well.
TEST(Tables, SizesAndSpotChecks) {
  EXPECT_EQ(Shells.size(), 5u);
  EXPECT_EQ(ServiceHosts.size(), 10u);
  EXPECT_EQ(ChangerTools.size(), 10u);
  EXPECT_EQ(ProtectedNames.size(), 15u);
  EXPECT_EQ(LOLBins.size(), 33u);
  EXPECT_EQ(AbusedTools.size(), 59u);
  EXPECT_EQ(Runtimes.size(), 25u);
  EXPECT_EQ(SecurityVendors.size(), 57u);
  EXPECT_EQ(AutoElevators.size(), 9u);
  EXPECT_EQ(ElevationCLSIDs.size(), 5u);
  EXPECT_EQ(HijackPoints.size(), 9u);
  EXPECT_EQ(CodingAgents.size(), 9u);
  EXPECT_EQ(AgentExes.size(), 12u);  // claude.exe is listed by two rows
  EXPECT_TRUE(AbusedTools.contains("more.com"));
  // The folder is dropped and the case folded before the lookup. The next check shows that the
  // whole file name must be equal: "cmd.exe.bak" merely begins with a listed name.
  EXPECT_TRUE(Has(Shells, "C:\\Windows\\System32\\CMD.EXE"));
  EXPECT_FALSE(Has(Shells, "C:\\tools\\cmd.exe.bak"));
}

// Entries are picked by position, so reordering HijackPoints breaks this test even when no entry
// changed. The second check covers the form with a value name, which is put in brackets after the
// key.
TEST(Tables, HijackPointPlaces) {
  EXPECT_EQ(HijackPoints[0].Where(), "HKCU\\Software\\Classes\\ms-settings\\Shell\\Open\\command");
  EXPECT_EQ(HijackPoints[7].Where(), "HKCU\\Environment (windir)");
}

// A file directly under a drive keeps the separator, giving "C:\" and not "C:", which would mean
// the current folder of that drive. Forward slashes come back as backslashes in the folder, letter
// case is kept, and a path without a folder gives ".".
TEST(Tables, PathParts) {
  struct Case {
    std::string path, file, folder;
  } cases[] = {
      {"C:\\Users\\bob\\Downloads\\Game.EXE", "Game.EXE", "C:\\Users\\bob\\Downloads"},
      {"C:\\a.exe", "a.exe", "C:\\"},
      {"c:/users/x/tool.exe", "tool.exe", "c:\\users\\x"},
      {"tool.exe", "tool.exe", "."},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileName(c.path), c.file) << c.path;
    EXPECT_EQ(folderOf(c.path), c.folder) << c.path;
  }
  EXPECT_EQ(baseName("C:\\X\\Tool.EXE"), "tool.exe");
}

TEST(Env, Expand) {
  Env e = TestEnv();
  EXPECT_EQ(e.expand("%ProgramData%\\x\\%ProgramFiles%\\%SystemRoot%"),
            "C:\\ProgramData\\x\\C:\\Program Files\\C:\\Windows");
  // Names are matched exactly as written; other percent names stay.
  EXPECT_EQ(e.expand("%programdata%\\a"), "%programdata%\\a");
  // The unknown name %windir% stays as it is. In "%%ProgramData%" the first percent sign stays as
  // text and the second one opens the name, so one sign is left before the expanded folder.
  EXPECT_EQ(e.expand("%windir%\\%%ProgramData%"), "%windir%\\%C:\\ProgramData");
  // One pass: an expanded value is not expanded again.
  e.ProgramData = "%SystemRoot%";
  EXPECT_EQ(e.expand("%ProgramData%"), "%SystemRoot%");
}

// The rows pin down which rule wins. Temp, Tasks and the colour folder lie inside C:\Windows yet
// count as writable, and pid 4 gives locNone even for a Windows path. A bare "SYSTEM" in either
// case gives locNone, but a bare "x.exe" is writable.
TEST(Env, Locate) {
  Env e = TestEnv();
  struct Case {
    std::string path;
    std::uint32_t pid;
    location want;
  } cases[] = {
      {"C:\\Windows\\System32\\notepad.exe", 100, locWindows},
      {"c:\\windows\\temp\\x.exe", 100, locWritable},
      {"C:\\Windows\\System32\\spool\\drivers\\color\\x.exe", 100, locWritable},
      {"C:\\Windows\\Tasks\\x.exe", 100, locWritable},
      {"C:\\Windows", 100, locWritable},  // not strictly inside
      {"C:\\Program Files\\App\\app.exe", 100, locProgramFiles},
      {"C:\\Program Files (x86)\\App\\app.exe", 100, locProgramFiles},
      {"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.1-0\\MsMpEng.exe", 100, locProgramFiles},
      {"C:\\ProgramData\\Other\\x.exe", 100, locWritable},
      {"C:\\Users\\bob\\x.exe", 100, locWritable},
      {"D:\\x.exe", 100, locWritable},
      {"x.exe", 100, locWritable},
      {"C:\\Windows\\System32\\notepad.exe", 4, locNone},
      {"", 100, locNone},
      {"SYSTEM", 100, locNone},
      {"system", 1, locNone},
  };
  for (const auto& c : cases) EXPECT_EQ(e.locate(c.path, c.pid), c.want) << c.path << " pid " << c.pid;

  // An empty folder setting must match nothing. If it were taken as a prefix of every path,
  // "x.exe" would come out as locProgramFiles.
  e.ProgramFilesX86.clear();
  EXPECT_EQ(e.locate("C:\\Program Files (x86)\\App\\app.exe", 100), locWritable);
  EXPECT_EQ(e.locate("x.exe", 100), locWritable);
}

TEST(Env, LocateAsksWhoMayChangeOnlyOffTheWindowsDrive) {
  Env e = TestEnv();
  std::vector<std::string> asked;
  e.AdminOnly = [&](std::string_view path) {
    asked.emplace_back(path);
    return path.starts_with("Z:\\usr\\");
  };
  EXPECT_EQ(e.locate("Z:\\usr\\bin\\cat", 100), locProgramFiles);
  EXPECT_EQ(e.locate("Z:\\tmp\\x\\cat", 100), locWritable);
  EXPECT_EQ(e.locate("d:/usr/x.exe", 100), locWritable);
  // The Windows drive keeps its folder rules: a person's folder is theirs whoever the model's owner.
  EXPECT_EQ(e.locate("C:\\Users\\bob\\x.exe", 100), locWritable);
  EXPECT_EQ(e.locate("x.exe", 100), locWritable);
  // Five paths were located but three were asked about: the one on C: and the one without a drive
  // are settled by folder rules alone. The paths arrive as written, with their slashes and case
  // unchanged.
  EXPECT_EQ(asked, (std::vector<std::string>{"Z:\\usr\\bin\\cat", "Z:\\tmp\\x\\cat", "d:/usr/x.exe"}));
}

class DefaultEnvTest : public veq::testing::MachineRootFixture {};

TEST_F(DefaultEnvTest, TheHostsOwnProgramsAreTheMachines) {
  // Only Env is filled in; the classifier's function values stay unset, so these checks rest on
  // the folders and on what DefaultEnv supplies.
  Classifier c;
  c.Env = DefaultEnv();
  EXPECT_EQ(c.Env.locate("Z:\\usr\\bin\\cat", 100), locProgramFiles);
  EXPECT_FALSE(c.UserWritable("Z:\\usr\\bin\\python3"));
  EXPECT_TRUE(c.UserWritable("C:\\Users\\alex\\Downloads\\cat"));
  // The temporary folder lets everyone add files: what lies there is anybody's.
  EXPECT_TRUE(c.UserWritable("Z:\\tmp"));
}

TEST_F(DefaultEnvTest, FromMachineValues) {
  Env e = DefaultEnv();
  EXPECT_EQ(e.WinDir, "C:\\Windows");
  EXPECT_EQ(e.WinTemp, "C:\\Windows\\Temp");
  EXPECT_EQ(e.ProgramFiles, "C:\\Program Files");
  EXPECT_EQ(e.ProgramFilesX86, "C:\\Program Files (x86)");
  EXPECT_EQ(e.ProgramData, "C:\\ProgramData");
}

// One star stays inside a folder, two stars cross folders, and a question mark takes exactly one
// character other than a separator. Slashes of both kinds are equal, case is folded and
// regular-expression signs are plain text. Glob doesn't expand %ProgramFiles%, so a pattern must
// go through Env::expand first. "C:\**\y.exe" needs both separators, hence no match for
// "C:\y.exe".
TEST(Glob, Table) {
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"C:\\Users\\*\\AppData\\Local\\Temp\\*.exe", "c:/users/bob/appdata/local/temp/a.exe", true},
      {"C:\\Users\\*\\AppData\\Local\\Temp\\*.exe", "C:\\Users\\bob\\AppData\\Local\\Temp\\x\\a.exe", false},
      {"C:\\Users\\*\\AppData\\Local\\Temp\\**.exe", "C:\\Users\\bob\\AppData\\Local\\Temp\\x\\a.exe", true},
      {"a.exe", "abexe", false},
      {"a+b.exe", "a+b.exe", true},
      {"a+b.exe", "aab.exe", false},
      {"(x)|[y]^$.exe", "(X)|[Y]^$.EXE", true},
      {"%ProgramFiles%\\x.exe", "C:\\Program Files\\x.exe", false},
      {"%ProgramFiles%\\x.exe", "%programfiles%\\X.exe", true},
      {"C:\\a?c.exe", "C:\\abc.exe", true},
      {"C:\\a?c.exe", "C:\\a\\c.exe", false},
      {"C:\\a?c.exe", "C:\\ac.exe", false},
      {"C:\\a?c.exe", "C:\\a\xC3\xA9" "c.exe", true},  // one character, two bytes
      {"C:\\***.exe", "C:\\x\\y.exe", true},
      {"C:\\**\\y.exe", "C:\\y.exe", false},
      {"C:/tools/*.exe", "C:\\Tools\\t.exe", true},
      {"C:\\x.exe", "C:\\x.exe\\more", false},  // anchored at both ends
      {"C:\\x.exe", "D:\\C:\\x.exe", false},
      {"C:\\\xC3\x89T\xC3\x89\\*", "c:\\\xC3\xA9t\xC3\xA9\\a", true},  // non-ASCII letters fold too
      {"C:\\x*", "C:\\x\xFF", true},  // invalid UTF-8 in a path is one character
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
}

TEST(Glob, CompiledPatternsAreCappedAndStillMatch) {
  // Three times as many distinct patterns as the cache may hold, so the limit is reached and
  // passed. The size is checked after each one, not just at the end.
  const std::size_t n = kMaxCachedGlobs * 3;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string pattern = "C:\\Tools\\*\\app" + std::to_string(i) + ".exe";
    ASSERT_TRUE(Glob(pattern, "C:\\Tools\\v2\\APP" + std::to_string(i) + ".exe")) << pattern;
    ASSERT_LE(cachedGlobs(), kMaxCachedGlobs) << i;
  }
  // The first pattern has to give right answers whether or not it is still held, and the star must
  // still stop at a separator.
  EXPECT_TRUE(Glob("C:\\Tools\\*\\app0.exe", "C:\\Tools\\x\\app0.exe"));
  EXPECT_FALSE(Glob("C:\\Tools\\*\\app0.exe", "C:\\Tools\\x\\y\\app0.exe"));
}

TEST(Glob, LongPathsAreLinear) {
  // A path of the longest Windows length against patterns that backtracking engines choke on.
  std::string path = "C:\\" + std::string(32760, 'a');
  EXPECT_TRUE(Glob("C:\\*a*a*a*a*a*a*a*a*a*a*a*a*", path));
  // No "b" occurs in the path, so the match must fail. A backtracking matcher would try the ways
  // of sharing the letters among the stars; no time is measured here, so it would show up as a
  // test that doesn't finish.
  EXPECT_FALSE(Glob("C:\\*a*a*a*a*a*a*a*a*a*a*a*a*b", path));
  EXPECT_FALSE(Glob("**\\**\\**\\**\\**\\**\\**b", path));
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "\\ab";
  EXPECT_TRUE(Glob("**\\ab", "C:" + deep));
  // The single star can't cross a separator, so this pattern fits just two elements after the
  // drive, while the path has 5000.
  EXPECT_FALSE(Glob("C:\\*\\ab", "C:" + deep));
}

// Only folder elements are generalised; the file name keeps its version, as "tool-2.0.exe" shows.
// Text before the version stays, so "v1_2" becomes "v*", while "4.18.24090.11-0" becomes a lone
// star, suffix included.
TEST(GeneralizePath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\bob\\AppData\\Local\\app-1.2.3\\app.exe", "C:\\Users\\bob\\AppData\\Local\\app-*\\app.exe"},
      {"C:\\tools\\tool-2.0.exe", "C:\\tools\\tool-2.0.exe"},
      {"C:\\p\\4.18.24090.11-0\\x\\v1_2\\b.exe", "C:\\p\\*\\x\\v*\\b.exe"},
      {"C:\\p\\12\\b.exe", "C:\\p\\12\\b.exe"},  // a lone number is no version
      {"tool-2.0.exe", "tool-2.0.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(GeneralizePath(c.in), c.want) << c.in;
  // The result is a pattern that matches the next version.
  EXPECT_TRUE(Glob(GeneralizePath("C:\\Users\\bob\\AppData\\Local\\app-1.2.3\\app.exe"),
                   "C:\\Users\\bob\\AppData\\Local\\app-1.3.0\\app.exe"));
}

}  // namespace
}  // namespace veq::classify
