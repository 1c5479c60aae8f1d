// The undo commands: settings flags and line, the state and plan as printed, and the commands run
// whole against a machine root whose copies are plain folders of a fake shadow-copy system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/config.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/testing/matchers.h"
#include "platform/volume.h"
#include "platform/testing/machine_root.h"
#include "undo/testing/fake.h"

namespace veq::cli {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;
using ::testing::Not;
using ::veq::testing::IsOk;

// Local times print in UTC here.
const bool kUTC = [] { return setenv("TZ", "UTC", 1) == 0; }();

// Each row gives the three flags to undoSettings with a fresh Undo, then checks the error text and
// the stored numbers. An empty err stands for success, and a 0 in e, k or c means the field was
// left as it was. The last row pins the order: --every 2h is stored before --keep 9d is refused,
// so after an error the struct may be half changed and must not be saved.
TEST(UndoSettings, Flags) {
  struct Case {
    const char* every;
    const char* keep;
    std::int64_t cap;
    const char* err;
    int e, k, c;
  } cases[] = {
      {"4h", "", 0, "", 4, 0, 0},       {"4H", "", 0, "", 4, 0, 0},      {"24", "", 0, "", 24, 0, 0},
      {"3h", "", 0, "--every takes 2h, 4h, 8h or 24h", 0, 0, 0},         {"h", "", 0, "--every takes 2h, 4h, 8h or 24h", 0, 0, 0},
      {"8hh", "", 0, "--every takes 2h, 4h, 8h or 24h", 0, 0, 0},        {"", "1d", 0, "", 0, 1, 0},
      {"", "7", 5, "", 0, 7, 5},        {"", "2d", 0, "--keep takes 1d, 3d or 7d", 0, 0, 0},
      {"", "", 10, "--cap takes 2, 3 or 5", 0, 0, 0},
      {"2h", "9d", 3, "--keep takes 1d, 3d or 7d", 2, 0, 0},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, such as "2h|9d|3", since the checks below are the same for each
    // row.
    SCOPED_TRACE(std::string(c.every) + "|" + c.keep + "|" + std::to_string(c.cap));
    config::Undo u;
    auto s = detail::undoSettings(c.every, c.keep, c.cap, u);
    EXPECT_EQ(s ? "" : s.error().message(), c.err);
    EXPECT_EQ(u.EveryHours, c.e);
    EXPECT_EQ(u.KeepDays, c.k);
    EXPECT_EQ(u.CapPercent, c.c);
  }
  // A default Undo holds zeros, yet the line reads 4 hours, 3 days and 3%: zero means "not
  // chosen", and the defaults are filled in when the settings are read, not when they are stored.
  config::Undo u;
  EXPECT_EQ(detail::undoSettingsLine(u), "A copy every 4 hours, kept 3 days, at most 3% of the disk.");
  // One day is worded "a day" rather than "1 days", while the cap, still 0, keeps printing its
  // default of 3%.
  u.KeepDays = 1;
  u.EveryHours = 8;
  EXPECT_EQ(detail::undoSettingsLine(u), "A copy every 8 hours, kept a day, at most 3% of the disk.");
}

// A machine root: disk names are looked up.
class UndoStatusText : public veq::testing::MachineRootFixture {};

// One UndoStatus is built up step by step and printed after each step, so each golden text depends
// on the fields set before it. Whole strings are compared, which pins the order of the lines and
// their punctuation as well as their words.
TEST_F(UndoStatusText, Goldens) {
  ASSERT_TRUE(kUTC);
  // The real volume name of C: is needed for the disk line to say "C:". The made-up names d and e
  // below have no drive letter, so they print as they stand.
  auto c = platform::GetVolumeNameForVolumeMountPoint("C:\\");
  ASSERT_THAT(c, IsOk());
  // Both dates are fixed, so their weekdays are too: 12 January 2027 is a Tuesday and 10 January a
  // Sunday.
  const Time tue = *ParseRFC3339("2027-01-12T14:07:00Z"), sun = *ParseRFC3339("2027-01-10T09:30:00Z");
  const detail::Paint plain;
  undo::UndoStatus s;
  // Supported is still false here, so the reason is the whole output and no hint to turn undo on
  // follows it.
  s.Why = "ransomware undo isn't available on this system";
  EXPECT_EQ(detail::renderUndoStatus(s, plain), "Ransomware undo: ransomware undo isn't available on this system\n");

  // On stays false, and one copy picks the singular wording ("VEQ's copy", "from it"). The plural
  // form is checked in OffLeavesTheCopiesToAgeOut.
  s.Supported = true;
  s.Copies = 1;
  EXPECT_EQ(detail::renderUndoStatus(s, plain),
            "Ransomware undo is off.  Turn on: veq undo on\n"
            "VEQ's copy is left to age out (files can still be put back from it).\n");

  s.On = true;
  s.EveryHours = 8;
  s.KeepDays = 7;
  s.CapPercent = 5;
  s.Copies = 2;
  s.Held = 1;
  s.Newest = tue;
  s.Oldest = sun;
  // Sizes print in binary units: with GB as 1 << 30, 500 * GB comes out as exactly "500.0 GB".
  constexpr std::int64_t GB = std::int64_t{1} << 30;
  // The three disks cover the three endings of a disk line. A limit of -1 prints "(no limit)", a
  // limit of 20 GB prints "of at most 20.0 GB", and the disk whose flag is false leaves out the
  // shadow copy part altogether.
  s.Disks = {{*c, 500 * GB, 100 * GB, true, 3 * GB, -1, {}}, {"\\\\?\\Volume{d}\\", 200 * GB, 50 * GB, true, GB, 20 * GB, {}},
             {"\\\\?\\Volume{e}\\", 100 * GB, 10 * GB, false, 0, 0, {}}};
  s.Notes = {"Windows' shadow storage limit of C: is unbounded"};
  // Problem and Warn are both set to show that a problem hides the warning: the golden text ends
  // with the ✗ line and has no "!" line.
  s.Problem = "the last copy failed";
  s.Warn = "not shown with a problem";
  EXPECT_EQ(detail::renderUndoStatus(s, plain),
            "Ransomware undo is on.\n"
            "A copy every 8 hours, kept 7 days, at most 5% of the disk.\n"
            "2 copies, the newest from Tue 14:07, the oldest from Sun 09:30.\n"
            "1 kept longer for a ransomware catch.\n"
            "C: 100.0 GB free of 500.0 GB; all shadow copies take 3.0 GB (no limit).\n"
            "\\\\?\\Volume{d}\\: 50.0 GB free of 200.0 GB; all shadow copies take 1.0 GB of at most 20.0 GB.\n"
            "\\\\?\\Volume{e}\\: 10.0 GB free of 100.0 GB.\n"
            "Windows' shadow storage limit of C: is unbounded.\n"
            "✗ the last copy failed\n");
  // With Problem cleared, the Warn text set earlier comes through. A single copy also switches the
  // line to "1 copy".
  s.Copies = 1;
  s.Problem.clear();
  // Paint{true} adds the terminal colours that the plain goldens lack: 32 is green for "on", 33 is
  // yellow for the warning mark, and 0 resets the style.
  std::string colored = detail::renderUndoStatus(s, detail::Paint{true});
  EXPECT_THAT(colored, HasSubstr("Ransomware undo is \x1b[32mon\x1b[0m."));
  EXPECT_THAT(colored, HasSubstr("1 copy, the newest"));
  EXPECT_THAT(colored, HasSubstr("\x1b[33m!\x1b[0m not shown with a problem"));
}

// Builds one plan entry with a path numbered in two digits, so i = 5 gives f05.docx. The fixed
// width lets the tests search for one exact name, such as f15.docx.
undo::Item entry(int i, std::string why) {
  undo::Item it;
  it.Path = fmt::format("C:\\Users\\ann\\Documents\\f{:02}.docx", i);
  it.Why = std::move(why);
  return it;
}

// The short form of a plan is checked piece by piece: the head as an exact prefix, then the end of
// the list with the totals, and at last the long form. A manual plan without copies or times
// follows.
TEST(UndoPlanText, Goldens) {
  ASSERT_TRUE(kUTC);
  undo::Plan p;
  p.Program = "locker.exe";
  p.From = *ParseRFC3339("2027-03-05T14:07:09Z");
  p.To = *ParseRFC3339("2027-03-05T14:09:30Z");
  p.Copies = {{"{c1}", "v", "", *ParseRFC3339("2027-03-05T12:00:00Z"), true, "VEQ"}};
  p.Notes = {"locker.exe wasn't stopped: end it first (Kill it), or it can damage the files again."};
  // Forty entries are more than the short form shows. It stops after the fifteen from f00 to f14,
  // and the long form goes on to f39.
  for (int i = 0; i < 40; ++i) p.Restore.push_back(entry(i, "changed while it ran, and scrambled"));
  p.New = {entry(99, "appeared while it ran (an encrypted copy, or its note)")};
  // Headings and totals come from Counts, not from the list sizes. With 2040 counted and 15 shown,
  // the text says "…and 2025 more", although the list itself holds just 40. The second number is
  // in bytes: 5 << 20 prints as "5.0 MB".
  p.Counts = {2040, 5 << 20, 0, 0, 1, 0};  // more than the lists keep
  // Incomplete adds the "Stopped looking" line, which takes its number from Scanned. Without it a
  // reader could take a cut-off search for a full one.
  p.Incomplete = true;
  p.Scanned = 2000001;
  std::string text = detail::renderPlan(p, false, {});
  std::string head =
      "From the copy of Fri Mar 5 12:00 (VEQ, {c1}).\n"
      "locker.exe ran from Mar 5 14:07:09 to 14:09:30.\n"
      "! locker.exe wasn't stopped: end it first (Kill it), or it can damage the files again.\n"
      "\n"
      "To restore (2040)\n";
  // Just the first head.size() characters are compared, so a difference in the head shows up
  // without the long file list around it.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_THAT(text, HasSubstr("  C:\\Users\\ann\\Documents\\f14.docx  changed while it ran, and scrambled\n"
                              "  …and 2025 more\n"
                              "\n"
                              "New files that appeared while it ran (left where they are: check, then delete them) (1)\n"
                              "  C:\\Users\\ann\\Documents\\f99.docx  appeared while it ran (an encrypted copy, or its note)\n"
                              "\n"
                              "2040 file(s) to restore, 5.0 MB.\n"
                              "! Stopped looking after 2000001 files.\n"));
  // f15 is the first entry past the cut, so its absence together with f14 above proves where the
  // short list ends.
  EXPECT_THAT(text, Not(HasSubstr("f15.docx")));
  EXPECT_THAT(detail::renderPlan(p, true, {}), HasSubstr("f39.docx"));

  // A manual plan has no catch behind it, so the lines about the copy and the program's run are
  // not expected. Three unsure files with an empty list still give a heading with "(3)", again
  // taken from Counts.
  undo::Plan manual;
  manual.Manual = true;
  manual.Program = "x.exe";
  manual.Counts.Unsure = 3;
  EXPECT_THAT(detail::renderPlan(manual, false, {}), ::testing::EndsWith(" (3)\n\n0 file(s) to restore, 0 bytes.\n"));
  // With no counts left, the totals line gives way to a single sentence saying that nothing needs
  // restoring.
  manual.Counts.Unsure = 0;
  EXPECT_EQ(detail::renderPlan(manual, false, {}), "\nNothing of yours needs restoring.\n");
}

