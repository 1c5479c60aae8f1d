/*
 * Checks the doctor's rows and repair lines word for word on a made-up machine. Settings, state
 * and files are real ones under the fixture's machine root, while the service, Windows settings
 * and traps come from a Fake whose fields the tests set. A test calls Installed first, changes the
 * state or the Fake, then runs the doctor and picks rows by name. The repairs act on the Fake too,
 * so a test can see what was changed and in which order.
 */
#include "doctor/doctor.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "platform/testing/machine_root.h"

namespace veq::doctor {
namespace {

namespace fs = std::filesystem;

// The doctor's clock stands still at this moment, so heartbeat ages and remaining times in the
// tests are exact.
const Time kNow = Time::FromUnix(1741097220, 0, 3600);  // 2025-03-04 15:07 at +01:00

// The neighbours that aren't files, as a test sets them.
struct Fake {
  // The defaults describe a healthy installed machine, so a test sets only what it wants broken.
  bool elevated = true;
  std::string service = "running";
  // Handed on next to the service word; the tests set it together with "unknown".
  std::optional<Error> serviceErr;
  bool console = false;  // a service runs in a console
  std::string program;  // empty: the installed service executable
  bool watchdogGood = true;
  // Bit 0 set, which the doctor reads as file auditing being on.
  std::uint32_t audit = 1;
  std::vector<std::string> processes;
  // Rules in place and rules wanted are equal by default, so a repair finds nothing to put back.
  std::size_t minerRules = 0, minerWant = 0, pools = 0;
  std::optional<Error> poolsErr;
  bool razRule = false;
  std::string razConflict;
  bool undoSupported = false;
  UndoView undo;
  // A path that is not in the map can't be read at all, which is different from false, a rule that
  // is gone.
  std::map<std::string, bool> tripwires;  // path -> carries its rule
  // Holds only installs, stops, starts and undo copies. The other fakes change their fields
  // without leaving an entry.
  std::vector<std::string> calls;         // the changes made, in order
};

// Each test gets a new fixture object and with it a Fake with its defaults; within one test the
// Fake keeps what earlier steps and repairs did to it.
class DoctorTest : public veq::testing::MachineRootFixture {
 protected:
  Fake fake;

  // Starts from SystemEnv, so whatever is not replaced below, such as loading the settings and the
  // state, stays the system's. The lambdas hold a reference to the Fake: a field changed after
  // this call is still seen by the Env, which must not outlive the fixture.
  Env env() {
    Env e = SystemEnv();
    Fake& f = fake;
    e.elevated = [&f] { return f.elevated; };
    // The doctor seems to run from its installed place, so no row tells of a copy run from
    // elsewhere.
    e.self = [] { return paths::InstalledCLI(); };
    e.now = [] { return kNow; };
    e.serviceState = [&f] { return ServiceState{f.service, f.serviceErr, f.console}; };
    // An empty field stands for VEQ's own service program, so the default raises no "Service
    // program" row.
    e.serviceProgram = [&f]() -> veq::Result<std::string> {
      return f.program.empty() ? paths::InstalledService() : f.program;
    };
    e.serviceInstall = [&f](std::string_view p) {
      f.calls.push_back("install " + std::string(p));
      // The new program is remembered, as a real registration would be, so asking again gives the
      // corrected path.
      f.program = std::string(p);
      return Status{};
    };
    e.serviceStop = [&f] {
      f.calls.push_back("stop");
      // Stopping changes the word that serviceState returns; this is what makes Fix go on to start
      // the service again.
      f.service = "stopped";
      return Status{};
    };
    e.serviceStart = [&f]() -> Status {
      f.calls.push_back("start");
      // The attempt is recorded before it fails, so a test can tell a refused start from one never
      // tried.
      if (f.service == "not installed") return Fail("the service isn't installed");
      f.service = "running";
      return {};
    };
    e.sMode = [] { return false; };
    e.smartAppControl = [] { return std::string("off"); };
    e.fileSystemAudit = [&f] { return veq::Result<std::uint32_t>(f.audit); };
    e.ensureFileSystemAudit = [&f] {
      // Sets bit 0 and leaves the others, so a policy of 2 becomes 3.
      f.audit |= 1;
      return veq::Result<bool>(true);
    };
    e.ensureDefenderAudit = [] { return std::string(); };
    e.watchdogStatus = [&f] { return Env::Watchdog{f.watchdogGood, f.watchdogGood ? "in place" : "not registered"}; };
    // Returns whether the warning had to be made, which decides whether Fix adds a line.
    e.watchdogEnsure = [&f] {
      const bool made = !f.watchdogGood;
      f.watchdogGood = true;
      return veq::Result<bool>(made);
    };
    // The owner is ignored. A path without an entry fails instead of giving false, which lets a
    // test take the branch for unreadable rules.
    e.hasTripwire = [&f](const config::UserInfo&, std::string_view path) -> veq::Result<bool> {
      auto it = f.tripwires.find(std::string(path));
      if (it == f.tripwires.end()) return Fail("can't read it");
      return it->second;
    };
    e.processNames = [&f] { return veq::Result<std::vector<std::string>>(f.processes); };
    e.minerInstalled = [&f] { return veq::Result<std::size_t>(f.minerRules); };
    e.minerLoadPools = [&f]() -> veq::Result<std::size_t> {
      if (f.poolsErr) return Fail(*f.poolsErr);
      return f.pools;
    };
    e.minerExpected = [&f] { return f.minerWant; };
    e.minerApply = [&f] {
      // Compared before the rules are overwritten; afterwards the two would be equal and the
      // change would go untold.
      const bool changed = f.minerRules != f.minerWant;
      f.minerRules = f.minerWant;
      return Env::Change{changed, 0, std::nullopt};
    };
    e.minerRemove = [&f] {
      // The number is kept before the field is cleared, because Fix puts it in its line.
      const std::size_t n = f.minerRules;
      f.minerRules = 0;
      return Env::Change{n > 0, n, std::nullopt};
    };
    e.razEngaged = [&f] { return f.razRule; };
    e.razConflict = [&f] { return f.razConflict; };
    e.razDisengage = [&f] {
      // Remembered first, so that only a rule that was really there is reported as taken out.
      const bool had = f.razRule;
      f.razRule = false;
      return Env::Change{had, had ? 1u : 0u, std::nullopt};
    };
    e.undoSupported = [&f] { return f.undoSupported; };
    // Gives the prepared view whatever the settings and the state say, so a test has to set both
    // the view and the Undo setting.
    e.undoStatus = [&f](const config::Config&, const config::State*) { return f.undo; };
    // No shadow copy trouble by default; the test that needs some replaces this function on its
    // own Env.
    e.vssProblem = [] { return std::string(); };
    e.undoTake = [&f](const config::Config&) -> veq::Result<std::size_t> {
      f.calls.push_back("take");
      return std::size_t{1};
    };
    // Default secrets have no phone channel set up, which gives the "off" note.
    e.loadSecrets = [] { return veq::Result<config::Secrets>(config::Secrets{}); };
    return e;
  }

