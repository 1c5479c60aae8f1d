// The setup commands over the made-up world: the feature switches, the ignore rules and the
// preset; what each stores, prints and whether it asks the service to reload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/testing/world.h"

namespace veq::cli::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::World;

config::IgnoreRule ruleFor(std::string path) {
  config::IgnoreRule r;
  r.Path = std::move(path);
  return r;
}

// Trimming first keeps a trailing newline from becoming an empty last line. The last line alone is
// parsed, so output before the JSON result does no harm, and a last line that isn't JSON makes
// parse throw and fails the test.
nlohmann::json resultOf(const std::string& out) {
  auto lines = str::Split(str::TrimSpace(out), "\n");
  return nlohmann::json::parse(lines.back());
}

TEST(Switches, StoreEchoAndReload) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
    std::function<bool(const config::Config&)> stored;
  };
  // NoRecorder and NoAgentTrust hold the opposite of what is typed, so "recorder off" must store
  // true and "recorder On" false. The echo differs too: instant and recorder repeat the word as
  // typed ("ON" gives "ON"), while agents and clipboard print it in lower case ("OFF" gives
  // "off").
  const std::vector<Case> cases = {
      {{"instant", "ON"}, "✓ Instant freeze ON\n", [](auto& c) { return c.InstantFreeze; }},
      {{"instant", "off"}, "✓ Instant freeze off\n", [](auto& c) { return !c.InstantFreeze; }},
      {{"recorder", "off"}, "✓ Flight recorder off\n", [](auto& c) { return c.NoRecorder; }},
      {{"recorder", "On"}, "✓ Flight recorder On\n", [](auto& c) { return !c.NoRecorder; }},
      {{"agents", "OFF"}, "✓ Trust in AI coding agents off\n", [](auto& c) { return c.NoAgentTrust; }},
      {{"clipboard", "ON"}, "✓ Clipboard bait on\n", [](auto& c) { return c.ClipboardBait; }},
      {{"recent", "off"}, "✓ Keeping baits out of Recent files: off\n", [](auto& c) { return !c.CleanRecent; }},
      {{"miners", "on"}, "✓ Miner trap on.  Watch it work: veq miners test\n", [](auto& c) { return c.MinerTrap; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(str::Join(c.args, " "));
    // A new World per row starts the reload count at zero and keeps one row's settings out of the
    // next.
    World w;
    w.cfg = config::Default();
    // Both start as true so that the "off" rows have something to turn off. "instant ON" then
    // changes nothing, and one reload is still expected.
    w.cfg.CleanRecent = true;
    w.cfg.InstantFreeze = true;
    auto r = w.run(c.args);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, c.says);
    EXPECT_TRUE(c.stored(w.cfg));
    EXPECT_EQ(w.reloads, 1);
  }
}

