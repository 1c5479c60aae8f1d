/*
 * Turns the machine's condition into rows for a person to read, and repairs part of what it finds.
 * Run loads the settings and the state, then hands them to one check after another; each check
 * appends its rows through the Add callback, so the order of the calls is the order of the rows.
 * The service's state is read early because later checks judge by whether the service runs. Fix
 * starts from Env again instead of from Run's rows and returns lines of text. Optional functions
 * of Env are tested before they are called, since calling an empty std::function throws; the basic
 * ones, such as loadConfig, exists and now, must be set.
 */
#include "doctor/doctor.h"

#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "baits/plant.h"
#include "baits/waiting.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"

namespace veq::doctor {

namespace {

constexpr std::string_view kFixHere = "veq doctor --fix";
constexpr std::string_view kPC = "PC";

// Display name first, then the name in brackets; the two may be the same word, which gives
// "Tessivar (Tessivar)".
std::string serviceLabel() { return fmt::format("{} ({})", svcctl::kDisplayName, svcctl::kServiceName); }

// The row of a neighbour that is not there.
void notBuilt(const Add& add, std::string_view name, std::string_view capability) {
  // A note with an empty fix: there is no command to offer for a capability that is unset, and it
  // must not count as a warning.
  add(kNote, name, fmt::format("{} is not built yet", capability), "");
}

// The last element of a Windows path.
std::string lastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  // The trailing separators are gone by now, so "C:\Users\alex\Documents\" gives "Documents" and
  // not an empty string. A path without a separator comes back whole.
  auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Cuts at the last separator and drops it: "D:\tools\veq.exe" gives "D:\tools". A bare file name
// has nothing to cut and is returned as it is.
std::string folderOf(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(0, cut));
}

// ---- the rows that need the state ----

void checkBaits(const Env& env, bool elevated, const config::Config& settings, const config::State& state,
                const Add& add) {
  // The first two count baits, the last two count files, so a bait with three missing files adds 1
  // to active and 3 to missing.
  int active = 0, retired = 0, missing = 0, lost = 0;
  for (const auto& [id, bait] : state.Baits) {
    // A retired bait's files are not looked at, so their absence is no finding.
    if (bait.Status == "retired") {
      ++retired;
      continue;
    }
    ++active;
    const config::UserInfo owner = state.OwnerOf(&bait, settings.User);
    for (const auto& f : bait.Files) {
      // A missing file is not asked for its audit rule as well, so one file adds to at most one of
      // the two counts.
      if (!env.exists(f.Path)) {
        ++missing;
        continue;
      }
      // The rule is only asked for when the file should have one and the answer can be had.
      // Without the elevation test, an ordinary user could see intact files reported as lost.
      if (!f.Audit || !elevated || !env.hasTripwire) continue;
      auto has = env.hasTripwire(owner, f.Path);
      // A rule that can't be read counts as lost, just like one that is not there.
      if (!has || !*has) ++lost;
    }
  }
  // One verdict for all baits, the heavier finding first: with one file missing and another
  // without its rule, only the missing one is told. The other shows up on a later pass, once the
  // files are back.
  if (missing > 0) {
    add(kWarning, "Baits", fmt::format("{} file(s) missing (the service restores them every 5 minutes)", missing),
        kFixHere);
  } else if (lost > 0) {
    add(kWarning, "Baits", fmt::format("{} file(s) lost their audit rule", lost), kFixHere);
  } else {
    std::string detail = fmt::format("{} active", active);
    if (retired > 0) detail += fmt::format(", {} retired (you installed the real app)", retired);
    // Without elevation the lost count stays 0 whatever the rules are, so the row says that they
    // were not verified.
    if (!elevated) detail += "; run as admin to verify audit rules";
    add(kOK, "Baits", detail, "");
  }
  // Comes as a second "Baits" row after the verdict, which then speaks only for the files being
  // there.
  if (elevated && !env.hasTripwire) notBuilt(add, "Baits", "the audit-rule check");

  if (!state.Waiting.empty()) {
    const auto names = baits::WaitingNames(&state);
    // Both texts are optional: an unset function gives an empty string here and no "not built"
    // row.
    const std::string why = env.waitingWhy ? env.waitingWhy(state, settings.User) : "";
    const std::string hint = env.waitingHint ? env.waitingHint(state, settings.User) : "";
    // The hint sets the level as well as the fix: with something the person can do it is a
    // warning, without it only a note.
    add(hint.empty() ? kNote : kWarning, "Baits waiting",
        fmt::format("{} not planted yet ({}): {}", names.size(), str::Join(names, ", "), why), hint);
  }

  // The last argument, false, asks for the list only and removes nothing; Fix makes the same call
  // with true.
  if (!env.recentToBaits) {
    notBuilt(add, "Recent files", "the Recent-files check");
  } else if (auto k = env.recentToBaits(state, settings.User, false).size(); k > 0) {
    add(kWarning, "Recent files", fmt::format("{} shortcut(s) point at baits; apps like Copilot read these", k),
        kFixHere);
  } else {
    add(kOK, "Recent files", "no shortcuts to baits", "");
  }

  // Isolation and frozen processes are independent of each other, so both rows can appear. Neither
  // is repaired by Fix, so they point at other commands.
  if (state.Isolation)
    add(kWarning, "Network", fmt::format("{} is isolated since {}", kPC, FormatClock(state.Isolation->Since, "%b %e %H:%M")),
        "veq release");
  if (!state.Frozen.empty()) add(kWarning, "Frozen processes", fmt::format("{} still frozen", state.Frozen.size()), "veq alerts");
}

// Tells which known sync or backup programs run now, since these may open baits on their own.
// Gives no row when none runs.
void checkSync(const Env& env, const config::Config& settings, const Add& add) {
  if (!env.processNames) return notBuilt(add, "Sync & backup", "the process list");
  auto names = env.processNames();
  // An unreadable process list is passed over without a row.
  if (!names) return;
  std::vector<std::string> found;
  // Keyed by display name, not by file name, so a product with two executables is named once.
  std::set<std::string_view> seen;
  for (const auto& exe : *names) {
    // The table's file names are lower case, so "OneDrive.exe" has to be lowered before the
    // comparison. The name enters the seen set only after the file name matched, and the found
    // list keeps the order of the running processes.
    const std::string lower = str::ToLower(exe);
    for (const auto& [file, display] : SyncPrograms())
      if (file == lower && seen.insert(display).second) found.emplace_back(display);
  }
  if (found.empty()) return;
  std::string note;
  // The note is assigned, not appended, so when both folders lie under OneDrive the last one,
  // Documents, is named. The test looks for "onedrive" anywhere in the path, in any case.
  for (const std::string* folder : {&settings.User.Desktop, &settings.User.Documents})
    if (str::ToLower(*folder).find("onedrive") != std::string::npos)
      note = fmt::format(" Your {} folder is synced by OneDrive, so OneDrive will read baits there.", lastElement(*folder));
  add(kNote, "Sync & backup",
      str::Join(found, ", ") + " running: if they trip baits, learning mode suggests an ignore rule." + note, "veq learn");
}

// Without elevation the secrets are not even loaded and there is no row. Unreadable secrets give
// no row either, so a missing "Phone alerts" row does not mean that alerts are off.
void checkPhone(const Env& env, bool elevated, const Add& add) {
  if (!elevated) return;
  if (!env.loadSecrets) return notBuilt(add, "Phone alerts", "phone alerts");
  auto secrets = env.loadSecrets();
  if (!secrets) return;
  const auto& phone = secrets->Phone;
  if (!phone.Enabled()) return add(kNote, "Phone alerts", "off", "veq configure");
  // Enabled alone is not enough: settings that are on but can't send give the reason as a warning,
  // before the channel is described as fine.
  if (auto problem = phone.SendProblem(); !problem.empty()) return add(kWarning, "Phone alerts", problem, "veq phone");
  add(kOK, "Phone alerts", phone.Describe(), "veq phone test");
}

}  // namespace

