/*
 * Checks what an alert's popup says and runs without showing a box or starting a program: Decide
 * and Details are called on hand-made alerts and their results compared exactly. The table test
 * takes a basic alert, lets a row change it, and expects a title, a style, two argument lists and
 * the text that follows the details. It calls Details itself for the front part of that text, so a
 * wording change there doesn't break the rows; the golden test spells that wording out.
 */
#include "notify/popup.h"

#include <functional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/desktop.h"

namespace veq::notify {
namespace {

using Args = std::vector<std::string>;
// The commands and the `veq alerts show` hints must carry this exact id, so base() and the
// expectations share it.
constexpr std::string_view kID = "20260101-120000-ab12";

// A program in Downloads that read one bait; signed only where a row says so.
alerts::Alert base() {
  // Starts with no action taken and no signature. The rows build on it, so a changed default here
  // shifts the expected style or text of many of them.
  alerts::Alert a;
  a.ID = std::string(kID);
  a.Kind = "read";
  // Where a row leaves the tier alone, its question carries the stop icon, 0x10; the warn rows
  // expect 0x30 instead.
  a.Tier = std::string(config::TierCritical);
  a.Title = "Possible stealer: x.exe read your bait";
  a.Summary = "unsigned program running from Downloads";
  // The second field is the name the popup shows, the third the path Details prints under it, and
  // the fourth how the bait was touched, which picks the heading: "read" gives "It read:".
  a.Baits.push_back({"b1", "passwords.txt on the Desktop", "C:\\Users\\p\\Desktop\\passwords.txt", "read", {}});
  alerts::Process p;
  p.PID = 4242;
  p.Image = "C:\\Users\\p\\Downloads\\x.exe";
  p.SHA256 = std::string(64, 'a');
  a.Process = p;
  return a;
}

// The nullopt means the action had no error; the golden test passes an Error instead and gets a
// "Couldn't" line. Outside the test alert, a recorded freeze is what turns the box into the
// three-button one.
void freeze(alerts::Alert& a) { a.AddAction(config::ActFreeze, std::nullopt, "1 process(es) frozen"); }
// Isolation without a freeze can make the popup offer `veq release`; together with a freeze it
// only adds a note at the end, as the buttons already decide about the program.
void isolate(alerts::Alert& a) { a.AddAction(config::ActIsolate, std::nullopt, ""); }
// Needs an alert that still has its process, since it writes through a.Process.
void signedBy(alerts::Alert& a) {
  a.Process->Signature.Signed = true;
  a.Process->Signature.Valid = true;
  a.Process->Signature.Signer = "Example Corp";
}

// Expected in three unsigned rows: the frozen defender change, the sweep and the evasion. The
// miner, password and elevate rows are unsigned too but expect no such warning.
constexpr std::string_view kUnsigned =
    "\n\nIt isn't signed by any publisher, which is how most stealers look. Only say it's yours if you built or "
    "installed it yourself.";
// Follows kUnsigned in the sweep row, so the order of the two warnings is part of the check.
constexpr std::string_view kSwept =
    "\n\nIt went through several apps' data one after another. That's what stealers do; real apps only touch their "
    "own.";
// The release command takes no alert id, unlike kill, resume and trust.
constexpr std::string_view kIso = "\n\nYour PC is isolated from the network. When it's safe, run `veq release` as admin.";
constexpr std::string_view kIsoToo =
    "\n\nYour PC is isolated from the network too. When it's safe, run `veq release` as admin.";
// The injector row spells out its own version, because its Yes line goes on with what to do about
// Chrome.
constexpr std::string_view kKillIt = "Kill it?\nYes = Kill it (recommended)\n";
// Cancel has wording but no arguments to compare: a Popup holds commands for Yes and No only.
constexpr std::string_view kLater = "Cancel = Decide later (it stays frozen)";
// Goes with an empty `no` list: declining to trust runs nothing, and the alerts keep coming.
constexpr std::string_view kKeep = "No = Not sure: keep alerting (review later with `veq alerts`)";

// A command can sit behind either button. kResume is No for a frozen program but Yes where Chrome
// is only cut off; kTrust is No for a frozen signed program but Yes for one that wasn't frozen.
const Args kKill{"kill", std::string(kID)}, kResume{"resume", std::string(kID)}, kTrust{"trust", std::string(kID)},
    kOnce{"trust", "--once", std::string(kID)};

struct Row {
  std::string name;
  // Gets its own fresh alert, so it may change or drop any field without touching other rows.
  std::function<void(alerts::Alert&)> edit;
  // Windows message box flags: buttons in the low hex digit, icon in the next. 0x04 | 0x10 is Yes
  // and No with the stop icon; 0x30 alone is a single OK with the warning icon.
  std::uint32_t style;
  std::string tail;  // the text after the details
  // Empty means that the button runs nothing or that the box has no such button.
  Args yes, no;
};

TEST(Popup, DecisionTable) {
  // Cancel (0x03 is Yes, No and Cancel) lets the person put the choice off while the program stays
  // frozen.
  const std::uint32_t ync = 0x03 | 0x10;
  // Used by the three rows that set KeepRunning, where Chrome itself goes on running and the
  // advice is about what got into it.
  const std::string h =
      "Check Chrome's extensions and remove any you don't know. If you didn't add one lately, something on this PC is "
      "running its code inside Chrome: follow the steps in `veq alerts show " + std::string(kID) + "`.";
  // Changes the path only; each row that uses it sets Host or KeepRunning itself to say how Chrome
  // was involved.
  auto browser = [](alerts::Alert& a) { a.Process->Image = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"; };
  // Neighbouring rows often differ in a field or two, so a failure points at what flipped the
  // decision. Isolated but not frozen, an elevate alert asks about releasing the network while a
  // password alert gets a plain OK box. With a freeze on a read alert, an unsigned sweep expects
  // kResume on No, while the signed program expects kTrust.
  const std::vector<Row> rows = {
      {"test alert, frozen: information, nothing run",
       [](auto& a) { a.Test = true; freeze(a); }, 0x40, "\nThis was a test. Everything worked.", {}, {}},
      {"frozen miner, isolated: the note last",
       [](auto& a) { a.Kind = "miner"; freeze(a); isolate(a); }, ync,
       "\nx.exe was frozen as it tried to mine cryptocurrency.\nHidden miners come with cracked games, cheats and "
       "\"free\" tools. Whatever started this one may still be on this PC and start it again: run a full antivirus "
       "scan.\n\n" + std::string(kKillIt) + "No = It's my own miner: unfreeze it (then turn the miner trap off with "
       "`veq miners off`, or it has nowhere to mine)\n" + std::string(kLater) + std::string(kIso),
       kKill, kResume},
      {"frozen password",
       [](auto& a) { a.Kind = "password"; freeze(a); }, ync,
       "\nA window still asking for your password is fake: don't type in it. Killing its program closes it.\n\n" +
           std::string(kKillIt) + "No = It's mine: unfreeze it (this time only)\n" + std::string(kLater) +
           "\n\nYes or No then brings up Windows' own \"Do you want to allow this app to make changes\" question: "
           "that one is real.",
       kKill, kResume},
      {"frozen elevate",
       [](auto& a) { a.Kind = "elevate"; freeze(a); }, ync,
       "\nx.exe was frozen as it went around the administrator prompt.\nNothing you install needs to do that. It "
       "usually comes with a crack, a cheat or a \"free\" tool.\n\n" + std::string(kKillIt) +
           "No = It's mine: unfreeze it (this time only)\n" + std::string(kLater),
       kKill, kResume},
      {"elevate, warn tier: OK with warning icon",
       [](auto& a) { a.Kind = "elevate"; a.Tier = std::string(config::TierWarn); }, 0x30, "", {}, {}},
      {"elevate isolated: the isolated question",
       [](auto& a) { a.Kind = "elevate"; isolate(a); }, 0x04 | 0x10,
       "\nYour PC is isolated from the network (VEQ's own alerts still get out).\n\nYes = Restore the internet now "
       "(only if you're sure)\nNo = Keep it isolated",
       {"release"}, {}},
      {"password isolated: only the OK box",
       [](auto& a) { a.Kind = "password"; isolate(a); }, 0x10, "", {}, {}},
      {"frozen defender, unsigned: the warning",
       [](auto& a) { a.Kind = "defender"; freeze(a); }, ync,
       "\nx.exe was frozen after it changed Defender's or the browser's protection. Stealers do that right after they "
       "get administrator rights.\n\n" + std::string(kKillIt) + "No = It's mine: unfreeze it (this time only; make "
       "the change again yourself if you meant it)\n" + std::string(kLater) + std::string(kUnsigned),
       kKill, kResume},
      {"frozen sweep of three apps: both warnings, resume",
       [](auto& a) { freeze(a); a.Verdict.Swept = {"chrome", "firefox", "discord"}; }, ync,
       "\nx.exe was frozen while reading the data of 3 different apps.\nGames, mods, cheats, cracks and \"free\" "
       "tools never need to, even ones you started yourself.\n\n" + std::string(kKillIt) +
           "No = It's mine: unfreeze it (this time only)\n" + std::string(kLater) + std::string(kUnsigned) +
           std::string(kSwept),
       kKill, kResume},
      {"frozen, signed: one click trusts, no warning, isolated note",
       [](auto& a) { freeze(a); signedBy(a); isolate(a); }, ync,
       "\nx.exe was frozen while reading passwords.txt on the Desktop.\nGames, mods, cheats, cracks and \"free\" tools "
       "never need to, even ones you started yourself.\n\n" + std::string(kKillIt) +
           "No = It's mine: unfreeze it and trust it for this from now on\n" + std::string(kLater) + std::string(kIso),
       kKill, kTrust},
      {"isolated, not frozen: release without an id",
       [](auto& a) { isolate(a); }, 0x04 | 0x10,
       "\nYour PC is isolated from the network (VEQ's own alerts still get out).\n\nYes = Restore the internet now "
       "(only if you're sure)\nNo = Keep it isolated",
       {"release"}, {}},
      {"retired decoy: information", [](auto& a) { a.Kind = "decoy-retired"; }, 0x40, "", {}, {}},
      {"no process: information", [](auto& a) { a.Process.reset(); }, 0x40, "", {}, {}},
      {"not frozen, signed, warn: trust for good",
       [](auto& a) { signedBy(a); a.Tier = std::string(config::TierWarn); }, 0x04 | 0x30,
       "\nShould x.exe be reading passwords.txt on the Desktop?\n\nYes = It's mine: trust it for this, no more alerts "
       "about it\n" + std::string(kKeep),
       kTrust, {}},
      {"not frozen, evasion: just this once with the reason",
       [](auto& a) { a.Verdict.Evasion = true; }, 0x04 | 0x10,
       "\nShould x.exe be reading passwords.txt on the Desktop?\n\nYes = It's mine (just this once: x.exe used a trick "
       "meant to dodge detection; that's never trusted from an alert (for a backup or security tool that really works "
       "that way: `veq ignore add --allow-tricks`))\n" + std::string(kKeep) + std::string(kUnsigned),
       kOnce, {}},
      {"defender not frozen, warn: trust for good",
       [](auto& a) { a.Kind = "defender"; a.Tier = std::string(config::TierWarn); }, 0x04 | 0x30,
       "\nDid you (or an app you allowed) make this change?\n\nYes = It was me: trust x.exe for this, no more alerts "
       "about it\n" + std::string(kKeep),
       kTrust, {}},
      {"browser frozen on screen, isolated",
       [&](auto& a) { browser(a); a.Verdict.Host = true; a.Verdict.OnScreen = true; freeze(a); isolate(a); }, ync,
       "\nIf you started that yourself, give it back with No (Resume). Otherwise kill it: code that isn't Chrome's ran "
       "inside it.\n\nKill them?\nYes = Kill it and what started it\nNo = Resume: give it back (this time only: "
       "nothing gets trusted)\n" + std::string(kLater) + std::string(kIsoToo),
       kKill, kResume},
      {"browser kept running, injector frozen",
       [&](auto& a) {
         browser(a);
         a.Verdict.KeepRunning = true;
         // The process of this alert is still chrome.exe; the name evil.exe stands only in this
         // detail text, so the expected "VEQ froze evil.exe" can come from nowhere else. Changing
         // the detail's wording could lose the name.
         a.AddAction(config::ActFreeze, std::nullopt, "the program that put its code in: evil.exe");
       },
       ync,
       "\nVEQ froze evil.exe: it holds a way into Chrome's memory, so it's the program that put its code there, and it "
       "would have sent on what that code took.\n" + h + "\n\nKill it?\nYes = Kill it (recommended). Then close Chrome "
       "and open it again; it stays cut off until you give it its internet back from the alert\nNo = Unfreeze it and "
       "give Chrome its internet back (this time only: nothing gets trusted)\nCancel = Decide later (it stays frozen, "
       "Chrome stays cut off)",
       kKill, kResume},
      {"browser hosting, frozen",
       [&](auto& a) { browser(a); a.Verdict.Host = true; freeze(a); }, ync,
       "\nVEQ froze that Chrome, all of it, and what started it: something ran its own code inside it.\n\nKill "
       "them?\nYes = Kill them (recommended)\nNo = Unfreeze them (this time only: nothing gets trusted)\nCancel = "
       "Decide later (they stay frozen)",
       kKill, kResume},
      {"browser kept running and cut off",
       [&](auto& a) { browser(a); a.Verdict.KeepRunning = true; a.AddAction(config::ActBlockProgram, std::nullopt, ""); },
       0x04 | 0x10,
       "\n" + h + "\n\nGive Chrome its internet back now?\nYes = Restore it now (nothing gets trusted)\nNo = Keep it "
       "cut (recommended until you've checked)",
       kResume, {}},
      {"browser kept running", [&](auto& a) { browser(a); a.Verdict.KeepRunning = true; }, 0x10, "\n" + h, {}, {}},
      {"browser hosting, not frozen, exited",
       [&](auto& a) { browser(a); a.Verdict.Host = true; a.Process->Exited = true; }, 0x10,
       "\nNothing of that Chrome is left to stop now. Something on this PC starts Chrome to run its own code inside "
       "it: follow the steps in `veq alerts show " + std::string(kID) + "`.",
       {}, {}},
      {"browser hosting, not frozen, running",
       [&](auto& a) { browser(a); a.Verdict.Host = true; }, 0x10,
       "\nYour settings don't freeze programs, so that Chrome (it isn't the one you're using) is still running. "
       "Something on this PC starts Chrome to run its own code inside it: follow the steps in `veq alerts show " +
           std::string(kID) + "`.",
       {}, {}},
  };
  for (const auto& r : rows) {
    // Adds the row's name to a failure message, as the checks below are the same lines for the
    // whole table.
    SCOPED_TRACE(r.name);
    auto a = base();
    // Must come before Decide and Details, so that both see the same edited alert.
    r.edit(a);
    const Popup p = Decide(a);
    EXPECT_EQ(p.title, "VEQ: " + a.Title);
    EXPECT_EQ(p.style, r.style);
    // Compares the whole text, so a missing line break or a note in the wrong place fails too.
    EXPECT_EQ(p.text, Details(a) + r.tail);
    // The order of the arguments counts: for the evasion row it is trust, --once, then the id.
    EXPECT_EQ(p.yes, r.yes);
    EXPECT_EQ(p.no, r.no);
  }
}

// Fills many parts of one alert to fix the order of the sections: summary, program, signature,
// parent, baits, wallet, actions, learning note.
TEST(Details, Golden) {
  auto a = base();
  // The lower-case start shows that Details capitalises the first letter.
  a.Summary = "unsigned program read a bait";
  a.Kind = "miner";
  // A valid signature on a miner alert brings the extra sentence that the file is genuine and the
  // miner hides inside it.
  signedBy(a);
  // A control character must come out visibly, as ‹U+0007›, in both the name and the path. The
  // escape ends at the dot, which is no hex digit; a letter from a to f there would become part of
  // it.
  a.Process->Image = "C:\\Users\\p\\Downloads\\x\x07.exe";
  procinfo::Parent parent;
  parent.PID = 100;
  parent.Image = "C:\\Windows\\explorer.exe";
  a.Process->Parents = {parent};
  // Touched in another way than the first bait, so it gets a heading of its own.
  a.Baits.push_back({"b2", "wallet.dat", "C:\\Users\\p\\AppData\\wallet.dat", "inject-load", {}});
  // The wallet gets a line in the expected text; the pool gets none.
  a.Mine = alerts::Mine{.Pool = "pool", .Wallet = "4Abc", .Agent = ""};
  freeze(a);
  // The error turns this into the "Couldn't kill it" line. It is added after the freeze, so it is
  // Actions[1], whose Detail the expectation reads back.
  a.AddAction(config::ActKill, Error("access denied"), "");
  a.Learning = true;
  // The signature text and the freeze line are taken from the functions that make them, so only
  // their place is fixed here, not their wording.
  EXPECT_EQ(Details(a),
            "Unsigned program read a bait\n"
            "\nProgram: x‹U+0007›.exe (pid 4242)\n"
            "C:\\Users\\p\\Downloads\\x‹U+0007›.exe\n"
            "Signature: " + a.Process->Signature.String() +
                ". The file itself is genuine: the miner is hiding inside it\n"
                "Started by: explorer.exe\n"
                "\nIt read: passwords.txt on the Desktop\nC:\\Users\\p\\Desktop\\passwords.txt\n"
                "\nIt made this load a file VEQ doesn't know: wallet.dat\nC:\\Users\\p\\AppData\\wallet.dat\n"
                "Wallet it mines for: 4Abc\n"
                "\nWhat VEQ did:\n"
                "✓ " + config::Done("freeze", "1 process(es) frozen") + "\n"
                "✗ Couldn't kill it: " + a.Actions[1].Detail + "\n"
                "\nLearning mode: nothing was blocked. Review with `veq learn`.\n");
  // An ended single parent is not named; no process: the summary alone.
  a.Process->Parents[0].Exited = true;
  // Searches for the label alone, so the check holds whatever name would have followed it.
  EXPECT_EQ(Details(a).find("Started by"), std::string::npos);
  alerts::Alert bare;
  // Capitalising must also cope with a summary that has no first letter; only its line break
  // remains.
  EXPECT_EQ(Details(bare), "\n");
}

}  // namespace
}  // namespace veq::notify
