/*
 * Runs the install steps and saveSettings on the machine root that the fixture sets up, with the
 * functions of Neighbours replaced by lambdas that succeed or hand back a preset result. A test
 * typically writes stored settings, secrets or files first, then runs one step or saveSettings,
 * and reads the outcome back from disk instead of relying on the returned value alone. The step
 * list is tested apart from the steps: its names, their order and the Soft flag are compared
 * without running anything. A few word helpers at the end need no machine root.
 */
#include "install/steps.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/availability.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "install/internal.h"
#include "install/testing/person.h"
#include "minertrap/pools.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "winsec/winsec.h"

namespace veq::install {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::veq::testing::IsOk;

using fixtures::PersonOf;

// Neighbours that change nothing and count what was asked of them.
struct Fakes {
  // Both counters add up over the whole test, so a test that expects exact numbers after several
  // saves has to set them back to zero first.
  int disengaged = 0, minerRemoved = 0;
  bool undo = true;
  Counted miner;
  Changed filter;
  Released released;
  // Several lambdas capture this, so the Fakes object must outlive the Neighbours and the step
  // lists built from them. They read the members when called, not when n() runs, so a test may
  // change undo, miner, filter or released after building the list.
  Neighbours n() {
    Neighbours x;
    x.elevated = [] { return true; };
    // With this state the stopping step answers "first install" and never calls stopService.
    x.serviceState = [] { return std::string("not installed"); };
    x.stopService = x.startService = x.deleteService = [] { return Status{}; };
    x.installService = [](std::string_view) { return Status{}; };
    x.installWarning = [] { return Result<std::string>("in place"); };
    x.removeWarning = [] { return Status{}; };
    x.removeMinerRules = [this] {
      ++minerRemoved;
      return miner;
    };
    // Reports success with an empty set and never calls progress, so no download is simulated.
    x.fetchBlockLists = [](const std::vector<std::string>&, const ProgressFn&) { return Result<std::size_t>(0); };
    x.disengageFilter = [this] {
      ++disengaged;
      return filter;
    };
    x.removeBlockLists = [] {};
    x.undoSupported = [this] { return undo; };
    x.turnOffUndo = [] { return Result<std::string>("no copies"); };
    x.releaseAll = [this] { return released; };
    x.removeFilters = [] {};
    x.removeDefenderWatch = [] { return Result<std::string>(""); };
    x.removeElevationTraps = [] { return Status{}; };
    x.sendTest = [](const config::PhoneConfig&) { return Status{}; };
    return x;
  }
};

// GoogleTest builds a new fixture object for each test, so the counters in fakes and the account
// in alex never carry over from one test to the next.
class InstallSteps : public testing::MachineRootFixture {
 protected:
  // The base SetUp comes first because AddPerson works on the machine that it prepares. The
  // account's SID goes into alex, which the settings and the bait plan are built from.
  void SetUp() override {
    MachineRootFixture::SetUp();
    alex = PersonOf("alex", AddPerson("alex", 1000).sid.str());
  }
  // A stored install with everything optional switched on.
  config::Config stored() const {
    // The switches are set against their defaults, which are off for the traps, RazAriraz and
    // undo. A value that is still on after a save was therefore kept and not filled in anew.
    config::Config c = config::Default();
    c.User = alex;
    // Sixteen hex digits, the same shape as a fresh variant, but with a fixed value that a newly
    // made one would not be expected to match.
    c.User.Variant = "0011223344556677";
    c.User.Names = {{"x", "y"}};
    c.User.Embedded = {{"e", "f"}};
    c.ClipboardBait = c.MinerTrap = true;
    c.RazAriraz.On = true;
    c.RazAriraz.Categories = {"malware", "ads"};
    c.Undo.On = true;
    // Differs from InstalledAt (500) and lies far in the past, so a mix-up of the two times or a
    // fresh time stamp shows up at once.
    c.Undo.OnSince = Time::FromUnix(1000);
    c.CleanRecent = c.AutoUpdate = true;
    c.InstalledAt = Time::FromUnix(500);
    return c;
  }
  // The smallest usable options. The optional fields stay absent, which saveSettings must read as
  // "keep what is stored", while plain fields such as AutoUpdate are written with their value
  // here.
  Options options() const {
    Options o;
    o.Preset = "balanced";
    o.PhoneMinTier = "warn";
    return o;
  }
  static std::vector<std::string> names(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.Name);
    return out;
  }
  // Runs the first step with exactly this name, with a progress callback that drops what it hears.
  // A wrong name marks the test as failed and returns an error, so a renamed step can't pass
  // unnoticed.
  static Result<std::string> run(const std::vector<Step>& steps, std::string_view name) {
    for (const auto& s : steps)
      if (s.Name == name) return s.Run([](std::int64_t, std::int64_t, std::string_view) {});
    ADD_FAILURE() << "no step " << name;
    return Fail("no step");
  }
  config::UserInfo alex;
  Fakes fakes;
};