  // A file of the machine, made with its folders.
  void Put(const std::string& winPath, const std::string& text = "x") {
    // The tests write Windows paths; Host turns one into the file that stands for it here. The
    // folders are made first, as an ofstream does not create them.
    const std::string host = Host(winPath);
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host) << text;
  }

  // Makes the machine look installed: saved settings and a service program on disk. Each call
  // starts from the default settings again, so a second call in a test replaces what the first one
  // changed, and it puts back a program that was removed.
  config::Config Installed(const std::function<void(config::Config&)>& change = {}) {
    config::Config c = config::Default();
    c.InstalledAt = Time::FromUnix(1740000000, 0, 3600);  // Feb 19, 2025
    c.User.Name = "alex";
    c.User.Desktop = "C:\\Users\\alex\\Desktop";
    c.User.Documents = "C:\\Users\\alex\\Documents";
    c.User.RoamingAppData = "C:\\Users\\alex\\AppData\\Roaming";
    // Runs after the common values are set and before saving, so a test can override any of them.
    if (change) change(c);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(config::SaveConfig(c));
    Put(paths::InstalledService());
    return c;
  }

  // Changes the saved state in place, so entries from an earlier call stay until a test replaces
  // or erases them.
  void State(const std::function<void(config::State&)>& change) {
    ASSERT_TRUE(config::UpdateState([&](config::State& s) -> Status {
      change(s);
      return {};
    }));
  }

  // The row of that name (the first one), or an empty one.
  static Result Row(const std::vector<Result>& rows, std::string_view name) {
    for (const auto& r : rows)
      if (r.Name == name) return r;
    // The empty row has level kOK but no name. Comparing whole rows therefore fails for a missing
    // row, while a test of the level alone would take it for a good one.
    return {};
  }
  static int Count(const std::vector<Result>& rows, std::string_view name) {
    int n = 0;
    // The comparison adds 1 or 0. Needed because one name can have several rows, or rightly none.
    for (const auto& r : rows) n += r.Name == name;
    return n;
  }
};

// Without saved settings the pass must stop after two rows, and a folder moved aside must still be
// told, before the problem.
TEST_F(DoctorTest, NotInstalledShowsOnlyTheMovedAsideFoldersAndTheInstalledProblem) {
  fs::create_directories(Host("C:\\ProgramData\\Tessivar.moved-aside-20250304T140700Z"));
  const auto rows = doctor::Run(env());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "Data folder");
  EXPECT_EQ(rows[0].Level, kNote);
  EXPECT_NE(rows[0].Detail.find("moved it aside to C:\\ProgramData\\Tessivar.moved-aside-20250304T140700Z and"),
            std::string::npos)
      << rows[0].Detail;
  EXPECT_EQ(rows[1], (Result{kProblem, "Installed", "VEQ is not installed (run `veq install`)", "veq install"}));
}

