/*
 * Checks the ordered decision behind Prelim and Final, then SweepExempt and the smaller questions
 * the classifier answers about paths and signatures. A test describes processes, signatures and
 * hashes in Fakes, builds a Classifier and asks for a verdict. Prelim stands for the time before
 * the signature is known, Final for the time after. Reasons are compared word for word in many
 * places, usually the judgement first and the signature second. A built classifier is sometimes
 * stripped of one function to show what the answer is without it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonx.h"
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

const std::string kSys = "C:\\Windows\\System32\\";
const std::string kGame = "C:\\Users\\bob\\Downloads\\game.exe";
// Under the user's folder, where a signed runtime is still judged by what it runs and who started
// it.
const std::string kPython = "C:\\Users\\bob\\AppData\\Local\\Programs\\Python\\Python312\\python.exe";

// Covers rules with a path and a note; the tests that need other fields fill in the struct
// themselves.
config::IgnoreRule Rule(std::string path, std::string note = "") {
  config::IgnoreRule r;
  r.Path = std::move(path);
  r.Note = std::move(note);
  return r;
}

// One program goes through three states of knowledge. Before the check it is already treated as
// unsigned, an unsigned result changes only the second reason, and a valid signature lowers the
// tier to warn.
TEST(Verdict, UnsignedProgramInWritableFolder) {
  Fakes f;
  f.proc(20, kGame, kGame);
  Classifier c = f.build();

  Verdict pre = c.Prelim(kGame, 20, Bait{});
  EXPECT_EQ(pre.Tier, "critical");
  EXPECT_EQ(pre.Reasons, (Reasons{"unsigned program running from a user-writable folder (C:\\Users\\bob\\Downloads): "
                                  "typical of stealers",
                                  "signature not checked yet"}));

  Verdict fin = c.Final(kGame, 20, Bait{}, Unsigned());
  EXPECT_EQ(fin.Tier, "critical");
  EXPECT_EQ(fin.Reasons[1], "unsigned");

  Verdict signedOne = c.Final(kGame, 20, Bait{}, Signed("Game Studio Ltd"));
  EXPECT_EQ(signedOne.Tier, "warn");
  EXPECT_EQ(signedOne.Reasons, (Reasons{"signed program running from a user-writable folder", "signed by Game Studio Ltd"}));
}

// Each row changes the place, the signature or the session and expects one tier and one reason.
// The rows without a signature show that a check still open is judged more mildly in System32 than
// one that failed.
TEST(Verdict, ByLocationTable) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<Sig> sig;
    bool service;
    std::string tier;
    std::string reason;
  } cases[] = {
      {"ms in session", kSys + "notepad.exe", Signed("Microsoft Windows"), false, "warn",
       "notepad.exe (part of Windows) has no reason to read app data: fine if you were copying or opening these files "
       "yourself, but malware also hides inside Windows programs"},
      {"ms service", kSys + "notepad.exe", Signed("Microsoft Windows"), true, "info", "Windows component"},
      {"preview host", kSys + "prevhost.exe", Signed("Microsoft Corporation"), false, "info", "Windows component"},
      {"substring is not Microsoft", kSys + "notepad.exe", Signed("Microsoft Windows Fake Ltd"), true, "warn",
       "program inside the Windows folder that isn't from Microsoft"},
      {"other signer", kSys + "x.exe", Signed("Acme"), false, "warn",
       "program inside the Windows folder that isn't from Microsoft"},
      {"not checked yet", kSys + "x.exe", std::nullopt, false, "warn", "program inside the Windows folder"},
      {"busy", kSys + "x.exe", NotChecked("busy"), false, "warn", "program inside the Windows folder"},
      {"big is held against it", kSys + "x.exe", NotChecked("big"), false, "critical",
       "unsigned program inside the Windows folder (C:\\Windows\\System32): everything Windows ships is signed"},
      {"invalid", kSys + "x.exe", Signed("Microsoft Windows", false), false, "critical",
       "unsigned program inside the Windows folder (C:\\Windows\\System32): everything Windows ships is signed"},
      {"program files valid", "C:\\Program Files\\App\\app.exe", Signed("Acme"), false, "info",
       "installed program (Program Files)"},
      {"program files prelim", "C:\\Program Files\\App\\app.exe", std::nullopt, false, "warn",
       "unsigned program in Program Files"},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.proc(30, c.path, c.path);
    // service puts the process outside the person's session, which lets a Microsoft program pass
    // as a Windows component.
    if (c.service) f.service(30);
    Classifier cl = f.build();
    // A row without a signature goes through Prelim, since Final needs one.
    Verdict v = c.sig ? cl.Final(c.path, 30, Bait{}, *c.sig) : cl.Prelim(c.path, 30, Bait{});
    EXPECT_EQ(v.Tier, c.tier) << c.name;
    // ASSERT and not EXPECT, because the next line reads the first reason.
    ASSERT_EQ(v.Reasons.size(), 2u) << c.name;
    EXPECT_EQ(v.Reasons[0], c.reason) << c.name;
  }
  // Without the UserSession function a Microsoft program counts as running in the person's session.
  Fakes f;
  f.proc(30, kSys + "notepad.exe").service(30);
  Classifier cl = f.build();
  cl.UserSession = nullptr;
  // The process is marked as a service, and the same row in the table gives info. With no function
  // to ask, the stricter answer is taken.
  EXPECT_EQ(cl.Final(kSys + "notepad.exe", 30, Bait{}, Signed("Microsoft Windows")).Tier, "warn");
}

// The script lies in C:\src and explorer.exe is the starter, so neither the script nor the
// launcher gives a worse verdict. What is left is the mild warning for a runtime.
TEST(Verdict, ScriptingRuntime) {
  Fakes f;
  f.proc(1, "C:\\Windows\\explorer.exe").sign("C:\\Windows\\explorer.exe", "Microsoft Windows");
  f.proc(40, kPython, "python.exe C:\\src\\tool.py", 1);
  Classifier c = f.build();

  Verdict pre = c.Prelim(kPython, 40, Bait{});
  // The runtime is critical until its signature is known to be valid.
  EXPECT_EQ(pre.Tier, "critical");
  EXPECT_EQ(pre.Reasons, (Reasons{"unsigned scripting runtime python.exe", "signature not checked yet"}));

  Verdict fin = c.Final(kPython, 40, Bait{}, Signed("Python Software Foundation"));
  EXPECT_EQ(fin.Tier, "warn");
  EXPECT_EQ(fin.Reasons, (Reasons{"python.exe is a scripting runtime: some script read the bait",
                                  "signed by Python Software Foundation"}));
}

TEST(Verdict, DroppedScriptOfSignedRuntime) {
  Fakes f;
  // The script has to be found behind the -u switch, and its quoted path has a blank in it.
  f.proc(40, kPython, R"(python.exe -u "C:\Users\bob\Desktop\free game\run.py")");
  Classifier c = f.build();
  Verdict v = c.Final(kPython, 40, Bait{}, Signed("Python Software Foundation"));
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_EQ(v.Reasons[0], "python.exe is running run.py from your Desktop: typical of stealers disguised as games, "
                          "cheats and tools");
}

// The common chain is explorer.exe (1), game.exe (10), cmd.exe (11), python.exe (12). game.exe has
// no signature, so unless a test changes something it is the launcher that gets blamed.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    f.proc(1, "C:\\Windows\\explorer.exe").sign("C:\\Windows\\explorer.exe", "Microsoft Windows");
    f.proc(10, kGame, kGame, 1);
    // cmd.exe is signed and in System32, so the search for the launcher passes through it to
    // game.exe.
    f.proc(11, kSys + "cmd.exe", "cmd.exe /c python x.py", 10).sign(kSys + "cmd.exe", "Microsoft Windows");
    f.proc(12, kPython, "python.exe x.py", 11);
  }
  // Builds anew on each call, so changes a test makes to f before or between calls are seen.
  Verdict final() { return f.build().Final(kPython, 12, Bait{}, Signed("Python Software Foundation")); }
  Fakes f;
};

// The third reason gives the launcher's own signature result, next to that of python.exe.
TEST_F(Launcher, UnsignedLauncherInDownloads) {
  Verdict v = final();
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_EQ(v.Reasons,
            (Reasons{"python.exe was started by game.exe (through cmd.exe), an unsigned program in your Downloads folder "
                     "(C:\\Users\\bob\\Downloads): typical of stealers disguised as games, movie apps and tools",
                     "signed by Python Software Foundation", "game.exe: unsigned"}));
}

TEST_F(Launcher, ExitedLauncherNotCheckedAnyMore) {
  // The launcher is gone and its file can't be checked. That is taken as unsigned, and the text
  // says so.
  f.exited(10).sig(kGame, NotChecked("gone"));
  Verdict v = final();
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_NE(v.Reasons[0].find("game.exe (through cmd.exe), which has exited, a program VEQ couldn't check any more "
                              "(taken as unsigned) in your Downloads folder"),
            std::string::npos)
      << v.Reasons[0];
}

TEST_F(Launcher, LauncherCheckNotMadeInTime) {
  Sig late = NotChecked("slow");
  // Unknown changes the wording from unsigned to not checked in time, while the tier stays
  // critical.
  late.Unknown = true;
  f.sig(kGame, late);
  Verdict v = final();
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_EQ(v.Reasons[0], "python.exe was started by game.exe (through cmd.exe), a program whose signature VEQ couldn't "
                          "check in time in your Downloads folder (C:\\Users\\bob\\Downloads): typical of stealers "
                          "disguised as games, movie apps and tools");
}

// With a valid signature the launcher isn't held against the runtime, and the ordinary warning is
// left.
TEST_F(Launcher, SignedLauncherGivesNoLauncherVerdict) {
  f.sign(kGame, "Game Studio Ltd");
  EXPECT_EQ(final().Tier, "warn");
}

TEST_F(Launcher, IgnoreRuleForTheLauncher) {
  // The rule matches game.exe, not the reader. It removes the launcher's blame but doesn't set
  // python.exe aside, so the tier is warn and not info.
  config::IgnoreRule r = Rule("C:\\Users\\*\\Downloads\\game.exe");
  EXPECT_EQ(f.build({r}).Final(kPython, 12, Bait{}, Signed("Python Software Foundation")).Tier, "warn");
}

TEST_F(Launcher, CmdOutsideWindowsIsJudgedItself) {
  // This cmd.exe isn't passed through because it lies outside the Windows folder, and it becomes
  // the launcher itself. game.exe above it isn't mentioned.
  f.proc(11, "C:\\Users\\bob\\tools\\cmd.exe", "cmd.exe /c python x.py", 10);
  Verdict v = final();
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_EQ(v.Reasons[0].rfind("python.exe was started by cmd.exe, an unsigned program in your user folder", 0), 0u)
      << v.Reasons[0];
}

TEST_F(Launcher, PipConsoleScriptLauncher) {
  const std::string tool = "C:\\Users\\bob\\AppData\\Roaming\\Python\\Scripts\\tool.exe";
  f.proc(10, tool, tool, 1);
  // The script has the name of tool.exe with -script.py added and lies next to it. That is how the
  // launcher is known to be a console script of pip, and it isn't blamed for being unsigned.
  f.proc(12, kPython, "python.exe C:\\Users\\bob\\AppData\\Roaming\\Python\\Scripts\\tool-script.py --go", 11);
  EXPECT_EQ(final().Tier, "warn");
  // Without CommandLine the launcher script can't be recognised, so the unsigned launcher is judged.
  Classifier c = f.build();
  c.CommandLine = nullptr;
  EXPECT_EQ(c.Final(kPython, 12, Bait{}, Signed("Python Software Foundation")).Tier, "critical");
}

TEST_F(Launcher, WalkGivesUpAfterFourHandingOn) {
  // game.exe -> 5 shells of the Windows folder -> python.exe: the walk stops before game.exe.
  for (std::uint32_t p = 11; p <= 15; ++p) f.proc(p, kSys + "cmd.exe", "cmd.exe /c x", p == 11 ? 10 : p - 1);
  f.proc(16, kPython, "python.exe x.py", 15);
  EXPECT_EQ(f.build().Final(kPython, 16, Bait{}, Signed("Python Software Foundation")).Tier, "warn");
  // With four it reaches game.exe.
  f.proc(12, kSys + "cmd.exe", "cmd.exe /c x", 10);
  EXPECT_EQ(f.build().Final(kPython, 16, Bait{}, Signed("Python Software Foundation")).Tier, "critical");
}

// dllhost.exe goes between game.exe and cmd.exe. The class it hosts gives the verdict, and
// game.exe above it isn't named.
TEST_F(Launcher, ComElevationClass) {
  const std::string cmstplua = "/Processid:{3e5fc7f9-9a51-4367-9063-a120244fbec7}";
  f.sign(kSys + "dllhost.exe", "Microsoft Windows").sign("C:\\Windows\\dllhost.exe", "Microsoft Windows");
  f.proc(13, kSys + "dllhost.exe", "C:\\Windows\\system32\\DllHost.exe " + cmstplua, 10);
  f.proc(11, kSys + "cmd.exe", "cmd.exe /c python x.py", 13);
  Verdict v = final();
  EXPECT_EQ(v.Tier, "critical");
  // The class was in lower case on the command line and is shown in upper case. The process isn't
  // marked as elevated, so the wording is "was started through" and not that it got administrator
  // rights.
  EXPECT_EQ(v.Reasons, (Reasons{"python.exe was started through CMSTPLUA (by way of cmd.exe), a part of Windows that "
                                "malware uses to get administrator rights without the prompt (dllhost.exe "
                                "/Processid:{3E5FC7F9-9A51-4367-9063-A120244FBEC7}): nothing you start yourself goes "
                                "that way",
                                "signed by Python Software Foundation"}));
  // Another folder, an unknown class, or a surrogate that isn't Microsoft's: no such verdict.
  f.proc(13, "C:\\Windows\\dllhost.exe", "dllhost.exe " + cmstplua, 10);
  // Signed by Microsoft as well, so only the folder is wrong. The tier is warn and not critical,
  // so game.exe above dllhost.exe isn't blamed either.
  EXPECT_EQ(final().Tier, "warn");
  f.proc(13, kSys + "dllhost.exe", "dllhost.exe /Processid:{00000000-0000-0000-0000-000000000001}", 10);
  EXPECT_EQ(final().Tier, "warn");
  // Folder and class are right again, which leaves the signature that doesn't verify as the only
  // difference.
  f.proc(13, kSys + "dllhost.exe", "dllhost.exe " + cmstplua, 10).sign(kSys + "dllhost.exe", "Microsoft Windows", false);
  EXPECT_EQ(final().Tier, "warn");
}

// Covers which fields can carry a rule alone and which only narrow one.
TEST(Verdict, IgnoreRules) {
  Fakes f;
  f.proc(20, kGame, "game.exe --fast").hash(kGame, "ABCDEF");
  const Bait bait{.ID = "chrome-profile"};

  // The rule decides before any signature is known, and its note is shown in brackets; without a
  // note the brackets go too.
  Verdict v = f.build({Rule("C:\\Users\\*\\Downloads\\*.exe", "my game")}).Prelim(kGame, 20, bait);
  EXPECT_EQ(v.Tier, "info");
  EXPECT_TRUE(v.Ignored);
  EXPECT_TRUE(v.ByRule);
  EXPECT_EQ(v.Reasons, Reasons{"matches your ignore rule (my game)"});
  EXPECT_EQ(f.build({Rule(kGame)}).Prelim(kGame, 20, bait).Reasons, Reasons{"matches your ignore rule"});

  // A command line or a folder alone doesn't make a rule match, while a hash or a signer does.
  // Bait names, command lines and hashes are compared without regard to letter case, and blanks
  // around a command line don't count. A signer needs a valid signature, so such a rule can't
  // match in Prelim.
  struct Case {
    std::string name;
    config::IgnoreRule rule;
    std::optional<Sig> sig;
    bool match;
  } cases[] = {
      {"other baits", {.Path = kGame, .Baits = {"firefox-profile"}}, std::nullopt, false},
      {"this bait", {.Path = kGame, .Baits = {"CHROME-PROFILE"}}, std::nullopt, true},
      {"command line only", {.CommandLine = "game.exe --fast"}, std::nullopt, false},
      {"path and command line", {.Path = kGame, .CommandLine = " GAME.EXE --FAST "}, std::nullopt, true},
      {"other command line", {.Path = kGame, .CommandLine = "game.exe"}, std::nullopt, false},
      {"dir only", {.Dir = "C:\\Users\\bob\\Downloads"}, std::nullopt, false},
      {"hash", {.SHA256 = "abcdef"}, std::nullopt, true},
      {"other hash", {.SHA256 = "abcdee"}, std::nullopt, false},
      {"signer prelim", {.Signer = "game studio"}, std::nullopt, false},
      {"signer valid", {.Signer = "game studio"}, Signed("Game Studio Ltd"), true},
      {"signer invalid", {.Signer = "game studio"}, Signed("Game Studio Ltd", false), false},
  };
  for (const auto& c : cases) {
    Classifier cl = f.build({c.rule});
    Verdict v = c.sig ? cl.Final(kGame, 20, bait, *c.sig) : cl.Prelim(kGame, 20, bait);
    // ByRule and not Ignored is compared, as other rules set Ignored as well.
    EXPECT_EQ(v.ByRule, c.match) << c.name;
  }
  // Without Hash a hash rule never matches.
  Classifier noHash = f.build({{.SHA256 = "abcdef"}});
  // The same hash matched in the table, so only the missing function is left as the reason.
  noHash.Hash = nullptr;
  EXPECT_FALSE(noHash.Prelim(kGame, 20, bait).ByRule);
}

// The path counts as built-in before the check, with Microsoft's signature, and when the check was
// merely slow. Another signer or an unsigned result ends that.
TEST(Verdict, BuiltinPrograms) {
  const std::string defender = "C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.2-0\\MsMpEng.exe";
  Fakes f;
  f.proc(50, defender);
  Classifier c = f.build();
  for (const auto& sig : {std::optional<Sig>{}, std::optional<Sig>{Signed("Microsoft Corporation")},
                          std::optional<Sig>{NotChecked("slow")}}) {
    Verdict v = sig ? c.Final(defender, 50, Bait{}, *sig) : c.Prelim(defender, 50, Bait{});
    EXPECT_EQ(v.Tier, "info");
    EXPECT_TRUE(v.Builtin && v.Ignored);
    EXPECT_EQ(v.Reasons, Reasons{"built-in: antivirus / search indexer"});
  }
  // Signed by someone else: not built-in, judged by its place.
  Verdict other = c.Final(defender, 50, Bait{}, Signed("Acme"));
  EXPECT_FALSE(other.Builtin);
  // This folder under ProgramData is judged like Program Files.
  EXPECT_EQ(other.Reasons[0], "installed program (Program Files)");
  EXPECT_FALSE(c.Final(kSys + "SearchIndexer.exe", 50, Bait{}, Unsigned()).Builtin);
}

TEST(Verdict, Kernel) {
  Fakes f;
  Classifier c = f.build();
  // Three ways a reader shows up as the kernel: pid 4 whatever its path, an empty path, and a bare
  // name without a folder.
  for (auto [path, pid] : {std::pair<std::string, std::uint32_t>{"C:\\Windows\\System32\\ntoskrnl.exe", 4},
                           {"", 123}, {"System", 8}}) {
    Verdict v = c.Prelim(path, pid, Bait{});
    EXPECT_EQ(v.Tier, "warn") << path;
    // There is no second reason, as the kernel has no signature to report.
    EXPECT_EQ(v.Reasons, Reasons{"read by the kernel: usually a remote read over a network share (SMB)"});
  }
}

TEST(Verdict, GenuineOwner) {
  const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  Fakes f;
  f.proc(60, chrome);
  Classifier c = f.build();
  // The program name is written with a capital on purpose; it still matches chrome.exe.
  Bait bait{.ID = "chrome", .OwnerExes = {"Chrome.exe"}, .OwnerSigner = "Google",
            .OwnerDirs = {"C:\\Program Files\\Google\\Chrome"}};

  Verdict v = c.Final(chrome, 60, bait, Signed("Google LLC"));
  EXPECT_EQ(v.Tier, "warn");
  // The flag, not the tier, tells this apart from an ordinary warning.
  EXPECT_TRUE(v.DecoyOwner);
  EXPECT_EQ(v.Reasons, Reasons{"the genuine Google LLC app read its own (decoy) data: it looks like you installed it, "
                               "so this decoy is being retired. If you didn't install it, something is trying to "
                               "switch that bait off"});

  // Everything else about the owner stays the same, so the fake profile alone turns DecoyOwner
  // into Host.
  bait.Unadopted = true;
  Verdict host = c.Final(chrome, 60, bait, Signed("Google LLC"));
  EXPECT_TRUE(host.Host);
  EXPECT_FALSE(host.DecoyOwner);
  EXPECT_EQ(host.Reasons, (Reasons{"chrome.exe opened a fake profile that isn't one of its own: the browser only opens "
                                   "the profiles it knows, so this is something else going through its data (an "
                                   "add-on tool, or code running inside it)",
                                   "signed by Google LLC"}));
  // Put back because the cases below use the same bait and would otherwise test the other outcome.
  bait.Unadopted = false;

  // The owner's signer must be the start of the signer, ending at a word boundary.
  for (const char* signer : {"Googleplex Tools Ltd", "Not Google Inc"}) {
    Verdict no = c.Final(chrome, 60, bait, Signed(signer));
    EXPECT_FALSE(no.DecoyOwner) << signer;
    EXPECT_EQ(no.Tier, "info") << signer;  // an installed, signed program
  }
  // The owner's signer on a signature that fails to verify is not the owner.
  Verdict forged = c.Final(chrome, 60, bait, Signed("Google LLC", false));
  // The check was made and failed, which isn't a passing reason, so the milder owner's warning for
  // an open check doesn't apply either.
  EXPECT_FALSE(forged.DecoyOwner);
  EXPECT_FALSE(forged.Host);
  EXPECT_EQ(forged.Tier, "warn");
  EXPECT_EQ(forged.Reasons[0], "unsigned program in Program Files");
  // A copy outside the owner's folders and outside Program Files is not the owner.
  const std::string copy = "C:\\Users\\bob\\chrome.exe";
  // Name, signer and signature are right, and the folder alone rules it out.
  EXPECT_FALSE(c.Final(copy, 60, bait, Signed("Google LLC")).DecoyOwner);

  // Signature not to hand for a passing reason: warned, never frozen for that.
  Verdict busy = c.Final(chrome, 60, bait, NotChecked("busy"));
  EXPECT_EQ(busy.Tier, "warn");
  EXPECT_EQ(busy.Reasons[0], "chrome.exe is where the genuine app installs and read that app's (decoy) data, but VEQ "
                             "couldn't check its signature just then: not frozen for that, and the decoy stays");
  EXPECT_EQ(busy.Reasons.size(), 2u);
  // Outside the owner's folders an open check brings no mercy, and a file too big to check is
  // treated as unsigned.
  EXPECT_EQ(c.Final(copy, 60, bait, NotChecked("big")).Tier, "critical");
}

// The shared lookup is tested against the two groups it leaves out, scripting runtimes and abused
// tools.
TEST(Verdict, SharedSDKAndAbusedTools) {
  const std::string az = "C:\\Program Files\\Tools\\az.exe";
  const std::string curl = kSys + "curl.exe";
  Fakes f;
  f.proc(70, az).proc(71, curl);
  Classifier c = f.build();
  Bait sdk{.ID = "aws-credentials", .SharedSDK = true};

  Verdict v = c.Final(az, 70, sdk, Signed("Tools Inc"));
  EXPECT_EQ(v.Tier, "info");
  // Ignored is set here without any rule of the person's.
  EXPECT_TRUE(v.Ignored);
  EXPECT_EQ(v.Reasons, Reasons{"signed program (Tools Inc) doing the standard SDK credential lookup"});

  // A signed scripting runtime is judged as one: some script read the bait, not the SDK.
  const std::string python = "C:\\Program Files\\Python312\\python.exe";
  f.proc(72, python);
  Classifier withPython = f.build();
  Verdict py = withPython.Final(python, 72, sdk, Signed("Python Software Foundation"));
  EXPECT_FALSE(py.Ignored);
  EXPECT_EQ(py.Tier, "warn");
  EXPECT_EQ(py.Reasons[0], "python.exe is a scripting runtime: some script read the bait");

  // The bait with SharedSDK and the plain one must give the same verdict, as a Microsoft signature
  // doesn't help an abused tool.
  for (const Bait& b : {sdk, Bait{}}) {
    Verdict t = c.Final(curl, 71, b, Signed("Microsoft Windows"));
    EXPECT_EQ(t.Tier, "critical");
    EXPECT_EQ(t.Reasons, (Reasons{"curl.exe is a script host / built-in tool that malware commonly abuses",
                                  "signed by Microsoft Windows"}));
  }
}

TEST(Verdict, JsonKeepsOnlyWhatIsSet) {
  Verdict v;
  v.Tier = "warn";
  // An empty reasons list is still written, while unset flags and empty strings are left out.
  EXPECT_EQ(jsonx::Marshal(v), R"({"tier":"warn","reasons":[]})");
  v.Reasons = {"a", "b"};
  v.Evasion = true;
  v.Elevation = "fodhelper.exe";
  EXPECT_EQ(jsonx::Marshal(v), R"({"tier":"warn","reasons":["a","b"],"evasion":true,"elevation":"fodhelper.exe"})");
  Verdict back;
  // Keys are read without regard to letter case, and the unknown x is passed over.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"TIER":"warn","reasons":["a","b"],"evasion":true,"elevation":"fodhelper.exe","x":1})",
                               back));
  // Reading back gives the same record, so nothing is lost by leaving out what isn't set.
  EXPECT_EQ(back, v);
}

TEST(Verdict, SweepExempt) {
  Fakes f;
  f.proc(20, kGame);
  const std::string defender = "C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.2-0\\NisSrv.exe";
  Classifier c = f.build({Rule(kGame)});
  // A rule by path alone is enough, even with no signature at hand.
  EXPECT_TRUE(c.SweepExempt(kGame, 20, std::nullopt));
  EXPECT_TRUE(c.SweepExempt(defender, 21, std::nullopt));
  // A known signer other than Microsoft takes the exemption away, as it does in setAside.
  EXPECT_FALSE(c.SweepExempt(defender, 21, Signed("Acme")));
  // A rule limited to some baits does not exempt from sweeps.
  Classifier limited = f.build({{.Path = kGame, .Baits = {"chrome"}}});
  EXPECT_FALSE(limited.SweepExempt(kGame, 20, std::nullopt));
}

TEST(Records, Predicates) {
  Fakes f;
  // The first rule is an ordinary one and the second allows tricks, so each question below can
  // tell them apart.
  Classifier c = f.build({{.Path = "C:\\a.exe"}, {.Path = "C:\\t.exe", .Tricks = true}});
  EXPECT_TRUE(c.HasTricksRule());
  EXPECT_TRUE(c.TricksAllowed("C:\\T.EXE", 1, "x", std::nullopt));
  // The path matches a rule, but not one that covers tricks.
  EXPECT_FALSE(c.TricksAllowed("C:\\a.exe", 1, "x", std::nullopt));
  EXPECT_FALSE(f.build({{.Path = "C:\\a.exe"}}).HasTricksRule());

  EXPECT_TRUE(c.SystemBinary(kSys + "cmd.exe"));
  EXPECT_FALSE(c.SystemBinary("C:\\Windows\\Temp\\cmd.exe"));
  // Within the Windows folder, yet writable by users, so it mustn't pass as a system program.
  EXPECT_TRUE(c.UserWritable("C:\\Windows\\Temp\\cmd.exe"));
  EXPECT_TRUE(c.FileManager("c:\\windows\\EXPLORER.EXE"));
  // explorer.exe belongs in the Windows folder itself, and the same name in System32 isn't
  // accepted.
  EXPECT_FALSE(c.FileManager("C:\\Windows\\System32\\explorer.exe"));
  EXPECT_FALSE(c.FileManager(""));

  EXPECT_TRUE(OSVendorSigned(Signed("Microsoft Corporation")));
  EXPECT_FALSE(OSVendorSigned(Signed("Microsoft Corporation", false)));
  // The vendor's name has to start the signer, not merely occur in it.
  EXPECT_FALSE(OSVendorSigned(Signed("Not Microsoft Corporation")));

  Bait b{.OwnerExes = {"app.exe"}, .OwnerDirs = {"C:\\Apps\\App"}};
  // A folder below the owner's counts, and so does the name in other letter case.
  EXPECT_TRUE(c.OwnerCandidate("C:\\Apps\\App\\bin\\APP.exe", b));
  EXPECT_TRUE(c.OwnerCandidate("C:\\Program Files\\Elsewhere\\app.exe", b));  // installed anywhere in Program Files
  EXPECT_FALSE(c.OwnerCandidate("C:\\Users\\bob\\app.exe", b));
  EXPECT_FALSE(c.OwnerCandidate("", b));
  // With no folders known, the owner's program counts as installed wherever it is.
  EXPECT_TRUE(c.OwnerCandidate("C:\\Users\\bob\\anything.exe", Bait{.OwnerExes = {"anything.exe"}}));

  EXPECT_TRUE(c.ProtectedProcess(kSys + "lsass.exe"));
  // The name alone protects nothing: a copy in a user folder gets no protection.
  EXPECT_FALSE(c.ProtectedProcess("C:\\Users\\bob\\lsass.exe"));
  // A bare name without a path is accepted for this one.
  EXPECT_TRUE(c.ProtectedProcess("Registry"));
  EXPECT_TRUE(c.ProtectedProcess("C:\\Windows\\explorer.exe"));
  EXPECT_FALSE(c.ProtectedProcess(kSys + "explorer.exe"));
  EXPECT_TRUE(c.ProtectedProcess("C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.1\\MsMpEng.exe"));
  EXPECT_TRUE(c.ProtectedProcess("C:\\Program Files\\Windows Defender\\MsMpEng.exe"));
  // Defender's program is protected in its own folders but not in System32.
  EXPECT_FALSE(c.ProtectedProcess(kSys + "msmpeng.exe"));

  EXPECT_TRUE(c.SystemModule(kSys + "ntdll.dll"));
  EXPECT_TRUE(c.SystemModule("C:\\Windows\\SysWOW64\\ntdll.dll"));
  EXPECT_TRUE(c.SystemModule("C:\\Windows\\WinSxS\\x86_a\\comctl32.dll"));
  // Folders below System32 don't count, although those below WinSxS do.
  EXPECT_FALSE(c.SystemModule(kSys + "drivers\\x.sys"));
  EXPECT_FALSE(c.SystemModule("C:\\Users\\bob\\ntdll.dll"));
}

// PassesOn says whether a program merely hands a start on, so that the one above it is to be
// judged.
TEST(Records, PassesOn) {
  Fakes f;
  f.sign(kPython, "Python Software Foundation");
  Classifier c = f.build();
  // Nothing signs cmd.exe in this test, so its place in the Windows folder is what counts.
  EXPECT_TRUE(c.PassesOn(kSys + "cmd.exe"));
  EXPECT_TRUE(c.PassesOn("C:\\Program Files\\PowerShell\\7\\pwsh.exe"));
  EXPECT_FALSE(c.PassesOn("C:\\Users\\bob\\cmd.exe"));
  EXPECT_TRUE(c.PassesOn("C:\\Users\\bob\\scoop\\shims\\tool.exe"));
  // A runtime is accepted from a user folder because it is signed; node.exe below isn't.
  EXPECT_TRUE(c.PassesOn(kPython));
  EXPECT_FALSE(c.PassesOn("C:\\Users\\bob\\node.exe"));  // unsigned runtime
  EXPECT_FALSE(c.PassesOn(kGame));
  EXPECT_FALSE(c.PassesOn(""));
  c.Verify = nullptr;
  // The same cmd.exe passed above without a signature, yet with no Verify the answer is no.
  EXPECT_FALSE(c.PassesOn(kSys + "cmd.exe"));
}

}  // namespace
}  // namespace veq::classify