// Each row gives what was stored, the options on top of it and what must be on disk after the
// save. A row with err expects the step to fail with exactly that message instead.
TEST_F(InstallSteps, SettingsMerge) {
  // Taken once before the rows run, so it is a lower bound for times that saveSettings stamps
  // later.
  const Time now = Now();
  struct Case {
    std::string name;
    bool haveStored;
    std::function<void(config::Config&)> store;  // on the stored settings
    std::function<void(Options&)> opts;
    // Handed to saveSettings as its third argument: the account's folders are elsewhere than when
    // the settings were stored.
    bool moved = false;
    bool undoSupported = true;
    std::function<void(const config::Config&)> check;
    std::string err;  // the step fails with this
  } cases[] = {
      {"first install starts from the defaults with a fresh variant", false, nullptr, nullptr, false, true,
       [&](const config::Config& c) {
         // The settings version is written out, so raising it makes this row fail until the number
         // is changed here too.
         EXPECT_EQ(c.Version, 7);
         // Sixteen lowercase hex digits are eight bytes written as hex.
         EXPECT_EQ(c.User.Variant.size(), 16u);
         EXPECT_TRUE(c.User.Variant.find_first_not_of("0123456789abcdef") == std::string::npos);
         EXPECT_FALSE(c.InstalledAt.IsZero());
         EXPECT_TRUE(c.InstantFreeze);
         EXPECT_FALSE(c.ClipboardBait || c.MinerTrap || c.RazAriraz.On || c.Undo.On);
       }, ""},
      {"absent optionals keep their stored values, the always-written ones are written", true, nullptr, nullptr,
       false, true,
       [&](const config::Config& c) {
         // These were on in the stored settings and absent from the options, so they stay on.
         // CleanRecent and AutoUpdate were on as well, but they are plain fields and the false in
         // the options overwrites them.
         EXPECT_TRUE(c.ClipboardBait && c.MinerTrap && c.RazAriraz.On && c.Undo.On);
         EXPECT_EQ(c.RazAriraz.Categories, (std::vector<std::string>{"malware", "ads"}));
         EXPECT_EQ(c.Undo.OnSince, Time::FromUnix(1000));
         EXPECT_FALSE(c.CleanRecent);
         EXPECT_FALSE(c.AutoUpdate);
         EXPECT_EQ(c.InstalledAt, Time::FromUnix(500));
         EXPECT_EQ(c.User.Variant, "0011223344556677");
         EXPECT_EQ(c.User.Embedded.count("e"), 1u);
       }, ""},
      {"custom responses are stored as given", true, nullptr,
       [](Options& o) {
         o.Preset = "custom";
         o.Responses = {{"critical", {"kill"}}};
       },
       false, true,
       [](const config::Config& c) {
         EXPECT_EQ(c.Preset, "custom");
         EXPECT_EQ(c.Responses, (config::ResponseMap{{"critical", {"kill"}}}));
       }, ""},
      {"an unknown preset fails the step", true, nullptr, [](Options& o) { o.Preset = "loud"; }, false, true, nullptr,
       "unknown preset \"loud\""},
      {"a running learning period is kept", true,
       [&](config::Config& c) { c.LearningUntil = now.Add(std::chrono::hours(30)); },
       [](Options& o) {
         // KeepLearning wins over the days while a period is still running: the 30 hours left
         // stay, although seven days would give 168.
         o.KeepLearning = true;
         o.LearningDays = 7;
       },
       false, true, [&](const config::Config& c) { EXPECT_EQ(c.LearningUntil, now.Add(std::chrono::hours(30))); }, ""},
      {"an ended learning period is cleared and none starts without days", true,
       [&](config::Config& c) { c.LearningUntil = now.Add(-std::chrono::hours(24)); },
       [](Options& o) { o.KeepLearning = true; }, false, true,
       [](const config::Config& c) { EXPECT_TRUE(c.LearningUntil.IsZero()); }, ""},
      {"learning days start a new period", true, nullptr, [](Options& o) { o.LearningDays = 3; }, false, true,
       [&](const config::Config& c) {
         // Three days are 72 hours. The lower bound leaves an hour of slack and counts from before
         // the rows ran; the upper bound takes the time anew, since the period began after now was
         // read.
         EXPECT_TRUE(c.LearningUntil.After(now.Add(std::chrono::hours(71))));
         EXPECT_FALSE(c.LearningUntil.After(Now().Add(std::chrono::hours(72))));
       }, ""},
      {"RazAriraz with unknown ids only goes off and keeps its lists", true, nullptr,
       [](Options& o) { o.RazAriraz = std::vector<std::string>{"nope", "x"}; }, false, true,
       [](const config::Config& c) {
         // Neither id is in the table, so nothing is left to block and the switch goes off. The
         // earlier categories are not overwritten with an empty list.
         EXPECT_FALSE(c.RazAriraz.On);
         EXPECT_EQ(c.RazAriraz.Categories, (std::vector<std::string>{"malware", "ads"}));
       }, ""},
      {"RazAriraz ids are put in table order without duplicates", true, nullptr,
       [](Options& o) { o.RazAriraz = std::vector<std::string>{"ads", "social", "ads", "bogus", "malware"}; }, false,
       true,
       [](const config::Config& c) {
         // From ads, social, ads, bogus, malware the unknown bogus and the second ads are dropped,
         // and the rest follows the table: malware, ads, social.
         EXPECT_TRUE(c.RazAriraz.On);
         EXPECT_EQ(c.RazAriraz.Categories, (std::vector<std::string>{"malware", "ads", "social"}));
       }, ""},
      {"undo goes off where this Windows has no shadow copies", true, nullptr, [](Options& o) { o.Undo = true; },
       false, false, [](const config::Config& c) { EXPECT_FALSE(c.Undo.On); }, ""},
      {"undo switched on records since when", true, [](config::Config& c) { c.Undo = {}; },
       [](Options& o) { o.Undo = true; }, false, true,
       [&](const config::Config& c) {
         // The row cleared the stored undo first, so this is a real switch from off to on. When
         // undo was on already, the row for absent optionals expects the old time 1000 to stay.
         EXPECT_TRUE(c.Undo.On);
         EXPECT_FALSE(c.Undo.OnSince.Before(now));
       }, ""},
      {"a moved account drops the embedded profiles and names, not the variant", true, nullptr, nullptr, true, true,
       [](const config::Config& c) {
         // The stored settings had the name x and the profile e, so their absence means they were
         // dropped. For the profiles just the old key is checked, not that the map is empty.
         EXPECT_EQ(c.User.Variant, "0011223344556677");
         EXPECT_TRUE(c.User.Names.empty());
         EXPECT_FALSE(c.User.Embedded.contains("e"));
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveFile(paths::ConfigFile());
    // Without stored settings the config file, removed just above, stays missing, and saveSettings
    // sees a first install. The removal also keeps one row's settings out of the next.
    if (c.haveStored) {
      config::Config s = stored();
      if (c.store) c.store(s);
      ASSERT_TRUE(config::SaveConfig(s));
    }
    Options o = options();
    if (c.opts) c.opts(o);
    fakes.undo = c.undoSupported;
    auto saved = saveSettings(o, alex, c.moved, fakes.n());
    if (!c.err.empty()) {
      // ASSERT and not EXPECT, because error() is read on the next line and needs a failed result.
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), c.err);
      continue;
    }
    ASSERT_THAT(saved, IsOk());
    // The checks look at the file and not at the returned settings, so a value that was merged but
    // never saved fails the row.
    auto back = config::LoadConfig();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Version, saved->cfg.Version);
    c.check(*back);
  }
}

