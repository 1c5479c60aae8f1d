// Trust rules, their wording and learning mode's suggestions on made-up alerts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "trust/trust.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::trust {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passed in rather than read from the machine, so a path counts as a Windows program or an
// installed one the same way wherever the tests run.
const classify::Env kEnv{.WinDir = R"(C:\Windows)",
                         .WinTemp = R"(C:\Windows\Temp)",
                         .ProgramFiles = R"(C:\Program Files)",
                         .ProgramFilesX86 = R"(C:\Program Files (x86))",
                         .ProgramData = R"(C:\ProgramData)"};
// 1741100000 is 2025-03-04 14:53:20 UTC. Local() can move that to the next day, so the expected
// notes format this same value instead of spelling out the date.
const Time kNow = Time::FromUnix(1741100000).Local();

// An alert of `image` on baits b1 (twice, differing in case) and b2.
alerts::Alert alertOf(std::string image, std::string id = "20250304-120000-ab12") {
  alerts::Alert a;
  a.ID = std::move(id);
  a.Kind = "read";
  a.Tier = "warn";
  a.Time = kNow;
  // Rules must bring these down to b1 and b2: ids are compared without regard to case and the
  // first spelling is kept.
  a.Baits = {{.ID = "b1"}, {.ID = "B1"}, {.ID = "b2"}};
  // Neither signed nor hashed, so an ordinary program gets no rule from this alert alone, only the
  // prospect of a later fingerprint.
  a.Process = alerts::Process{.PID = 77, .Image = std::move(image)};
  return a;
}

// A valid signature lets a rule go by path and signer without a SHA-256. The rest stays as alertOf
// sets it, including the id unless a test replaces it.
alerts::Alert signedBy(std::string image, std::string signer) {
  auto a = alertOf(std::move(image));
  a.Process->Signature = {.Signed = true, .Valid = true, .Signer = std::move(signer)};
  return a;
}

