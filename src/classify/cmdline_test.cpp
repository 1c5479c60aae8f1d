/*
 * Checks the text helpers on paths, command lines and signer names against fixed inputs, with no
 * fake process list set up. The looped tables print the failing input, so a broken row can be told
 * from its neighbours. Most rows pin an edge the rules lean on: an empty answer, the order of
 * folders, or letters and spaces that must not matter.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classify/classify.h"
#include "classify/cmdline.h"
#include "classify/testing/fakes.h"

namespace veq::classify {
namespace {

using Args = std::vector<std::string>;

TEST(SurrogateHosts, Table) {
  EXPECT_EQ(surrogateHosts("C:\\Windows\\System32\\DllHost.exe /Processid:{3e5fc7f9-9a51-4367-9063-a120244fbec7}"),
            "{3E5FC7F9-9A51-4367-9063-A120244FBEC7}");
  // The class id comes back in upper case because ElevationCLSIDs has upper-case keys and is
  // searched by exact text.
  EXPECT_EQ(surrogateHosts("dllhost.exe /PROCESSID:{x}"), "{X}");
  EXPECT_EQ(surrogateHosts("dllhost.exe /Processid:"), "");
  EXPECT_EQ(surrogateHosts("dllhost.exe"), "");
  EXPECT_TRUE(Surrogate("C:\\Windows\\System32\\DLLHOST.EXE"));
  // The whole file name has to match, so a longer name that merely starts with dllhost.exe is
  // refused.
  EXPECT_FALSE(Surrogate("C:\\Windows\\System32\\dllhost.exe.mui"));
}

// Options that take a value must swallow it: after "-X" the word "dev" is no script, and the
// answer is "script.py". After "--" even a name with a leading dash is the script, and an empty
// first argument ends the search instead of letting "s.py" through.
TEST(PythonScript, Table) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-u", "-X", "dev", "script.py"}, "script.py"},
      {{"-m", "pip"}, ""},
      {{"-mpip"}, ""},
      {{"-c", "print(1)"}, ""},
      {{"--", "-weird.py"}, "-weird.py"},
      {{"--"}, ""},
      {{"-"}, ""},
      {{"-W", "ignore", "-B", "C:\\x\\run.py", "arg"}, "C:\\x\\run.py"},
      {{"--check-hash-based-pycs", "always", "s.py"}, "s.py"},
      {{"", "s.py"}, ""},
      {{"-u"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pythonScript(c.args), c.want) << ::testing::PrintToString(c.args);
}

// The narrowest folder wins: a path in AppData\Local\Temp also lies in AppData and in the user
// folder, yet is called Temp.
TEST(UserFolder, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\Users\\bob\\AppData\\Local\\Temp\\x.exe", "your Temp folder"},
      {"C:\\Windows\\Temp\\x.exe", "your Temp folder"},
      {"C:\\Users\\bob\\Downloads\\game.exe", "your Downloads folder"},
      {"C:\\Users\\bob\\Desktop\\a.exe", "your Desktop"},
      {"C:\\Users\\bob\\AppData\\Roaming\\x\\a.exe", "your AppData folder"},
      {"C:\\ProgramData\\x\\a.exe", "the ProgramData folder (anyone can write there)"},
      {"D:\\games\\a.exe", "a folder you can write to"},
      {"C:\\USERS\\bob\\stuff\\a.exe", "your user folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(userFolder(c.path), c.want) << c.path;
}

TEST(DroppedScript, Table) {
  struct Case {
    std::string cmd, script, label;
  } cases[] = {
      {R"(python.exe C:\Users\bob\Desktop\run.py)", "C:\\Users\\bob\\Desktop\\run.py", "Desktop"},
      {R"(python.exe run.py)", "", ""},
      {R"(python.exe "C:\Users\bob\AppData\Local\Temp\x y\s.py")", "C:\\Users\\bob\\AppData\\Local\\Temp\\x y\\s.py",
       "Temp folder"},
      {R"(node.exe c:/users/bob/downloads/a.js)", "c:/users/bob/downloads/a.js", "Downloads folder"},
      {R"(node.exe C:\Users\bob\Downloads)", "C:\\Users\\bob\\Downloads", "Downloads folder"},  // a final "\" is added
      {R"(C:\Users\bob\Desktop\python.exe x.py)", "", ""},  // the program itself is skipped
      {R"(python.exe \\srv\share\Desktop\a.py)", "\\\\srv\\share\\Desktop\\a.py", "Desktop"},
      // Desktop comes before Downloads in table order, whatever the order in the path.
      {R"(python.exe C:\Users\bob\Downloads\Desktop\a.py)", "C:\\Users\\bob\\Downloads\\Desktop\\a.py", "Desktop"},
  };
  for (const auto& c : cases) {
    Dropped d = DroppedScript(c.cmd);
    EXPECT_EQ(d.script, c.script) << c.cmd;
    EXPECT_EQ(d.label, c.label) << c.cmd;
  }
}

TEST(SameCommandLine, Table) {
  EXPECT_TRUE(SameCommandLine("  C:\\X.exe --a  ", "c:\\x.exe --A"));
  EXPECT_FALSE(SameCommandLine("", ""));
  EXPECT_FALSE(SameCommandLine("   ", ""));
  // Only the ends are trimmed; spaces between arguments count.
  EXPECT_FALSE(SameCommandLine("a b", "a  b"));
}

TEST(SecurityVendor, Table) {
  using testing::Signed;
  EXPECT_EQ(SecurityVendor(Signed("Malwarebytes  INC.")), "Malwarebytes");
  EXPECT_EQ(SecurityVendor(Signed(" ESET,\tspol. s r.o. ")), "ESET");
  // This name is in the vendor table, so the empty answer comes from the signature not being
  // valid.
  EXPECT_EQ(SecurityVendor(Signed("Malwarebytes Inc.", false)), "");
  EXPECT_EQ(SecurityVendor(Signed("Someone Else Ltd")), "");
  EXPECT_EQ(SecurityVendor(Sig{}), "");
}

TEST(ScriptHost, Table) {
  EXPECT_TRUE(ScriptHost("C:\\Windows\\System32\\WScript.exe"));
  EXPECT_TRUE(ScriptHost("C:\\Python\\python.exe"));
  EXPECT_FALSE(ScriptHost("C:\\Windows\\notepad.exe"));
}

}  // namespace
}  // namespace veq::classify