// The base case: with the Fake's defaults and a fresh heartbeat nothing may rise above a note.
TEST_F(DoctorTest, AHealthyMachineHasNoWarningOrProblem) {
  Installed();
  // Without this the heartbeat would be zero, which counts as stale and gives a warning.
  State([](config::State& s) { s.Heartbeat = kNow; });
  const auto rows = doctor::Run(env());
  // Notes are allowed, since features that are switched off, such as the phone alerts, give one
  // each.
  for (const auto& r : rows) EXPECT_LT(r.Level, kWarning) << r.Name << ": " << r.Detail;
  EXPECT_EQ(Row(rows, "Installed").Detail, "since Feb 19, 2025 for alex");
  EXPECT_EQ(Row(rows, "Service").Detail,
            "running: Tessivar (Tessivar) runs " + paths::InstalledService());
  // These two rows exist only for a fault, so a healthy machine must not have them at all.
  EXPECT_EQ(Count(rows, "Program files"), 0);
  EXPECT_EQ(Count(rows, "Service program"), 0);
  EXPECT_EQ(Row(rows, "Stopped warning"), (Result{kOK, "Stopped warning", "in place", ""}));
  EXPECT_EQ(Row(rows, "Baits").Detail, "0 active");
  EXPECT_EQ(Row(rows, "Recent files").Detail, "no shortcuts to baits");
}

// Goes through the service words, with the program there or gone, VEQ's own or another, and with a
// service in a console.
TEST_F(DoctorTest, ServiceRows) {
  struct Case {
    std::string name;
    std::string word;
    bool programThere;
    std::string program;  // the service's program; empty: VEQ's
    Result want;
    // Whether a "Service program" row is expected. It is false for the uninstalled service with
    // another program, because the doctor does not ask for the program then.
    bool programRow;
    bool console = false;
  };
  const std::string svc = "C:\\Program Files\\Tessivar\\tevsvc.exe";
  const Case cases[] = {
      {"not installed, program gone", "not installed", false, "", {kProblem, "Service", "not installed: VEQ isn't protecting this PC (its program is gone)", "veq install"}, false},
      {"not installed", "not installed", true, "C:\\Other\\x.exe", {kProblem, "Service", "not installed: VEQ isn't protecting this PC", "veq doctor --fix"}, false},
      {"stopped", "stopped", true, "", {kProblem, "Service", "stopped: VEQ isn't protecting this PC", "veq doctor --fix"}, false},
      {"another program", "running", true, "C:\\Other\\x.exe", {kOK, "Service", "running: Tessivar (Tessivar) runs C:\\Other\\x.exe", ""}, true},
      // The demo's service: the manager knows none, or cannot be asked.
      {"in a console", "not installed", true, "", {kOK, "Service", "running in a console", ""}, false, true},
      {"in a console, the manager unknown", "unknown", true, "", {kOK, "Service", "running in a console", ""}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case, since an earlier one may have removed the program file.
    Installed();
    if (!c.programThere) fs::remove(Host(svc));
    State([](config::State& s) { s.Heartbeat = kNow; });
    fake.service = c.word;
    // Only "unknown" carries an error. In its case a console service runs as well, so the error
    // must not reach the row.
    fake.serviceErr = c.word == "unknown" ? std::optional<Error>(Error("no manager")) : std::nullopt;
    fake.console = c.console;
    fake.program = c.program;
    const auto rows = doctor::Run(env());
    EXPECT_EQ(Row(rows, "Service"), c.want);
    EXPECT_EQ(Count(rows, "Service program"), c.programRow ? 1 : 0);
    if (c.programRow) {
      EXPECT_EQ(Row(rows, "Service program").Detail,
                "Tessivar (Tessivar) is set to run C:\\Other\\x.exe, not VEQ's " + svc);
    }
    // A service that is not installed needs no warning about having stopped.
    if (c.word == "not installed") {
      EXPECT_EQ(Count(rows, "Stopped warning"), 0);
    }
    // The row tells only of a missing program here, because the doctor itself seems to run from
    // the installed folder.
    EXPECT_EQ(Count(rows, "Program files"), c.programThere ? 0 : 1);
  }
}

// Pins both sides of the limit, and the case of no heartbeat at all.
TEST_F(DoctorTest, HeartbeatIsStaleAfter180Seconds) {
  struct Case {
    std::string name;
    std::optional<int> age;  // none: no heartbeat
    Level want;
  };
  const Case cases[] = {{"180 s", 180, kOK}, {"181 s", 181, kWarning}, {"none", std::nullopt, kWarning}};
  Installed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty age stores a zero time, which the doctor must treat as stale rather than take the
    // difference from now.
    State([&](config::State& s) { s.Heartbeat = c.age ? kNow.Add(-std::chrono::seconds(*c.age)) : Time(); });
    const auto row = Row(doctor::Run(env()), "Service");
    EXPECT_EQ(row.Level, c.want);
    if (c.age == 181) {
      // 181 seconds before 15:07:00 is 15:03:59, shown as 15:03 because the seconds are cut.
      EXPECT_EQ(row.Detail, "running but no heartbeat since 15:03 (see " + paths::LogFile() + ")");
      EXPECT_EQ(row.Fix, "veq doctor --fix");
    }
  }
}