std::string LevelWord(Level level) {
  // Level is a plain int, so the default branch is needed for values outside the named ones; they
  // read as "problem".
  switch (level) {
    case kOK:
      return "ok";
    case kNote:
      return "note";
    case kWarning:
      return "warning";
    default:
      return "problem";
  }
}

const std::vector<std::pair<std::string_view, std::string_view>>& SyncPrograms() {
  // Built once, on the first call. The views point at string literals, which live as long as the
  // program, so callers may keep them.
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"onedrive.exe", "OneDrive"},
      {"dropbox.exe", "Dropbox"},
      {"googledrivefs.exe", "Google Drive"},
      {"icloudckks.exe", "iCloud"},
      {"bztransmit.exe", "Backblaze"},
      {"bztransmit64.exe", "Backblaze"},
      {"crashplanservice.exe", "CrashPlan"},
      {"reflectbin.exe", "Macrium Reflect"},
      {"veeam.endpoint.service.exe", "Veeam"},
      {"syncthing.exe", "Syncthing"},
      {"megasync.exe", "MEGA"},
  };
  return table;
}

// Example: 47 h 30 min is cut to 47 whole hours, plus one gives "48h left"; exactly 48 h still
// takes this branch and gives "49h left". From there on days are counted: 49 h is 2.04 days and
// gives 2, 60 h is 2.5 days and gives 3.
std::string Until(const Time& end, const Time& now) {
  const auto left = end.Sub(now);
  if (left <= std::chrono::hours(48))
    return fmt::format("{}h left", std::chrono::duration_cast<std::chrono::hours>(left).count() + 1);
  // Fractional hours, so that the minutes still count when the days are rounded.
  const double hours = std::chrono::duration<double, std::ratio<3600>>(left).count();
  return fmt::format("{} days left", static_cast<long long>(std::floor(hours / 24.0 + 0.5)));
}

