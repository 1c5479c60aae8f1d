// `veq learn` over the made-up world: its forms, its ranges and the trusting of suggestions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/testing/world.h"
#include "base/strings.h"
#include "trust/trust.h"

namespace veq::cli::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::alertOf;
using testing::signedApp;
using testing::World;

// Runs `veq learn` in a World, whose clock, settings, alerts and reload count stand in for the
// real ones, and checks the exit code, the output and what the settings hold afterwards. The first
// test is a table of flags against the end of learning mode. The others start from twoPrograms and
// get the suggestions' IDs through idsOf, by running the command itself. Worlds are built anew for
// each table row because a run may change their settings.
constexpr auto kDay = std::chrono::hours(24);

TEST(Learn, Forms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string preset;
    int endsIn;     // days from now before the run; 0: off
    int code;
    // The -1 covers failures and plain listing alike: in both the old end must stay and no reload
    // may happen.
    int endsAfter;  // days from now after the run; 0: off; -1: unchanged
    std::string says, never;
  };
  // The failing rows pass --json, so the error is looked for in the result line. 2000000000 still
  // fits an int, so it gets past the parser and meets the command's own limit.
  const std::vector<Case> cases = {
      {"--days from now", {"--days", "3"}, "strict", 5, 0, 3, "✓ Learning mode until ", "changes nothing"},
      {"--extend on top", {"--extend", "3"}, "strict", 5, 0, 8, "✓ Learning mode until ", "changes nothing"},
      {"--extend when off", {"--extend", "3"}, "balanced", 0, 0, 3, "Learning mode until", ""},
      {"--days 0 ends it", {"--days", "0"}, "balanced", 5, 0, 0,
       "✓ Learning mode ended. VEQ now responds as configured (Balanced (recommended)).", "changes nothing"},
      {"--stop ends it", {"--stop"}, "nonesuch", 5, 0, 0, "VEQ now responds as configured (Custom).",
       "changes nothing"},
      {"alert only: nothing changes", {"--days", "2"}, "alert", 0, 0, 2,
       "(With Alert only it changes nothing: suspicious programs only raise an alert anyway.)", ""},
      {"--days above the range", {"--days", "366", "--json"}, "balanced", 5, 1, -1,
       "--days is 0 (end learning mode) to 365", ""},
      {"--days below the range", {"--days", "-1", "--json"}, "balanced", 5, 1, -1,
       "--days is 0 (end learning mode) to 365", ""},
      {"--extend too far", {"--extend", "2000000000", "--json"}, "balanced", 5, 1, -1,
       "--extend is at most 365 days", ""},
      {"--extend 0 lists", {"--extend", "0"}, "balanced", 5, 0, -1, "Learning mode: 5 days left", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.clock = Now();  // the time left is counted from the real clock
    // "nonesuch" is no known preset, so ApplyPreset refuses it and the name is put in directly.
    // That is how the row reaches the "Custom" wording.
    if (!w.cfg.ApplyPreset(c.preset)) w.cfg.Preset = c.preset;
    const Time before = c.endsIn ? w.clock.Add(kDay * c.endsIn) : Time{};
    w.cfg.LearningUntil = before;
    std::vector<std::string> args = {"learn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = w.run(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    const Time want = c.endsAfter < 0 ? before : c.endsAfter == 0 ? Time{} : w.clock.Add(kDay * c.endsAfter);
    // An exact comparison works because the command takes its time from w.clock, which stands
    // still, and adds days of 24 hours as kDay does.
    EXPECT_EQ(w.cfg.LearningUntil, want);
    // Only a run that succeeds and changes the end reloads, and then once. `--extend 0` succeeds
    // too, but it only lists, so 0 is expected.
    EXPECT_EQ(w.reloads, c.code == 0 && c.endsAfter >= 0 ? 1 : 0);
    EXPECT_THAT(r.out, HasSubstr(c.says));
    // Empty text is contained in any output, so the check below would fail for rows that have
    // nothing to rule out.
    if (!c.never.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr(c.never)));
    }
  }
}