// Walks one machine through the verdicts on its baits, from a missing file to a lost rule to one
// that is not looked at.
TEST_F(DoctorTest, BaitRows) {
  Installed();
  const std::string docs = "C:\\Users\\alex\\Documents\\";
  // Builds a bait whose files lie in Documents and should all have an audit rule. It writes
  // nothing to disk; only the two files put there below exist.
  auto bait = [&](std::string id, std::vector<std::string> files, std::string status = "ok") {
    config::BaitState b;
    b.ID = id;
    b.Name = id;
    b.Status = std::move(status);
    for (auto& f : files) {
      config::BaitFile file;
      file.Path = docs + f;
      file.Audit = true;
      b.Files.push_back(file);
    }
    return b;
  };
  Put(docs + "kept.txt");
  Put(docs + "lost.txt");
  fake.tripwires[docs + "kept.txt"] = true;
  fake.tripwires[docs + "lost.txt"] = false;

  // A missing file beats a lost rule.
  State([&](config::State& s) {
    // Bait a has a missing file and bait b a lost rule at the same time, so the row shows which of
    // them is told first.
    s.Baits["a"] = bait("a", {"kept.txt", "gone.txt"});
    s.Baits["b"] = bait("b", {"lost.txt"});
  });
  EXPECT_EQ(Row(doctor::Run(env()), "Baits"),
            (Result{kWarning, "Baits", "1 file(s) missing (the service restores them every 5 minutes)", "veq doctor --fix"}));

  // With the missing file gone from the state, the lost rule of bait b comes to light.
  State([&](config::State& s) { s.Baits.erase("a"); });
  EXPECT_EQ(Row(doctor::Run(env()), "Baits").Detail, "1 file(s) lost their audit rule");

  // An unreadable rule counts as lost; not elevated, rules aren't looked at.
  fake.tripwires.erase(docs + "lost.txt");
  // The file is no longer in the map, so the fake now fails instead of answering false; the row
  // must stay the same.
  EXPECT_EQ(Row(doctor::Run(env()), "Baits").Detail, "1 file(s) lost their audit rule");
  fake.elevated = false;
  // This retired bait names a file that does not exist. It must raise the retired count and not
  // the missing one.
  State([&](config::State& s) { s.Baits["r"] = bait("r", {"gone.txt"}, "retired"); });
  EXPECT_EQ(Row(doctor::Run(env()), "Baits"),
            (Result{kOK, "Baits", "1 active, 1 retired (you installed the real app); run as admin to verify audit rules", ""}));
}

// Covers isolation, frozen processes and waiting baits, which can all be there at once without
// hiding each other.
TEST_F(DoctorTest, ContainmentAndWaitingRows) {
  Installed();
  State([](config::State& s) {
    s.Heartbeat = kNow;
    // One hour before the fixed clock, which gives 14:07 in the row.
    s.Isolation = config::Isolation{Time::FromUnix(1741097220 - 3600, 0, 3600), "a1", "wfp"};
    s.Frozen.resize(2);
    // The keys run against the order of the names, so the expected text shows the names sorted by
    // themselves.
    s.Waiting["x"].Name = "Zeta wallet";
    s.Waiting["y"].Name = "Alpha logins";
  });
  auto e = env();
  // Reason and hint are fixed texts here, so the row does not depend on what the system's
  // functions would say.
  e.waitingWhy = [](const config::State&, const config::UserInfo&) { return std::string("Windows refused"); };
  e.waitingHint = [](const config::State&, const config::UserInfo&) { return std::string(); };
  auto rows = doctor::Run(e);
  EXPECT_EQ(Row(rows, "Network"), (Result{kWarning, "Network", "PC is isolated since Mar 4 14:07", "veq release"}));
  EXPECT_EQ(Row(rows, "Frozen processes"), (Result{kWarning, "Frozen processes", "2 still frozen", "veq alerts"}));
  EXPECT_EQ(Row(rows, "Baits waiting"),
            (Result{kNote, "Baits waiting", "2 not planted yet (Alpha logins, Zeta wallet): Windows refused", ""}));
  // Same state and reason, only the hint is no longer empty, which lifts the row from a note to a
  // warning.
  e.waitingHint = [](const config::State&, const config::UserInfo&) { return std::string("allow VEQ through"); };
  EXPECT_EQ(Row(doctor::Run(e), "Baits waiting").Level, kWarning);
}

