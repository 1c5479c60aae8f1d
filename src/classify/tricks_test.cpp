/*
 * Checks the search for prompt bypasses and recorded tasks on made-up process trees. Each test
 * starts from Base, adds processes by pid, image, command line and parent, and marks the elevated
 * ones; build then turns the tree into a Classifier. Some tests ask ElevatedByTrick or TaskCreator
 * directly, others go through Final to see where the answer stands among the other rules. The full
 * sentences are compared in several places, so a change of wording in the classifier has to be
 * made here as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classify/classify.h"
#include "classify/testing/fakes.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::classify {
namespace {

using testing::Fakes;
using testing::Signed;
using testing::Unsigned;
using Reasons = std::vector<std::string>;

// Ends in a backslash so that a program name can be appended directly.
const std::string kSys = "C:\\Windows\\System32\\";
const std::string kMS = "Microsoft Windows";
// Base doesn't sign this one, so it stands for a program that isn't part of Windows.
const std::string kEvil = "C:\\Users\\bob\\AppData\\Local\\Temp\\x.exe";

// explorer (1) -> auto-elevator or other starter (2) -> ... ; readers are added per test.
Fakes Base() {
  // The Windows programs are signed here because windowsOwn wants both the folder and a Microsoft
  // signature. A starter left out of the list, such as cmstp.exe, gives no route until its test
  // signs it.
  Fakes f;
  f.proc(1, "C:\\Windows\\explorer.exe").sign("C:\\Windows\\explorer.exe", kMS);
  for (const char* name : {"fodhelper.exe", "eventvwr.exe", "mmc.exe", "sdclt.exe", "control.exe", "cmd.exe",
                           "dllhost.exe", "svchost.exe", "cleanmgr.exe", "schtasks.exe", "notepad.exe"})
    f.sign(kSys + name, kMS);
  return f;
}

TEST(Tricks, AutoElevatorRoute) {
  Fakes f = Base();
  f.proc(2, kSys + "fodhelper.exe", "fodhelper.exe", 1);
  f.proc(3, kSys + "cmd.exe", "cmd.exe", 2).elevated(3);
  Classifier c = f.build();

  auto t = c.ElevatedByTrick(3, kSys + "cmd.exe");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Route, "fodhelper.exe");
  // No hijack point is armed yet, so the text names the place a command could have been put in,
  // without saying who did it.
  EXPECT_EQ(t->Why, "cmd.exe got administrator rights without the prompt: it was started through fodhelper.exe, a part "
                    "of Windows that runs as administrator without asking you, which malware tricks into starting its "
                    "own programs (a command put in HKCU\\Software\\Classes\\ms-settings\\Shell\\Open\\command): "
                    "nothing you start yourself goes that way");

  Verdict v = c.Final(kSys + "cmd.exe", 3, Bait{}, Signed(kMS));
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_TRUE(v.Evasion);
  EXPECT_EQ(v.Elevation, "fodhelper.exe");
  // Through Final the same sentence comes first and the signature second.
  EXPECT_EQ(v.Reasons, (Reasons{t->Why, "signed by Microsoft Windows"}));

  // The trap saw who armed the hijack point.
  f.armed("ms-settings", "evil.exe (through reg.exe)");
  // A second build is needed, since c was made before the hijack point was armed.
  auto armed = f.build().ElevatedByTrick(3, kSys + "cmd.exe");
  ASSERT_TRUE(armed);
  EXPECT_NE(armed->Why.find("(its command was put in HKCU\\Software\\Classes\\ms-settings\\Shell\\Open\\command by "
                            "evil.exe (through reg.exe))"),
            std::string::npos);
}

// Each case spoils one condition of a route that would otherwise be found, or shows a start that
// Windows makes by itself.
TEST(Tricks, NoTrickCases) {
  // Each case sets up the chain; the reader is pid 30 with the given image.
  struct Case {
    std::string name;
    std::string reader;
    std::function<void(Fakes&)> setup;
  } cases[] = {
      {"not elevated", kEvil, [](Fakes& f) {
         // The chain is that of a real bypass; only the call to elevated is left out, and
         // ElevatedByTrick stops there.
         f.proc(2, kSys + "fodhelper.exe", "", 1).proc(30, kEvil, "", 2);
       }},
      {"eventvwr starts mmc by itself", kSys + "mmc.exe", [](Fakes& f) {
         // mmc.exe is among the programs eventvwr.exe starts by itself, and it lies signed in
         // System32.
         f.proc(2, kSys + "eventvwr.exe", "", 1).proc(30, kSys + "mmc.exe", "", 2).elevated(30);
       }},
      {"copy outside System32", kEvil, [](Fakes& f) {
         // The copy is signed by Microsoft below, so only its folder keeps it from counting as the
         // auto-elevating program.
         f.proc(2, "C:\\Users\\bob\\fodhelper.exe", "", 1).proc(30, kEvil, "", 2).elevated(30);
         f.sign("C:\\Users\\bob\\fodhelper.exe", kMS);
       }},
      {"invalid signature", kEvil, [](Fakes& f) {
         f.proc(2, kSys + "fodhelper.exe", "", 1).proc(30, kEvil, "", 2).elevated(30);
         // This replaces the valid signature from Base with one of the same name that doesn't
         // verify.
         f.sign(kSys + "fodhelper.exe", kMS, false);
       }},
      {"control.exe starting a Windows program", kSys + "notepad.exe", [](Fakes& f) {
         // sdclt.exe starts control.exe by itself, and a Windows program under control.exe isn't a
         // redirected start, so relayed says no.
         f.proc(2, kSys + "sdclt.exe", "", 1).proc(3, kSys + "control.exe", "", 2);
         f.proc(30, kSys + "notepad.exe", "", 3).elevated(30);
       }},
      {"unknown COM class", kEvil, [](Fakes& f) {
         // The dllhost.exe is genuine, but its class isn't in the table of elevation classes.
         f.proc(2, kSys + "dllhost.exe", "dllhost.exe /Processid:{00000000-0000-0000-0000-000000000000}", 1);
         f.proc(30, kEvil, "", 2).elevated(30);
       }},
      {"the real cleanmgr", kSys + "cleanmgr.exe", [](Fakes& f) {
         // The command line holds the SilentCleanup mark, but the image is the real cleanmgr.exe,
         // which is what the task should run.
         f.proc(30, kSys + "cleanmgr.exe", "C:\\Windows\\system32\\cleanmgr.exe /autoclean /d C:", 1).elevated(30);
       }},
      {"route on the ninth ancestor", kEvil, [](Fakes& f) {
         // Pids 17 down to 10 are eight ancestors, so fodhelper.exe is the ninth, one beyond what
         // the walk looks at.
         f.proc(2, kSys + "fodhelper.exe", "", 1);
         for (std::uint32_t p = 10; p <= 17; ++p) f.proc(p, kSys + "notepad.exe", "", p == 10 ? 2 : p - 1);
         f.proc(30, kEvil, "", 17).elevated(30);
       }},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh tree, so signatures changed by one don't reach the next.
    Fakes f = Base();
    c.setup(f);
    EXPECT_FALSE(f.build().ElevatedByTrick(30, c.reader)) << c.name;
  }
  // The same route on the eighth ancestor is found.
  Fakes f = Base();
  f.proc(2, kSys + "fodhelper.exe", "", 1);
  // One notepad.exe fewer, pids 16 down to 10, puts fodhelper.exe eighth and just within reach.
  for (std::uint32_t p = 10; p <= 16; ++p) f.proc(p, kSys + "notepad.exe", "", p == 10 ? 2 : p - 1);
  f.proc(30, kEvil, "", 16).elevated(30);
  EXPECT_TRUE(f.build().ElevatedByTrick(30, kEvil));
}

TEST(Tricks, OtherRoutes) {
  {  // An elevated unsigned program started by eventvwr.exe is a trick.
    Fakes f = Base();
    // The same starter as in the mmc.exe case above, but x.exe isn't something eventvwr.exe starts
    // by itself.
    f.proc(2, kSys + "eventvwr.exe", "", 1).proc(3, kEvil, "", 2).elevated(3);
    auto t = f.build().ElevatedByTrick(3, kEvil);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Route, "eventvwr.exe");
    EXPECT_NE(t->Why.find("a command put in HKCU\\Software\\Classes\\mscfile\\shell\\open\\command)"), std::string::npos);
  }
  {  // sdclt.exe -> control.exe -> a program outside the Windows folders: relayed.
    Fakes f = Base();
    // At control.exe nothing is found yet. One step up, sdclt.exe has control.exe as child and
    // x.exe as grandchild, and relayed answers yes.
    f.proc(2, kSys + "sdclt.exe", "", 1).proc(3, kSys + "control.exe", "", 2).proc(40, kEvil, "", 3).elevated(40);
    auto t = f.build().ElevatedByTrick(40, kEvil);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Route, "sdclt.exe");
    // control.exe was passed on the way up, so it shows as "by way of".
    EXPECT_NE(t->Why.find("through sdclt.exe (by way of control.exe), "), std::string::npos) << t->Why;
    EXPECT_NE(t->Why.find("HKCU\\Software\\Classes\\Folder\\shell\\open\\command or "
                          "HKCU\\Software\\Classes\\exefile\\shell\\open\\command"),
              std::string::npos);
  }
  {  // cmstp.exe has no hijack points.
    Fakes f = Base();
    // Base doesn't sign cmstp.exe, and without a signature windowsOwn would turn it down.
    f.sign(kSys + "cmstp.exe", kMS);
    f.proc(2, kSys + "cmstp.exe", "", 1).proc(3, kEvil, "", 2).elevated(3);
    auto t = f.build().ElevatedByTrick(3, kEvil);
    ASSERT_TRUE(t);
    EXPECT_NE(t->Why.find("(a Connection Manager profile's setup commands): "), std::string::npos);
  }
  {  // COM elevation class, any letter case.
    Fakes f = Base();
    // The class is in lower case and the program name in mixed case, as command lines may carry
    // them.
    f.proc(2, kSys + "dllhost.exe", "C:\\Windows\\system32\\DllHost.exe /Processid:{3e5fc7f9-9a51-4367-9063-a120244fbec7}", 1);
    f.proc(3, kEvil, "", 2).elevated(3);
    auto t = f.build().ElevatedByTrick(3, kEvil);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Route, "CMSTPLUA");
  }
  {  // SilentCleanup: the process's own command line names cleanmgr, its image is not cleanmgr.
    Fakes f = Base();
    f.armed("windir", "evil.exe");
    // explorer.exe is the only ancestor, so the route can come from nothing but the process's own
    // command line. The blanks at both ends must be gone in the text expected below.
    f.proc(3, kEvil, "  C:\\Users\\bob\\x.exe & REM \\System32\\cleanmgr.exe /autoclean /d C: ", 1).elevated(3);
    auto t = f.build().ElevatedByTrick(3, kEvil);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Route, "the SilentCleanup task");
    EXPECT_EQ(t->Why, "x.exe got administrator rights without the prompt: Windows' SilentCleanup task, which runs as "
                      "administrator for anyone, ran x.exe instead of Disk Cleanup (C:\\Users\\bob\\x.exe & REM "
                      "\\System32\\cleanmgr.exe /autoclean /d C:): someone set %windir% in your environment to a "
                      "command of theirs, a way around the administrator prompt that only malware takes; %windir% was "
                      "set by evil.exe");
  }
}

// Both rules match the path. The plain one is passed over because the process is a trick, so the
// verdict stays critical; only the rule with Tricks set brings it down to info.
TEST(Tricks, IgnoreRulesAndTricks) {
  Fakes f = Base();
  f.proc(2, kSys + "fodhelper.exe", "", 1).proc(3, kEvil, "", 2).elevated(3);
  config::IgnoreRule plain{.Path = kEvil};
  config::IgnoreRule tricks{.Path = kEvil, .Tricks = true};
  Verdict v = f.build({plain}).Final(kEvil, 3, Bait{}, Unsigned());
  EXPECT_TRUE(v.Evasion);
  EXPECT_EQ(v.Tier, "critical");
  Verdict allowed = f.build({plain, tricks}).Final(kEvil, 3, Bait{}, Unsigned());
  EXPECT_TRUE(allowed.ByRule);
  EXPECT_EQ(allowed.Tier, "info");
}

TEST(Tricks, LauncherAutoElevatorInDecide) {
  // A validly signed runtime started (not elevated) by fodhelper.exe: the launcher rule's wording.
  const std::string py = "C:\\Program Files\\Python312\\python.exe";
  Fakes f = Base();
  // Nothing marks pid 3 as elevated, so byTrick gives no answer and the verdict has to come from
  // byLauncher.
  f.proc(2, kSys + "fodhelper.exe", "", 1).proc(3, py, "python.exe x.py", 2);
  Verdict v = f.build().Final(py, 3, Bait{}, Signed("Python Software Foundation"));
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_TRUE(v.Evasion);
  EXPECT_EQ(v.Elevation, "fodhelper.exe");
  // A find from position 0 that returns 0 checks only how the sentence begins.
  EXPECT_EQ(v.Reasons[0].rfind("python.exe got administrator rights without the prompt: it was started through "
                               "fodhelper.exe, a part of Windows",
                               0),
            0u);
}

// The reader's own place and signature would give info; the recorded task makes it critical.
TEST(Tasks, StartedByRecordedTask) {
  const std::string reader = "C:\\Program Files\\App\\app.exe";
  Fakes f = Base();
  f.proc(2, kSys + "svchost.exe", "svchost.exe -k netsvcs", 1);
  f.proc(3, kSys + "cmd.exe", "cmd.exe /c app.exe", 2);
  f.proc(40, reader, "app.exe", 3);
  // The task is recorded for cmd.exe, the process right below svchost.exe, not for app.exe. byTask
  // has to climb through the shell and ask with the shell's command line.
  f.task(kSys + "cmd.exe", "cmd.exe /c app.exe", "was made by dropper.exe");
  Verdict v = f.build().Final(reader, 40, Bait{}, Signed("App Inc"));
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_EQ(v.Reasons, (Reasons{"app.exe was started by a scheduled task that was made by dropper.exe", "signed by App Inc"}));

  // A cmd.exe from outside the Windows folder between the reader and svchost.exe ends the walk.
  f.proc(3, "C:\\Users\\bob\\cmd.exe", "cmd.exe /c app.exe", 2);
  // The task is recorded for this cmd.exe too, so it is the shell's folder and not a missing
  // record that stops the answer.
  f.task("C:\\Users\\bob\\cmd.exe", "cmd.exe /c app.exe", "was made by dropper.exe");
  EXPECT_EQ(f.build().Final(reader, 40, Bait{}, Signed("App Inc")).Tier, "info");
}

// Both programs have a recorded task, which shows that the order in decide picks the reason and
// not a lack of records.
TEST(Tasks, OrderInTheDecision) {
  Fakes f = Base();
  f.proc(2, kSys + "svchost.exe", "svchost.exe -k netsvcs", 1);
  const std::string game = "C:\\Users\\bob\\Downloads\\game.exe";
  const std::string py = "C:\\Program Files\\Python312\\python.exe";
  // C:\src is not one of the places dropped scripts are looked for in, so python.exe gets as far
  // as the task.
  f.proc(40, game, "game.exe", 2).proc(41, py, "python.exe C:\\src\\x.py", 2);
  f.task(game, "game.exe", "was made by dropper.exe").task(py, "python.exe C:\\src\\x.py", "was made by dropper.exe");
  Classifier c = f.build();
  // A critical location verdict stands: the task is only asked about readers that aren't critical already.
  EXPECT_EQ(c.Final(game, 40, Bait{}, Unsigned()).Reasons[0],
            "unsigned program running from a user-writable folder (C:\\Users\\bob\\Downloads): typical of stealers");
  // A validly signed runtime with no dropped script and no launcher verdict: the task.
  Verdict v = c.Final(py, 41, Bait{}, Signed("Python Software Foundation"));
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_EQ(v.Reasons, (Reasons{"python.exe was started by a scheduled task that was made by dropper.exe",
                                "signed by Python Software Foundation"}));
}

TEST(Tricks, BuiltinProgramsComeBeforeTheTrick) {
  const std::string nis = "C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.2-0\\NisSrv.exe";
  Fakes f = Base();
  // The chain is a full bypass. With Microsoft's signature the built-in rule in setAside still
  // answers first and Evasion stays unset.
  f.proc(2, kSys + "fodhelper.exe", "", 1).proc(3, nis, "", 2).elevated(3);
  Verdict v = f.build().Final(nis, 3, Bait{}, Signed("Microsoft Corporation"));
  EXPECT_TRUE(v.Builtin);
  EXPECT_FALSE(v.Evasion);
  // Signed by someone else it is not built-in, and the trick decides.
  Verdict other = f.build().Final(nis, 3, Bait{}, Signed("Acme"));
  EXPECT_TRUE(other.Evasion);
  EXPECT_EQ(other.Tier, "critical");
}

// The chains handed to TaskCreator begin with the program that made the task, followed by its
// starters, nearest first.
TEST(TaskCreator, Answers) {
  {  // schtasks.exe from a cmd.exe elevated through fodhelper.exe.
    Fakes f = Base();
    f.proc(2, kSys + "fodhelper.exe", "", 1).proc(3, kSys + "cmd.exe", "cmd.exe", 2).elevated(3);
    f.proc(40, kSys + "schtasks.exe", "schtasks /create", 3).elevated(40);
    auto chain = f.ancestorsOf(40);
    // ancestorsOf leaves out the process itself, so schtasks.exe is put in front by hand.
    chain.insert(chain.begin(), Ancestor{40, kSys + "schtasks.exe", 0, false, ""});
    auto text = f.build().TaskCreator(chain, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "was made by schtasks.exe while it ran as administrator without the prompt (through fodhelper.exe)");
  }
  {  // An installer elevated through the ordinary prompt: no answer.
    Fakes f = Base();
    const std::string setup = "C:\\Users\\bob\\Downloads\\setup.exe";
    // Both programs are elevated, but nothing in the ancestry is a known route, and being elevated
    // alone is no reason to blame the installer.
    f.proc(2, setup, "", 1).elevated(2).proc(3, kSys + "schtasks.exe", "", 2).elevated(3);
    std::vector<Ancestor> chain{{3, kSys + "schtasks.exe", 0, false, ""}, {2, setup, 0, false, ""},
                                {1, "C:\\Windows\\explorer.exe", 0, false, ""}};
    EXPECT_FALSE(f.build().TaskCreator(chain, false));
  }
  {  // An unsigned, not elevated program in Downloads.
    Fakes f = Base();
    const std::string game = "C:\\Users\\bob\\Downloads\\game.exe";
    f.proc(2, game, "", 1);
    std::vector<Ancestor> chain{{2, game, 0, false, ""}, {1, "C:\\Windows\\explorer.exe", 0, false, ""}};
    auto text = f.build().TaskCreator(chain, false);
    ASSERT_TRUE(text);
    // The reason in brackets is the same sentence the location rule gives for this program.
    EXPECT_EQ(*text, "was made by game.exe (unsigned program running from a user-writable folder "
                     "(C:\\Users\\bob\\Downloads): typical of stealers)");
    // Exited, for a task that asks for the highest run level: no answer.
    chain[0].Exited = true;
    EXPECT_FALSE(f.build().TaskCreator(chain, true));
    // The same exited program is still named when the task doesn't ask for the highest run level.
    EXPECT_TRUE(f.build().TaskCreator(chain, false));
    // ... unless a trick shows in its ancestry.
    chain[1] = Ancestor{5, kSys + "fodhelper.exe", 0, false, ""};
    auto trick = f.build().TaskCreator(chain, true);
    ASSERT_TRUE(trick);
    EXPECT_EQ(*trick, "was made by game.exe while it ran as administrator without the prompt (through fodhelper.exe)");
  }
  {  // No Verify: nothing.
    Fakes f = Base();
    Classifier c = f.build();
    // The program is the one that got an answer above, so only the missing Verify can make the
    // difference.
    c.Verify = nullptr;
    EXPECT_FALSE(c.TaskCreator({{2, "C:\\Users\\bob\\Downloads\\game.exe", 0, false, ""}}, false));
  }
}

}  // namespace
}  // namespace veq::classify
