/*
 * Registers a Windows scheduled task that runs a small script and tells the user when the
 * background service is not running. Install writes the script, then a temporary XML definition,
 * and has schtasks create the task from it. Ensure repeats that only when Status finds a piece
 * missing or the script's text is out of date, and Remove undoes it. No state is kept in memory:
 * the script file and the task itself are the record, and each call looks at them afresh.
 */
#include "watchdog/watchdog.h"

#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/tasks.h"
#include "safefile/safefile.h"
#include "sysenv/sysenv.h"

namespace veq::watchdog {
namespace {

constexpr std::string_view kDescription =
    "Tells you when Vequell (its service, Tessivar) isn't running. Runs Windows' own script host as you, at "
    "sign-in and every hour; it changes nothing. Made by VEQ's setup; `veq uninstall` removes it.";
constexpr std::string_view kInstalledDetail =
    "Task Scheduler checks VEQ at sign-in and every hour, and says if it isn't running";
// Events 7031 and 7034 are the Service Control Manager's records of a service that ended
// unexpectedly. Both selectors must match the same event, so crashes of other services do not
// start the task.
constexpr std::string_view kXPath =
    "*[System[Provider[@Name='Service Control Manager'] and (EventID=7031 or EventID=7034)]] and "
    "*[EventData[Data[@Name='param1']='Tessivar']]";

// Gives the tools a full path under the machine's SystemRoot, so the search path has no say in
// which program runs.
std::string system32() {
  return winpath::Join({sysenv::Defaults(sysenv::Machine()).SystemRoot, "System32"});
}

// The task tool with its arguments; its failure carries its words.
veq::Status schtasks(const std::vector<std::string>& args) {
  // Two kinds of failure meet here: the tool could not be run, or it ran and returned a nonzero
  // status. For exit code 1 the message reads "schtasks /Query: exit status 1: " followed by the
  // tool's trimmed output.
  auto run = platform::RunTaskTool(winpath::Join({system32(), "schtasks.exe"}), args);
  std::string failure;
  std::string output;
  if (!run) {
    failure = run.error().message();
  } else if (run->exitCode != 0) {
    failure = fmt::format("exit status {}", run->exitCode);
    output = run->output;
  } else {
    return {};
  }
  // Only a failure to run the tool has an error code to pass on; a nonzero exit is reported with
  // kNone.
  ErrorCode code = run ? codes::kNone : run.error().code();
  return Fail(Error(fmt::format("schtasks {}: {}: {}", args.empty() ? "" : args[0], failure, str::TrimSpace(output)), code));
}

// The return type is written veq::Status because the function Status in this namespace hides the
// type's plain name.
veq::Status queryTask() { return schtasks({"/Query", "/TN", std::string(kTaskName)}); }

// Compares the whole text, so a moved service program or an edited script counts as out of date,
// and so does a file that cannot be read.
bool scriptCurrent() {
  auto have = platform::ReadFile(ScriptPath());
  return have && *have == Script(paths::InstalledService());
}

veq::Status writeScriptIfChanged() {
  std::string text = Script(paths::InstalledService());
  if (auto have = platform::ReadFile(ScriptPath()); have && *have == text) return {};
  // The text is written under a neighbouring name and renamed once complete, so a failed write
  // leaves the old script in place for the task.
  std::string next = ScriptPath() + ".new";
  if (auto st = platform::WriteFile(next, text); !st) return st;
  return platform::Rename(next, ScriptPath());
}

}  // namespace

std::string ScriptPath() { return winpath::Join({paths::InstallDir(), "tevcheck.js"}); }
// Needed only while Install runs; the script, in contrast, has to stay for as long as the task
// does.
std::string DefinitionPath() { return winpath::Join({paths::DataDir(), "watchdog-task.xml"}); }

// Returns the literal with its quotes. A backslash or quote inside the text is escaped, so C:\veq
// becomes "C:\\veq"; a raw line break would end the literal early, so a newline is escaped and a
// carriage return dropped.
std::string JsString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}


// The text is a format pattern, so the script's own braces are doubled and the four single pairs
// are filled in order: service name, display name, program path and quoted task name. The script
// looks twice, 90 seconds apart, and speaks only if the second look also finds a problem. Before
// showing the message it checks that its own file still exists, so an uninstall during the wait
// keeps it quiet.
std::string Script(std::string_view servicePath) {
  return fmt::format(R"js(// VEQ isn't running: the check.
//
// Task Scheduler runs this as you, without administrator rights, at sign-in, every hour and
// whenever the Tessivar service stops unexpectedly. It runs on Windows' own script host, so it
// still works when VEQ's own programs are gone. It only reads the service's state and, when
// something is wrong, shows a message; it changes nothing. VEQ's setup made it and
// `veq uninstall` removes it.
//
// Task version 2.

var SERVICE_NAME = {};
var DISPLAY_NAME = {};
var SERVICE_EXE = {};

// What is wrong with the service, or "" (also when the check itself fails: better silent than
// wrong).
function problem() {{
  try {{
    var wmi = GetObject("winmgmts:{{impersonationLevel=impersonate}}!\\\\.\\root\\cimv2");
    var found = new Enumerator(wmi.ExecQuery(
        "SELECT State, StartMode FROM Win32_Service WHERE Name='" + SERVICE_NAME + "'"));
    if (found.atEnd()) return "isn't installed any more";
    var svc = found.item();
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    if (!fso.FileExists(SERVICE_EXE))
      return "can't run: its program is gone (" + SERVICE_EXE + "). Another antivirus may have quarantined it";
    if (svc.StartMode == "Disabled") return "is switched off";
    if (svc.State != "Running") return "isn't running (" + String(svc.State).toLowerCase() + ")";
    return "";
  }} catch (e) {{
    return "";
  }}
}}

var why = problem();
if (why != "") {{
  // Give the service's own restart a chance before saying anything.
  WScript.Sleep(90000);
  why = problem();
}}
if (why != "" && new ActiveXObject("Scripting.FileSystemObject").FileExists(WScript.ScriptFullName)) {{
  var text = "Vequell isn't protecting this PC.\n\n" +
      "Its background service (" + DISPLAY_NAME + ") " + why + ".\n\n" +
      "If you didn't do this on purpose, run VEQ Setup again: it repairs VEQ and keeps your settings. " +
      "If you can't, ask whoever looks after this PC.\n\n" +
      "(This message comes from Windows' Task Scheduler, task " + {} + ": it checks VEQ every hour.)";
  new ActiveXObject("WScript.Shell").Popup(text, 0, "Vequell", 48 + 4096);
}}
)js",
                     JsString("Tessivar"), JsString("Tessivar"), JsString(servicePath),
                     JsString(fmt::format("\"{}\"", kTaskName)));
}