// Each row checks Rules, ForGood and OneClick together because their answers differ. An unsigned
// program without a hash has no rule yet but ForGood holds; an unchecked signature also leaves
// couldFingerprint true, and still ForGood is false. OneClick is stricter again: a rule made by
// fingerprint or for a script host doesn't get it.
TEST(Rules, Table) {
  const std::string note = "trusted " + FormatClock(kNow, "%Y-%m-%d") + " from alert 20250304-120000-ab12";
  struct Case {
    std::string name;
    alerts::Alert a;
    std::string reason;  // "" when a rule is made
    bool couldFingerprint;
    config::IgnoreRule rule;
    bool forGood, oneClick;
  };
  // Too big can be recorded in two ways, by this flag or by a signature left unchecked as "big".
  // Both must end in the same refusal, with no later fingerprint to hope for.
  auto big = alertOf(R"(C:\Users\p\huge.exe)");
  big.Process->TooBig = true;
  auto bigUnchecked = alertOf(R"(C:\Users\p\huge.exe)");
  bigUnchecked.Process->Signature.Unchecked = "big";
  auto hashed = alertOf(R"(C:\Users\p\Tool.exe)");
  // Upper case on purpose: the rule is expected to hold 64 lower-case letters, while the path
  // keeps its capital T.
  hashed.Process->SHA256 = std::string(64, 'A');
  auto unknownSig = alertOf(R"(C:\Users\p\tool.exe)");
  // The reason quotes only what follows "not checked: ", hence "(the file was busy)" in the row
  // below.
  unknownSig.Process->Signature = {.Error = "not checked: the file was busy", .Unknown = true};
  auto script = signedBy(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)", "Microsoft Windows");
  // For a script host the rule carries the whole command line, and the path stays exact: v1.0
  // isn't turned into a star.
  script.Process->CommandLine = R"(powershell.exe -File C:\s\backup.ps1)";
  auto bareScript = alertOf(R"(C:\Python312\python.exe)");
  // Blanks alone count as no command line. The program is unsigned as well, so the script refusal
  // has to come before the fingerprint one, or couldFingerprint would be true.
  bareScript.Process->CommandLine = "  ";
  auto sweptApp = signedBy(R"(C:\Program Files\Sync 2.1\sync.exe)", "Sync Ltd");
  // A sweep by a signed, installed app widens the rule: the row expects an empty bait list, which
  // stands for every bait. The folder "Sync 2.1" becomes "Sync *".
  sweptApp.Verdict.Swept = {"Chrome", "Firefox"};
  auto sweptWin = signedBy(R"(C:\Windows\System32\robocopy.exe)", "Microsoft Windows");
  // The same sweep by a program under WinDir is refused, although its signature is valid.
  sweptWin.Verdict.Swept = {"Chrome", "Firefox"};
  auto evasion = signedBy(R"(C:\Program Files\B\b.exe)", "B");
  // Signed and installed like the rows that do get a rule, so the refusal can only come from this
  // mark; the host case below is built the same way.
  evasion.Verdict.Evasion = true;
  auto host = signedBy(R"(C:\Program Files\Google\Chrome\chrome.exe)", "Google LLC");
  host.Verdict.Host = true;
  auto noImage = alertOf("");

  // Refused rows expect an empty rule, so one left half filled beside a reason fails too.
  std::vector<Case> cases = {
      {"signed, versioned folder", signedBy(R"(C:\Program Files\App\1.2.3\app.exe)", "App Ltd"), "", false,
       {.Path = R"(C:\Program Files\App\*\app.exe)", .Signer = "App Ltd", .Baits = {"b1", "b2"}, .Note = note},
       true, true},
      {"script host with a script", script, "", false,
       {.Path = script.Process->Image, .Signer = "Microsoft Windows", .CommandLine = script.Process->CommandLine,
        .Baits = {"b1", "b2"}, .Note = note},
       true, false},
      {"script host, no command line", bareScript,
       "python.exe runs scripts and VEQ couldn't see which one, so trusting it would trust every script", false, {},
       false, false},
      {"unsigned, not hashed yet", alertOf(R"(C:\Users\p\tool.exe)"),
       "VEQ couldn't fingerprint tool.exe (it's unsigned, so it's only trusted by fingerprint)", true, {}, true, false},
      {"unsigned, hashed", hashed, "", false,
       {.Path = R"(C:\Users\p\Tool.exe)", .SHA256 = std::string(64, 'a'), .Baits = {"b1", "b2"}, .Note = note}, true,
       false},
      {"signature not checked", unknownSig,
       "VEQ couldn't check tool.exe's signature or fingerprint it (the file was busy)", true, {}, false, false},
      {"too big", big,
       "huge.exe is too big for VEQ to check before it runs (over 512 MB), so it can only be let go once", false, {},
       false, false},
      {"signature skipped for size", bigUnchecked,
       "huge.exe is too big for VEQ to check before it runs (over 512 MB), so it can only be let go once", false, {},
       false, false},
      {"swept, installed app: every bait", sweptApp, "", false,
       {.Path = R"(C:\Program Files\Sync *\sync.exe)", .Signer = "Sync Ltd", .Note = note}, true, true},
      {"swept, Windows program", sweptWin,
       "robocopy.exe went through several apps' data; that's never trusted for a Windows program or script host",
       false, {}, false, false},
      {"evasion", evasion,
       "b.exe used a trick meant to dodge detection; that's never trusted from an alert (for a backup or security "
       "tool that really works that way: `veq ignore add --allow-tricks`)",
       false, {}, false, false},
      {"code inside a host", host,
       "a browser going through a fake profile it doesn't know means code is running inside it; that's never "
       "trusted from an alert, or the next stealer to run its code inside chrome.exe would be let through too",
       false, {}, false, false},
      {"no image", noImage, "VEQ doesn't know which program it was", false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = Rules(c.a, kNow, kEnv);
    EXPECT_EQ(m.reason, c.reason);
    EXPECT_EQ(m.couldFingerprint, c.couldFingerprint);
    EXPECT_EQ(m.rule, c.rule);
    EXPECT_EQ(ForGood(c.a, kEnv), c.forGood);
    EXPECT_EQ(OneClick(c.a, kEnv), c.oneClick);
  }
  // Process is unset here, not merely without an image, so both functions must answer before
  // reading through it.
  alerts::Alert none;
  EXPECT_EQ(Rules(none, kNow, kEnv).reason, "VEQ doesn't know which program it was");
  EXPECT_FALSE(ForGood(none, kEnv));
}

// A command line takes the signer's place in the wording, and a fingerprint is cut to 12 digits:
// 0123456789abcdef shows as 0123456789ab…. A path adds no words, so a rule with nothing else
// leaves only the bait part.
TEST(Describe, Table) {
  const BaitNames names{{"b1", "Chrome passwords"}};
  struct Case {
    config::IgnoreRule rule;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.SHA256 = "0123456789abcdef"}, "only this exact file (fingerprint 0123456789ab…); all baits"},
      {{.Signer = "App Ltd", .Baits = {"b1", "b9"}}, "signed by App Ltd; only for: Chrome passwords, b9"},
      {{.Signer = "S", .CommandLine = "py x.py", .Dir = R"(C:\w)"},
       R"(only this exact command, run in C:\w: py x.py; all baits)"},
      {{.Signer = "S", .CommandLine = "py x.py", .Tricks = true},
       "only this exact command: py x.py; all baits; also when it reads in ways that look like evasion"},
      {{.Path = R"(C:\x.exe)"}, "all baits"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(names, c.rule), c.want);
}