// Three saves in a row, each starting from the settings that the one before stored, with the
// options growing between them.
TEST_F(InstallSteps, SettingsDetailAndTheFilterTakenOut) {
  Options o = options();
  o.AutoUpdate = true;
  // Takes what is available and on by default for this account, so the number of baits follows the
  // catalog and isn't written into the test.
  for (const auto& a : baits::Plan({}, alex))
    if (a.Available && a.Spec.Default) o.Baits.push_back(a.Spec.ID);
  // An id the catalog doesn't know must be dropped without failing the step. It is the reason for
  // the "size - 1" below: with n real baits the options hold n + 1 ids and the detail says n.
  o.Baits.push_back("not-in-the-catalog");
  // A build without an update site doesn't turn automatic updates on, and says why.
  auto saved = saveSettings(o, alex, false, fakes.n());
  ASSERT_THAT(saved, IsOk());
  EXPECT_FALSE(saved->cfg.AutoUpdate);
  EXPECT_EQ(saved->detail, fmt::format("Balanced (recommended) · {} baits · no updates (this build has no update site)",
                                       o.Baits.size() - 1));
  // The first save already called both removals, so the counts start again for the second.
  fakes.minerRemoved = fakes.disengaged = 0;
  // These build settings name an update host. The options stay as they are, so the file alone
  // turns the refused automatic updates into accepted ones.
  std::filesystem::create_directories(root() + "/test");
  std::ofstream(root() + "/test/build-settings.json") << R"({"updateHost":"updates.example"})";
  saved = saveSettings(o, alex, false, fakes.n());
  ASSERT_THAT(saved, IsOk());
  EXPECT_TRUE(saved->cfg.AutoUpdate);
  EXPECT_EQ(saved->detail, fmt::format("Balanced (recommended) · {} baits · automatic updates", o.Baits.size() - 1));
  EXPECT_EQ(saved->cfg.Baits.size(), o.Baits.size() - 1);
  // Off traps and an off filter leave nothing behind in Windows.
  EXPECT_EQ(fakes.minerRemoved, 1);
  EXPECT_EQ(fakes.disengaged, 1);

  // With the miner trap and the filter on, their removal must not be called: both counts stay at 1
  // from the save before.
  o.ClipboardBait = o.MinerTrap = true;
  o.RazAriraz = std::vector<std::string>{"malware"};
  saved = saveSettings(o, alex, false, fakes.n());
  ASSERT_TRUE(saved);
  EXPECT_THAT(saved->detail, HasSubstr(" · clipper and miner traps on · RazAriraz on"));
  EXPECT_EQ(fakes.minerRemoved, 1);
  EXPECT_EQ(fakes.disengaged, 1);
}