// One World serves the whole test, so the reload count adds up over the steps. Still zero after
// the failed save, it shows that showing the state, refusing a word and failing to save don't
// reload.
TEST(Switches, ShowRefuseAndSaveAlways) {
  World w;
  w.cfg = config::Default();
  w.cfg.NoRecorder = true;
  auto r = w.run({"recorder"});
  EXPECT_EQ(r.out, "The flight recorder is off.  Change: veq recorder on|off\n");
  EXPECT_EQ(w.reloads, 0);
  EXPECT_EQ(w.run({"agents"}).out, "AI coding agents are trusted.  Change: veq agents on|off\n");
  r = w.run({"--json", "instant", "maybe"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("use `veq instant on` or `veq instant off`"));
  // Already so: saved anyway, and a failed save is the result.
  w.failSave = true;
  r = w.run({"--json", "recorder", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("disk full"));
  EXPECT_EQ(w.reloads, 0);
  w.failSave = false;
  // The save comes before the reload, so a reload that fails gives exit code 1 but doesn't undo
  // the stored change.
  w.failReload = true;
  r = w.run({"recent", "on"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(w.cfg.CleanRecent) << "the change stays saved when the service doesn't answer";
}

// These two skip the save when the setting already has the wanted value. Rows with failSave set
// and code 0 prove it: "tray on" with trayOff false succeeds although a save would fail, while
// "open-at-startup on" with startup false has to save and ends in "disk full".
TEST(Switches, TrayAndStartupSaveOnlyOnChange) {
  struct Case {
    std::vector<std::string> args;
    bool trayOff, startup;  // before
    bool failSave;          // a save would fail: only a change saves
    int code;
    std::string says;
    bool on;  // the details' "on"
  };
  const std::vector<Case> cases = {
      {{"--json", "tray", "on"}, false, false, true, 0, "VEQ's icon is in the taskbar's corner.", true},
      {{"--json", "tray", "OFF"}, false, false, false, 0, "No icon in the taskbar's corner.", false},
      {{"--json", "tray"}, true, false, true, 0, "VEQ's icon in the taskbar's corner: off.", false},
      {{"--json", "open-at-startup", "on"}, false, false, true, 1, "disk full", true},
      {{"--json", "open-at-startup", "off"}, false, false, true, 0, "doesn't open by itself", false},
      {{"--json", "open-at-startup", "maybe"}, false, false, false, 1,
       "use `veq open-at-startup on` or `veq open-at-startup off`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(str::Join(c.args, " "));
    World w;
    w.cfg = config::Default();
    w.cfg.TrayOff = c.trayOff;
    w.cfg.OpenAtStartup = c.startup;
    w.failSave = c.failSave;
    auto r = w.run(c.args);
    EXPECT_EQ(r.code, c.code);
    auto j = resultOf(r.out);
    EXPECT_THAT(j.dump(), HasSubstr(c.says));
    if (c.code == 0) {
      EXPECT_EQ(j["details"]["on"], c.on);
    }
    // Two arguments, such as "--json tray", ask for the state without setting it, and that must
    // not reload. A set that succeeds reloads once, a failed one not at all.
    const bool shown = c.args.size() == 2;
    EXPECT_EQ(w.reloads, c.code == 0 && !shown ? 1 : 0) << "a switch reloads even when nothing changed";
  }
}

TEST(Switches, ClipboardKeyLooksTheAddressUp) {
  const std::string record =
      "2026-03-05T14:07:00Z bitcoin 0 1BoatSLRHtKNngkdXEeobR76b53LETtpyT\n"
      "2026-03-05T14:09:00Z ethereum 1 0x52908400098527886E0F7030069857D2E4169EE7\n";
  // Spaces around the typed address are dropped, and the ethereum address is found although its
  // letters differ in case from the record. The third address lacks the last character of the
  // bitcoin one: a beginning is not a match, and neither is empty text.
  struct Case {
    std::string typed;
    std::optional<std::string> coin;
  } cases[] = {
      {"1BoatSLRHtKNngkdXEeobR76b53LETtpyT", "bitcoin"},
      {"  0x52908400098527886e0f7030069857d2e4169ee7 ", "ethereum"},
      {"1BoatSLRHtKNngkdXEeobR76b53LETtpy", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = findBaitAddress(record, c.typed);
    ASSERT_EQ(got.has_value(), c.coin.has_value()) << c.typed;
    if (got) {
      EXPECT_EQ(got->coin, *c.coin);
    }
  }
}

TEST(Ignore, RemoveByNumberOrID) {
  auto world = [] {
    World w;
    w.cfg = config::Default();
    w.cfg.Ignore = {ruleFor(R"(C:\a.exe)"), ruleFor(R"(C:\b.exe)"), ruleFor(R"(C:\c.exe)")};
    return w;
  };
  const std::string idB = world().cfg.Ignore[1].ID();
  // A rule whose id is twelve decimal digits: taken as an id, never as a number.
  config::IgnoreRule digits;
  // Paths ending in d0.exe, d1.exe and so on are tried until one yields an id of digits alone. The
  // limit keeps the search from running forever, and the ASSERT after it catches a search that
  // found none.
  for (int i = 0; i < 100000 && !str::IsDigits(digits.ID()); ++i) digits.Path = R"(C:\d)" + std::to_string(i) + ".exe";
  ASSERT_TRUE(str::IsDigits(digits.ID()));
  // Numbers count from 1 and the list has four rules, so "2" removes b.exe while "0" and "5" lie
  // just outside. An id matches in upper case too.
  struct Case {
    std::string arg;
    int code;
    std::vector<std::string> left;
  } cases[] = {
      {"2", 0, {R"(C:\a.exe)", R"(C:\c.exe)", digits.Path}},
      {str::ToUpper(idB), 0, {R"(C:\a.exe)", R"(C:\c.exe)", digits.Path}},
      {digits.ID(), 0, {R"(C:\a.exe)", R"(C:\b.exe)", R"(C:\c.exe)"}},
      {"0", 1, {R"(C:\a.exe)", R"(C:\b.exe)", R"(C:\c.exe)", digits.Path}},
      {"5", 1, {R"(C:\a.exe)", R"(C:\b.exe)", R"(C:\c.exe)", digits.Path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto w = world();
    w.cfg.Ignore.push_back(digits);
    auto r = w.run({"--json", "ignore", "remove", c.arg});
    EXPECT_EQ(r.code, c.code) << r.out;
    std::vector<std::string> left;
    for (const auto& rule : w.cfg.Ignore) left.push_back(rule.Path);
    EXPECT_EQ(left, c.left);
    if (c.code) {
      EXPECT_THAT(r.out, HasSubstr("no rule " + c.arg));
    }
    EXPECT_EQ(w.reloads, c.code ? 0 : 1);
  }
}

TEST(Ignore, ListShowsOutsideTextVisibly) {
  World w;
  w.cfg = config::Default();
  config::IgnoreRule rule;
  // The path carries an escape sequence that clears a terminal, and U+202E, which turns the text
  // after it right to left. The note carries a sequence that sets the window title and ends in the
  // bell character. Printed raw, they could hide or falsify the list.
  rule.Path = "C:\\x\x1b[2J\u202E.exe";
  rule.Note = "mine\x1b]0;t\x07";
  w.cfg.Ignore = {rule};
  auto r = w.run({"ignore", "list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(r.out, Not(HasSubstr("\u202E")));
  EXPECT_THAT(r.out, Not(HasSubstr("\x07")));
  EXPECT_THAT(r.out, HasSubstr(" 1  C:\\x"));
}

TEST(Ignore, TricksNeedASignerInWritablePlaces) {
  const classify::Env env{.WinDir = R"(C:\Windows)", .ProgramFiles = R"(C:\Program Files)"};
  // Refusal needs three things at once: tricks asked for, no signer, and a place outside a folder
  // such as Program Files. The second, third and fourth rows each take one of them away. In the
  // last row the text begins with Program Files, but the ".." leads to C:\Users\ann\b.exe, so
  // comparing the start of the raw text would let it through.
  struct Case {
    std::string pattern, signer;
    bool tricks, refused;
  } cases[] = {
      {R"(C:\Users\ann\Downloads\*.exe)", "", true, true},
      {R"(C:\Users\ann\Downloads\*.exe)", "Acme", true, false},
      {R"(C:\Users\ann\Downloads\*.exe)", "", false, false},
      {R"(C:\Program Files\Backup\b.exe)", "", true, false},
      {R"(C:\Program Files\..\Users\ann\b.exe)", "", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!tricksRuleProblem(env, c.pattern, c.signer, c.tricks).empty(), c.refused) << c.pattern;
  World w;
  w.cfg = config::Default();
  auto r = w.run({"ignore", "add", R"(C:\Program Files\..\Users\ann\b.exe)", "--allow-tricks"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(w.cfg.Ignore.empty());
}

// A rule with no path would trust every program that touches a bait.
TEST(Ignore, AnEmptyPatternIsRefused) {
  for (std::string pattern : {"", "  "}) {
    SCOPED_TRACE("\"" + pattern + "\"");
    World w;
    w.cfg = config::Default();
    auto r = w.run({"--json", "ignore", "add", pattern});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("say which program"));
    EXPECT_TRUE(w.cfg.Ignore.empty());
    EXPECT_EQ(w.reloads, 0);
  }
}

TEST(Preset, ParseActions) {
  // A row with an empty err expects a list. Names are trimmed and lowered, and empty parts between
  // commas are skipped, so " , ," gives an empty list and no error. A repeated or unknown name
  // refuses the whole text.
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"Freeze, kill", {"freeze", "kill"}, ""},
      {"", {}, ""},
      {" , ,", {}, ""},
      {"freeze,freeze", {}, "freeze is there twice"},
      {"suspend", {}, "no action \"suspend\" (use freeze, block-program, kill, isolate, disable-adapters)"},
  };
  for (const auto& c : cases) {
    auto got = parseActions(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(Preset, Choices) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string preset;  // after
    config::ResponseMap responses;
    std::string says;
  };
  const auto strict = config::PresetByID("strict")->Responses;
  const auto balanced = config::PresetByID("balanced")->Responses;
  // A refused row must leave balanced, the preset of config::Default(), and its responses in
  // place. An empty value still counts as given: custom with --warn "" is stored with an empty
  // map, but custom without either flag is refused. With --critical alone the map gets no entry
  // for warn.
  const std::vector<Case> cases = {
      {{"preset", "STRICT"}, 0, "strict", strict, "Protection level: "},
      {{"preset", "strict", "--warn", "kill"}, 1, "balanced", balanced, "--warn and --critical go with"},
      {{"preset", "custom"}, 1, "balanced", balanced, "say what happens"},
      {{"preset", "custom", "--warn", ""}, 0, "custom", {}, "Protection level: Custom"},
      {{"preset", "custom", "--critical", "Freeze, kill"}, 0, "custom", {{"critical", {"freeze", "kill"}}}, "Custom"},
      {{"preset", "custom", "--critical", "freeze,freeze"}, 1, "balanced", balanced, "--critical: freeze is there twice"},
      {{"preset", "nonesuch"}, 1, "balanced", balanced, "use `veq preset alert`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(str::Join(c.args, " "));
    World w;
    w.cfg = config::Default();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    auto r = w.run(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.says));
    EXPECT_EQ(w.cfg.Preset, c.preset);
    EXPECT_EQ(w.cfg.Responses, c.responses);
    EXPECT_EQ(w.reloads, c.code ? 0 : 1);
  }
  World w;
  w.cfg = config::Default();
  w.cfg.Preset = "custom";
  auto r = w.run({"preset"});
  EXPECT_THAT(r.out, HasSubstr("The protection level is Custom."));
  EXPECT_THAT(r.out, HasSubstr("  alert     "));
  EXPECT_THAT(r.out, HasSubstr("  strict    "));
}

}  // namespace
}  // namespace veq::cli::detail