// Also holds the wording, which uses the folder's real name and not a fixed "Documents".
TEST_F(DoctorTest, SyncProgramsAreNamedOnceAndDocumentsWinsTheOneDriveNote) {
  Installed([](config::Config& c) {
    c.User.Desktop = "C:\\Users\\alex\\OneDrive\\Desktop";
    c.User.Documents = "C:\\Users\\alex\\OneDrive\\Dokumente";
  });
  // One program twice in different case, two executables of one product, and one that is not in
  // the table: two names must come out.
  fake.processes = {"OneDrive.exe", "onedrive.exe", "bztransmit.exe", "bztransmit64.exe", "notepad.exe"};
  auto row = Row(doctor::Run(env()), "Sync & backup");
  EXPECT_EQ(row, (Result{kNote, "Sync & backup",
                         "OneDrive, Backblaze running: if they trip baits, learning mode suggests an ignore rule. Your "
                         "Dokumente folder is synced by OneDrive, so OneDrive will read baits there.",
                         "veq learn"}));
  // No known program runs, so the row must be missing, even though the folders still lie under
  // OneDrive.
  fake.processes = {"notepad.exe"};
  EXPECT_EQ(Count(doctor::Run(env()), "Sync & backup"), 0);
}

TEST_F(DoctorTest, UntilCountsHoursThenDays) {
  struct Case {
    std::chrono::minutes left;
    std::string want;
  };
  // The cases lie around the switch from hours to days: 48 hours is the last value told in hours,
  // and 60 hours is exactly two and a half days, the point where rounding goes up.
  const Case cases[] = {
      {std::chrono::minutes(47 * 60 + 30), "48h left"},
      {std::chrono::hours(48), "49h left"},
      {std::chrono::hours(49), "2 days left"},
      {std::chrono::hours(60), "3 days left"},
  };
  for (const auto& c : cases) EXPECT_EQ(Until(kNow.Add(c.left), kNow), c.want) << c.want;
}

// A note may carry a command as well. Learning mode, phone and sync rows are checked because each
// has one.
TEST_F(DoctorTest, LevelOneRowsKeepTheirFix) {
  Installed([](config::Config& c) { c.LearningUntil = kNow.Add(std::chrono::hours(60)); });
  fake.processes = {"dropbox.exe"};
  const auto rows = doctor::Run(env());
  EXPECT_EQ(Row(rows, "Learning mode"),
            (Result{kNote, "Learning mode", "3 days left: only critical readers are stopped, the rest just raise an alert",
                    "veq learn"}));
  EXPECT_EQ(Row(rows, "Phone alerts"), (Result{kNote, "Phone alerts", "off", "veq configure"}));
  EXPECT_EQ(Row(rows, "Sync & backup").Fix, "veq learn");
}