// One round damages the settings, the other the secrets. In both the save must succeed, move the
// damaged file aside with its bytes unchanged, name it in the detail and leave settings and
// secrets that load.
TEST_F(InstallSteps, UnreadableSettingsAndSecretsAreSetAsideNotOverwritten) {
  ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
  for (const auto& [file, bytes] : std::vector<std::pair<std::string, std::string>>{
           {paths::ConfigFile(), "{not json"}, {paths::SecretsFile(), "garbage that doesn't decrypt"}}) {
    SCOPED_TRACE(file);
    (void)platform::RemoveFile(paths::ConfigFile());
    (void)platform::RemoveFile(paths::SecretsFile());
    // Both files were removed just above, so this is the one damaged file of the round.
    ASSERT_TRUE(platform::WriteFile(file, bytes));
    auto saved = saveSettings(options(), alex, false, fakes.n());
    ASSERT_THAT(saved, IsOk());
    auto entries = platform::ReadDir(paths::DataDir());
    ASSERT_TRUE(entries);
    // The name is found by its beginning, the file's own name followed by ".damaged-", because
    // what comes after that is not fixed.
    std::string aside;
    for (const auto& e : *entries)
      if (e.name.starts_with(file.substr(file.find_last_of('\\') + 1) + ".damaged-")) aside = e.name;
    ASSERT_FALSE(aside.empty());
    // A failed read becomes an empty string, which can't equal the bytes, as neither sample is
    // empty.
    EXPECT_EQ(platform::ReadFile(paths::DataDir() + "\\" + aside).value_or(""), bytes);
    EXPECT_THAT(saved->detail, HasSubstr(aside));
    EXPECT_TRUE(config::LoadConfig());
    EXPECT_TRUE(config::LoadSecrets());
    (void)platform::RemoveFile(paths::DataDir() + "\\" + aside);
  }
}