// ---- the sub-checks ----

void checkAppControl(const Env& env, bool running, const Add& add) {
  // S mode ends this check: a Smart App Control row would add nothing where VEQ can't run at all.
  // An unset function counts as no S mode and gives no note.
  if (env.sMode && env.sMode()) {
    add(kProblem, "S mode",
        "Windows runs in S mode, which only runs Microsoft Store apps: VEQ can't run here. Leaving S mode is free "
        "(Settings > System > Activation) but can't be undone",
        "");
    return;
  }
  if (!env.smartAppControl) return;
  const std::string sac = env.smartAppControl();
  // Shared by the two "on" rows, which differ in level and in what they say about the service.
  constexpr std::string_view onlyOff =
      "VEQ can only run with it off (Windows Security > App & browser control). Turning it off is your choice: it "
      "can't be turned back on without resetting Windows";
  // The same setting weighs differently: with the service down it is the likely cause and a
  // problem, with the service up only a warning about later updates. "off" and an unreadable ""
  // match no branch and give no row.
  if (sac == "on" && !running) {
    add(kProblem, "Smart App Control",
        fmt::format("on: it blocks programs that aren't signed or known to Microsoft, and VEQ's aren't signed yet. "
                    "That's most likely why the service isn't running. {}",
                    onlyOff),
        "");
  } else if (sac == "on") {
    add(kWarning, "Smart App Control",
        fmt::format("on: it let VEQ run so far, but it may block an update of VEQ it doesn't know yet. {}", onlyOff), "");
  } else if (sac == "evaluating") {
    add(kNote, "Smart App Control",
        "Windows is still deciding whether to switch it on; if it does, it may block VEQ, whose programs aren't "
        "signed yet",
        "");
  }
}

