/*
 * Checks the lexical path functions against tables of inputs and expected results, covering drive,
 * UNC and device paths; nothing touches the file system.
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

namespace veq::winpath {
namespace {

TEST(WinPath, CleanJoinIsAbs) {
  struct Clean_ {
    const char* in;
    const char* want;
  } cleans[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/a//b/./c/..", "C:\\a\\b"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"a/../../b", "..\\b"},
      {"\\a\\..\\..", "\\"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv\\share\\x\\..", "\\\\srv\\share\\"},
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\y"},
      {"a\\..\\c:\\x", ".\\c:\\x"},  // never turns into a drive path
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports all failing rows, each with its input.
  for (const auto& c : cleans) EXPECT_EQ(Clean(c.in), c.want) << c.in;

  EXPECT_EQ(Join({"C:\\Program Files", "Tessivar", "veq.exe"}), "C:\\Program Files\\Tessivar\\veq.exe");
  // The separators on both sides of the joint merge into one.
  EXPECT_EQ(Join({"C:\\Data\\", "\\x"}), "C:\\Data\\x");
  EXPECT_EQ(Join({"", "a", "", "b"}), "a\\b");
  // No separator follows the colon: "C:\x" would name a different place.
  EXPECT_EQ(Join({"C:", "x"}), "C:x");
  EXPECT_EQ(Join({"", ""}), "");

  struct Abs {
    const char* in;
    bool want;
  } abs[] = {
      {"C:\\x", true}, {"c:/x", true}, {"C:x", false}, {"\\x", false},
      {"x", false},    {"", false},    {"\\\\srv\\share\\x", true}, {"\\\\?\\C:\\x", true},
  };
  for (const auto& c : abs) EXPECT_EQ(IsAbs(c.in), c.want) << c.in;
  EXPECT_EQ(VolumeName("\\\\srv\\share\\x"), "\\\\srv\\share");
  EXPECT_EQ(VolumeName("C:\\x"), "C:");
  // A root alone is not a volume.
  EXPECT_EQ(VolumeName("\\x"), "");
}

}  // namespace
}  // namespace veq::winpath
