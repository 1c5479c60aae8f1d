/*
 * Checks how machine folder values are read, defaulted, expanded and turned into a process
 * environment. The first tests pass hand-built records and maps straight to the functions; those
 * on the SysenvMachine fixture edit a test machine's registry and folders and then read them back.
 * Machine() keeps its first result for the whole process, so tests that edit the registry call
 * detail::readMachine, which reads afresh. The CleanProcess tests at the end change the real
 * process environment, which EnvironmentGuard puts back, and take their expected Path from
 * Defaults(Machine()) instead of a literal.
 */
#include "sysenv/sysenv.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"

namespace veq::sysenv {
namespace {

// Serves two purposes: its own values give ProgramData and Public, and its subkeys, named by SID,
// give the profile folders.
constexpr const char* kProfileList = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char* kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
// Supplies Path, PATHEXT and PSModulePath, and its other values act as variables that Path entries
// may refer to.
constexpr const char* kSessionEnv = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kCIPolicy = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";

// A percent sign with no partner is literal text, but two in a row form a reference with an empty
// name, which fails like an unknown one; "%%" is no escape. A failure also discards what was
// already expanded: "%SystemRoot%%Nope%" gives empty text, not "C:\Windows".
TEST(Expand, Table) {
  // Odd's value looks like a reference itself. Expansion is a single pass, so "%Odd%\x" gives
  // "%SystemRoot%\x" and not "C:\Windows\x".
  VarMap vars{{"SystemRoot", "C:\\Windows"}, {"ProgramFiles", "C:\\Program Files"}, {"Odd", "%SystemRoot%"}};
  struct Case {
    const char* name;
    const char* text;
    const char* want;
    bool ok;
  } cases[] = {
      {"plain", "C:\\x", "C:\\x", true},
      {"empty", "", "", true},
      {"capitals", "%SYSTEMROOT%\\system32", "C:\\Windows\\system32", true},
      {"exact", "%SystemRoot%", "C:\\Windows", true},
      {"two refs", "%ProgramFiles%;%systemroot%", "C:\\Program Files;C:\\Windows", true},
      {"unknown", "a%Nope%b", "", false},
      {"unknown after good", "%SystemRoot%%Nope%", "", false},
      {"lone percent", "100% sure", "100% sure", true},
      {"lone percent after ref", "%SystemRoot% 5%", "C:\\Windows 5%", true},
      {"empty name", "a%%b", "", false},
      {"value not rescanned", "%Odd%\\x", "%SystemRoot%\\x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, ok] = Expand(c.text, vars);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

// Both keys are equal once case is ignored, so a lookup that only folded case would return the
// same value for both names.
TEST(Expand, ExactNameWinsOverFolded) {
  VarMap vars{{"Foo", "exact"}, {"FOO", "upper"}};
  EXPECT_EQ(Expand("%FOO%", vars).text, "upper");
  EXPECT_EQ(Expand("%Foo%", vars).text, "exact");
  // Unicode simple case folding for names outside ASCII.
  VarMap uni{{"Über", "u"}};
  // With ASCII-only folding, "Ü" and "ü" would stay different and the reference would fail as
  // unknown.
  EXPECT_EQ(Expand("%ÜBER%", uni), (Expanded{"u", true}));
}

// A failing reference costs its own entry, not the whole list. The mixed case splits into six
// entries: three are empty, %Nope%\b fails, and the two good ones are joined again without stray
// separators. %Empty% is a known variable, but its entry expands to nothing and is dropped as
// well.
TEST(ExpandList, KeepsOnlyGoodNonEmptyEntries) {
  VarMap vars{{"SystemRoot", "C:\\Windows"}, {"Empty", ""}};
  struct Case {
    const char* name;
    const char* list;
    const char* want;
  } cases[] = {
      {"mixed", ";%SystemRoot%\\a;;%Nope%\\b;%SYSTEMROOT%\\c;", "C:\\Windows\\a;C:\\Windows\\c"},
      {"expands to nothing", "%Empty%;x", "x"},
      {"nothing kept", ";%Nope%;", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpandList(c.list, vars), c.want);
  }
}

// With nothing given, the values build on each other: SystemRoot falls back to C:\Windows, its
// drive gives C:, the drive gives ProgramData, Public and both Program Files folders, and those
// give the Common Files folders.
TEST(Defaults, EmptyRecordGetsTheDriveDefaults) {
  Values d = Defaults(Values{});
  EXPECT_EQ(d.SystemRoot, "C:\\Windows");
  EXPECT_EQ(d.SystemDrive, "C:");
  EXPECT_EQ(d.ProgramData, "C:\\ProgramData");
  EXPECT_EQ(d.Public, "C:\\Users\\Public");
  EXPECT_EQ(d.ProgramFiles, "C:\\Program Files");
  EXPECT_EQ(d.ProgramFilesX86, "C:\\Program Files (x86)");
  EXPECT_EQ(d.CommonFiles, "C:\\Program Files\\Common Files");
  EXPECT_EQ(d.CommonFilesX86, "C:\\Program Files (x86)\\Common Files");
  // The comparison is exact, so the mix of "system32" and "System32" and the trailing backslash
  // are part of the expected default.
  EXPECT_EQ(d.Path,
            "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\");
  EXPECT_EQ(d.PathExt, ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  EXPECT_EQ(d.PSModulePath,
            "C:\\Program Files\\WindowsPowerShell\\Modules;C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\Modules");
}

TEST(Defaults, FillsFromTheFieldsBefore) {
  Values onD;
  onD.SystemRoot = "D:\\WinNT";
  Values noColon;
  // A network path has no drive letter to take, so SystemDrive falls back to "C:".
  noColon.SystemRoot = "\\\\server\\win";
  Values pf;
  pf.ProgramFiles = "E:\\Apps";
  pf.Path = "X:\\bin";

  Values d = Defaults(onD);
  EXPECT_EQ(d.SystemDrive, "D:");
  EXPECT_EQ(d.ProgramData, "D:\\ProgramData");
  EXPECT_EQ(d.ProgramFilesX86, "D:\\Program Files (x86)");
  // Eighteen characters are exactly the first entry with its separator, which shows that the list
  // follows the given SystemRoot.
  EXPECT_EQ(d.Path.substr(0, 18), "D:\\WinNT\\system32;");

  EXPECT_EQ(Defaults(noColon).SystemDrive, "C:");

  Values p = Defaults(pf);
  EXPECT_EQ(p.ProgramFiles, "E:\\Apps");
  EXPECT_EQ(p.CommonFiles, "E:\\Apps\\Common Files");
  // The x86 folder is built from the system drive, not from ProgramFiles, so moving one to E:
  // leaves the other on C:.
  EXPECT_EQ(p.ProgramFilesX86, "C:\\Program Files (x86)");
  EXPECT_EQ(p.Path, "X:\\bin");
  // The 35th character is the "C" that starts the second entry: that entry follows SystemRoot,
  // while the first follows ProgramFiles.
  EXPECT_EQ(p.PSModulePath.substr(0, 35), "E:\\Apps\\WindowsPowerShell\\Modules;C");
  // The caller's record is untouched.
  EXPECT_TRUE(pf.SystemRoot.empty());
}

// Eight fields give twelve names because SystemRoot, ProgramData, ProgramFiles and CommonFiles
// each appear under two.
TEST(Vars, TwelveNamesAsTheFieldsStand) {
  Values v;
  v.SystemRoot = "R";
  v.SystemDrive = "D";
  v.ProgramData = "PD";
  v.Public = "PU";
  v.ProgramFiles = "PF";
  v.ProgramFilesX86 = "PF86";
  v.CommonFiles = "CF";
  v.CommonFilesX86 = "CF86";
  // Path is set to show that search paths stay out of the map; the exact comparison below would
  // fail on an extra name.
  v.Path = "nope";
  VarMap want{{"SystemRoot", "R"},         {"windir", "R"},
              {"SystemDrive", "D"},        {"ProgramData", "PD"},
              {"ALLUSERSPROFILE", "PD"},   {"PUBLIC", "PU"},
              {"ProgramFiles", "PF"},      {"ProgramW6432", "PF"},
              {"ProgramFiles(x86)", "PF86"}, {"CommonProgramFiles", "CF"},
              {"CommonProgramW6432", "CF"}, {"CommonProgramFiles(x86)", "CF86"}};
  EXPECT_EQ(Vars(v), want);
  // An empty field keeps its name in the map with an empty value; if the name were left out, at()
  // would throw.
  EXPECT_EQ(Vars(Values{}).at("PUBLIC"), "");
}

// The runtime families match by prefix including the underscore, so DOTNET_X goes while DOTNET and
// CORE stay, and the prefix must start the name, so MY_COR_X stays. VEQ_USER is matched as a whole
// name, so VEQ_USERS stays. Case is ignored throughout.
TEST(Dropped, Table) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"COR_PROFILER", true},       {"cor_enable_profiling", true}, {"CORECLR_PROFILER_PATH", true},
      {"COMPLUS_Version", true},    {"DOTNET_STARTUP_HOOKS", true}, {"dotnet_x", true},
      {"__COMPAT_LAYER", true},     {"__compat_layer", true},       {"__PSLockdownPolicy", true},
      {"__PSLOCKDOWNPOLICY", true}, {"VEQ_USER", true},             {"veq_user", true},
      {"CORE", false},              {"DOTNET", false},              {"PATH", false},
      {"VEQ_USERS", false},         {"MY_COR_X", false},            {"Temp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::dropped(c.name), c.want) << c.name;
}

// Entries to be replaced are matched without regard to case, so "path" and "windir" lose their old
// values. With no profile given, USERPROFILE and TEMP pass through untouched, as do "NOEQUALS" and
// "=", which have no usable name.
TEST(Clean, KeepsOthersDropsTuningAppendsMachineNames) {
  Values v = Defaults(Values{});
  v.Path = "C:\\Windows\\system32;C:\\Tools";
  std::vector<std::string> env = {
      "=C:=C:\\Users\\ann",  "path=C:\\evil",          "COR_PROFILER={x}", "NOEQUALS",
      "HOME_COLOR=blue",     "USERPROFILE=C:\\old",    "TEMP=C:\\oldtmp",  "DOTNET_X=1",
      "windir=C:\\fake",     "=",
  };
  // Kept entries come first in their old order, then the machine names sorted without regard to
  // case. In plain byte order PSModulePath would come before Path. ComSpec has no field of its own
  // and is built from SystemRoot.
  std::vector<std::string> want = {
      "=C:=C:\\Users\\ann",
      "NOEQUALS",
      "HOME_COLOR=blue",
      "USERPROFILE=C:\\old",
      "TEMP=C:\\oldtmp",
      "=",
      "ALLUSERSPROFILE=C:\\ProgramData",
      "CommonProgramFiles=C:\\Program Files\\Common Files",
      "CommonProgramFiles(x86)=C:\\Program Files (x86)\\Common Files",
      "CommonProgramW6432=C:\\Program Files\\Common Files",
      "ComSpec=C:\\Windows\\system32\\cmd.exe",
      "Path=C:\\Windows\\system32;C:\\Tools",
      "PATHEXT=.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC",
      "ProgramData=C:\\ProgramData",
      "ProgramFiles=C:\\Program Files",
      "ProgramFiles(x86)=C:\\Program Files (x86)",
      "ProgramW6432=C:\\Program Files",
      "PSModulePath=C:\\Program Files\\WindowsPowerShell\\Modules;C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\Modules",
      "PUBLIC=C:\\Users\\Public",
      "SystemDrive=C:",
      "SystemRoot=C:\\Windows",
      "windir=C:\\Windows",
  };
  EXPECT_EQ(Clean(env, "", v), want);
}

// A profile folder adds five names to the replaced set: APPDATA, LOCALAPPDATA, TEMP, TMP and
// USERPROFILE. They are sorted in among the machine names, not appended as a second block, and the
// old "tmp" and "AppData" entries go whatever their case.
TEST(Clean, ProfileReplacesThePersonNamesInOrder) {
  std::vector<std::string> env = {"tmp=C:\\x", "AppData=C:\\y", "KEEP=1"};
  auto out = Clean(env, "C:\\Users\\ann", Values{});
  std::vector<std::string> names;
  for (const auto& e : out) names.push_back(e.substr(0, e.find('=')));
  std::vector<std::string> want = {
      "KEEP",         "ALLUSERSPROFILE", "APPDATA",          "CommonProgramFiles", "CommonProgramFiles(x86)",
      "CommonProgramW6432", "ComSpec",   "LOCALAPPDATA",     "Path",               "PATHEXT",
      "ProgramData",  "ProgramFiles",    "ProgramFiles(x86)", "ProgramW6432",      "PSModulePath",
      "PUBLIC",       "SystemDrive",     "SystemRoot",       "TEMP",               "TMP",
      "USERPROFILE",  "windir",
  };
  EXPECT_EQ(names, want);
  auto has = [&](const std::string& e) { return std::find(out.begin(), out.end(), e) != out.end(); };
  EXPECT_TRUE(has("APPDATA=C:\\Users\\ann\\AppData\\Roaming"));
  EXPECT_TRUE(has("LOCALAPPDATA=C:\\Users\\ann\\AppData\\Local"));
  EXPECT_TRUE(has("TEMP=C:\\Users\\ann\\AppData\\Local\\Temp"));
  EXPECT_TRUE(has("TMP=C:\\Users\\ann\\AppData\\Local\\Temp"));
  EXPECT_TRUE(has("USERPROFILE=C:\\Users\\ann"));
}

// Each test needs the default image afresh, since several delete whole keys that later ones expect
// to find.
class SysenvMachine : public testing::MachineRootFixture {};

TEST_F(SysenvMachine, ReadMachineFromTheDefaultImage) {
  Values v = detail::readMachine();
  EXPECT_EQ(v.SystemRoot, "C:\\Windows");
  EXPECT_EQ(v.SystemDrive, "C:");
  EXPECT_EQ(v.ProgramData, "C:\\ProgramData");
  EXPECT_EQ(v.Public, "C:\\Users\\Public");
  EXPECT_EQ(v.ProgramFiles, "C:\\Program Files");
  EXPECT_EQ(v.ProgramFilesX86, "C:\\Program Files (x86)");
  EXPECT_EQ(v.CommonFiles, "C:\\Program Files\\Common Files");
  EXPECT_EQ(v.CommonFilesX86, "C:\\Program Files (x86)\\Common Files");
  // The OpenSSH entry is absent from the list Defaults builds, so this match shows the value was
  // read and not filled in.
  EXPECT_EQ(v.Path,
            "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\;C:\\Windows\\System32\\OpenSSH\\");
  EXPECT_EQ(v.PathExt, ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  EXPECT_EQ(v.PSModulePath,
            "C:\\Program Files\\WindowsPowerShell\\Modules;C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\Modules");
}

TEST_F(SysenvMachine, ReadMachineDerivesOnlyAbsoluteExpandableValues) {
  using platform::RegValue;
  // The "." step is removed when the path is normalized, giving C:\Apps\64.
  ASSERT_TRUE(platform::RegSetValue(kCurrentVersion, RegValue::String("ProgramFilesDir", "%SystemDrive%\\Apps\\.\\64", true)));
  ASSERT_TRUE(platform::RegSetValue(kCurrentVersion, RegValue::String("ProgramFilesDir (x86)", "Apps32")));  // relative
  ASSERT_TRUE(platform::RegSetValue(kCurrentVersion, RegValue::String("CommonFilesDir", "%Nope%\\Common")));
  ASSERT_TRUE(platform::RegSetValue(kCurrentVersion, RegValue::Dword("CommonFilesDir (x86)", 7)));  // not a string
  // Expands to C:\Program Files\..\Data and so to C:\Data. Had the ProgramFilesDir set above been
  // used, the result would be C:\Apps\Data.
  ASSERT_TRUE(platform::RegSetValue(kProfileList, RegValue::String("ProgramData", "%ProgramFiles%\\..\\Data", true)));
  ASSERT_TRUE(platform::RegDeleteValue(kProfileList, "Public"));
  // Session values: one refers to another value (left unresolved, so it fails and is not a name),
  // one refers to a folder name, and one would shadow a folder name under another case (ignored).
  ASSERT_TRUE(platform::RegSetValue(kSessionEnv, RegValue::String("ToolsDir", "%ProgramFiles%\\Tools", true)));
  ASSERT_TRUE(platform::RegSetValue(kSessionEnv, RegValue::String("Chained", "%ToolsDir%\\bin", true)));
  // Expansion prefers an exact name, so if this value entered the map, "%programfiles%\bin" in
  // Path would become D:\Shadow\bin.
  ASSERT_TRUE(platform::RegSetValue(kSessionEnv, RegValue::String("programfiles", "D:\\Shadow")));
  // Of the seven entries four survive: %SystemRoot%, %ToolsDir%, %OS%, which comes from the
  // default image, and %programfiles%\bin. The empty one, %Chained% and %UNKNOWN% are dropped.
  ASSERT_TRUE(platform::RegSetValue(
      kSessionEnv, RegValue::String("Path", "%SystemRoot%;;%ToolsDir%;%Chained%;%OS%;%UNKNOWN%;%programfiles%\\bin", true)));
  ASSERT_TRUE(platform::RegSetValue(kSessionEnv, RegValue::String("PATHEXT", "%X%;.EXE")));
  ASSERT_TRUE(platform::RegDeleteValue(kSessionEnv, "PSModulePath"));

  Values v = detail::readMachine();
  EXPECT_EQ(v.ProgramFiles, "C:\\Apps\\64");
  // An unusable value reads as empty, not as its raw text, so that Defaults can fill the field
  // later.
  EXPECT_EQ(v.ProgramFilesX86, "");
  EXPECT_EQ(v.CommonFiles, "");
  EXPECT_EQ(v.CommonFilesX86, "");
  // The profile-list values expand against the drive defaults only, not the ProgramFilesDir just read.
  EXPECT_EQ(v.ProgramData, "C:\\Data");
  EXPECT_EQ(v.Public, "");
  // The session map holds the folders as now known (C:\Apps\64) and the key's own values.
  EXPECT_EQ(v.Path, "C:\\Windows;C:\\Apps\\64\\Tools;Windows_NT;C:\\Apps\\64\\bin");
  // PATHEXT is taken as stored. Run through ExpandList, it would lose the %X% entry and become
  // ".EXE".
  EXPECT_EQ(v.PathExt, "%X%;.EXE");
  EXPECT_EQ(v.PSModulePath, "");
}

TEST_F(SysenvMachine, ReadMachineWithNothingReadable) {
  ASSERT_TRUE(platform::RegDeleteTree(kProfileList));
  ASSERT_TRUE(platform::RegDeleteTree(kCurrentVersion));
  ASSERT_TRUE(platform::RegDeleteTree(kSessionEnv));
  // SystemRoot does not come from the deleted keys, so the folder itself must go too before the
  // field reads as empty.
  testing::RemoveTree(Host("C:\\Windows"));

  Values v = detail::readMachine();
  Values want;
  want.SystemDrive = "C:";
  EXPECT_EQ(v, want);
  Values d = Defaults(v);
  EXPECT_EQ(d.SystemRoot, "C:\\Windows");
  EXPECT_EQ(d.ProgramData, "C:\\ProgramData");
  EXPECT_EQ(d.PathExt, ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
}

TEST_F(SysenvMachine, ProfileDir) {
  using platform::RegValue;
  std::string ann = std::string(kProfileList) + "\\S-1-5-21-1-2-3-1001";
  ASSERT_TRUE(platform::RegSetValue(ann, RegValue::String("ProfileImagePath", "%SystemDrive%\\Users\\ann", true)));
  std::string rel = std::string(kProfileList) + "\\S-1-5-21-1-2-3-1002";
  ASSERT_TRUE(platform::RegSetValue(rel, RegValue::String("ProfileImagePath", "Users\\bob")));
  std::string bad = std::string(kProfileList) + "\\S-1-5-21-1-2-3-1003";
  // HOMEDRIVE is not among the machine's variables, so the reference fails even where the process
  // has such a variable.
  ASSERT_TRUE(platform::RegSetValue(bad, RegValue::String("ProfileImagePath", "%HOMEDRIVE%\\Users\\cy", true)));
  std::string none = std::string(kProfileList) + "\\S-1-5-21-1-2-3-1004";
  ASSERT_TRUE(platform::RegCreateKey(none));

  // The SID becomes part of a registry key path, so text with separators must give an empty
  // result, even when the path it spells would lead to an existing entry such as S-1-5-18.
  struct Case {
    const char* sid;
    const char* want;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", "C:\\Users\\ann"},
      {"S-1-5-18", "C:\\Windows\\system32\\config\\systemprofile"},
      {"S-1-5-21-1-2-3-1002", ""},  // relative
      {"S-1-5-21-1-2-3-1003", ""},  // unknown variable
      {"S-1-5-21-1-2-3-1004", ""},  // no value
      {"S-1-5-21-1-2-3-9999", ""},  // no key
      {"", ""},
      {"S-1-5-21-1-2-3-1001\\..\\S-1-5-18", ""},
      {"..\\..", ""},
      {"S-1-5-21/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileDir(c.sid), c.want) << c.sid;

  platform::Token t;
  t.userSid = *platform::Sid::Parse("S-1-5-21-1-2-3-1001");
  EXPECT_EQ(TokenProfile(t), "C:\\Users\\ann");
  // A default token carries no user SID, which gives an empty folder and not an error.
  EXPECT_EQ(TokenProfile(platform::Token{}), "");
}

TEST_F(SysenvMachine, Profiles) {
  auto person = AddPerson("ann", 1001);
  auto all = Profiles();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at(person.sid.str()), "C:\\Users\\ann");
  EXPECT_EQ(all->at("S-1-5-18"), "C:\\Windows\\system32\\config\\systemprofile");
  EXPECT_EQ(all->at("S-1-5-20"), "C:\\Windows\\ServiceProfiles\\NetworkService");

  // A missing list and an empty one are different answers: nullopt when the key is gone, an empty
  // map when it exists without entries.
  ASSERT_TRUE(platform::RegDeleteTree(kProfileList));
  EXPECT_FALSE(Profiles());
  ASSERT_TRUE(platform::RegCreateKey(kProfileList));
  auto empty = Profiles();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SysenvMachine, SmartAppControlAndSMode) {
  using platform::RegValue;
  // The number decides, whether stored as DWORD or QWORD: 1 is on, 2 is evaluating, and both 0 and
  // the unlisted 7 count as off. A string "1" is not converted and reads as unknown, like an
  // absent value.
  struct Case {
    const char* name;
    std::optional<RegValue> value;
    const char* sac;
  } cases[] = {
      {"off", RegValue::Dword("VerifiedAndReputablePolicyState", 0), "off"},
      {"on", RegValue::Dword("VerifiedAndReputablePolicyState", 1), "on"},
      {"evaluating", RegValue::Qword("VerifiedAndReputablePolicyState", 2), "evaluating"},
      {"other number", RegValue::Dword("VerifiedAndReputablePolicyState", 7), "off"},
      {"text", RegValue::String("VerifiedAndReputablePolicyState", "1"), ""},
      {"absent", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RegDeleteValue(kCIPolicy, "VerifiedAndReputablePolicyState");
    // The value is deleted first because the absent case writes nothing and would otherwise read
    // the string left by the case before it.
    if (c.value) {
      ASSERT_TRUE(platform::RegSetValue(kCIPolicy, *c.value));
    }
    EXPECT_EQ(SmartAppControl(), c.sac);
  }
  ASSERT_TRUE(platform::RegDeleteTree(kCIPolicy));
  EXPECT_EQ(SmartAppControl(), "");

  // Exactly 1 means S mode; 2 does not. There is no unknown result here, so text and absent values
  // give false.
  struct SCase {
    const char* name;
    std::optional<RegValue> value;
    bool want;
  } scases[] = {
      {"one", RegValue::Dword("SkuPolicyRequired", 1), true},
      {"one as qword", RegValue::Qword("SkuPolicyRequired", 1), true},
      {"zero", RegValue::Dword("SkuPolicyRequired", 0), false},
      {"two", RegValue::Dword("SkuPolicyRequired", 2), false},
      {"text", RegValue::String("SkuPolicyRequired", "1"), false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : scases) {
    SCOPED_TRACE(c.name);
    (void)platform::RegDeleteValue(kCIPolicy, "SkuPolicyRequired");
    if (c.value) {
      ASSERT_TRUE(platform::RegSetValue(kCIPolicy, *c.value));
    }
    EXPECT_EQ(SMode(), c.want);
  }
}

TEST_F(SysenvMachine, MachineIsComputedOnceAndShared) {
  const Values* first = nullptr;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock; the
  // joins finish before anything is read.
  std::vector<const Values*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &Machine(); });
  for (auto& t : threads) t.join();
  first = seen[0];
  for (auto* p : seen) EXPECT_EQ(p, first);
  // SystemDrive has a fallback even when nothing can be read, so this holds whatever the first
  // call found.
  EXPECT_FALSE(first->SystemDrive.empty());
}

// Restores this process's environment when a test that replaces it ends.
class EnvironmentGuard {
 public:
  EnvironmentGuard() : saved_(platform::GetEnvironmentStrings()) {}
  ~EnvironmentGuard() {
    // Everything is removed before the saved entries are set again; otherwise variables added by
    // the test would outlive it.
    for (const auto& e : platform::GetEnvironmentStrings()) {
      // The search starts at 1 because an entry may begin with "=", as in "=C:=C:\x", whose name
      // is "=C:". Starting at 0 would give an empty name.
      auto eq = e.find('=', 1);
      if (eq != std::string::npos) (void)platform::RemoveEnvironmentVariable(e.substr(0, eq));
    }
    for (const auto& e : saved_) {
      auto eq = e.find('=', 1);
      if (eq != std::string::npos) (void)platform::SetEnvironmentVariable(e.substr(0, eq), e.substr(eq + 1));
    }
  }

 private:
  std::vector<std::string> saved_;
};

class CleanProcessTest : public SysenvMachine {
 protected:
  // Plants one variable for each outcome: two to be dropped, one to be kept although it shares the
  // VEQ_ prefix, and Path to be replaced.
  void SetUp() override {
    SysenvMachine::SetUp();
    ASSERT_TRUE(platform::SetEnvironmentVariable("DOTNET_STARTUP_HOOKS", "C:\\evil.dll"));
    ASSERT_TRUE(platform::SetEnvironmentVariable("__COMPAT_LAYER", "RunAsInvoker"));
    ASSERT_TRUE(platform::SetEnvironmentVariable("VEQ_ORDINARY", "kept"));
    ASSERT_TRUE(platform::SetEnvironmentVariable("Path", "C:\\evil"));
  }
  // As a member it is built before SetUp runs and destroyed after the test ends, so it saves the
  // environment before the variables above are planted.
  EnvironmentGuard guard_;
};

TEST_F(CleanProcessTest, LocalSystemKeepsItsEnvironment) {
  platform::Token t;
  t.userSid = platform::kLocalSystemSid;
  t.elevated = true;
  t.localSystem = true;
  platform::OverrideCurrentTokenForTests(t);
  auto before = platform::GetEnvironmentStrings();
  CleanProcessIfElevated();
  EXPECT_EQ(platform::GetEnvironmentStrings(), before);

  // The second half covers the other condition: an ordinary user who is not elevated. The first
  // call changed nothing, so the same snapshot still serves.
  t.userSid = *platform::Sid::Parse("S-1-5-21-1-2-3-1001");
  t.elevated = false;
  t.localSystem = false;
  platform::OverrideCurrentTokenForTests(t);
  CleanProcessIfElevated();
  EXPECT_EQ(platform::GetEnvironmentStrings(), before);
}

TEST_F(CleanProcessTest, ElevatedAdministratorGetsTheMachineEnvironment) {
  auto person = AddPerson("ann", 1001, true);
  platform::Token t;
  t.userSid = person.sid;
  t.elevated = true;
  platform::OverrideCurrentTokenForTests(t);
  CleanProcessIfElevated();
  EXPECT_FALSE(platform::GetEnvironmentVariable("DOTNET_STARTUP_HOOKS"));
  EXPECT_FALSE(platform::GetEnvironmentVariable("__COMPAT_LAYER"));
  EXPECT_EQ(platform::GetEnvironmentVariable("VEQ_ORDINARY"), "kept");
  // Compared with Machine() and not a literal, since its values date from the first call in the
  // process, perhaps in another test.
  EXPECT_EQ(platform::GetEnvironmentVariable("Path"), Defaults(Machine()).Path);
  EXPECT_EQ(platform::GetEnvironmentVariable("USERPROFILE"), "C:\\Users\\ann");
  // The result is exactly what Environ gives, entry for entry.
  auto now = platform::GetEnvironmentStrings();
  // Environ() now starts from the already cleaned environment, so equality also shows that
  // cleaning twice changes nothing more.
  auto want = Environ();
  // Sorted because the process may list its variables in another order than Environ() builds them.
  std::sort(now.begin(), now.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(now, want);
}

// The exemption needs a token known to be local system. An elevated token with no readable user is
// therefore cleaned, though no profile folder can be found for it.
TEST_F(CleanProcessTest, UnreadableUserCountsAsNotSystem) {
  platform::Token t;
  t.elevated = true;  // no user
  platform::OverrideCurrentTokenForTests(t);
  CleanProcessIfElevated();
  EXPECT_FALSE(platform::GetEnvironmentVariable("DOTNET_STARTUP_HOOKS"));
  EXPECT_EQ(platform::GetEnvironmentVariable("PATH"), Defaults(Machine()).Path);
}

}  // namespace
}  // namespace veq::sysenv
