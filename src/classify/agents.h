// Coding agents: the npm table, the take-over test and the chain members (package-internal).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/classify.h"
#include "classify/tables.h"

namespace veq::classify {

// An agent installed as an npm package, run by node.exe on one of its entry files.
struct NpmAgent {
  std::string package;               // with "/" as npm writes it
  std::string name;                  // shown to the person
  std::vector<std::string> entries;  // entry files under the package folder, with "/"
};
extern const std::vector<NpmAgent> NpmAgents;

// Whether an agent's process runs foreign code: from its arguments (the program first), its
// environment (NAME=value texts) and whether a cleaned absolute path lies in its own folder.
bool takeover(const std::vector<std::string>& args, const std::vector<std::string>& envBlock,
              const std::function<bool(std::string_view)>& inside);

// The first reason of an npm agent's verdict.
std::string npmNote(std::string_view readerFile, std::string_view agentName, std::string_view script,
                    std::string_view typingShell);

// How a shell was started.
enum runKind : int { runUnknown = 0, runCommand = 1, runScript = 2, runInteractive = 3 };
struct ShellRun {
  runKind kind = runUnknown;
  std::string script;  // for runScript, as written
};
// The reading of a shell's arguments (the program first) by its lower-case file name.
ShellRun shellRun(std::string_view name, const std::vector<std::string>& args);

}  // namespace veq::classify