// The answer is trimmed and compared without regard to case, but as a whole word: " YES " agrees
// and "yess" does not. An empty line and the end of input (nullopt) both count as no, so a closed
// input can't confirm a restore.
TEST(Ask, OnlyYesIsYes) {
  for (auto [line, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"y", true}, {" YES ", true}, {"", false}, {"n", false}, {"yess", false}, {std::nullopt, false}}) {
    // The Run below keeps a pointer to these options, so they have to stay alive until ask has
    // returned.
    Options o;
    o.ReadLine = [line] { return line; };
    cli::Run run;
    run.opts = &o;
    // Capturing starts before the question is asked and ends before the checks, so the text holds
    // the prompt and the output of the checks stays visible.
    auto cap = platform::CaptureStdout(1 << 16);
    bool got = detail::ask(run, "Restore 3 file(s)?", "Nothing is overwritten.", "Restore");
    std::string shown = (*cap)->Finish();
    EXPECT_EQ(got, want) << line.value_or("<end>");
    // The last argument of ask becomes the word before "[y/N]", where the capital N tells the user
    // that no is the default.
    EXPECT_THAT(shown, HasSubstr("Restore 3 file(s)?\nNothing is overwritten.\nRestore? [y/N] "));
  }
}

// ---- the commands ----

const std::string kProfile = "C:\\Users\\ann";
// The text without its terminal styles.
std::string plain(std::string s) {
  // Cuts from each escape up to and including its closing 'm', then searches on from the same
  // spot, because the text after it has moved there. "\x1b[32mon\x1b[0m" becomes "on\x1b[0m" and
  // then "on". It relies on the sequences ending in 'm', as colours and styles do.
  for (auto at = s.find("\x1b["); at != std::string::npos; at = s.find("\x1b[", at)) s.erase(at, s.find('m', at) - at + 1);
  return s;
}
// The made-up volume on which the fake system places the profile. Copies and disk space are filed
// under the same name, so they are found together.
const std::string kVol = "\\\\?\\Volume{c}\\";
constexpr std::int64_t GB = std::int64_t{1} << 30;