// Elevated, the audit policy is read live; otherwise the service's last health report stands in
// for it. The Defender watch is taken from that report in both cases.
void checkDetection(const Env& env, bool elevated, const config::State* state, const Add& add) {
  if (elevated) {
    if (!env.fileSystemAudit) {
      notBuilt(add, "File auditing", "the audit policy");
    } else if (auto bits = env.fileSystemAudit(); !bits) {
      // A policy that can't be read is a problem too, told with the error's own message and
      // without a fix.
      add(kProblem, "File auditing", bits.error().message(), "");
    } else if (*bits & 1u) {
      add(kOK, "File auditing", "on", "");
    } else {
      // Only bit 0, the auditing of successes, decides. A policy of 2 audits failures only and
      // lands here like 0 does, while 3 counts as on.
      add(kProblem, "File auditing", "OFF: reads can't be detected", kFixHere);
    }
  } else if (state) {
    // The report may be old, so the row says where it comes from. A report without this entry
    // gives no row.
    for (const auto& h : state->Health)
      if (h.Name == "File auditing")
        add(h.OK ? kOK : kProblem, "File auditing", h.Detail + " (as of the service's last check)", "");
  }
  // Without a state there is no health report, so the Defender watch gets no row.
  if (!state) return;
  for (const auto& h : state->Health)
    if (h.Name == "Defender watch") {
      // A failed Defender watch is a warning, where failed file auditing is a problem.
      if (h.OK)
        add(kOK, "Defender watch", h.Detail, "");
      else
        add(kWarning, "Defender watch", h.Detail, kFixHere);
    }
}

// The clipboard row comes from the settings alone and is added first, so it appears even when the
// miner trap's functions are unset.
void checkTraps(const Env& env, const config::Config& settings, const Add& add) {
  if (settings.ClipboardBait)
    add(kOK, "Clipboard bait", "on: clippers are caught", "");
  else
    add(kNote, "Clipboard bait", "off", "veq clipboard on");

  // The three are needed together: rules in place, pool list and expected rules are compared
  // below, and a part of them gives no verdict.
  if (!env.minerInstalled || !env.minerLoadPools || !env.minerExpected)
    return notBuilt(add, "Miner trap", "the miner trap");
  auto installed = env.minerInstalled();
  if (!installed) return add(kWarning, "Miner trap", "can't read the redirect: " + installed.error().message(), "");
  const std::size_t have = *installed;
  if (!settings.MinerTrap) {
    if (have < 1) return add(kNote, "Miner trap", "off", "veq miners on");
    // The setting is off but rules remain, so names are still redirected; the command given is the
    // one that switches the trap off.
    return add(kWarning, "Miner trap", fmt::format("off, but {} of its redirect rules are left", have), "veq miners off");
  }
  auto pools = env.minerLoadPools();
  // A broken list is told before the rules are counted, so it hides a redirect that is only partly
  // there.
  if (!pools)
    return add(kWarning, "Miner trap",
               fmt::format("on, but {}. The service fetches it again every hour; VEQ-Setup.exe brings it too",
                           pools.error().message()),
               "");
  const std::size_t want = env.minerExpected();
  // Equality, not "at least": more rules than expected also count as not in place.
  if (have == want)
    return add(kOK, "Miner trap", fmt::format("on: {} mining pools' names lead to VEQ's fake pool", *pools), "");
  add(kWarning, "Miner trap",
      fmt::format("on, but the redirect isn't fully in place ({} of {} rules): the service puts it back within a minute",
                  have, want),
      kFixHere);
}

// The order of the tests decides which reason is told: off, paused, service down, filtering, and
// last why it is not filtering.
void checkRazAriraz(const Env& env, const config::Config& settings, const std::string& serviceWord, const Add& add) {
  if (!env.razEngaged) return notBuilt(add, "RazAriraz", "RazAriraz");
  const auto& raz = settings.RazAriraz;
  const Time now = env.now();
  if (!raz.On) {
    if (env.razEngaged()) return add(kWarning, "RazAriraz", "off, but its DNS setting is still in place", kFixHere);
    return add(kNote, "RazAriraz", "off", "veq razariraz on");
  }
  // Tested before the service, so during a pause a stopped service does not raise a warning here.
  if (raz.Paused(now))
    return add(kNote, "RazAriraz", "paused until " + FormatClock(raz.PausedUntil.Local(), "%H:%M"),
               "veq razariraz pause off");
  // Tested before the rule, because a rule left in place filters nothing while no service answers.
  // Run passes "running" for a service in a console too.
  if (serviceWord != "running")
    return add(kWarning, "RazAriraz",
               "on, but VEQ's service isn't running: lookups go straight to your DNS servers, unfiltered, until it is",
               kFixHere);
  if (env.razEngaged())
    return add(kOK, "RazAriraz",
               fmt::format("on: lookups go through it; the rule lists this {}'s own DNS servers after VEQ's, and "
                           "Windows forgets it at every restart",
                           kPC),
               "");
  // A conflict explains why the rule is held back; without one, or with the function unset, the
  // ordinary wait after a start is given as the reason.
  std::string why = env.razConflict ? env.razConflict() : "";
  if (why.empty()) why = "the service switches it in once its lists are downloaded and it answers";
  add(kWarning, "RazAriraz", "on, but not filtering: " + why, "");
}