// Each case sets the switch, the rules in place and the rules wanted, and expects the whole row.
TEST_F(DoctorTest, MinerTrapRows) {
  struct Case {
    std::string name;
    bool on;
    // In order: rules in place, rules needed, pools in the list. The row for a working trap shows
    // the pools, the one for an incomplete redirect shows the rules.
    std::size_t rules, want, pools;
    std::optional<Error> poolsErr;
    Result row;
  };
  const Case cases[] = {
      {"complete", true, 4, 4, 150, std::nullopt, {kOK, "Miner trap", "on: 150 mining pools' names lead to VEQ's fake pool", ""}},
      {"unreadable list", true, 4, 4, 0, Error("miner-pools.txt: line 3 isn't a name"),
       {kWarning, "Miner trap", "on, but miner-pools.txt: line 3 isn't a name. The service fetches it again every hour; VEQ-Setup.exe brings it too", ""}},
      {"partly gone", true, 2, 4, 150, std::nullopt,
       {kWarning, "Miner trap", "on, but the redirect isn't fully in place (2 of 4 rules): the service puts it back within a minute", "veq doctor --fix"}},
      {"off", false, 0, 4, 150, std::nullopt, {kNote, "Miner trap", "off", "veq miners on"}},
      {"off with rules left", false, 3, 4, 150, std::nullopt,
       {kWarning, "Miner trap", "off, but 3 of its redirect rules are left", "veq miners off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved again for each case, since the switch lives in the settings and the rest in the Fake.
    Installed([&](config::Config& cfg) { cfg.MinerTrap = c.on; });
    fake.minerRules = c.rules;
    fake.minerWant = c.want;
    fake.pools = c.pools;
    fake.poolsErr = c.poolsErr;
    EXPECT_EQ(Row(doctor::Run(env()), "Miner trap"), c.row);
  }
}

// The case with the stopped service has the rule in place, to prove that a rule alone does not
// count as filtering.
TEST_F(DoctorTest, RazArirazRows) {
  struct Case {
    std::string name;
    bool on;
    bool rule;
    std::string service;
    std::string conflict;
    Result row;
  };
  const Case cases[] = {
      {"off, rule left", false, true, "running", "", {kWarning, "RazAriraz", "off, but its DNS setting is still in place", "veq doctor --fix"}},
      {"off", false, false, "running", "", {kNote, "RazAriraz", "off", "veq razariraz on"}},
      {"service stopped", true, true, "stopped", "",
       {kWarning, "RazAriraz", "on, but VEQ's service isn't running: lookups go straight to your DNS servers, unfiltered, until it is", "veq doctor --fix"}},
      {"filtering", true, true, "running", "",
       {kOK, "RazAriraz", "on: lookups go through it; the rule lists this PC's own DNS servers after VEQ's, and Windows forgets it at every restart", ""}},
      {"standing back", true, false, "running", "Group Policy sets DNS rules",
       {kWarning, "RazAriraz", "on, but not filtering: Group Policy sets DNS rules", ""}},
      {"not yet", true, false, "running", "",
       {kWarning, "RazAriraz", "on, but not filtering: the service switches it in once its lists are downloaded and it answers", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed([&](config::Config& cfg) { cfg.RazAriraz.On = c.on; });
    fake.razRule = c.rule;
    fake.service = c.service;
    // Set for each case, as an empty conflict must fall back to the text about waiting for the
    // lists.
    fake.razConflict = c.conflict;
    EXPECT_EQ(Row(doctor::Run(env()), "RazAriraz"), c.row);
  }
}

// Follows one machine from undo switched off with copies left, to on with a problem, to a system
// without support.
TEST_F(DoctorTest, UndoRows) {
  fake.undoSupported = true;
  Installed();
  fake.undo.Copies = 1;
  fake.undo.Notes = {"a note"};
  auto rows = doctor::Run(env());
  EXPECT_EQ(Row(rows, "Ransomware undo"), (Result{kNote, "Ransomware undo", "off; VEQ's copy is left to age out", "veq undo on"}));
  // The verdict and the one note share a name; Row gives the first of them, the verdict.
  EXPECT_EQ(Count(rows, "Ransomware undo"), 2);
  fake.undo.Copies = 3;
  EXPECT_EQ(Row(doctor::Run(env()), "Ransomware undo").Detail, "off; VEQ's 3 copies are left to age out");
  // The view still holds three copies, so the next check also shows that a problem goes before the
  // good row for existing copies.
  Installed([](config::Config& c) { c.Undo.On = true; });
  fake.undo.Problem = "the last copy failed";
  EXPECT_EQ(Row(doctor::Run(env()), "Ransomware undo"),
            (Result{kWarning, "Ransomware undo", "on, but the last copy failed", "veq doctor --fix"}));
  fake.undoSupported = false;
  // Without support even the problem and the note in the view must not show.
  EXPECT_EQ(Count(doctor::Run(env()), "Ransomware undo"), 0);
}

// Checks the wording and that the two kinds of rows don't mix; the service word makes the
// difference between problem and warning.
TEST_F(DoctorTest, AppControlRows) {
  struct Case {
    std::string name;
    bool sMode;
    std::string sac;
    std::string service;
    std::vector<Result> want;  // the S mode and Smart App Control rows
  };
  const std::string onlyOff =
      "VEQ can only run with it off (Windows Security > App & browser control). Turning it off is your choice: it "
      "can't be turned back on without resetting Windows";
  const Case cases[] = {
      {"S mode stops the check", true, "on", "stopped",
       {{kProblem, "S mode",
         "Windows runs in S mode, which only runs Microsoft Store apps: VEQ can't run here. Leaving S mode is free "
         "(Settings > System > Activation) but can't be undone",
         ""}}},
      {"on, not running", false, "on", "stopped",
       {{kProblem, "Smart App Control",
         "on: it blocks programs that aren't signed or known to Microsoft, and VEQ's aren't signed yet. That's most "
         "likely why the service isn't running. " + onlyOff,
         ""}}},
      {"on, running", false, "on", "running",
       {{kWarning, "Smart App Control",
         "on: it let VEQ run so far, but it may block an update of VEQ it doesn't know yet. " + onlyOff, ""}}},
      {"evaluating", false, "evaluating", "running",
       {{kNote, "Smart App Control",
         "Windows is still deciding whether to switch it on; if it does, it may block VEQ, whose programs aren't "
         "signed yet",
         ""}}},
      {"unreadable", false, "", "running", {}},
  };
  Installed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e.sMode = [&c] { return c.sMode; };
    e.smartAppControl = [&c] { return c.sac; };
    fake.service = c.service;
    // Collects both kinds of rows, so the comparison also fails on a row too many, and an empty
    // list proves that there was none.
    std::vector<Result> got;
    for (const auto& r : doctor::Run(e))
      if (r.Name == "S mode" || r.Name == "Smart App Control") got.push_back(r);
    EXPECT_EQ(got, c.want);
  }
}

// The live policy and the service's report are made to disagree, which shows the source each row
// is taken from.
TEST_F(DoctorTest, DetectionRows) {
  Installed();
  State([](config::State& s) {
    s.Heartbeat = kNow;
    // The report says that file auditing is off while the Fake's policy says on. Elevated, the
    // policy wins.
    s.Health = {{"File auditing", false, "off"}, {"Defender watch", false, "can't read the policies"}};
  });
  auto rows = doctor::Run(env());
  EXPECT_EQ(Row(rows, "File auditing"), (Result{kOK, "File auditing", "on", ""}));
  EXPECT_EQ(Row(rows, "Defender watch"),
            (Result{kWarning, "Defender watch", "can't read the policies", "veq doctor --fix"}));
  fake.audit = 2;  // failures only
  EXPECT_EQ(Row(doctor::Run(env()), "File auditing"),
            (Result{kProblem, "File auditing", "OFF: reads can't be detected", "veq doctor --fix"}));
  // Not elevated: the service's last check, and no phone row.
  fake.elevated = false;
  rows = doctor::Run(env());
  // The same report, ignored above, is now the only source: the detail says so and no fix is
  // offered.
  EXPECT_EQ(Row(rows, "File auditing"),
            (Result{kProblem, "File auditing", "off (as of the service's last check)", ""}));
  EXPECT_EQ(Count(rows, "Phone alerts"), 0);
}

// Goes through a channel that works, one that can't send, and secrets that can't be read.
TEST_F(DoctorTest, PhoneRows) {
  Installed();
  config::Secrets secrets;
  secrets.Phone.Kind = "discord";
  auto e = env();
  e.loadSecrets = [&secrets] { return veq::Result<config::Secrets>(secrets); };
  EXPECT_EQ(Row(doctor::Run(e), "Phone alerts"), (Result{kOK, "Phone alerts", "Discord webhook", "veq phone test"}));
  secrets.Phone.Kind = "ntfy";
  // A plain http server is what makes the settings unfit for sending here.
  secrets.Phone.Ntfy.Server = "http://ntfy.example.com";
  secrets.Phone.Ntfy.Topic = "t1";
  const auto row = Row(doctor::Run(e), "Phone alerts");
  EXPECT_EQ(row.Level, kWarning);
  // Only the start of the text is checked: rfind with position 0 can match nowhere but at the
  // beginning.
  EXPECT_EQ(row.Detail.rfind("alerts aren't sent: ", 0), 0u) << row.Detail;
  EXPECT_EQ(row.Fix, "veq phone");
  // Unreadable secrets must give no row, neither "off" nor a warning.
  e.loadSecrets = [] { return veq::Result<config::Secrets>(Fail("damaged")); };
  EXPECT_EQ(Count(doctor::Run(e), "Phone alerts"), 0);
}

// Unset functions must turn into notes in Run and into a line in Fix, without an exception and
// without ending the pass.
TEST_F(DoctorTest, ANeighbourNotBuiltGivesANoteAndThePassGoesOn) {
  Installed();
  auto e = env();
  e.minerInstalled = nullptr;
  e.razEngaged = nullptr;
  const auto rows = doctor::Run(e);
  EXPECT_EQ(Row(rows, "Miner trap"), (Result{kNote, "Miner trap", "the miner trap is not built yet", ""}));
  EXPECT_EQ(Row(rows, "RazAriraz"), (Result{kNote, "RazAriraz", "RazAriraz is not built yet", ""}));
  // The phone check is the last one of the pass, so its row at the end proves that the pass got
  // there.
  EXPECT_EQ(rows.back().Name, "Phone alerts");
  // Run asks only whether the rule is in place, while Fix takes it out, so this function has to be
  // emptied as well.
  e.razDisengage = nullptr;
  const auto lines = Fix(e);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "could not take out the DNS setting RazAriraz left: RazAriraz is not built yet"),
            lines.end());
}

// Breaks nearly everything that Fix can mend in one go and expects the full list of lines, so a
// step that moves or goes missing is noticed.
TEST_F(DoctorTest, FixLinesInOrder) {
  Installed([](config::Config& c) {
    c.MinerTrap = true;
    c.Undo.On = true;
  });
  fake.audit = 0;
  fake.minerRules = 2;
  fake.minerWant = 4;
  fake.pools = 150;
  fake.razRule = true;
  fake.watchdogGood = false;
  fake.undoSupported = true;
  fake.undo.Problem = "no copy for 3 days";
  // The service runs, but another program; this alone leads to the install, the stop and the
  // start.
  fake.program = "C:\\Other\\x.exe";
  const std::string svc = paths::InstalledService();
  // RazAriraz is off by default, so the rule that is in place counts as a leftover and has to go.
  const std::vector<std::string> want = {
      "file auditing is on",
      "the Defender watch's audit rules are in place",
      "put the miner trap's redirect back",
      "took a copy for ransomware undo",
      "set up the \"VEQ isn't running\" warning",
      "took out the DNS setting RazAriraz left",
      "set the service back to " + svc + " (it ran C:\\Other\\x.exe)",
      "service started",
  };
  EXPECT_EQ(Fix(env()), want);
  // The service that ran the wrong program is running VEQ's again, not left stopped.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"take", "install " + svc, "stop", "start"}));
  EXPECT_EQ(fake.service, "running");
}

// Three steps in one: shortcuts are removed, a switched-off trap loses its rules, and the undo
// copy is held back.
TEST_F(DoctorTest, FixRecentShortcutsMinerLeftoversAndUndoBehindAShadowCopyProblem) {
  Installed([](config::Config& c) { c.Undo.On = true; });
  fake.minerRules = 3;  // the trap is off
  fake.undoSupported = true;
  fake.undo.Problem = "no copy for 3 days";
  auto e = env();
  int removed = 0;
  e.recentToBaits = [&removed](const config::State&, const config::UserInfo&, bool remove) {
    // Counts only calls that really ask for removal, so the total of 2 shows that Fix passed true,
    // and did so once.
    if (remove) removed += 2;
    return std::vector<std::string>(2, "x.lnk");
  };
  // The same undo problem leads to a copy in the test of all lines; this text alone must prevent
  // it.
  e.vssProblem = [] { return std::string("the Volume Shadow Copy service is disabled"); };
  const std::vector<std::string> want = {
      "file auditing is on",
      "the Defender watch's audit rules are in place",
      "removed 2 Recent-files shortcut(s) to baits",
      "removed 3 redirect rule(s) the miner trap left",
  };
  EXPECT_EQ(Fix(e), want);
  EXPECT_EQ(removed, 2);
  EXPECT_TRUE(fake.calls.empty());  // no copy taken while the copy service can't serve
}

// The two detection lines come even when nothing was wrong; the other steps must stay silent and
// leave the service alone.
TEST_F(DoctorTest, FixWithNothingToRepair) {
  Installed();
  EXPECT_EQ(Fix(env()), (std::vector<std::string>{"file auditing is on", "the Defender watch's audit rules are in place"}));
  EXPECT_TRUE(fake.calls.empty());
}

// The start must be tried and its error told, so the person learns why nothing runs.
TEST_F(DoctorTest, FixOnAServiceThatIsNotInstalledStillTriesToStartIt) {
  Installed();
  fake.service = "not installed";
  fake.watchdogGood = false;
  fake.program = "C:\\Other\\x.exe";
  const auto lines = Fix(env());
  EXPECT_EQ(lines.back(), "could not start the service: the service isn't installed");
  // The foreign program is not corrected: without a registered service there is neither an install
  // nor a stop.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"start"}));
  // The warning was not set up either, since it belongs to an installed service.
  EXPECT_FALSE(fake.watchdogGood);
}

// The manager's word alone would ask for a start; the console flag has to hold it back.
TEST_F(DoctorTest, FixLeavesTheManagersServiceAloneWhileOneRunsInAConsole) {
  Installed();
  fake.service = "not installed";
  fake.console = true;
  const auto lines = Fix(env());
  EXPECT_TRUE(fake.calls.empty()) << lines.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "service started"), 0);
}

// The service runs a foreign program and VEQ's own file is gone, so there is nothing to set it
// back to. Fix only says so and does not touch the running service.
TEST_F(DoctorTest, FixWhenVeqsOwnProgramIsMissing) {
  Installed();
  fs::remove(Host(paths::InstalledService()));
  fake.program = "C:\\Other\\x.exe";
  const auto lines = Fix(env());
  EXPECT_EQ(lines.back(), "the service runs C:\\Other\\x.exe, and VEQ's own program is missing: run `veq install`");
  EXPECT_TRUE(fake.calls.empty());
}

// Installed is not called, so loading the settings fails; Fix must end after the detection steps
// without touching the service.
TEST_F(DoctorTest, FixStopsAfterDetectionWithoutSettings) {
  EXPECT_EQ(Fix(env()), (std::vector<std::string>{"file auditing is on", "the Defender watch's audit rules are in place"}));
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
}  // namespace veq::doctor