// Runs whole command lines against a machine root and a fake shadow-copy system. Tests steer a run
// through the fields terminal, answer, reloadResult and sys, then look at what it left behind:
// output, exit code, config, state, files and the calls the fake recorded.
class UndoCommands : public veq::testing::MachineRootFixture {
 protected:
  // The base fixture goes first, because the account, the config and the folders below are all
  // made inside the machine root it sets up. The config names ann's SID and profile, which makes
  // her files the ones undo looks after.
  void SetUp() override {
    MachineRootFixture::SetUp();
    person = AddPerson("ann");
    config::Config cfg;
    cfg.User.SID = person.sid.str();
    cfg.User.Profile = kProfile;
    ASSERT_TRUE(config::SaveConfig(cfg));
    ASSERT_TRUE(platform::MkdirAll(kProfile + "\\Documents"));
    // Ties the profile to its volume. Without this entry the fake could not tell which volume's
    // copies belong to the profile.
    sys.volumeOf[kProfile] = kVol;
    sys.spaces[kVol] = {{500 * GB, 400 * GB, true, 0, 50 * GB, 0}, std::nullopt};
    // The fake's clock is set once and stands still unless a test moves it, so a copy just taken
    // stays fresh for the whole test.
    sys.now = Now();
    opts.UndoSystem = &sys;
    // These callbacks read the fixture's fields when they are called, so a test can change
    // terminal or answer between two commands without setting the options again.
    opts.Terminal = [this] { return terminal; };
    opts.ReadLine = [this] { return answer; };
    opts.ReloadService = [this]() -> Status {
      ++reloads;
      return reloadResult;
    };
  }