void checkUndo(const Env& env, const config::Config& settings, const config::State* state, const Add& add) {
  if (!env.undoSupported || !env.undoStatus) return notBuilt(add, "Ransomware undo", "ransomware undo");
  // An unsupported system gives no row at all, unlike unset functions, which give a note just
  // above.
  if (!env.undoSupported()) return;
  // The state pointer may be null here, as the state may have failed to load.
  const UndoView v = env.undoStatus(settings, state);
  if (!settings.Undo.On) {
    // Copies can outlast the setting. None leaves the plain "off", 1 gives the singular text and 3
    // gives "VEQ's 3 copies".
    std::string detail = "off";
    if (v.Copies == 1)
      detail = "off; VEQ's copy is left to age out";
    else if (v.Copies > 1)
      detail = fmt::format("off; VEQ's {} copies are left to age out", v.Copies);
    add(kNote, "Ransomware undo", detail, "veq undo on");
  } else if (auto vss = env.vssProblem ? env.vssProblem() : ""; !vss.empty()) {
    // The shadow copy service's own trouble goes first and has no fix: fixUndo takes no copy while
    // it lasts.
    add(kProblem, "Ransomware undo", "on, but " + vss, "");
  } else if (!v.Problem.empty()) {
    // This is the case fixUndo mends by taking a copy, so the row names the fix command. A Warn,
    // below, does not make it take one, so that row has an empty fix.
    add(kWarning, "Ransomware undo", "on, but " + v.Problem, kFixHere);
  } else if (!v.Warn.empty()) {
    add(kWarning, "Ransomware undo", "on, but " + v.Warn, "");
  } else if (v.Copies > 0) {
    add(kOK, "Ransomware undo",
        fmt::format("on: {} copies, the newest from {}", v.Copies, FormatClock(v.Newest.Local(), "%a %H:%M")), "");
  } else {
    add(kNote, "Ransomware undo", "on; the first copy is being taken", "veq undo now");
  }
  // The notes follow the verdict under the same name, whichever branch gave it, so the first row
  // of that name is the verdict.
  for (const auto& n : v.Notes) add(kNote, "Ransomware undo", n, "");
}

// ---- Run ----