// Compares whole lists, so an added, missing or moved step fails, and then checks the Soft flag of
// each step.
TEST_F(InstallSteps, WhichStepsAreInTheList) {
  config::PhoneConfig ntfy;
  ntfy.Kind = "ntfy";
  ntfy.Ntfy.Topic = "veq-abcdefghij";
  // The 14 steps at positions 0 to 13 that are there whatever the options say; the positions in
  // the rows below count from this list.
  const std::vector<std::string> always = {"Checking this PC",
                                           "Cleaning up older versions",
                                           "Stopping the running service",
                                           "Installing program files",
                                           "Locking down the data folder",
                                           "Saving your settings",
                                           "Turning on Windows file auditing",
                                           "Downloading RazAriraz's block lists",
                                           "Planting baits",
                                           "Starting the background service",
                                           "Adding veq to your PATH",
                                           "Setting up the \"VEQ isn't running\" warning",
                                           "Installing the VEQ app",
                                           "Adding VEQ to Installed apps and the Start menu"};
  // Inserts one after another, so each position counts the steps inserted before it. With the
  // token step at 7 the list has 15 entries, which makes 15 and then 16 the end of the list.
  auto with = [&](std::vector<std::pair<std::size_t, std::string>> extra) {
    std::vector<std::string> v = always;
    for (const auto& [at, name] : extra) v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), name);
    return v;
  };
  struct Case {
    std::string name;
    std::function<void(Options&)> opts;
    std::function<void()> storedSecrets;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", nullptr, nullptr, always},
      {"canary, tour and a new phone", [&](Options& o) {
         o.CanaryEmail = "me@example.com";
         // An empty tour still counts as given, unlike an absent one, and is enough to bring in
         // the optional extras.
         o.Tour = std::vector<std::string>{};
         o.Phone = ntfy;
       },
       nullptr,
       with({{7, "Creating canary tokens"}, {15, "Optional extras"}, {16, "Sending a test to your phone"}})},
      {"the phone as stored gets no test", [&](Options& o) { o.Phone = ntfy; },
       [&] {
         // The same phone in the secrets and in the options means nothing changed, so no test
         // message is due.
         config::Secrets s;
         s.Phone = ntfy;
         ASSERT_TRUE(config::SaveSecrets(s));
       },
       always},
      {"unreadable secrets: the phone counts as new", [&](Options& o) { o.Phone = ntfy; },
       [&] { ASSERT_TRUE(platform::WriteFile(paths::SecretsFile(), "garbage")); },
       with({{14, "Sending a test to your phone"}})},
  };
  // The rows write the secrets file straight into this folder, so it has to exist first.
  ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveFile(paths::SecretsFile());
    // Has to come before Steps, because the stored phone decides which steps the list gets when it
    // is built.
    if (c.storedSecrets) c.storedSecrets();
    Options o = options();
    if (c.opts) c.opts(o);
    auto steps = Steps(o, fakes.n());
    EXPECT_EQ(names(steps), c.want);
    // The steps expected to be soft. A step whose name isn't in the set must have the flag off, so
    // a new or renamed step needs a decision here as well.
    const std::set<std::string> soft = {"Cleaning up older versions", "Creating canary tokens",
                                        "Downloading RazAriraz's block lists", "Adding veq to your PATH",
                                        "Setting up the \"VEQ isn't running\" warning", "Installing the VEQ app",
                                        "Adding VEQ to Installed apps and the Start menu", "Optional extras",
                                        "Sending a test to your phone"};
    for (const auto& s : steps) EXPECT_EQ(s.Soft, soft.contains(s.Name)) << s.Name;
  }
}