  // A restore leaves a tenth of the disk free, and the profile here sits on this machine's own
  // disk: on a nearly full one the refusal is right and the restore tests have nothing to show.
  static std::string tooFullToRestore() {
    // Integer form of "free is at least 11% of the total": a 500 GB disk needs 55 GB. The extra
    // point above the tenth leaves room for changes while the test runs. When the disk can't be
    // read the result is empty too, and the test goes ahead.
    auto d = platform::GetDiskFreeSpaceEx(kProfile);
    if (!d || d->FreeToCaller * 100 >= d->Total * 11) return "";
    return "this machine's disk has under 11% free, where a restore refuses by design";
  }

  struct Ran {
    int code;
    std::string out;
    nlohmann::json json;  // the result line in JSON mode
  };
  // Runs one command line as the real program would, with "veq" put in front as the program name,
  // and returns its exit code and its output without styles.
  Ran veq(std::vector<std::string> args) {
    args.insert(args.begin(), "veq");
    auto cap = platform::CaptureStdout(1 << 20);
    // The order inside these braces matters and is guaranteed by the language: Execute runs first,
    // and Finish then collects what it printed.
    Ran r{Execute(args, opts), plain((*cap)->Finish()), nullptr};
    // JSON mode prints step events before the result, so only the last line is parsed. The search
    // starts at size - 2 to skip the closing newline; with a single line nothing is found and npos
    // + 1 gives 0, the start. Text that isn't JSON gives a discarded value instead of an
    // exception.
    if (std::find(args.begin(), args.end(), "--json") != args.end())
      r.json = nlohmann::json::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), nullptr, false);
    return r;
  }
  // Reads the settings from disk on each call, so it shows what a command saved. It counts on the
  // config that SetUp wrote.
  config::Undo settings() { return config::LoadConfig()->Undo; }
  // Records n copies as VEQ's own in the state, named {own0}, {own1} and so on. The undo state is
  // replaced, not added to, and the fake's list of copies is left alone. Calling it with 0 is
  // useful as well: it creates the empty undo state that a later push_back needs.
  void ownCopies(int n) {
    ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
      st.Undo = config::UndoState{};
      for (int i = 0; i < n; ++i) st.Undo->Copies.push_back({fmt::format("{{own{}}}", i), kVol, "", Now(), {}, {}});
      return {};
    }));
  }
  // A copy of the profile made an hour ago, as plain folders, with the given files.
  undo::Copy copyWith(const std::map<std::string, std::string>& files) {
    undo::Copy c{"{ABCD-1}", kVol, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", Now().Add(-hours(1)), false,
                 std::string(undo::kKindOthers)};
    // A copy needs both entries: listed makes it show up on its volume, and views says which
    // folder stands for the profile inside it. The kind marks it as somebody else's, so it counts
    // as VEQ's only once the state names its ID.
    sys.listed[kVol].push_back(c);
    sys.views[c.ID] = {kProfile, "C:\\snap\\Users\\ann"};
    for (const auto& [rel, data] : files) {
      std::string path = "C:\\snap\\Users\\ann\\" + rel;
      // EXPECT is used because an ASSERT can't return from a function that has a result. The
      // parent folder is the path up to its last backslash.
      EXPECT_TRUE(platform::MkdirAll(path.substr(0, path.rfind('\\'))));
      EXPECT_TRUE(platform::WriteFile(path, data));
    }
    return c;
  }
  std::string read(const std::string& rel) { return platform::ReadFile(kProfile + "\\" + rel).value_or("<none>"); }

  platform::ModelAccount person;
  undo::testing::FakeSystem sys;
  Options opts;
  bool terminal = false;
  // Without a value this means the end of input, which ask takes as a no.
  std::optional<std::string> answer;
  int reloads = 0;
  // Success unless a test replaces it, as SetFailsWhenTheServiceCantBeTold does.
  Status reloadResult;
};