namespace {

// A service run in a console (the demo) protects this machine as the manager's would.
bool protecting(const ServiceState& svc) { return svc.state == "running" || svc.console; }

// The program files, the program the service manager runs, and the service itself.
ServiceState checkService(const Env& env, const config::State* st, const Add& add) {
  const std::string self = env.self();
  const std::string service = env.installedService();
  const bool serviceThere = env.exists(service);

  // Stands when the service manager's function is unset: the error makes the "Service" row a
  // problem instead of a mere note.
  ServiceState svc{"unknown", Error("the service manager is not built yet")};
  if (env.serviceState) svc = env.serviceState();
  std::string program;
  // A service that is not installed has no program to ask for. A failed or empty answer leaves the
  // string empty, which drops both the suffix and the "Service program" row.
  if (svc.state != "not installed" && env.serviceProgram)
    if (auto p = env.serviceProgram(); p && !p->empty()) program = *p;
  const std::string suffix = program.empty() ? "" : ": " + serviceLabel() + " runs " + program;

  // A missing service program is told before a copy running from elsewhere; only one "Program
  // files" row is given.
  if (!serviceThere) {
    add(kProblem, "Program files",
        "missing " + service + ": another antivirus may have quarantined it. Run VEQ's setup again to repair",
        "veq install");
  } else if (!paths::Under(self, env.installDir())) {
    add(kNote, "Program files",
        "you're running a copy from " + folderOf(self) + "; the installed one is in " + env.installDir(), "");
  }
  // Separate from the "Service" row: a service can run well and still run another program, and
  // then both rows appear.
  if (!program.empty() && !paths::Same(program, service))
    add(kProblem, "Service program", serviceLabel() + " is set to run " + program + ", not VEQ's " + service,
        kFixHere);

  const bool running = protecting(svc);
  // An error from the manager does not matter while a service runs in a console, which protects
  // the machine without it.
  if (svc.err && !svc.console) {
    add(kProblem, "Service", svc.err->message(), "");
  } else if (running) {
    // Strictly more than 180 seconds: a heartbeat 180 s old is fine, one 181 s old is stale. A
    // zero heartbeat is stale too. Without a state there is nothing to judge by, and the service
    // counts as running well.
    const bool stale = st && (st->Heartbeat.IsZero() || env.now().Sub(st->Heartbeat) > std::chrono::seconds(180));
    if (stale)
      add(kWarning, "Service",
          fmt::format("running but no heartbeat since {} (see {})", FormatClock(st->Heartbeat, "%H:%M"), env.logFile()),
          kFixHere);
    else
      add(kOK, "Service", svc.console ? std::string("running in a console") : "running" + suffix, "");
  } else if (!serviceThere) {
    // With the program gone a start can't help, so the fix is a new install; otherwise Fix can try
    // the start.
    add(kProblem, "Service", fmt::format("{}: VEQ isn't protecting this {} (its program is gone)", svc.state, kPC),
        "veq install");
  } else {
    add(kProblem, "Service", fmt::format("{}: VEQ isn't protecting this {}", svc.state, kPC), kFixHere);
  }
  // Handed back so that the later checks judge by the same answer instead of asking the manager
  // again.
  return svc;
}

// The warning that tells the person when the service stopped.
void checkWatchdog(const Env& env, const ServiceState& svc, bool elevated, const Add& add) {
  if (!env.watchdogStatus) {
    notBuilt(add, "Stopped warning", "the \"VEQ isn't running\" warning");
  } else if (svc.state != "not installed") {
    const auto dog = env.watchdogStatus();
    // A bad result is shown only when elevated; otherwise there is no row, neither good nor bad.
    if (dog.good)
      add(kOK, "Stopped warning", dog.text, "");
    else if (elevated)
      add(kWarning, "Stopped warning", "nothing would tell you if VEQ stopped: " + dog.text, kFixHere);
  }
}

}  // namespace

// The rows up to "Installed" come out even on a machine without settings. After them the service
// comes first, because its state feeds the app-control, stopped-warning and RazAriraz checks.
std::vector<Result> Run(const Env& env) {
  std::vector<Result> rows;
  const Add add = [&rows](Level level, std::string_view name, std::string_view detail, std::string_view fix) {
    // The views are copied into strings here, so a check may pass text that it builds in the call
    // itself.
    rows.push_back({level, std::string(name), std::string(detail), std::string(fix)});
  };
  const bool elevated = env.elevated();
  // Comes before the settings are loaded: a folder moved aside can be the reason why there are
  // none, and the early return below would skip it.
  for (const auto& folder : env.movedAside())
    add(kNote, "Data folder",
        "VEQ found its data folder made by someone who isn't an administrator (or a link to somewhere else), so it "
        "moved it aside to " +
            folder +
            " and started a new one, with default settings. If it held your settings, an administrator can look at "
            "what's in it; delete it once you have",
        "");

  auto settings = env.loadConfig();
  if (!settings) {
    add(kProblem, "Installed", settings.error().message(), "veq install");
    // The checks below need the settings, so the pass ends with this row as its last.
    return rows;
  }
  add(kOK, "Installed",
      fmt::format("since {} for {}", FormatClock(settings->InstalledAt, "%b %e, %Y"), settings->User.Name), "");
  // A state that fails to load is not reported; the pointer stays null, checkBaits is skipped and
  // the other checks make do without it. The pointer refers to this local, which has to live until
  // the last check.
  std::optional<config::State> state;
  if (auto s = env.loadState()) state = std::move(*s);
  const config::State* st = state ? &*state : nullptr;
  const ServiceState svc = checkService(env, st, add);
  const bool running = protecting(svc);
  checkAppControl(env, running, add);
  checkWatchdog(env, svc, elevated, add);

  checkDetection(env, elevated, st, add);
  if (st) checkBaits(env, elevated, *settings, *st, add);
  checkSync(env, *settings, add);
  if (const Time now = env.now(); settings->Learning(now))
    add(kNote, "Learning mode",
        Until(settings->LearningUntil, now) + ": only critical readers are stopped, the rest just raise an alert",
        "veq learn");
  checkTraps(env, *settings, add);
  // A service in a console is passed on as "running", since the manager's own word for it may be
  // "not installed".
  checkRazAriraz(env, *settings, running ? "running" : svc.state, add);
  checkUndo(env, *settings, st, add);
  checkPhone(env, elevated, add);
  return rows;
}