TEST(Covered, Table) {
  config::IgnoreRule all{.Path = "C:\\A.exe", .Signer = "A"};
  // The same program as the rule above in other letter case, so path, signer and bait ids must all
  // compare without case.
  config::IgnoreRule some{.Path = "c:\\a.exe", .Signer = "a", .Baits = {"B1", "b2"}};
  // A shared signer isn't enough: the path has to match as well.
  config::IgnoreRule other{.Path = "C:\\B.exe", .Signer = "A"};
  struct Case {
    std::vector<config::IgnoreRule> current;
    std::vector<std::string> baits;
    bool want;
  };
  std::vector<Case> cases = {
      {{all}, {"b1"}, true},
      {{all}, {}, true},
      {{some}, {"b1"}, true},
      {{some}, {"b1", "b3"}, false},
      {{some}, {}, false},  // every bait only by a rule for every bait
      {{other}, {"b1"}, false},
      {{}, {"b1"}, false},
  };
  for (const auto& c : cases) {
    // The program stays the same in each row; only the baits asked for change.
    config::IgnoreRule r{.Path = "C:\\A.exe", .Signer = "A", .Baits = c.baits};
    EXPECT_EQ(Covered(c.current, r), c.want) << ::testing::PrintToString(c.baits);
  }
}

TEST(Suggest, GroupsUnionsRanksAndLeavesOutCovered) {
  const std::string app = R"(C:\Program Files\App\1.0\app.exe)";
  auto first = signedBy(app, "App Ltd");  // newest first: this is the later one
  first.ID = "a-new";
  first.Baits = {{.ID = "b1"}};
  first.Tier = "info";
  first.Time = kNow.Add(std::chrono::hours(1));
  // The folders 0.9 and 1.0 both become a star, which puts the two versions in one group.
  auto second = signedBy(R"(C:\Program Files\App\0.9\app.exe)", "App Ltd");
  second.ID = "a-old";
  second.Baits = {{.ID = "b2"}};
  second.Tier = "critical";
  second.Time = kNow;
  auto swept = signedBy(app, "App Ltd");  // a sweep adds no bait to a limited suggestion
  swept.ID = "a-swept";
  swept.Verdict.Swept = {"x", "y"};
  auto tool1 = alertOf(R"(C:\t\tool.exe)", "t-1");
  // Unsigned but hashed: the copies below share this fingerprint and therefore one rule.
  tool1.Process->SHA256 = std::string(64, 'b');
  auto tool2 = tool1;
  tool2.ID = "t-2";
  auto tool3 = tool1;
  tool3.ID = "t-3";
  auto tool4 = tool1;
  tool4.ID = "t-4";
  // This alert and the write below keep the hash and the id t-1, so letting either in would raise
  // the count above 4 and list t-1 again.
  auto test = tool1;
  test.Test = true;
  auto write = tool1;
  write.Kind = "write";
  // With neither signature nor hash, Rules gives a reason instead of a rule, and there is nothing
  // to suggest.
  auto noRule = alertOf(R"(C:\t\nohash.exe)");
  auto lone = signedBy(R"(C:\l\lone.exe)", "Lone");
  lone.ID = "l-1";
  lone.Tier = "info";

  std::vector<alerts::Alert> list = {first, second, swept, lone, tool1, test, write, noRule, tool2, tool3, tool4};
  auto got = Suggest(list, {}, kNow, kEnv);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Rule.Path, R"(C:\t\tool.exe)");
  EXPECT_EQ(got[0].Count, 4);
  EXPECT_THAT(got[0].Alerts, ElementsAre("t-1", "t-2", "t-3", "t-4"));
  EXPECT_FALSE(got[0].Recommended());
  const auto& s = got[1];
  EXPECT_EQ(s.Rule.Path, R"(C:\Program Files\App\*\app.exe)");
  EXPECT_EQ(s.Count, 3);
  EXPECT_THAT(s.Rule.Baits, ElementsAre("b1", "b2"));
  // The gravest tier of the group wins, not the newest: info, critical and warn give critical.
  EXPECT_EQ(s.Tier, "critical");
  EXPECT_EQ(s.Last, first.Time);
  EXPECT_THAT(s.Alerts, ElementsAre("a-new", "a-old", "a-swept"));
  EXPECT_EQ(s.ID, ShortHash(GroupKey(s.Rule)));
  // The key has five fields, and the last three (SHA-256, command line, folder) are empty here,
  // hence the closing "|||". Baits and note aren't part of it, so the id holds while the baits
  // grow from b1 to b1 and b2.
  EXPECT_EQ(s.ID, ShortHash(str::ToLower(R"(C:\Program Files\App\*\app.exe|App Ltd|||)")));
  // The note names the first alert read, which in a newest-first list is the latest.
  EXPECT_EQ(s.Rule.Note, "trusted " + FormatClock(kNow, "%Y-%m-%d") + " from alert a-new");
  EXPECT_EQ(got[2].Rule.Signer, "Lone");
  EXPECT_TRUE(got[2].Recommended());

  // A suggestion that began swept covers every bait and stays so.
  auto fromSweep = Suggest({swept, first}, {}, kNow, kEnv);
  ASSERT_EQ(fromSweep.size(), 1u);
  // Here the sweep is read first, and the b1 of the later alert must not narrow its empty list.
  EXPECT_THAT(fromSweep[0].Rule.Baits, IsEmpty());

  // Already trusted for every bait: no suggestion; trusted for one bait only: still suggested.
  config::IgnoreRule everyBait{.Path = R"(C:\Program Files\App\*\APP.exe)", .Signer = "app ltd"};
  EXPECT_EQ(Suggest({first, second}, {everyBait}, kNow, kEnv).size(), 0u);
  auto oneBait = everyBait;
  // The suggestion needs b1 and b2, so a rule for b1 alone can't cover it.
  oneBait.Baits = {"b1"};
  EXPECT_EQ(Suggest({first, second}, {oneBait}, kNow, kEnv).size(), 1u);
}

