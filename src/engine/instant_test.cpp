/*
 * Runs the instant decision against a fake host and clock, and checks both the answer and the
 * exact reason for it. A large table walks the ladder from its first exit to its last, one fresh
 * engine per row, with a step before the settings are applied and another after it. The remaining
 * tests follow what a decision leaves behind: the processes to freeze from, the time during which
 * a claim blocks others, and the handover to the full decision. The fixture supplies the baits and
 * settings, but leaves applying them to the tests, so that they can change them first.
 */
#include <functional>

#include <gtest/gtest.h>

#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::FakeHost;
using testing::kChromeExe;
using testing::TestEngine;

const std::string kSeed = R"(C:\Users\alex\Documents\seed.txt)";
const std::string kExodusSeed = R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)";
const std::string kLogins = testing::kFakeProfile + R"(\Login Data)";
const std::string kStealer = R"(C:\Users\alex\Downloads\x.exe)";
const std::string kTool = R"(C:\Users\alex\AppData\Local\Tools\run.exe)";  // signed: "warn"
const std::string kInstalled = R"(C:\Program Files\Helper\helper.exe)";
// Counts as the engine's own program only in rows that also set the host's SelfPath to it.
const std::string kSelf = R"(C:\Program Files\Tessivar\veq.exe)";
const std::string kExodus = R"(C:\Users\alex\AppData\Local\exodus\exodus.exe)";
const std::string kPowerShell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
const std::string kExplorer = R"(C:\Windows\explorer.exe)";
const std::string kFodhelper = R"(C:\Windows\System32\fodhelper.exe)";
const std::string kCmd = R"(C:\Windows\System32\cmd.exe)";
const std::string kTelegram = testing::kTelegramHome + R"(\Telegram.exe)";
const std::string kTelegramKeys = testing::kTelegramHome + R"(\tdata\key_datas)";
// Shares a folder with the key file above but belongs to a different bait, which separates an app
// at home in its folder from an app reading its own decoy.
const std::string kTelegramNotes = testing::kTelegramHome + R"(\notes.txt)";
const std::string kCodex = R"(C:\Users\alex\AppData\Local\Programs\Codex\codex.exe)";
constexpr std::uint32_t kPID = 4242;
constexpr std::uint32_t kMain = 500;
// Appears in the expected text as "[400]", the list of processes frozen along with the main one.
constexpr std::uint32_t kStarter = 400;

// Everything one row of the ladder needs: its own host and engine on the shared clock.
struct World {
  FakeHost& host;
  TestEngine& eng;
  // Changes made here count only if they come before Configure, so rows edit it in their first
  // step.
  config::Config& cfg;
  testing::FakeClock& clock;

  // The reader is unsigned unless the row signs its image. Its creation time, 5000, is what a test
  // request must repeat to name this process.
  void reader(const std::string& image, bool elevated = false, bool session = true) {
    host.Add({.pid = kPID, .created = 5000, .image = image, .elevated = elevated, .session = session});
  }
  // A Chrome instance (main pid 500) holding the reader, started by an unsigned program unless
  // an installed, signed one is asked for.
  void chrome(bool suspended, bool elevated = false, bool installedStarter = false) {
    // The starter decides whether the browser may be stopped: the unsigned one in Downloads makes
    // it a stealer's browser, while the installed, signed one leaves open that it's the person's
    // own.
    const std::string& starter = installedStarter ? kInstalled : kStealer;
    host.Add({.pid = kStarter, .created = 900, .image = starter});
    host.Sign(kInstalled, "Helper Co");
    host.Add({.pid = kMain, .created = 1000, .image = kChromeExe, .parent = kStarter});
    host.Add({.pid = kPID, .created = 5000, .image = kChromeExe, .parent = kMain, .elevated = elevated});
    host.Sign(kChromeExe, "Google LLC");
    procinfo::BrowserInstance b;
    b.Main = kMain;
    b.MainCreate = 1000;
    b.Image = kChromeExe;
    b.PIDs = {kMain, kPID};
    b.CreatedSuspended = suspended;
    b.Starter = kStarter;
    b.StarterImage = starter;
    b.StarterCreate = 900;
    // Stored under the reader's pid, not the main one, because the decision asks for a plan with
    // the pid that opened the bait.
    host.Browsers[kPID] = b;
  }
  // Windows' cmd.exe as administrator, started by explorer through the given Windows programs (the
  // nearest last), all signed by Microsoft.
  void windowsShell(const std::vector<std::string>& through) {
    // With fodhelper.exe given, explorer is 100, fodhelper 101 and cmd.exe a child of 101. With an
    // empty list cmd.exe is a child of explorer itself, so no trick is found and it counts as a
    // real administrator's program.
    const std::string ms = "Microsoft Windows";
    host.Add({.pid = 100, .created = 100, .image = kExplorer}).Sign(kExplorer, ms);
    std::uint32_t parent = 100;
    for (const auto& image : through) {
      // The creation time grows with the parent's pid (200, then 201), so a parent is older than
      // its child.
      host.Add({.pid = parent + 1, .created = 100 + parent, .image = image, .parent = parent}).Sign(image, ms);
      parent++;
    }
    host.Add({.pid = kPID, .created = 5000, .image = kCmd, .parent = parent, .elevated = true}).Sign(kCmd, ms);
  }
  void slow(const std::string& image) {
    provenance::Result r;
    r.Unknown = true;
    // The ladder compares this exact word when an administrator's program has no finished
    // signature check; another value would let the row pass that rung.
    r.Unchecked = "slow";
    r.Error = "not checked: slow";
    host.SetSignature(image, r);
  }
};