// ---- Fix ----

std::vector<std::string> fixDetection(const Env& env) {
  // The two steps don't depend on each other: each adds exactly one line, done or failed, even
  // when everything was already in place.
  std::vector<std::string> lines;
  if (!env.ensureFileSystemAudit)
    lines.push_back("could not turn file auditing on: the audit policy is not built yet");
  else if (auto r = env.ensureFileSystemAudit(); !r)
    lines.push_back("could not turn file auditing on: " + r.error().message());
  else
    lines.push_back("file auditing is on");
  if (!env.ensureDefenderAudit)
    lines.push_back("could not put the Defender watch's audit rules in place: the Defender watch is not built yet");
  else if (auto problems = env.ensureDefenderAudit(); !problems.empty())
    lines.push_back("could not put the Defender watch's audit rules in place: " + problems);
  else
    lines.push_back("the Defender watch's audit rules are in place");
  return lines;
}

namespace {

// The miner trap's redirect put back while the trap is on, and its rules taken out while off.
void fixMinerTrap(const Env& env, const config::Config& settings, std::vector<std::string>& lines) {
  // All three must be set, though each branch below uses only some of them.
  if (!env.minerLoadPools || !env.minerApply || !env.minerRemove) {
    lines.push_back("could not check the miner trap's redirect: the miner trap is not built yet");
  } else if (settings.MinerTrap) {
    // The list has to load before the redirect is applied; when it doesn't, the rules stay as they
    // are.
    if (auto pools = env.minerLoadPools(); !pools) {
      lines.push_back("could not check the miner trap's redirect: " + pools.error().message());
    } else if (auto done = env.minerApply(); done.err) {
      // The error is looked at before the changed flag, so a half-done change is told as failed. A
      // redirect that was complete adds no line.
      lines.push_back("could not put the miner trap's redirect back: " + done.err->message());
    } else if (done.changed) {
      lines.push_back("put the miner trap's redirect back");
    }
  } else {
    // Count and error are told separately: when some rules went and others refused, both lines
    // appear.
    auto gone = env.minerRemove();
    if (gone.count > 0) lines.push_back(fmt::format("removed {} redirect rule(s) the miner trap left", gone.count));
    if (gone.err) lines.push_back("could not remove the miner trap's redirect rules: " + gone.err->message());
  }
}

// A copy for ransomware undo taken when the copies have a problem the doctor can mend.
void fixUndo(const Env& env, const config::Config& settings, std::vector<std::string>& lines) {
  // The functions are tested for being set before undoSupported is called last. If one is unset
  // this step is skipped without a line, unlike the miner trap's.
  if (settings.Undo.On && env.undoSupported && env.undoStatus && env.undoTake && env.undoSupported()) {
    std::optional<config::State> state;
    if (auto s = env.loadState()) state = std::move(*s);
    const UndoView v = env.undoStatus(settings, state ? &*state : nullptr);
    const std::string vss = env.vssProblem ? env.vssProblem() : "";
    // Acts only on a Problem, and only if shadow copies work, as a copy could not be made
    // otherwise. A mere Warn is left alone.
    if (!v.Problem.empty() && vss.empty()) {
      // Success with 0 copies made adds no line.
      if (auto made = env.undoTake(settings); !made)
        lines.push_back("could not take a copy for ransomware undo: " + made.error().message());
      else if (*made > 0)
        lines.push_back("took a copy for ransomware undo");
    }
  }
}

}  // namespace

