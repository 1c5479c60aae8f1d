// The "VEQ isn't running" warning: a scheduled task, run as the signed-in person, that checks the
// service with Windows' own script host and shows a message when it is gone, off or stopped.
//   if (auto r = watchdog::Ensure(); r && *r) log("the warning is in place");
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::watchdog {

inline constexpr std::string_view kTaskName = "Tessivar check";

std::string ScriptPath();      // tevcheck.js in the install folder
std::string DefinitionPath();  // watchdog-task.xml in the data folder (only while registering)

// Writes the script and registers the task; the detail text on success.
Result<std::string> Install();
// Installs unless the task is registered and the script is this build's, byte for byte; true
// when it installed.
Result<bool> Ensure();
// For the doctor: whether the warning is in place, and in words.
struct Report {
  bool good = false;
  std::string text;
};
Report Status();
// Deletes the task (a task that was never there is no error) and the script.
veq::Status Remove();

// ---- the texts, apart from where they go ----

// The check script for the service program at servicePath.
std::string Script(std::string_view servicePath);
// The task definition as UTF-8 text (declaring itself UTF-16), for the script host and script.
std::string TaskXml(std::string_view wscriptPath, std::string_view scriptPath);
// The same as the file holds it: UTF-16 little-endian after the byte-order mark FF FE.
std::string TaskFileBytes(std::string_view wscriptPath, std::string_view scriptPath);
// A double-quoted script string: backslashes and double quotes escaped, a line feed as \n,
// carriage returns dropped.
std::string JsString(std::string_view s);

}  // namespace veq::watchdog