class Instant : public EngineFixture {
 protected:
  // Settings are filled in but not applied, since the tests still have to add processes or change
  // responses.
  void SetUp() override {
    EngineFixture::SetUp();
    addBait("seed-phrase", "Seed phrase", kSeed);
    addBait("exodus", "Exodus wallet", kExodusSeed);
    addBait("chrome-profile", "Chrome profile", kLogins);
    // Three unrelated baits, because a sweep needs three units: two are touched beforehand and the
    // row's own read is the third.
    for (std::string id : {"alpha", "beta", "gamma"}) addBait(id, id, R"(C:\Users\alex\)" + id + R"(\data.db)");
    // Telegram's decoy, and another bait that lies in the folder the app moved into.
    addBait("telegram", "Telegram", kTelegramKeys);
    addBait("home-passwords", "Passwords", kTelegramNotes);
    cfg.InstantFreeze = true;
    cfg.User = testing::Person();
    // Critical freezes and warn doesn't, so a warn reader that a pattern or an evasion mark raises
    // to critical shows up as a changed answer.
    cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill"};
    cfg.Responses[std::string(config::TierWarn)] = {"block-program"};
    browsers = testing::BrowserCatalog();
  }

  // Handed to the engines by address, so it must stay in place while they use it.
  std::vector<baits::Spec> browsers;
};