// The first "on" saves the settings, takes a copy at once and tells the service. The second, with
// its odd capital, finds a fresh copy under an 8 hour interval and takes none. OnSince has to keep
// its first value, so repeating the command does not restart the period.
TEST_F(UndoCommands, OnTakesTheFirstCopyAndOnAgainNone) {
  auto r = veq({"undo", "on", "--every", "8h", "--keep", "7d", "--cap", "5"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✓ Ransomware undo on. A copy every 8 hours, kept 7 days, at most 5% of the disk.\n"));
  EXPECT_THAT(r.out, HasSubstr("✓ Copy taken, "));
  auto u = settings();
  EXPECT_TRUE(u.On);
  EXPECT_EQ(std::vector<int>({u.EveryHours, u.KeepDays, u.CapPercent}), std::vector<int>({8, 7, 5}));
  EXPECT_FALSE(u.OnSince.IsZero());
  EXPECT_EQ(sys.made.size(), 1u);
  EXPECT_EQ(reloads, 1);

  r = veq({"undo", "On"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Copy taken")));
  EXPECT_EQ(sys.made.size(), 1u) << "no copy due";
  EXPECT_EQ(settings().OnSince, u.OnSince);
}

// Help belongs to the deepest command on the line: "undo restore --help" shows restore's --plan
// but not --delete-copies, while "undo --help" lists the subcommands.
TEST_F(UndoCommands, HelpIsTheLastCommandNamed) {
  auto r = veq({"undo", "restore", "--help"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("--plan"));
  EXPECT_THAT(r.out, Not(HasSubstr("--delete-copies")));
  r = veq({"undo", "--help"});
  EXPECT_THAT(r.out, HasSubstr("restore"));
  // The page's notes, wrapped to the width.
  EXPECT_THAT(r.out, HasSubstr("VEQ never deletes copies"));
  EXPECT_THAT(r.out, HasSubstr("(Windows: shadow copies"));
}

// Each bad command line must fail with its exact message and leave both the config file and the
// service alone. Undo is off in the default config, which is why "undo now" is refused here.
TEST_F(UndoCommands, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"undo", "set", "--every", "3h"}, "--every takes 2h, 4h, 8h or 24h"},
      {{"undo", "set", "--cap", "10"}, "--cap takes 2, 3 or 5"},
      {{"undo", "maybe"}, "use `veq undo on` or `veq undo off` (see `veq undo --help`)"},
      {{"undo", "off", "--delete-copies", "--yes"}, "--delete-copies asks first: run it in a terminal, without --yes"},
      {{"undo", "off", "--delete-copies", "--json"}, "--delete-copies asks first: run it in a terminal, without --yes"},
      {{"undo", "now"}, "ransomware undo is off (turn it on: veq undo on)"},
      {{"undo", "preview"}, "say which catch (veq undo preview <alert-id>), or which copy (--from, see veq undo list)"},
  };
  auto before = platform::ReadFile(paths::ConfigFile());
  for (const auto& c : cases) {
    // A copy, because the cases are const and --json is added to read the message. The row that
    // already has --json simply carries it twice.
    auto args = c.args;
    args.push_back("--json");
    auto r = veq(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.json["message"], c.err) << r.out;
  }
  // The two fallbacks differ on purpose: if the file could not be read either time, "?" and "!"
  // make the check fail instead of passing as equal.
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or("?"), before.value_or("!"));
  EXPECT_EQ(reloads, 0);
}

// Saving comes before telling the service, so a failed reload gives exit code 1 while the new
// value stays on disk. The message carries both parts: the settings as saved, then the error.
TEST_F(UndoCommands, SetFailsWhenTheServiceCantBeTold) {
  reloadResult = Fail("the service isn't running");
  auto r = veq({"undo", "set", "--keep", "1d", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json["message"], "A copy every 4 hours, kept a day, at most 3% of the disk.\nthe service isn't running");
  EXPECT_EQ(settings().KeepDays, 1) << "saved before the service is told";
}

// Turning undo off touches no copies. The number in the message comes from the state, filled by
// ownCopies, and the plain "undo" afterwards reports the same three copies as still usable.
TEST_F(UndoCommands, OffLeavesTheCopiesToAgeOut) {
  ownCopies(3);
  auto r = veq({"undo", "off"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✓ Ransomware undo off: no new copies; VEQ's 3 copies stay until they age out\n"));
  EXPECT_FALSE(settings().On);
  EXPECT_TRUE(sys.deleted.empty());

  r = veq({"undo"});
  EXPECT_THAT(r.out, HasSubstr("Ransomware undo is off.  Turn on: veq undo on\n"
                               "VEQ's 3 copies are left to age out (files can still be put back from them).\n"));
}

TEST_F(UndoCommands, OffDeletingTheCopiesAsksFirst) {
  ownCopies(2);
  // A terminal with a ready "y" rules out every other cause for the refusals below: what stops the
  // command is the flag.
  terminal = true;
  answer = "y";
  auto before = platform::ReadFile(paths::ConfigFile());
  // Even in a terminal, --yes and --json leave no one to ask: refused, though the answer is yes.
  for (const auto& flag : {"--yes", "--json"}) {
    auto r = veq({"undo", "off", "--delete-copies", flag});
    EXPECT_EQ(r.code, 1) << flag;
    EXPECT_TRUE(sys.deleted.empty()) << flag;
  }
  // A no ends with exit code 1 and an unchanged config file, so undo isn't switched off before the
  // question is answered.
  answer = "n";
  auto r = veq({"undo", "off", "--delete-copies"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(sys.deleted.empty());
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or("?"), before.value_or("!"));
  answer = "y";
  r = veq({"undo", "off", "--delete-copies"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✓ Ransomware undo off: deleted VEQ's 2 copies\n"));
  EXPECT_EQ(sys.deleted.size(), 2u);
}

// With no copies the details are an empty array, not null, so a script can loop over them without
// a special case. The second half checks how a listed copy is matched with the state.
TEST_F(UndoCommands, ListGivesEveryCopy) {
  auto r = veq({"undo", "list", "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json["details"], nlohmann::json::array());
  EXPECT_EQ(r.json["message"], "There are no copies of your disk.");
  copyWith({});
  // Creates the empty undo state, since the push_back below needs one to be there.
  ownCopies(0);
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    // The state has the ID in lower case and the system lists it in capitals. One entry marked as
    // VEQ's must come out, which shows that IDs are matched without regard to case and that the
    // state decides the kind over the one listed.
    st.Undo->Copies.push_back({"{abcd-1}", kVol, "", Now(), {}, {}});
    return {};
  }));
  r = veq({"undo", "list", "--json"});
  ASSERT_EQ(r.json["details"].size(), 1u);
  EXPECT_EQ(r.json["details"][0]["kind"], "VEQ");
  EXPECT_EQ(r.json["details"][0]["ours"], true);
}

TEST_F(UndoCommands, PreviewThenRestoreWithItsDigest) {
  if (auto why = tooFullToRestore(); !why.empty()) GTEST_SKIP() << why;
  // Both ways a file can need restoring: a.txt differs from its copy, and b.txt is missing from
  // the profile. The preview therefore counts 2.
  copyWith({{"Documents\\a.txt", "report a"}, {"Documents\\b.txt", "report b"}});
  ASSERT_TRUE(platform::WriteFile(kProfile + "\\Documents\\a.txt", "A different thing"));
  // The ID is given in lower case without braces here and as {ABCD-1} further down; both forms
  // name the same copy.
  auto r = veq({"undo", "preview", "--from", "abcd-1", "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::string digest = r.json["details"]["digest"];
  EXPECT_EQ(r.json["details"]["counts"]["restore"], 2);

  // A file of the plan changed since the preview: refused, nothing touched.
  ASSERT_TRUE(platform::WriteFile(kProfile + "\\Documents\\a.txt", "A different thing, longer"));
  r = veq({"undo", "restore", "--from", "{ABCD-1}", "--plan", digest, "--json"});
  EXPECT_EQ(r.code, 1);
  // Takes the last line of the message, since other text may come before it. When there is no
  // newline, npos + 1 is 0 and the whole message is compared.
  EXPECT_EQ(r.json["message"].get<std::string>().substr(r.json["message"].get<std::string>().rfind('\n') + 1),
            "your files changed since the preview, so nothing was restored: look again (veq undo preview), then restore");
  // b.txt itself had not changed, so its absence shows that the refusal covers the whole plan and
  // not just the file that differs.
  EXPECT_EQ(read("Documents\\b.txt"), "<none>");

  // The longer a.txt needs a new preview, because the old digest stands for the files as they were
  // then.
  r = veq({"undo", "preview", "--from", "abcd-1", "--json"});
  digest = r.json["details"]["digest"];
  r = veq({"undo", "restore", "--from", "abcd-1", "--plan", digest, "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read("Documents\\a.txt"), "report a");
  // The file that was in the way is kept under a new name with its latest content, so even a
  // mistaken restore loses nothing. b.txt had nothing to keep.
  EXPECT_EQ(read("Documents\\a (before undo).txt"), "A different thing, longer");
  EXPECT_EQ(read("Documents\\b.txt"), "report b");
  EXPECT_EQ(r.json["details"]["restored"].size(), 2u);
  std::string record = r.json["details"]["record"];
  EXPECT_TRUE(platform::Exists(record));
  // Steps are printed as JSON events ahead of the result line, so this one is looked for in the
  // whole output and not in r.json.
  EXPECT_THAT(r.out, HasSubstr("\"event\":\"step\",\"text\":\"Restored 2 of 2 files\""));
}

TEST_F(UndoCommands, ANoAnswerChangesNothing) {
  copyWith({{"Documents\\a.txt", "report a"}});
  terminal = true;
  // Just pressing Enter, which must count as no.
  answer = "";
  auto r = veq({"undo", "restore", "--from", "abcd-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("Restore 1 file(s)?\nEach damaged file is kept next to it, renamed \"(damaged copy)\". "
                               "Nothing is overwritten.\nRestore? [y/N] "));
  EXPECT_EQ(read("Documents\\a.txt"), "<none>");
  // The folder may not exist at all when nothing was restored, so a failed listing is treated as
  // an empty one.
  auto listing = platform::ReadDir(paths::DataDir() + "\\undo");
  for (const auto& e : listing.value_or(std::vector<platform::DirEntry>{}))
    EXPECT_FALSE(e.name.starts_with("restore-")) << "no record of a restore that didn't happen";
}

// Goes through one alert twice: first as a warning, which undo refuses while pointing to the
// manual way, then as a critical catch, which it restores. The copy is an hour old and the alert
// half an hour, so the copy shows the files from before the program ran.
TEST_F(UndoCommands, RestoreForAnAlert) {
  if (auto why = tooFullToRestore(); !why.empty()) GTEST_SKIP() << why;
  copyWith({{"Documents\\a.txt", "report a"}});
  alerts::Alert a;
  a.Time = Now().Add(-minutes(30));
  a.ID = alerts::NewID(a.Time);
  a.Kind = "warn-ish";
  a.Tier = "warn";
  a.Process = alerts::Process{};
  a.Process->Image = "C:\\x\\locker.exe";
  a.Process->Exited = true;
  ASSERT_TRUE(alerts::Save(a));
  auto r = veq({"undo", "restore", a.ID, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json["message"],
            "undo is for a critical catch of a program that went at your files, and this isn't one. To put back files "
            "from a copy anyway: veq undo restore --path <folder> --from <copy> (see veq undo list)");

  // Same ID as before, so saving again updates the alert instead of adding another.
  a.Kind = "delete";
  a.Tier = "critical";
  ASSERT_TRUE(alerts::Save(a));
  // Lists the copy as VEQ's own, held for 300 more hours on behalf of this alert. The last check
  // of the test needs this hold to see it released.
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Undo = config::UndoState{};
    st.Undo->Copies.push_back({"{ABCD-1}", kVol, "", Now().Add(-hours(1)), Now().Add(hours(300)), {a.ID}});
    return {};
  }));
  // The file was deleted while it ran: its folder changed in the window.
  ASSERT_TRUE(platform::WriteFile(kProfile + "\\Documents\\x.tmp", "x"));
  ASSERT_TRUE(platform::RemoveFile(kProfile + "\\Documents\\x.tmp"));
  // A bait hit one minute from now puts the alert's latest event after the folder change made just
  // above, so that change lies within the program's run.
  a.Baits = {alerts::BaitHit{}};
  a.Baits[0].Time = Now().Add(minutes(1));
  ASSERT_TRUE(alerts::Save(a));
  r = veq({"undo", "restore", a.ID, "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read("Documents\\a.txt"), "report a");
  // Loaded again from disk, because the command marks its own copy of the alert and not the
  // variable a.
  auto after = alerts::Load(a.ID);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Undone.IsZero());
  auto st = config::LoadState();
  EXPECT_TRUE(st->Undo->Copies[0].HeldFor.empty()) << "nothing failed: the hold is let go";
  // The record's name carries the alert's ID, which ties a restore to the catch it was made for.
  EXPECT_THAT(std::string(r.json["details"]["record"]), HasSubstr("\\undo\\restore-" + a.ID + "-"));
}

}  // namespace
}  // namespace veq::cli
