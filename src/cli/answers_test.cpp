// The answer commands over a made-up world: alerts, settings and the service kept in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal.h"
#include "cli/testing/world.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::cli::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::alertOf;
using testing::kID;
using testing::signedApp;
using testing::World;

// Runs the answer commands as whole command lines against an in-memory World, then checks the exit
// code, the output and what the World holds afterwards. The tables for trust and resume set up one
// alert per case and vary flags, failures and digests; the other tests cover merged rules, exact
// report text and unknown ids. Since the World records the responses called and counts the
// reloads, the tests can also tell that a refused command did nothing.
TEST(Trust, Table) {
  struct Case {
    std::string name;
    alerts::Alert a;
    std::vector<std::string> flags;
    std::function<void(World&)> setup;
    int code;
    std::string status, note;  // of the alert afterwards
    // The full ignore list expected afterwards; whether it is empty also decides if a reload is
    // expected.
    std::vector<config::IgnoreRule> rules;
    std::string says;  // in the output (JSON mode: the message)
  };
  const std::string note = "trusted 2025-03-04 from alert " + kID;
  auto browser = alertOf(R"(C:\Program Files\Google\Chrome\Application\chrome.exe)");
  // Sends trust down the branch that gives a browser its internet back, which is tested before the
  // host branch and saves no rule.
  browser.Verdict.KeepRunning = true;
  browser.Verdict.Evasion = true;
  auto hosted = signedApp();
  // Code running inside a host gets the host wording, and no rule, although the program itself is
  // signed.
  hosted.Verdict.Host = true;
  // With no image path the command must fail before resume is called, so the alert stays open.
  auto noProgram = alertOf("");
  const std::vector<Case> cases = {
      {"signed: a rule by signer, then marked", signedApp(), {}, nullptr, 0, "resolved", "you trusted this program",
       {{.Path = R"(C:\Program Files\App\*\app.exe)", .Signer = "App Ltd", .Baits = {"b1"}, .Note = note}},
       "trusting C:\\Program Files\\App\\*\\app.exe (signed by App Ltd; only for: Chrome passwords)"},
      {"--once trusts nothing", signedApp(), {"--once"}, nullptr, 0, "resolved",
       "you said it was yours (not trusted permanently)", {},
       "Unfrozen this once, not trusted permanently: you said to let it run this once."},
      {"failed save: the alert stays open", signedApp(), {}, [](World& w) { w.failSave = true; }, 1, "open", "", {},
       "disk full"},
      {"failed signal: marked, the rule kept, the error returned", signedApp(), {},
       [](World& w) { w.failReload = true; }, 1, "resolved", "you trusted this program",
       {{.Path = R"(C:\Program Files\App\*\app.exe)", .Signer = "App Ltd", .Baits = {"b1"}, .Note = note}},
       "the service didn't answer"},
      {"unsigned: the service's digest", alertOf(R"(C:\Users\p\tool.exe)"), {},
       [](World& w) { w.storedAfter = 3; }, 0, "resolved", "you trusted this program",
       {{.Path = R"(C:\Users\p\tool.exe)", .SHA256 = std::string(64, 'c'), .Baits = {"b1"}, .Note = note}}, ""},
      {"unsigned: a stored digest of another program is not taken", alertOf(R"(C:\Users\p\tool.exe)"), {},
       [](World& w) {
         w.storedAfter = 3;
         // The stored digest belongs to other.exe, so the polling must pass it over until the wait
         // ends. The rule then has to carry the 64 d's hashed locally, not the stored digest.
         w.storedImage = R"(C:\Users\p\other.exe)";
         w.digest = std::string(64, 'd');
       },
       0, "resolved", "you trusted this program",
       {{.Path = R"(C:\Users\p\tool.exe)", .SHA256 = std::string(64, 'd'), .Baits = {"b1"}, .Note = note}}, ""},
      {"unsigned: hashed here after the wait", alertOf(R"(C:\Users\p\tool.exe)"), {},
       [](World& w) { w.digest = std::string(64, 'd'); }, 0, "resolved", "you trusted this program",
       {{.Path = R"(C:\Users\p\tool.exe)", .SHA256 = std::string(64, 'd'), .Baits = {"b1"}, .Note = note}}, ""},
      {"unsigned, no digest anywhere", alertOf(R"(C:\Users\p\tool.exe)"), {}, nullptr, 0, "resolved",
       "you said it was yours (not trusted permanently)", {},
       "Unfrozen this once, not trusted permanently: VEQ couldn't fingerprint tool.exe (it's unsigned, so it's only "
       "trusted by fingerprint)."},
      {"a kept browser gets its internet back", browser, {}, nullptr, 0, "resolved",
       "you gave Chrome its internet back (nothing trusted)", {},
       "Chrome's internet is back, the same as `veq resume " + kID + "`."},
      {"code inside a host", hosted, {}, nullptr, 0, "resolved", "let run again by you (nothing trusted)", {},
       "What VEQ froze or cut off for this alert runs again, the same as `veq resume " + kID + "`."},
      {"no program", noProgram, {}, nullptr, 1, "open", "", {}, "alert " + kID + " has no program to trust"},
      {"a failed answer stops there", signedApp(), {},
       [](World& w) { w.answer.Err = Error("the state is locked"); }, 1, "open", "", {}, "the state is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, so rules, calls and reload counts can't carry over from the one
    // before.
    World w;
    w.alerts[kID] = c.a;
    if (c.setup) c.setup(w);
    // The id is given by its last part, while the expected call carries kID in full: the command
    // has to pass on the loaded alert's id, not what was typed.
    std::vector<std::string> args = {"trust", "ab12"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Failing cases run with --json so that the error message lands in the output, where it can be
    // matched.
    if (c.code != 0) args.push_back("--json");
    auto r = w.run(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(w.alerts[kID].Status, c.status);
    EXPECT_EQ(w.alerts[kID].Note, c.note);
    EXPECT_EQ(w.cfg.Ignore, c.rules);
    EXPECT_THAT(r.out, HasSubstr(c.says));
    // Failing cases are left out because they stop at different points: the one with no program
    // ends before resume, the failed save after it.
    if (c.code == 0) {
      EXPECT_THAT(w.calls, ElementsAre("resume " + kID));
    }
    // The failed signal counts as well: that case expects a rule and one reload, though it exits
    // with 1. A failed save must not reach the reload.
    EXPECT_EQ(w.reloads, c.rules.empty() ? 0 : 1);
  }
}

// Trusts the same program four times with different baits and expects one rule throughout, first
// growing its list and then covering all baits.
TEST(Trust, RulesForOneProgramMerge) {
  World w;
  w.alerts[kID] = signedApp({"b1"});
  ASSERT_EQ(w.run({"trust", kID}).code, 0);
  // B1 differs from the stored b1 only in case, so it must count as covered and only b2 is added.
  w.alerts[kID] = signedApp({"b2", "B1"});
  auto r = w.run({"trust", kID});
  ASSERT_EQ(w.cfg.Ignore.size(), 1u);
  EXPECT_THAT(w.cfg.Ignore[0].Baits, ElementsAre("b1", "b2"));
  EXPECT_THAT(r.out, HasSubstr("(signed by App Ltd; only for: Chrome passwords, Wallet)"));
  EXPECT_EQ(w.cfg.Ignore[0].Note, "trusted 2025-03-04 from alert " + kID);  // the first rule's note stays

  // A rule for every bait swallows the lists; one for some baits then adds nothing.
  auto swept = signedApp();
  // An alert with swept baits gives a rule without a bait list, which has to empty the list of the
  // stored rule.
  swept.Verdict.Swept = {"x", "y"};
  w.alerts[kID] = swept;
  ASSERT_EQ(w.run({"trust", kID}).code, 0);
  // The rule now covers all baits; putting b3 in its empty list would narrow it to that one bait.
  w.alerts[kID] = signedApp({"b3"});
  r = w.run({"trust", kID});
  ASSERT_EQ(w.cfg.Ignore.size(), 1u);
  EXPECT_THAT(w.cfg.Ignore[0].Baits, IsEmpty());
  // The output must describe the merged rule that was saved, not the narrower one just asked for.
  EXPECT_THAT(r.out, HasSubstr("(signed by App Ltd; all baits)"));
}

TEST(Resume, Table) {
  // python.exe is a script host, so no digest is sought for it, and --ignore has to end in a
  // printed reason instead of a rule.
  auto script = alertOf(R"(C:\Python312\python.exe)");
  struct Case {
    std::string name;
    alerts::Alert a;
    std::vector<std::string> flags;
    std::size_t rules;
    // says must appear in the output and never must not, so a case fails both when its message is
    // missing and when a rule is announced wrongly.
    std::string says, never;
  };
  const std::vector<Case> cases = {
      {"--ignore adds the rule", signedApp(), {"--ignore"}, 1, "✓ trusting", "Not adding"},
      {"without --ignore nothing is added", signedApp(), {}, 0, "unfrozen reader.exe", "✓ trusting"},
      {"--yes asks nothing and adds nothing", signedApp(), {"--yes"}, 0, "unfrozen reader.exe", "✓ trusting"},
      {"a script host without its command line", script, {"--ignore"}, 0,
       "Not adding a rule: python.exe runs scripts and VEQ couldn't see which one, so trusting it would trust every "
       "script.",
       "✓ trusting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.alerts[kID] = c.a;
    std::vector<std::string> args = {"resume", "ab12"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = w.run(args);
    // Being unable to add a rule is not an error: the script host case also exits with 0, since
    // the resume itself worked.
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(w.cfg.Ignore.size(), c.rules);
    EXPECT_THAT(r.out, HasSubstr(c.says));
    EXPECT_THAT(r.out, Not(HasSubstr(c.never)));
    EXPECT_EQ(w.alerts[kID].Status, "open");  // resume itself marks nothing here: respond does
  }
}

TEST(KillAndRelease, ReportsAndIds) {
  World w;
  w.alerts[kID] = signedApp();
  auto r = w.run({"kill", "ab12"});
  // Compares the whole output, which also fixes the order: the evidence line comes before the
  // report.
  EXPECT_EQ(r.out, "Saving the evidence before ending it…\n✓ unfrozen reader.exe\n");
  // An empty report without an error is what brings up the "Nothing to undo" line.
  w.answer = {};
  r = w.run({"release"});
  EXPECT_EQ(r.out, "Nothing to undo: no isolation, frozen processes or blocks are active.\n");
  // Has both a success and an error line but no Err, to show that the two kinds print with their
  // own marks, successes first.
  w.answer = {.Report = {.Lines = {"reconnected"}, .Errors = {"couldn't unblock x.exe"}}};
  r = w.run({"release", "ab12"});
  EXPECT_EQ(r.out, "✓ reconnected\n✗ couldn't unblock x.exe\n");
  // kill and release pass the alert's full id, release nothing for everything.
  EXPECT_THAT(w.calls, ElementsAre("kill " + kID, "release ", "release " + kID));
  EXPECT_EQ(w.run({"release", "nope", "--json"}).out, R"({"ok":false,"message":"no alert \"nope\""})" "\n");
}

// An id that names no alert is refused before any answer runs or says anything.
TEST(Answers, AnUnknownIdIsRefusedFirst) {
  for (const std::string cmd : {"kill", "resume", "trust", "release"}) {
    SCOPED_TRACE(cmd);
    World w;
    // One alert does exist, so the refusal must come from the id not matching rather than from an
    // empty store.
    w.alerts[kID] = signedApp();
    auto r = w.run({cmd, "nosuch"});
    EXPECT_EQ(r.code, 1);
    // Matters most for kill, which prints its evidence line ahead of the response: the id has to
    // be looked up before that line.
    EXPECT_EQ(r.out, "") << "said something before the refusal";
    EXPECT_THAT(w.calls, IsEmpty());
    // With --json the refusal itself is the output, the same for all four commands.
    EXPECT_EQ(w.run({cmd, "nosuch", "--json"}).out, R"({"ok":false,"message":"no alert \"nosuch\""})" "\n");
  }
}

}  // namespace
}  // namespace veq::cli::detail