// Builds the definition with three triggers: three minutes after sign-in, hourly, and on the
// service's crash events. It runs with least privilege for S-1-5-32-545, the built-in Users group,
// whose SID is the same in every Windows language. The script's message waits until it is
// dismissed, and IgnoreNew keeps further runs from stacking more messages on top while it is open.
std::string TaskXml(std::string_view wscriptPath, std::string_view scriptPath) {
  // The XPath holds nothing that its own XML would need escaped (quotes are fine in text).
  std::string query = fmt::format(
      "<QueryList><Query Id=\"0\" Path=\"System\"><Select Path=\"System\">{}</Select></Query></QueryList>", kXPath);
  // The event query is XML carried as text inside XML, so it is escaped as a whole here. The
  // script path is quoted within the arguments because it may contain spaces.
  return fmt::format(R"xml(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.3" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>{}</Author>
    <Description>{}</Description>
    <URI>{}</URI>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <Delay>PT3M</Delay>
    </LogonTrigger>
    <TimeTrigger>
      <Repetition>
        <Interval>PT1H</Interval>
        <StopAtDurationEnd>false</StopAtDurationEnd>
      </Repetition>
      <StartBoundary>2026-01-01T00:00:00</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
    <EventTrigger>
      <Enabled>true</Enabled>
      <Subscription>{}</Subscription>
    </EventTrigger>
  </Triggers>
  <Principals>
    <Principal id="Users">
      <GroupId>S-1-5-32-545</GroupId>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <ExecutionTimeLimit>PT23H</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Users">
    <Exec>
      <Command>{}</Command>
      <Arguments>{}</Arguments>
    </Exec>
  </Actions>
</Task>
)xml",
                     str::XmlEscape("Vequell"), str::XmlEscape(kDescription), str::XmlEscape(fmt::format("\\{}", kTaskName)),
                     str::XmlEscape(query), str::XmlEscape(wscriptPath),
                     str::XmlEscape(fmt::format("//NoLogo //E:jscript \"{}\"", scriptPath)));
}

std::string TaskFileBytes(std::string_view wscriptPath, std::string_view scriptPath) {
  // The two leading bytes are the little-endian UTF-16 byte order mark, matching the encoding the
  // XML declares.
  return "\xFF\xFE" + utf::ToUtf16LE(TaskXml(wscriptPath, scriptPath));
}

// The script goes in before the task, so a newly created task has something to run. Running it
// again is fine: an unchanged script is left alone and /F overwrites an existing task.
Result<std::string> Install() {
  if (auto st = platform::MkdirAll(paths::InstallDir()); !st) return Fail(st.error());
  if (auto st = writeScriptIfChanged(); !st) return Fail(st.error());
  if (auto st = platform::MkdirAll(paths::DataDir()); !st) return Fail(st.error());
  std::string def = DefinitionPath();
  if (auto st = platform::WriteFile(def, TaskFileBytes(winpath::Join({system32(), "wscript.exe"}), ScriptPath())); !st)
    return Fail(st.error());
  // The outcome is held until the definition file has been removed, so the file is cleared up
  // after a failure too.
  auto created = schtasks({"/Create", "/TN", std::string(kTaskName), "/XML", def, "/F"});
  (void)platform::RemoveFile(def);  // never left behind; a failure here is not the install's
  if (!created) return Fail(created.error());
  return std::string(kInstalledDetail);
}

// Returns true when it installed something and false when all was in order. The task is checked
// only for existence, so a change to TaskXml reaches an existing installation only if the script's
// text changes as well.
Result<bool> Ensure() {
  if (Status().good && scriptCurrent()) return false;
  auto r = Install();
  if (!r) return Fail(r.error());
  return true;
}

Report Status() {
  if (!safefile::Stat(ScriptPath()).why.empty())
    return {false, fmt::format("its script is missing ({})", ScriptPath())};
  // Any failed query counts as a missing task, including one where schtasks itself could not be
  // run.
  if (!queryTask()) return {false, fmt::format("its task is missing from Task Scheduler (\"{}\")", kTaskName)};
  return {true, fmt::format("Task Scheduler checks VEQ at sign-in and every hour (task \"{}\")", kTaskName)};
}

veq::Status Remove() {
  auto deleted = schtasks({"/Delete", "/TN", std::string(kTaskName), "/F"});
  // A failed delete is forgiven only if the query fails too. If the query still finds the task,
  // the delete's error is what the caller gets, though the script is removed either way.
  if (!deleted && !queryTask()) deleted = {};  // there was no task to delete
  (void)platform::RemoveFile(ScriptPath());    // a script that is already gone is fine
  return deleted;
}

}  // namespace veq::watchdog
