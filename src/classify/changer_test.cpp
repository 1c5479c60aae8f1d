/*
 * Drives Classifier::Changer with made-up launch chains and checks the tier, the reason text and
 * the member that gets the blame. Every test starts from Base(), adds the signatures or rules it
 * needs, builds a Classifier and calls Changer with the change-maker's image, pid and signature,
 * its starters from nearest to farthest, and the strong flag. The change-maker's signature is
 * passed in, while a starter's comes from what the fakes have on record. Reasons are compared as
 * literal text, so rewording them in the classifier means changing them here too.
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
using testing::NotChecked;
using testing::Signed;
using testing::Unsigned;
using Reasons = std::vector<std::string>;

// The trailing backslash lets tests append a bare file name; explorer.exe gets its own constant
// because it sits directly in the Windows folder.
const std::string kSys = "C:\\Windows\\System32\\";
const std::string kMS = "Microsoft Windows";
const std::string kExplorer = "C:\\Windows\\explorer.exe";
// Base() records no signature for this path and its folder is user-writable, so as a starter it is
// judged critical unless a test records something else.
const std::string kEvil = "C:\\Users\\bob\\Downloads\\evil.exe";

// Returned by value, so a test can add signatures without affecting the others. The publisher name
// matters: the explorer.exe and Windows branches of judgeChanger ask for a Microsoft signer as
// well as the Windows folder.
Fakes Base() {
  Fakes f;
  for (const char* name : {"reg.exe", "cmd.exe", "powershell.exe", "dllhost.exe", "notepad.exe"}) f.sign(kSys + name, kMS);
  f.sign(kExplorer, kMS);
  return f;
}

// The initialiser is positional, so it has to follow the field order of Ancestor.
Ancestor A(std::uint32_t pid, std::string image, std::string cmd = "") { return Ancestor{pid, std::move(image), 0, false, std::move(cmd)}; }

// Neither an empty image nor a bare file name is a full path, so Changer returns before it looks
// at rules, signature or chain. Pid 10 is not carried into the result: the blamed member stays
// empty.
TEST(Changer, CannotTellWhichProgram) {
  Classifier c = Base().build();
  for (const std::string image : {"", "reg.exe"}) {
    for (bool strong : {false, true}) {
      auto [v, who] = c.Changer(image, 10, Sig{}, {}, strong);
      EXPECT_EQ(v.Tier, strong ? "critical" : "warn");
      EXPECT_EQ(v.Reasons, Reasons{"VEQ couldn't tell which program made the change: one running as administrator"});
      EXPECT_EQ(who.PID, 0u);
      EXPECT_TRUE(who.Image.empty());
    }
  }
}

// Each row is one climb. In "console user", reg.exe and cmd.exe are tools inside Windows and are
// passed, then explorer.exe is no tool and is judged, so pid 30 is blamed. The change-maker has
// pid 10 in every row: blamed 10 means it was judged itself, and 0 means nobody could be.
TEST(Changer, Chains) {
  struct Case {
    std::string name;
    std::string image;
    Sig sig;
    // An entry with an empty image, as in "starter unknown", ends the climb just as running out of
    // entries does in "lone tool".
    std::vector<Ancestor> chain;
    // Makes a difference where nobody can be blamed or a signature couldn't be checked: evil.exe
    // is warn in "busy" and critical in "busy strong".
    bool strong;
    std::string tier;
    // Compared with Reasons[0]; the signature line that follows it has its own test below.
    std::string first;
    std::uint32_t blamed;
  } cases[] = {
      {"console user", kSys + "reg.exe", Signed(kMS), {A(20, kSys + "cmd.exe"), A(30, kExplorer)}, false, "warn",
       "done by reg.exe, started by cmd.exe, started by explorer.exe: most likely you, at a console or with a script you "
       "started. If you didn't, something running as you with administrator rights did",
       30},
      {"unsigned starter in Downloads", kSys + "powershell.exe", Signed(kMS), {A(20, kEvil)}, false, "critical",
       "done by powershell.exe, started by evil.exe: a program nothing vouches for (unsigned) in your Downloads folder "
       "(C:\\Users\\bob\\Downloads). Stealers do this right after they get administrator rights, to hide from Defender "
       "or get at the browser's passwords",
       20},
      {"shell copy outside Windows is judged itself", "C:\\Users\\bob\\powershell.exe", Unsigned(), {A(20, kExplorer)},
       false, "critical",
       "done by powershell.exe: a program nothing vouches for (unsigned) in your user folder (C:\\Users\\bob). Stealers "
       "do this right after they get administrator rights, to hide from Defender or get at the browser's passwords",
       10},
      {"Program Files pwsh climbed past", "C:\\Program Files\\PowerShell\\7\\pwsh.exe", Signed(kMS),
       {A(20, "C:\\Program Files\\Vendor\\agent.exe")}, false, "warn",
       "done by pwsh.exe, started by agent.exe, signed by Vendor Inc: some apps do this on purpose (developer tools "
       "excluding their projects, games, emulators). Fine if you allowed it",
       20},
      {"Microsoft program outside Windows folder", "C:\\Program Files\\MS\\tool.exe", Signed("Microsoft Corporation"), {},
       false, "warn",
       "done by tool.exe, signed by Microsoft Corporation: some apps do this on purpose (developer tools excluding their "
       "projects, games, emulators). Fine if you allowed it",
       10},
      {"part of Windows", kSys + "notepad.exe", Signed(kMS), {}, false, "warn",
       "done by notepad.exe, a part of Windows (Windows Security, Group Policy, an installer, a scheduled task): fine if "
       "you or your administrator did it",
       10},
      {"unsigned inside Windows", kSys + "odd.exe", Unsigned(), {}, false, "critical",
       "done by odd.exe: an unsigned program inside the Windows folder (C:\\Windows\\System32): everything Windows ships "
       "is signed",
       10},
      {"bad signature", "C:\\Program Files\\X\\x.exe", Signed("X Inc", false), {}, false, "critical",
       "done by x.exe: a program whose signature doesn't check out in C:\\Program Files\\X. Stealers do this right after "
       "they get administrator rights, to hide from Defender or get at the browser's passwords",
       10},
      {"busy", kEvil, NotChecked("busy"), {}, false, "warn",
       "done by evil.exe, whose signature VEQ couldn't check just then", 10},
      {"busy strong", kEvil, NotChecked("slow"), {}, true, "critical",
       "done by evil.exe, whose signature VEQ couldn't check just then", 10},
      {"starter unknown", kSys + "reg.exe", Signed(kMS), {A(20, kSys + "cmd.exe"), A(0, "")}, false, "warn",
       "reg.exe (started by cmd.exe) made the change, but VEQ couldn't tell what started it (it has exited, and VEQ's "
       "record of what started what can't say for sure)",
       0},
      {"lone tool", kSys + "reg.exe", Signed(kMS), {}, true, "critical",
       "reg.exe made the change, but VEQ couldn't tell what started it (it has exited, and VEQ's record of what started "
       "what can't say for sure)",
       0},
  };
  for (const auto& c : cases) {
    Fakes f = Base();
    // Needed by the pwsh row, whose starter has to verify as validly signed to reach the "signed
    // by" wording.
    f.sign("C:\\Program Files\\Vendor\\agent.exe", "Vendor Inc");
    auto [v, who] = f.build().Changer(c.image, 10, c.sig, c.chain, c.strong);
    EXPECT_EQ(v.Tier, c.tier) << c.name;
    // ASSERT rather than EXPECT, because indexing an empty Reasons on the next check would be
    // undefined behaviour.
    ASSERT_FALSE(v.Reasons.empty()) << c.name;
    EXPECT_EQ(v.Reasons[0], c.first) << c.name;
    EXPECT_EQ(who.PID, c.blamed) << c.name;
  }
}

TEST(Changer, SignatureLineAndExitedStarter) {
  Fakes f = Base();
  // A check that failed with "gone" still counts against the program, so the tier is critical
  // although strong is false.
  f.sig(kEvil, NotChecked("gone"));
  Ancestor gone = A(20, kEvil);
  // Exited makes judgeChanger pass pid 0 to the ignore rules, add "(which has exited)" and say
  // "couldn't check any more" in place of "unsigned".
  gone.Exited = true;
  auto [v, who] = f.build().Changer(kSys + "reg.exe", 10, Signed(kMS), {A(15, kSys + "cmd.exe"), gone}, false);
  EXPECT_EQ(v.Tier, "critical");
  // rfind from position 0 returns 0 exactly when the text starts with this prefix; the rest of the
  // sentence is left open.
  EXPECT_EQ(v.Reasons[0].rfind("done by reg.exe, started by cmd.exe, started by evil.exe (which has exited): a program "
                               "VEQ couldn't check any more (taken as unsigned) in your Downloads folder",
                               0),
            0u)
      << v.Reasons[0];
  EXPECT_EQ(v.Reasons[1], "evil.exe: taken as unsigned: VEQ couldn't check it (gone)");
  EXPECT_EQ(who.Image, kEvil);
}

TEST(Changer, IgnoreRules) {
  Fakes f = Base();
  // The capital D shows that bait ids match whatever their case, since Changer asks for
  // "defender".
  config::IgnoreRule rule{.Path = kEvil, .Baits = {"Defender"}, .Note = "my tool"};
  auto [v, who] = f.build({rule}).Changer(kEvil, 10, Unsigned(), {}, true);
  // The rule is tried before signature and folder count, so even an unsigned program in Downloads
  // with strong set comes out as info.
  EXPECT_EQ(v.Tier, "info");
  EXPECT_TRUE(v.Ignored && v.ByRule);
  EXPECT_EQ(v.Reasons, Reasons{"matches your ignore rule (my tool)"});
  EXPECT_EQ(who.PID, 10u);
  EXPECT_EQ(who.Image, kEvil);

  // The same rule for the judged ancestor.
  auto [va, whoa] = f.build({rule}).Changer(kSys + "reg.exe", 10, Signed(kMS), {A(20, kEvil)}, true);
  // No rule covers reg.exe, so Changer climbs past it and judgeChanger finds the match at
  // evil.exe.
  EXPECT_TRUE(va.ByRule);
  EXPECT_EQ(whoa.PID, 20u);

  // A rule for other baits does not count; a signer rule counts for a merely signed program.
  config::IgnoreRule other{.Path = kEvil, .Baits = {"chrome"}};
  EXPECT_FALSE(f.build({other}).Changer(kEvil, 10, Unsigned(), {}, true).verdict.ByRule);
  config::IgnoreRule bySigner{.Signer = "evil corp"};
  EXPECT_TRUE(f.build({bySigner}).Changer(kEvil, 10, Signed("Evil Corp", false), {}, true).verdict.ByRule);
}

TEST(Changer, ComSurrogate) {
  Fakes f = Base();
  // bySkipPrompt is asked about each starter before the tool test, so the climb ends at
  // dllhost.exe and never gets to explorer.exe, which would have given warn.
  auto [v, who] = f.build().Changer(
      kSys + "reg.exe", 10, Signed(kMS),
      {A(20, kSys + "dllhost.exe", "dllhost.exe /Processid:{3E5FC7F9-9A51-4367-9063-A120244FBEC7}"), A(30, kExplorer)},
      false);
  EXPECT_EQ(v.Tier, "critical");
  // Exactly one reason is expected, because Changer drops blank ones from what bySkipPrompt
  // returns.
  EXPECT_EQ(v.Reasons, Reasons{"reg.exe was started through CMSTPLUA (by way of reg.exe), a part of Windows that malware "
                               "uses to get administrator rights without the prompt (dllhost.exe "
                               "/Processid:{3E5FC7F9-9A51-4367-9063-A120244FBEC7}): nothing you start yourself goes "
                               "that way"});
  EXPECT_EQ(who.PID, 20u);
}

// reg.exe and the first five cmd.exe fill the six places. The sixth cmd.exe, pid 25, is one tool
// too many, so the climb stops there and explorer.exe is never judged.
TEST(Changer, SixToolsAtMost) {
  std::vector<Ancestor> chain;
  for (std::uint32_t p = 20; p < 26; ++p) chain.push_back(A(p, kSys + "cmd.exe"));
  chain.push_back(A(30, kExplorer));
  auto [v, who] = Base().build().Changer(kSys + "reg.exe", 10, Signed(kMS), chain, false);
  EXPECT_EQ(v.Reasons[0], "reg.exe (started by cmd.exe (started by cmd.exe (started by cmd.exe (started by cmd.exe "
                          "(started by cmd.exe))))) made the change, but VEQ couldn't tell what started it (it has "
                          "exited, and VEQ's record of what started what can't say for sure)");
  EXPECT_EQ(who.PID, 0u);
}

}  // namespace
}  // namespace veq::classify