// The rows follow the order of the checks in the code, and many of them also meet a later
// condition that would give another answer, so moving a check makes a row fail.
TEST_F(Instant, LadderEndsEveryDecisionOnce) {
  struct Case {
    std::string name;
    std::function<void(World&)> prep;  // runs before Configure
    std::function<void(World&)> after;  // runs after Configure
    std::string path;
    detect::Op op;
    bool freeze;
    std::string why;
    // Whether a claim is left after the answer. A freeze leaves one and a refusal doesn't, except
    // where the claim was already there before the decision.
    bool claimed;
    // Needed by the rows about browsers and about the app living in its decoy; the others run
    // without this catalogue.
    bool browserCatalog = false;
    bool configured = true;
    std::string trickLogged = "";  // the log line of an elevation by a trick, if one is expected
  };
  auto none = [](World&) {};
  const detect::Op read = detect::Op::Read;
  const Case cases[] = {
      {"no settings yet", [](World& w) { w.reader(kStealer); }, none, kSeed, read, false, "not a bait / VEQ itself",
       false, false, false},
      {"not a bait", [](World& w) { w.reader(kStealer); }, none, R"(C:\Users\alex\notes.txt)", read, false,
       "not a bait / VEQ itself", false},
      {"executable can't be seen", none, none, kSeed, read, false, "can't see its executable", false},
      {"protected system process", [](World& w) { w.reader(R"(C:\Windows\System32\csrss.exe)"); }, none, kSeed, read,
       false, R"(C:\Windows\System32\csrss.exe is a protected system process)", false},
      {"test reader in session 0 with instant freeze off",
       [](World& w) {
         // Session 0 and the switched-off setting would each end the decision for an ordinary
         // reader. The pending test is looked at before both, so this one is still frozen.
         w.reader(kInstalled, false, false);
         w.cfg.InstantFreeze = false;
         w.host.SetTest(TestRequest{.PID = kPID, .Since = w.clock.Now(), .CreateTime = 5000});
       },
       none, kSeed, read, true, kInstalled + " is the `veq test` reader", true},
      {"protected test reader",
       [](World& w) {
         w.reader(R"(C:\Windows\System32\lsass.exe)");
         // The request names this process correctly, yet the check for protected processes comes
         // first and wins even over the self-test.
         w.host.SetTest(TestRequest{.PID = kPID, .Since = w.clock.Now(), .CreateTime = 5000});
       },
       none, kSeed, read, false, R"(C:\Windows\System32\lsass.exe is a protected system process)", false},
      {"instant freeze off",
       [](World& w) {
         w.reader(kStealer);
         w.cfg.InstantFreeze = false;
       },
       none, kSeed, read, false, "instant freeze is off", false},
      {"claimed a second ago", [](World& w) { w.reader(kStealer); },
       [](World& w) {
         w.eng.PartsForTesting().claims.Claim(kPID);
         // One second is still inside the claim's window; the test of the windows below shows that
         // three seconds are enough for a new decision.
         w.clock.Advance(1s);
       },
       kSeed, read, false,
       kStealer + " is already being handled (another bait or the event log got there first)", true},
      {"service in session 0", [](World& w) { w.reader(kInstalled, false, false); }, none, kSeed, read, false,
       kInstalled + " runs in session 0 (system/service)", false},
      {"unsigned service dropped in a user folder", [](World& w) { w.reader(kStealer, false, false); }, none, kSeed,
       read, true, kStealer + " is critical", true},
      {"own tool as administrator",
       [](World& w) {
         w.host.SelfPath = kSelf;
         w.reader(kSelf, true);
       },
       none, kSeed, read, false, kSelf + " is VEQ's own tool runs as administrator", false},
      {"administrator whose signature was slow",
       [](World& w) {
         // In an installed folder, an unfinished check of an administrator's program ends the
         // decision. The next row has the same slow result for an image in Downloads, where the
         // person can write: that rung is skipped and the reader is judged critical.
         w.reader(kInstalled, true);
         w.slow(kInstalled);
       },
       none, kSeed, read, false, kInstalled + "'s signature couldn't be checked in time runs as administrator",
       false},
      {"administrator whose slow signature check is of a program the person can write",
       [](World& w) {
         w.reader(kStealer, true);
         w.slow(kStealer);
       },
       none, kSeed, read, true, kStealer + " is critical", true},
      {"Windows program as administrator",
       [](World& w) {
         w.reader(R"(C:\Windows\System32\notepad.exe)", true);
         // This signer is what makes it part of Windows. The signature is valid and was checked in
         // time, so the slow rung above isn't the one that answers.
         w.host.Sign(R"(C:\Windows\System32\notepad.exe)", "Microsoft Windows");
       },
       none, kSeed, read, false,
       R"(C:\Windows\System32\notepad.exe is part of Windows runs as administrator: left to the event log)", false},
      {"Windows program made administrator by a trick: judged as any other",
       [](World& w) { w.windowsShell({kFodhelper}); }, none, kSeed, read, true, kCmd + " is critical", true, false, true,
       kCmd + " (pid 4242) runs as administrator through fodhelper.exe: judged as any other program"},
      {"Windows program as administrator without a trick", [](World& w) { w.windowsShell({}); }, none, kSeed, read,
       false, kCmd + " is part of Windows runs as administrator: left to the event log", false},
      {"genuine app not checked in time",
       [](World& w) {
         // The image lies where the wallet app installs and the bait is that app's own. With the
         // signature unknown it could be the real app or a fake, so it's held under the critical
         // responses before any verdict is made.
         w.reader(kExodus);
         w.slow(kExodus);
       },
       none, kExodusSeed, read, true,
       kExodus + " is where the genuine app installs, but its signature couldn't be checked in time: held while VEQ "
                 "checks it",
       true},
      {"genuine app not checked in time, critical doesn't freeze",
       [](World& w) {
         w.reader(kExodus);
         w.slow(kExodus);
         // Killing alone doesn't count as freezing: the decision looks for the freeze action in
         // the list, so the same reader is now let through.
         w.cfg.Responses[std::string(config::TierCritical)] = {"kill"};
       },
       none, kExodusSeed, read, false,
       kExodus + " is where the genuine app installs, its signature not checked yet; critical readers aren't frozen "
                 "right now",
       false},
      {"genuine app at home in the decoy it moved into",
       [](World& w) {
         w.reader(kTelegram);
         w.host.Sign(kTelegram, "Telegram FZ-LLC");
         w.cfg.Responses[std::string(config::TierWarn)] = {"freeze"};  // its tier would freeze it
       },
       none, kTelegramNotes, read, false, kTelegram + " is the genuine app, at home in the decoy it moved into", false,
       true},
      {"genuine app at home reading its own decoy: judged as its owner",
       [](World& w) {
         // Also at home, but here the app owns the bait it reads. The at-home exit passes over
         // owners, so the answer comes from the last rungs, and the different reason proves it.
         w.reader(kTelegram);
         w.host.Sign(kTelegram, "Telegram FZ-LLC");
       },
       none, kTelegramKeys, read, false, kTelegram + " is ignored or the real app", false, true},
      {"browser through a fake profile as administrator", [](World& w) { w.chrome(true, true); }, none, kLogins, read,
       false, kChromeExe + " (a browser going through a fake profile) runs as administrator: left to the event log",
       false, true},
      {"browser started suspended by a stealer", [](World& w) { w.chrome(true); }, none, kLogins, read, true,
       kChromeExe + " is a browser that isn't the one you're using (Chrome was started suspended by x.exe and never "
                    "ran as a browser, then went through a fake profile only a stealer would open: that's a stealer "
                    "running its own code inside a genuine Chrome, to get at the passwords and cookies it protects): "
                    "freezing it from its main process 500, with [400]",
       true, true},
      {"browser started by a stealer, critical doesn't freeze",
       [](World& w) {
         // The plan still says to stop this browser; only the missing freeze action changes the
         // answer, before any roots are stored.
         w.chrome(true);
         w.cfg.Responses[std::string(config::TierCritical)] = {"kill"};
       },
       none, kLogins, read, false,
       kChromeExe + " is a browser started by a stealer, but critical readers aren't frozen right now", false, true},
      {"browser that may be yours", [](World& w) { w.chrome(false, false, true); }, none, kLogins, read, false,
       kChromeExe + " went through a fake profile, but may be the browser you're using: left to the event log, which "
                    "checks its windows",
       false, true},
      {"browser gone",
       [](World& w) {
         // The instance is set up as usual, but the failing lookup takes precedence, and the plan
         // comes back as gone.
         w.chrome(false);
         w.host.Fail("Browser", Error("the process has exited"));
       },
       none, kLogins, read, false, kChromeExe + " (a browser going through a fake profile) has already exited", false,
       true},
      {"ignored by a rule",
       [](World& w) {
         // The rule matches by path. The reader would be critical without it, and the verdict's
         // ignored flag ends the decision before the tier is looked at.
         w.reader(kStealer);
         config::IgnoreRule r;
         r.Path = kStealer;
         w.cfg.Ignore.push_back(r);
       },
       none, kSeed, read, false, kStealer + " is ignored or the real app", false},
      {"delete by a warn reader",
       [](World& w) {
         // The delete rung comes before the question whether the tier freezes, so the reason
         // speaks of deleting. Of the two rows after this one, the critical reader is stopped and
         // the script host isn't, though both are critical.
         w.reader(kTool);
         w.host.Sign(kTool, "Tool Co");
       },
       none, kSeed, detect::Op::Delete, false, kTool + " is warn; deleting a bait isn't stopped inside the open for it",
       false},
      {"delete by a critical reader", [](World& w) { w.reader(kStealer); }, none, kSeed, detect::Op::Delete, true,
       kStealer + " is critical", true},
      {"delete by a critical script host", [](World& w) { w.reader(kPowerShell); }, none, kSeed, detect::Op::Delete,
       false, kPowerShell + " is critical; deleting a bait isn't stopped inside the open for it", false},
      {"coding agent whose tier freezes",
       [](World& w) {
         w.host.Add({.pid = 100, .created = 100, .image = kExplorer}).Sign(kExplorer, "Microsoft Windows");
         w.host.Add({.pid = kPID, .created = 5000, .image = kCodex, .parent = 100}).Sign(kCodex, "OpenAI OpCo, LLC");
         w.cfg.Responses[std::string(config::TierInfo)] = {"freeze"};  // its tier would freeze it
       },
       none, kSeed, read, false, kCodex + " is info, a coding agent at work (Codex): never frozen", false},
      {"coding agent whose environment loads a debugger",
       [](World& w) {
         w.host.Add({.pid = 100, .created = 100, .image = kExplorer}).Sign(kExplorer, "Microsoft Windows");
         // The variable makes the agent lose its exemption and rise from info to warn. Info is set
         // to freeze below, so an answer still based on info would freeze it; warn has no freeze
         // action here.
         w.host.Add({.pid = kPID, .created = 5000, .image = kCodex, .parent = 100, .env = {"NODE_OPTIONS=--inspect"}})
             .Sign(kCodex, "OpenAI OpCo, LLC");
         w.cfg.Responses[std::string(config::TierInfo)] = {"freeze"};
       },
       none, kSeed, read, false, kCodex + " is warn; that tier doesn't freeze right now", false},
      {"warn reader: that tier doesn't freeze",
       [](World& w) {
         w.reader(kTool);
         w.host.Sign(kTool, "Tool Co");
       },
       none, kSeed, read, false, kTool + " is warn; that tier doesn't freeze right now", false},
      {"warn reader sweeping three apps",
       [](World& w) {
         w.reader(kTool);
         w.host.Sign(kTool, "Tool Co");
       },
       [](World& w) {
         // Units alpha and beta are already counted for this pid when it reads gamma. That makes
         // three, the least that counts as a sweep, and the signed tool goes from warn to
         // critical.
         w.eng.PartsForTesting().patterns.Touch(kPID, "alpha", w.clock.Now());
         w.eng.PartsForTesting().patterns.Touch(kPID, "beta", w.clock.Now());
       },
       R"(C:\Users\alex\gamma\data.db)", read, true, kTool + " is critical", true},
      {"warn reader in a team of programs",
       [](World& w) {
         w.reader(kTool);
         w.host.Sign(kTool, "Tool Co");
         w.host.Add({.pid = kPID + 1, .created = 6000, .image = kStealer});
       },
       [](World& w) {
         // The two earlier baits were read by another process, so the tool's own count is just one
         // and the sweep rung stays quiet. The team of both programs is what raises it.
         w.eng.PartsForTesting().patterns.JoinTeam(kPID + 1, "alpha", kStealer, w.clock.Now());
         w.eng.PartsForTesting().patterns.JoinTeam(kPID + 1, "beta", kStealer, w.clock.Now());
       },
       R"(C:\Users\alex\gamma\data.db)", read, true, kTool + " is critical", true},
      {"warn reader with an evasion mark",
       [](World& w) {
         // On its own this tool is warn and wouldn't be frozen. The mark is noted for its pid
         // before the decision, which then raises the verdict.
         w.reader(kTool);
         w.host.Sign(kTool, "Tool Co");
       },
       [](World& w) { w.eng.NoteEvasion(kPID, "it slipped past the pause"); }, kSeed, read, true,
       kTool + " is critical", true},
      {"own program without admin rights",
       [](World& w) {
         // The same image as in the administrator row, now without elevation. A valid signature
         // doesn't help: the own program never reads baits this way, so it's taken as a disguise.
         w.host.SelfPath = kSelf;
         w.reader(kSelf);
         w.host.Sign(kSelf, "Tessivar Project");
       },
       none, kSeed, read, true, kSelf + " is critical", true},
      {"critical reader", [](World& w) { w.reader(kStealer); }, none, kSeed, read, true, kStealer + " is critical",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and engine keep claims, patterns and log lines from leaking into the next row.
    // The clock is shared and may have moved on, so rows take their times from it.
    FakeHost h(clock);
    TestEngine e(h, clock);
    if (c.browserCatalog) e.PartsForTesting().setup.UseCatalogForTesting(&browsers);
    // A copy, so that a row's changes to responses or rules end with the row.
    config::Config settings = cfg;
    World w{h, e, settings, clock};
    c.prep(w);
    // Must follow the row's first step, which edits the settings, and come before its second,
    // which works on the configured engine.
    if (c.configured) e.Configure(settings, state);
    c.after(w);

    auto answer = e.DecideInstantOpWhy(kPID, c.path, c.op);
    EXPECT_EQ(answer.freeze, c.freeze);
    EXPECT_EQ(answer.why, c.why);
    std::vector<std::string> tricks;
    for (const auto& line : h.Log()) {
      if (line.find(" runs as administrator through ") != std::string::npos) tricks.push_back(line);
    }
    // Compares the whole list, so a missing line, a repeated one, or one in a row that expects
    // none fails alike.
    EXPECT_EQ(tricks, c.trickLogged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.trickLogged});
    // A decision once begun has to be ended on each way out of the ladder; one left open would
    // keep others waiting for its result.
    EXPECT_TRUE(e.PartsForTesting().claims.Deciding() == 0) << "the decision under way was ended";
    EXPECT_EQ(e.PartsForTesting().claims.HasClaim(kPID), c.claimed);
    EXPECT_EQ(h.LockViolations(), 0);
  }
}