TEST(Suggest, TiesKeepTheirOrderAndDetailsCarryEveryKey) {
  std::vector<alerts::Alert> list;
  // Deliberately not in alphabetical order: with one alert each, sorting by name or by key would
  // show.
  for (const char* n : {"c.exe", "a.exe", "b.exe"}) {
    auto a = signedBy(std::string(R"(C:\p\)") + n, "S");
    a.ID = n;
    list.push_back(a);
  }
  auto got = Suggest(list, {}, kNow, kEnv);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(std::vector<std::string>({got[0].Alerts[0], got[1].Alerts[0], got[2].Alerts[0]}),
              ElementsAre("c.exe", "a.exe", "b.exe"));
  auto j = SuggestionDetails({got[0]}, {{"b1", "Chrome"}});
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, so this pins the sequence of the keys as well as
  // their names.
  for (const auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "rule", "tier", "count", "last", "recommended", "says", "alerts"));
  EXPECT_EQ(j[0]["says"], "signed by S; only for: Chrome, b2");
  EXPECT_EQ(j[0]["rule"]["path"], R"(C:\p\c.exe)");
  // Signed and seen once like lone.exe above, but at tier warn instead of info.
  EXPECT_EQ(j[0]["recommended"], false);
}

}  // namespace
}  // namespace veq::trust