// Detection comes first because it needs no settings. The service comes last, so that it is
// started after the other repairs are made; a failed step adds its line and the next one still
// runs.
std::vector<std::string> Fix(const Env& env) {
  std::vector<std::string> lines = fixDetection(env);
  auto settings = env.loadConfig();
  if (!settings) return lines;

  // True has the shortcuts removed; the size of the returned list is the number told. An
  // unreadable state skips this step silently.
  if (auto state = env.loadState(); state && env.recentToBaits) {
    if (auto gone = env.recentToBaits(*state, settings->User, true).size(); gone > 0)
      lines.push_back(fmt::format("removed {} Recent-files shortcut(s) to baits", gone));
  }

  fixMinerTrap(env, *settings, lines);
  fixUndo(env, *settings, lines);

  if (!env.serviceState) {
    lines.push_back("could not start the service: the service manager is not built yet");
    // Ends here without the stopped warning, the RazAriraz cleanup or a start.
    return lines;
  }
  const ServiceState before = env.serviceState();
  // Guards the warning and the program steps, which make sense only for a registered service. The
  // start at the end is tried regardless, so its error tells the person what is wrong.
  const bool installed = before.state != "not installed";
  if (installed) {
    if (!env.watchdogEnsure) {
      lines.push_back("could not set up the \"VEQ isn't running\" warning: it is not built yet");
    } else if (auto made = env.watchdogEnsure(); !made) {
      lines.push_back("could not set up the \"VEQ isn't running\" warning: " + made.error().message());
    } else if (*made) {
      // False means that the warning was already set up, which needs no line.
      lines.push_back("set up the \"VEQ isn't running\" warning");
    }
  }

  // Only a rule left behind by a switched-off RazAriraz is removed; while it is on, paused or not,
  // its rule is not touched here.
  if (!settings->RazAriraz.On) {
    if (!env.razDisengage) {
      lines.push_back("could not take out the DNS setting RazAriraz left: RazAriraz is not built yet");
    } else {
      auto gone = env.razDisengage();
      if (gone.err)
        lines.push_back("could not take out the DNS setting RazAriraz left: " + gone.err->message());
      else if (gone.changed)
        lines.push_back("took out the DNS setting RazAriraz left");
    }
  }

  if (installed && env.serviceProgram) {
    const std::string service = env.installedService();
    // An unreadable or empty program path is no proof of a wrong one, so the registration is
    // changed only on a known difference.
    if (auto program = env.serviceProgram(); program && !program->empty() && !paths::Same(*program, service)) {
      if (!env.exists(service)) {
        // The registration is left as it is: pointing it at a file that does not exist would not
        // give a service that runs.
        lines.push_back("the service runs " + *program + ", and VEQ's own program is missing: run `veq install`");
      } else if (auto s = env.serviceInstall(service); !s) {
        lines.push_back("could not set the service back to VEQ's program: " + s.error().message());
      } else {
        // The running process is still the old program, so it is stopped here; registering alone
        // does not replace it.
        lines.push_back("set the service back to " + service + " (it ran " + *program + ")");
        (void)env.serviceStop();  // the next step starts it again
      }
    }
  }

  // The state is read again: re-registering stopped the service, which must not stay stopped.
  const ServiceState now = env.serviceState();
  // A service in a console counts as running, so the manager's is not started beside it.
  if (now.state != "running" && !now.console) {
    if (auto s = env.serviceStart(); !s)
      lines.push_back("could not start the service: " + s.error().message());
    else
      lines.push_back("service started");
  }
  return lines;
}

}  // namespace veq::doctor
