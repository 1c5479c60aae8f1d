// Task Scheduler: tasks registered by name from their XML definition; create, query, delete.
//   auto run = RunTaskTool(schtasksPath, {"/Query", "/TN", "Tessivar check"});
//   if (run && run->exitCode == 0) ...  // the task is there
//
// Linux stand-in: the task tool (schtasks.exe) is answered by the layer itself, with the tool's
// own words and exit codes, for /Create /TN name /XML file [/F], /Query /TN name and
// /Delete /TN name [/F]. A task's definition is kept byte for byte, as Windows keeps it, in
// C:\Windows\System32\Tasks\<name> of the machine. A definition must be well-formed XML (UTF-8, or
// UTF-16 with its byte-order mark) whose root element is Task, without a DTD. Creating and
// deleting need an administrator or the system account; anyone may query. A name may hold task
// folders ("\Folder\Task"): creating makes them, and deleting a folder's name removes the folder
// when it is empty. Nothing runs the tasks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

// SCHED_E_MALFORMEDXML.
inline constexpr ErrorCode kSchedMalformedXml = 0x8004131A;

// What the task tool printed (standard output and error together) and its exit code.
struct TaskToolRun {
  int exitCode = 0;
  std::string output;
};
// Runs the task tool with the arguments. An error only when the tool could not be run at all;
// the tool's own failures come back as a non-zero exit code with its words.
Result<TaskToolRun> RunTaskTool(std::string_view toolPath, const std::vector<std::string>& args);

// The calls underneath the tool. A name is "Name", "\Name" or "\Folder\Name".
// Registers (replace: or replaces) the task from its definition's bytes. kAlreadyExists when it
// exists and replace is false; kSchedMalformedXml for a definition that does not parse;
// kAccessDenied for callers who are not administrators.
Status RegisterTaskDefinition(std::string_view name, std::string_view xml, bool replace);
// The definition's bytes as registered; kFileNotFound when there is no such task.
Result<std::string> TaskDefinition(std::string_view name);
// Deletes a task, or a task folder when it is empty (kDirNotEmpty otherwise). kFileNotFound when
// there is no such task; kAccessDenied for callers who are not administrators.
Status DeleteTask(std::string_view name);

}  // namespace veq::platform