TEST_F(Instant, BrowserRootsAreStoredForTheFreeze) {
  eng->PartsForTesting().setup.UseCatalogForTesting(&browsers);
  World w{host, *eng, cfg, clock};
  w.chrome(true);
  configure();
  ASSERT_TRUE(eng->PartsForTesting().instant.Decide(kPID, kLogins).freeze);
  // The roots are kept for the process that opened the bait, so they're looked up by its pid and
  // creation time, not by the browser's main process.
  auto roots = eng->InstantRoots(kPID, 5000);
  EXPECT_TRUE(roots.stored);
  // The main process comes first. The starter follows only if it may be frozen, as the unsigned
  // program in Downloads may.
  ASSERT_EQ(roots.procs.size(), 2u);
  EXPECT_EQ(roots.procs[0].pid, kMain);
  EXPECT_EQ(roots.procs[0].ct, 1000) << "the main process as the plan found it";
  EXPECT_EQ(roots.procs[1].pid, kStarter);
  EXPECT_EQ(roots.procs[1].ct, 900) << "the starter as the plan found it";
  EXPECT_EQ(host.Count("VisibleWindow"), 0) << "no window check while the opener waits";
}

// Follows two separate limits. After an instant freeze a new decision is refused at 1 s and
// allowed at 3 s, while the event log is still kept off at 3 s. After a freeze by the event log,
// an instant decision is refused at 100 s and allowed at 121 s.
TEST_F(Instant, ClaimAndEventFreezeWindows) {
  host.Add({.pid = kPID, .created = 5000, .image = kStealer});
  configure();
  const std::string busy = kStealer + " is already being handled (another bait or the event log got there first)";

  ASSERT_TRUE(eng->PartsForTesting().instant.Decide(kPID, kSeed).freeze);
  clock.Advance(1s);
  EXPECT_EQ(eng->PartsForTesting().instant.Decide(kPID, kSeed).why, busy) << "a second open right after the freeze";
  clock.Advance(2s);
  // Both checks must come before the next decision, which makes a fresh claim and would hide
  // whether the old one still held.
  EXPECT_TRUE(eng->PartsForTesting().claims.InstantOwns(kPID)) << "the event log still leaves it to the instant path";
  EXPECT_FALSE(eng->PartsForTesting().claims.OwnFreeze(kPID));
  EXPECT_TRUE(eng->PartsForTesting().instant.Decide(kPID, kSeed).freeze) << "3 s after the freeze a new decision may start";

  // A second process, so that the claims of the first can't influence the event-log window.
  host.Add({.pid = kPID + 1, .created = 6000, .image = kStealer});
  ASSERT_TRUE(eng->PartsForTesting().claims.OwnFreeze(kPID + 1));
  clock.Advance(100s);
  EXPECT_EQ(eng->PartsForTesting().instant.Decide(kPID + 1, kSeed).why, busy) << "frozen by the event log 100 s ago";
  clock.Advance(21s);
  EXPECT_TRUE(eng->PartsForTesting().instant.Decide(kPID + 1, kSeed).freeze) << "121 s after the event-log freeze";
  EXPECT_TRUE(eng->PartsForTesting().claims.Deciding() == 0);
}

TEST_F(Instant, OpenRunsTheFullDecisionWithWhatWasFrozen) {
  host.Add({.pid = kPID, .created = 5000, .image = kStealer});
  configure();
  ASSERT_TRUE(eng->PartsForTesting().instant.Decide(kPID, kSeed).freeze);
  // The last argument lists the processes that are already frozen. The full decision has to take
  // them over instead of suspending the tree again, and the count in the recorded action, 1, comes
  // from this list.
  eng->HandleOpenOp(kPID, kSeed, detect::Op::Read, clock.Now(), {kPID});
  EXPECT_EQ(host.Count("SuspendTree"), 0) << "the instant path froze it already";
  auto saved = host.Saved();
  ASSERT_FALSE(saved.empty());
  const auto& a = saved.front();
  EXPECT_TRUE(a.Instant);
  EXPECT_EQ(a.Baits.at(0).Access, "read");
  ASSERT_FALSE(a.Actions.empty());
  EXPECT_EQ(a.Actions[0].Detail, "1 process(es) frozen the moment it opened the bait");
  eng.reset();  // joins the autopsy
}

}  // namespace
}  // namespace veq::engine