// The audit setting found by the first install must survive a second one, which by then finds a
// different value.
TEST_F(InstallSteps, FirstAuditReadingIsKeptAcrossInstalls) {
  // A known starting value, so that the reading stored by the first run is 0.
  ASSERT_TRUE(winsec::SetFileSystemAudit(0));
  auto steps = Steps(options(), fakes.n());
  ASSERT_TRUE(run(steps, "Turning on Windows file auditing"));
  EXPECT_EQ(winsec::FileSystemAudit().value_or(9) & 1u, 1u);
  ASSERT_TRUE(winsec::SetFileSystemAudit(3));  // someone changed it in between
  // This run finds 3. If it stored its own reading, the expected 0 below would be lost.
  ASSERT_TRUE(run(Steps(options(), fakes.n()), "Turning on Windows file auditing"));
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  // The reading is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(st->AuditOriginal);
  EXPECT_EQ(*st->AuditOriginal, 0u);
}

TEST_F(InstallSteps, FirstCheckNeedsRightsAndServiceWordsFollowItsState) {
  fakes.undo = true;
  auto n = fakes.n();
  // Replaces one function in this copy; the other neighbours keep their harmless answers.
  n.elevated = [] { return false; };
  auto r = run(Steps(options(), n), "Checking this PC");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "installing needs administrator rights");

  int stops = 0;
  for (const auto& [state, want] : std::vector<std::pair<std::string, std::string>>{
           {"not installed", "first install"}, {"running", "paused while files are replaced"}, {"unknown", "paused while files are replaced"}}) {
    n = fakes.n();
    n.serviceState = [s = state] { return s; };
    n.stopService = [&] {
      ++stops;
      return Status{};
    };
    // A failed step turns into "!", which matches none of the wanted words.
    EXPECT_EQ(run(Steps(options(), n), "Stopping the running service").value_or("!"), want) << state;
  }
  // Two stops for three states: "not installed" skips the call, while "unknown" is treated like a
  // running service.
  EXPECT_EQ(stops, 2);
}

// No veq.exe is written here, since its path just tells installPools which folder to look in. The
// test goes from no list to a foreign one and then to the shipped one.
TEST_F(InstallSteps, MinerPoolListBesideTheProgram) {
  const std::string dir = "C:\\setup";
  ASSERT_TRUE(platform::MkdirAll(dir));
  EXPECT_TRUE(installPools(dir + "\\veq.exe")) << "no list beside it: nothing to do";
  ASSERT_TRUE(platform::WriteFile(dir + "\\miner-pools.txt", "pool.example.com\n"));
  auto st = installPools(dir + "\\veq.exe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), ErrForeignPools().message());
  // A refused list must not reach the install folder, not even in part.
  EXPECT_FALSE(platform::Exists(paths::InstallDir() + "\\miner-pools.txt"));

  // The list this build ships is the one it vouches for: installed as it is, and it loads.
  std::ifstream in(VEQ_POOLS_LIST, std::ios::binary);
  // Read in binary mode because the list has to match byte for byte; text mode on Windows would
  // change its line endings.
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened gives an empty string, so this catches a wrong path before the
  // real check.
  ASSERT_FALSE(shipped.empty());
  ASSERT_TRUE(platform::WriteFile(dir + "\\miner-pools.txt", shipped));
  ASSERT_TRUE(platform::MkdirAll(paths::InstallDir()));  // the install made it before
  st = installPools(dir + "\\veq.exe");
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(platform::ReadFile(paths::InstallDir() + "\\miner-pools.txt").value_or(""), shipped);
  auto names = minertrap::LoadPools();
  ASSERT_THAT(names, IsOk());
  // A loose lower bound, so the list can change without touching the test.
  EXPECT_GT(names->size(), 20u);
}

TEST(InstallWords, TrapsSummaryAndRemovedWords) {
  EXPECT_EQ(TrapsSummary(true, true), " · clipper and miner traps on");
  EXPECT_EQ(TrapsSummary(true, false), " · clipper trap on");
  EXPECT_EQ(TrapsSummary(false, true), " · miner trap on");
  EXPECT_EQ(TrapsSummary(false, false), "");
  EXPECT_EQ(removedWords(3, {}), "3 removed");
  // The left-behind part appears only when there are such baits, joined with semicolons.
  EXPECT_EQ(removedWords(1, {"A (busy)", "B (gone)"}),
            "1 removed; left behind (fake data, safe to delete yourself): A (busy); B (gone)");
}

}  // namespace
}  // namespace veq::install