// Two programs that tripped baits: a signed app (recommended) and an unsigned tool.
World twoPrograms() {
  // The two differ in what the rules are built from: the app goes by its signer, while the tool
  // has no signer and goes by its SHA256, which the listing shows shortened as "eeeeeeeeeeee…".
  World w;
  auto app = signedApp();
  app.Tier = "info";
  app.ID = "20250304-120000-aaaa";
  auto tool = alertOf(R"(C:\Users\p\Downloads\tool.exe)");
  tool.ID = "20250304-130000-bbbb";
  tool.Process->SHA256 = std::string(64, 'e');
  w.alerts[app.ID] = app;
  w.alerts[tool.ID] = tool;
  return w;
}

std::vector<std::string> idsOf(World& w) {
  auto r = w.run({"learn", "--json"});
  auto j = nlohmann::json::parse(r.out);
  std::vector<std::string> ids;
  // Kept in the order of the listing: for twoPrograms the tool is ids[0] and the app ids[1].
  for (const auto& s : j["details"]["suggestions"]) ids.push_back(s["id"]);
  return ids;
}

TEST(Learn, ListsWithoutATerminalAndChangesNothing) {
  World w = twoPrograms();
  auto ids = idsOf(w);
  ASSERT_EQ(ids.size(), 2u);
  auto r = w.run({"learn"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("Learning mode is off. Turn it back on: veq learn --extend 3"));
  EXPECT_THAT(r.out, HasSubstr("  warn        1× C:\\Users\\p\\Downloads\\tool.exe  UNSIGNED  (only this exact file "
                               "(fingerprint eeeeeeeeeeee…); only for: Chrome passwords)  [" + ids[0] + "]"));
  EXPECT_THAT(r.out, HasSubstr("  info        1× C:\\Program Files\\App\\*\\app.exe  signed: App Ltd  (signed by "
                               "App Ltd; only for: Chrome passwords)  [" + ids[1] + "]"));
  EXPECT_THAT(r.out, HasSubstr("\nTrust some without the list: veq learn --trust <id>,<id>\n"));
  // Listing must leave no trace: no ignore rule and no reload, even after the two runs above.
  EXPECT_TRUE(w.cfg.Ignore.empty());
  EXPECT_EQ(w.reloads, 0);

  World none;
  EXPECT_THAT(none.run({"learn"}).out, HasSubstr("No programs to review: nothing new has touched your baits."));
}

TEST(Learn, TrustByID) {
  struct Case {
    std::string name;
    std::function<std::string(const std::vector<std::string>&)> value;
    int code;
    std::size_t rules;
    std::string says;
  };
  // "," is not an empty value, so it counts as trusting and fails for want of IDs instead of
  // showing the list. In the last row ids[0] is valid, yet no rule may be saved. The output is
  // compared as raw JSON text, which is why the quotes around the unknown ID carry backslashes.
  const std::vector<Case> cases = {
      {"upper case with blanks", [](const std::vector<std::string>& ids) { return "  " + str::ToUpper(ids[1]) + " "; }, 0, 1, "trusting C:"},
      {"the same id twice, then another",
       [](const std::vector<std::string>& ids) { return ids[1] + "," + ids[1] + ",," + ids[0]; }, 0, 2, "trusting C:"},
      {"nothing but commas", [](const std::vector<std::string>&) { return ","; }, 1, 0, "--trust takes the IDs `veq learn --json` lists"},
      {"an unknown id stops them all", [](const std::vector<std::string>& ids) { return ids[0] + ",0123456789ab"; }, 1, 0,
       "no program \\\"0123456789ab\\\" to trust (see `veq learn`: it may be trusted already)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w = twoPrograms();
    auto ids = idsOf(w);
    ASSERT_EQ(ids.size(), 2u);
    auto r = w.run({"learn", "--json", "--trust", c.value(ids)});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(w.cfg.Ignore.size(), c.rules);
    EXPECT_THAT(r.out, HasSubstr(c.says));
    // The details hold the suggestions also when trusting.
    EXPECT_EQ(nlohmann::json::parse(r.out)["details"]["suggestions"].size(), 2u);
  }
  World w = twoPrograms();
  // idsOf runs first, as an argument, so the app is trusted by the ID it has in this world.
  ASSERT_EQ(w.run({"learn", "--trust", idsOf(w)[1]}).code, 0);
  EXPECT_THAT(idsOf(w), ::testing::SizeIs(1));  // what is trusted is no longer suggested
}

}  // namespace
}  // namespace veq::cli::detail
