/*
 * Checks the settings from their text on disk to the answers read from the loaded record. The
 * ConfigTest cases put raw JSON where LoadConfig looks for it, or save a record and examine the
 * text, so start values, key matching, omitted keys and error messages are pinned at the file
 * itself. The Settings cases work on records built in memory and need no file. Wanted sentences
 * and preset contents are written out by hand, so a change to them must be made here as well.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "base/jsonx.h"
#include "config/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::config {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class ConfigTest : public testing::MachineRootFixture {
 protected:
  // Writes the text as given, not through SaveConfig, so that damaged files can be set up too.
  // ASSERT_TRUE returns only from this helper: after a failed write the calling test still runs
  // on.
  void writeConfig(std::string_view text) {
    ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
    ASSERT_TRUE(platform::WriteFile(paths::ConfigFile(), text));
  }
  // ASSERT macros need a void function, so a failed load is reported with EXPECT_THAT and an empty
  // Config comes back. The caller can then go on without touching the value of a failed Result.
  Config load(std::string_view text) {
    writeConfig(text);
    auto c = LoadConfig();
    EXPECT_THAT(c, IsOk());
    return c ? *c : Config{};
  }
};

const ResponseMap kBalanced{{"critical", {"freeze", "block-program"}}};

TEST_F(ConfigTest, EmptyObjectLoadsTheStartValues) {
  // These are neither the values of Config{}, where Version is 0 and CleanRecent false, nor quite
  // those of Default(), where AutoUpdate is true.
  Config c = load("{}");
  EXPECT_EQ(c.Version, 7);
  EXPECT_EQ(c.Preset, "balanced");
  EXPECT_EQ(c.Responses, kBalanced);
  EXPECT_EQ(c.PhoneMinTier, "warn");
  EXPECT_TRUE(c.CleanRecent);
  EXPECT_TRUE(c.InstantFreeze);
  EXPECT_FALSE(c.AutoUpdate);  // a file without the key means updates off
  EXPECT_TRUE(c.LearningUntil.IsZero());
  EXPECT_TRUE(c.Baits.empty());
}

// A null or an empty object is a choice of no responses and stays empty; a missing key brings in
// the balanced row. RESPONSES shows that the presence of the key is judged without case too. In
// the last case "warn" stands alone: a given map replaces the start value and is not merged with
// its "critical" entry.
TEST_F(ConfigTest, ResponsesNullEmptyAndAbsent) {
  struct Case {
    std::string text;
    ResponseMap want;
  } cases[] = {
      {R"({"responses": null})", {}},
      {R"({"RESPONSES": null})", {}},
      {R"({"responses": {}})", {}},
      {R"({"version": 7})", kBalanced},
      {"null", kBalanced},  // no keys at all: every key takes its start value
      {R"({"responses": {"warn": ["kill"]}})", {{"warn", {"kill"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.text).Responses, c.want) << c.text;
}

TEST_F(ConfigTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  Config c = load(R"({"VERSION": 3, "Preset": "strict", "phoneMINTIER": "critical", "autoupdate": true,
                      "someday": {"x": 1}, "user": {"SID": "S-1-5-21-1", "Names": {"a": "b"}},
                      "ignore": [{"PATH": "C:\\x.exe", "tricks": true, "whatever": 1}]})");
  // The number in the file is kept, not raised to the 7 that a missing key gives.
  EXPECT_EQ(c.Version, 3);
  EXPECT_EQ(c.Preset, "strict");
  EXPECT_EQ(c.PhoneMinTier, "critical");
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.User.SID, "S-1-5-21-1");
  EXPECT_EQ(c.User.Names.at("a"), "b");
  ASSERT_EQ(c.Ignore.size(), 1u);
  EXPECT_EQ(c.Ignore[0].Path, "C:\\x.exe");
  EXPECT_TRUE(c.Ignore[0].Tricks);
}

// The network record's heap: one of the choices, anything else the default; written only when set.
TEST_F(ConfigTest, NetRecordMiBIsOneOfItsChoices) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"{}", 32},  {R"({"netRecordMiB": 16})", 16}, {R"({"netRecordMiB": 256})", 256}, {R"({"netRecordMiB": 64})", 64},
      {R"({"netRecordMiB": 48})", 32}, {R"({"netRecordMiB": -1})", 32}, {R"({"netRecordMiB": 512})", 32},
  };
  // 48 lies between two choices and still gives 32, not a neighbour: a value is matched, not
  // rounded.
  for (const auto& c : cases) EXPECT_EQ(load(c.text).NetRecordCap(), c.want) << c.text;

  Config c = Default();
  ASSERT_TRUE(SaveConfig(c));
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile())->find("netRecordMiB"), std::string::npos);
  c.NetRecordMiB = 128;
  ASSERT_TRUE(SaveConfig(c));
  EXPECT_NE(platform::ReadFile(paths::ConfigFile())->find("\n  \"netRecordMiB\": 128"), std::string::npos);
  EXPECT_EQ(LoadConfig()->NetRecordCap(), 128);
}

TEST_F(ConfigTest, LoadErrors) {
  // This has to come before the first writeConfig, while there is no file. An existing but empty
  // file is a parse error, not a missing install.
  auto missing = LoadConfig();
  ASSERT_THAT(missing, HasCode(codes::kNotInstalled));
  EXPECT_EQ(missing.error().message(), "VEQ is not installed (run `veq install`)");

  writeConfig("");
  auto empty = LoadConfig();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "parse " + paths::ConfigFile() + ": unexpected end of JSON input");

  writeConfig(R"({"version": "seven"})");
  auto typed = LoadConfig();
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().message().starts_with("parse " + paths::ConfigFile() + ": version")) << typed.error().message();

  // A kept value nested without end is damaged, not copied into a stack overflow.
  writeConfig(R"({"extra": {"later": )" + std::string(20000, '[') + std::string(20000, ']') + "}}");
  auto deep = LoadConfig();
  ASSERT_THAT(deep, HasCode(codes::kDamaged));
  EXPECT_EQ(deep.error().message(), "parse " + paths::ConfigFile() + ": nested deeper than 128 levels");
}

TEST_F(ConfigTest, SaveWritesKeysInOrderWithTheirEmptyRules) {
  Config c = Default();
  // The number is odd and above 2^53, so a double cannot hold it and would give back
  // 12345678901234568. The text is already compact, the form in which it is compared after
  // loading.
  c.Extra["later"] = RawJSON{R"({"n":12345678901234567,"s":"x"})"};
  ASSERT_TRUE(SaveConfig(c));
  auto text = platform::ReadFile(paths::ConfigFile());
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_NE(text->find("\n  \"version\": 7,"), std::string::npos);  // two blanks per level
  auto j = jsonx::Parse(*text);
  ASSERT_TRUE(j);
  // The reader sorts keys: check the order in the text itself.
  std::vector<std::string> want{"version",      "user",          "baits",         "preset",        "responses",
                                "learningUntil", "ignore",       "phoneMinTier",  "cleanRecent",   "canaryEnabled",
                                "instantFreeze", "autoUpdate",   "installedAt",   "extra"};
  // Each key must start after the one before. The first passes against 0 because the opening brace
  // takes position 0, which puts the line break before "version" at 1 or later.
  std::size_t at = 0;
  for (const auto& k : want) {
    auto pos = text->find("\n  \"" + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos, at) << k;
    at = pos;
  }
  // The loop above has proved that both keys are in the text. That matters here, since operator[]
  // on a missing key of a mutable JSON object yields null as well.
  EXPECT_EQ((*j)["baits"], nullptr);
  EXPECT_EQ((*j)["ignore"], nullptr);
  EXPECT_EQ((*j)["learningUntil"], "0001-01-01T00:00:00Z");
  for (const char* omitted : {"updateChannel", "clipboardBait", "razAriraz", "undo", "trayOff", "weeklySince"})
    EXPECT_FALSE(j->contains(omitted)) << omitted;
  EXPECT_FALSE((*j)["user"].contains("decoyBrowser"));

  // AutoUpdate is true in Default() but false for a file without the key, so it can only come back
  // true if it was written and read.
  auto back = LoadConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Extra, c.Extra);
  EXPECT_EQ(back->Responses, c.Responses);
  EXPECT_TRUE(back->AutoUpdate);
}

TEST_F(ConfigTest, AtomicWriteFailureLeavesNoTemporaryFile) {
  // A folder where the file should be: the rename fails, the folder stays as it was.
  std::string target = paths::DataDir() + "\\config.json";
  // One entry afterwards means that the temporary file, made in this same folder, is gone.
  ASSERT_TRUE(platform::MkdirAll(target + "\\inside"));
  EXPECT_FALSE(writeFileAtomic(target, "{}"));
  auto entries = platform::ReadDir(paths::DataDir());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "config.json");
  EXPECT_TRUE((*entries)[0].isDir);

  ASSERT_TRUE(writeFileAtomic(paths::StateFile(), "one"));
  ASSERT_TRUE(writeFileAtomic(paths::StateFile(), "two"));
  EXPECT_EQ(*platform::ReadFile(paths::StateFile()), "two");
  EXPECT_EQ(platform::ReadDir(paths::DataDir())->size(), 2u);
}

TEST(Settings, UndoChoices) {
  // A number outside its list gives the list's first entry. In the second case 3 hours becomes 4,
  // 1 day is 24 hours, and 15 percent stands because UndoCapAccepted allows it, though
  // UndoCapChoices does not offer it. In the fourth, 2 days becomes 3 and 50 percent becomes 3.
  struct Case {
    int every, keep, cap;
    std::chrono::hours wantEvery, wantKeep;
    int wantCap;
  } cases[] = {
      {0, 0, 0, 4h, 72h, 3},     {3, 1, 15, 4h, 24h, 15},  {24, 7, 2, 24h, 168h, 2},
      {8, 2, 50, 8h, 72h, 3},    {2, 3, 20, 2h, 72h, 20},  {-1, -1, 5, 4h, 72h, 5},
  };
  for (const auto& c : cases) {
    Undo u;
    u.EveryHours = c.every;
    u.KeepDays = c.keep;
    u.CapPercent = c.cap;
    EXPECT_EQ(u.Every(), c.wantEvery) << c.every;
    EXPECT_EQ(u.Keep(), c.wantKeep) << c.keep;
    EXPECT_EQ(u.Cap(), c.wantCap) << c.cap;
  }
}

TEST(Settings, LearningLimitsActionsToCritical) {
  Config c = Default();
  ASSERT_TRUE(c.ApplyPreset("strict"));
  Time now = Time::FromUnix(1700000000);
  c.LearningUntil = now.Add(1h);
  // The strict preset does hold "freeze" for "warn"; learning hides it, and the call with later
  // shows it again.
  EXPECT_TRUE(c.ActionsFor("warn", now).empty());
  EXPECT_EQ(c.ActionsFor("critical", now), (std::vector<Action>{"freeze", "block-program", "isolate"}));
  Time later = now.Add(2h);
  EXPECT_EQ(c.ActionsFor("warn", later), std::vector<Action>{"freeze"});
  EXPECT_TRUE(c.ActionsFor("info", later).empty());
  EXPECT_TRUE(c.LearningMatters());
  // Balanced acts on "critical" alone, which learning does not hold back.
  ASSERT_TRUE(c.ApplyPreset("balanced"));
  EXPECT_FALSE(c.LearningMatters());
  EXPECT_FALSE(c.Learning(later));
}

TEST(Settings, Presets) {
  Config c = Default();
  EXPECT_EQ(c.PresetName(), "Balanced (recommended)");
  auto bad = c.ApplyPreset("Balanced");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown preset \"Balanced\"");
  EXPECT_EQ(c.Preset, "balanced");
  // Assigned directly, since ApplyPreset refuses an id that no row has.
  c.Preset = "Balanced";
  EXPECT_EQ(c.PresetName(), "Custom");
  c.Preset = "";
  EXPECT_EQ(c.PresetName(), "Custom");

  // Users get copies: changing one leaves the table alone.
  ASSERT_TRUE(c.ApplyPreset("alert"));
  EXPECT_TRUE(c.Responses.empty());
  ASSERT_TRUE(c.ApplyPreset("balanced"));
  c.Responses["critical"].push_back("kill");
  EXPECT_EQ(PresetByID("balanced")->Responses, kBalanced);
  EXPECT_EQ(Presets().size(), 3u);
  EXPECT_EQ(Presets()[2].Label, "Strict");
}

TEST(Settings, TiersAndActionTexts) {
  EXPECT_EQ(Rank("info"), 1);
  EXPECT_EQ(Rank("warn"), 2);
  EXPECT_EQ(Rank("critical"), 3);
  EXPECT_EQ(Rank("Critical"), 0);
  EXPECT_FALSE(ValidTier("WARN"));
  EXPECT_TRUE(ValidTier("info"));
  EXPECT_EQ(Describe("isolate"), "Isolate the PC from the network (VEQ alerts still get out)");
  EXPECT_EQ(Verb("block-program"), "cut its internet");
  EXPECT_EQ(Describe("shrug"), "shrug");
  EXPECT_EQ(Verb("shrug"), "shrug");
  EXPECT_TRUE(Has({"freeze", "kill"}, "kill"));
  EXPECT_FALSE(Has({"freeze"}, "Freeze"));
}

// For a freeze the leading number counts the program itself, so "4" gives 3 others and "1" none. A
// program named after "with it" is taken off as well: "3; with it: helper.exe (pid 12)" leaves 3 -
// 1 - 1 = 1, and the same with 2 leaves 0, so the middle phrase falls away.
TEST(Settings, DoneSentences) {
  // Paths are cut to the file name at either kind of slash, as run.exe and loader show. An unknown
  // action gives its own text and drops the detail.
  struct Case {
    std::string action, detail, want;
  } cases[] = {
      {"kill", "whatever", "Killed it"},
      {"freeze", "1", "Froze it"},
      {"freeze", "", "Froze it"},
      {"freeze", "4", "Froze it and 3 process(es) it started"},
      {"freeze", "  2 processes", "Froze it and 1 process(es) it started"},
      {"freeze", "3; with it: helper.exe (pid 12)", "Froze it and 1 process(es) it started; with it: helper.exe (pid 12)"},
      {"freeze", "2; with it: a.exe (pid 1)", "Froze it; with it: a.exe (pid 1)"},
      {"freeze", "the program that put its code in: evil.exe; pid 42", "Froze the program that put its code in: evil.exe (pid 42)"},
      {"freeze", "the program that put its code in: evil.exe", "Froze the program that put its code in: evil.exe"},
      {"freeze", "2 frozen: a.exe and b.exe", "Froze a.exe and b.exe"},
      {"isolate", "", "Isolated this PC from the network (VEQ's own alerts still get out)"},
      {"put-back", "", "Put back what it changed"},
      {"put-back", "3 files", "Put it back: 3 files"},
      {"left-running", "", "Left it running: it's the browser you're using"},
      {"left-running", "you said so", "Left it running: you said so"},
      {"block-program", "what started it: C:\\Tools\\run.exe, /opt/x/loader", "Cut the internet of what started it (run.exe, loader)"},
      {"block-program", "also: C:\\a\\b.exe", "Also cut the internet of b.exe"},
      {"block-program", "", "Cut its internet"},
      {"disable-adapters", "", "Turned off network adapters"},
      {"disable-adapters", "Wi-Fi", "Turned off network adapters: Wi-Fi"},
      {"dance", "x", "dance"},
  };
  for (const auto& c : cases) EXPECT_EQ(Done(c.action, c.detail), c.want) << c.action << " / " << c.detail;
}

TEST(Settings, IgnoreRuleIdentity) {
  IgnoreRule a;
  a.Path = "C:\\Tools\\App.exe";
  a.Signer = "Acme";
  a.Dir = "C:\\Tools";
  a.Baits = {"B2", "b1"};
  a.Tricks = true;
  // A literal pins how the id is made: a change there shows here even if the comparisons below
  // still hold.
  EXPECT_EQ(a.ID(), "22ce23e5a3c9");

  IgnoreRule b = a;
  b.Note = "mine";
  b.Baits = {"b1", "b2"};
  b.Path = "c:\\tools\\app.EXE";
  EXPECT_EQ(b.ID(), a.ID());
  b.Tricks = false;
  EXPECT_NE(b.ID(), a.ID());
  IgnoreRule d = a;
  d.Dir = "c:\\tools";  // the folder keeps its case
  EXPECT_NE(d.ID(), a.ID());

  // With Tricks off, b has another id and is still the same program: Tricks counts for ID() but
  // not for SameProgram().
  EXPECT_TRUE(a.SameProgram(b));
  EXPECT_FALSE(a.SameProgram(d));
  EXPECT_TRUE(a.CoversBait("B1"));
  EXPECT_FALSE(a.CoversBait("b3"));
  EXPECT_TRUE(IgnoreRule{}.CoversBait("anything"));
}

TEST(Settings, SortedIgnoreIsStableByLowerCasedPath) {
  Config c;
  // Lower-cased, the paths are b, a, b, a. The two a's keep their order 2, 4 and go before the b's
  // with 1, 3; a sort that is not stable could swap either pair.
  for (auto [path, note] : {std::pair{"b", "1"}, {"A", "2"}, {"B", "3"}, {"a", "4"}}) {
    IgnoreRule r;
    r.Path = path;
    r.Note = note;
    c.Ignore.push_back(r);
  }
  std::vector<std::string> notes;
  for (const auto& r : c.SortedIgnore()) notes.push_back(r.Note);
  EXPECT_EQ(notes, (std::vector<std::string>{"2", "4", "1", "3"}));
  EXPECT_EQ(c.Ignore[0].Note, "1");
}

TEST(Settings, TrayAndPause) {
  EXPECT_FALSE(TrayOn(nullptr));
  Config c;
  EXPECT_TRUE(TrayOn(&c));
  c.TrayOff = true;
  EXPECT_FALSE(c.TrayOn());
  RazAriraz r;
  Time now = Time::FromUnix(1700000000);
  // PausedUntil is not set yet, which counts as not paused. The end is excluded: at now + 1s the
  // pause is over.
  EXPECT_FALSE(r.Paused(now));
  r.PausedUntil = now.Add(1s);
  EXPECT_TRUE(r.Paused(now));
  EXPECT_FALSE(r.Paused(now.Add(1s)));
}

}  // namespace
}  // namespace veq::config
