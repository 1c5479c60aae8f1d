// The npm agents, the take-over test and the npm wording.
#include "classify/agents.h"

#include "base/strings.h"
#include "base/winpath.h"
#include "classify/cmdline.h"

namespace veq::classify {

const std::vector<NpmAgent> NpmAgents = {
    {"@openai/codex", "Codex", {"bin/codex.js"}},
    {"@anthropic-ai/claude-code", "Claude Code", {"cli.js", "cli.mjs"}},
    {"@google/gemini-cli", "Gemini CLI", {"bundle/gemini.js", "dist/index.js"}},
};

namespace {

// With one of these set to a non-empty value, the program acts as a plain JavaScript runtime and
// reads its arguments as such.
const std::vector<std::string_view> RunAsNodeVars = {"ELECTRON_RUN_AS_NODE", "BUN_BE_BUN"};
const std::vector<std::string_view> PreloadVars = {"DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH",
                                                   "LD_PRELOAD", "LD_AUDIT"};
const std::vector<std::string_view> NodeLoadFlags = {"--require", "-r",         "--import",  "--loader",
                                                     "--experimental-loader", "--inspect", "--env-file"};
// Compared as prefixes, so "--inspect" also covers "--inspect-brk=9229", and "--remote-debugging-"
// covers both the port and the pipe switch.
const std::vector<std::string_view> ForeignCodeFlags = {"--inspect",        "--remote-debugging-",
                                                        "--js-flags",       "--extensionDevelopmentPath",
                                                        "--extensionTestsPath", "--extensions-dir",
                                                        "--user-data-dir",  "--load-extension"};

bool oneOf(const std::vector<std::string_view>& list, std::string_view s) {
  for (auto e : list)
    if (e == s) return true;
  return false;
}

}  // namespace

// Tells whether the arguments or environment make a program run code other than its own. Preload
// variables and loading flags in NODE_OPTIONS settle it at once. After that the arguments are read
// in one of two ways: as the application's own switches, or, when a run-as-runtime variable is
// set, as a runtime's command line whose script and preloads must be absolute paths that `inside`
// accepts. args[0], the program itself, is skipped.
bool takeover(const std::vector<std::string>& args, const std::vector<std::string>& envBlock,
              const std::function<bool(std::string_view)>& inside) {
  // An absolute path is cleaned; a relative one can never be inside.
  auto in = [&](std::string_view p) { return winpath::IsAbs(p) && inside(winpath::Clean(p)); };

  bool plainRuntime = false;
  for (const auto& e : envBlock) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = str::ToUpper(std::string_view(e).substr(0, eq));
    const std::string_view value = std::string_view(e).substr(eq + 1);
    // An empty value counts as unset.
    if (value.empty()) continue;
    if (oneOf(RunAsNodeVars, name)) plainRuntime = true;
    if (oneOf(PreloadVars, name)) return true;
    if (name == "NODE_OPTIONS") {
      for (const auto& f : str::Fields(value)) {
        if (f.starts_with("--inspect")) return true;
        for (auto flag : NodeLoadFlags) {
          // The "=" test keeps longer names apart: "--import=x.mjs" matches, "--importer" does
          // not. The file named is not looked at; here the flag alone is enough.
          if (f == flag || (f.starts_with(flag) && f.size() > flag.size() && f[flag.size()] == '=')) return true;
        }
      }
    }
  }

  if (!plainRuntime) {
    // Needs its own loop ahead of the flag check: a child process marked with --type= may also
    // carry switches such as --user-data-dir, and the answer must not depend on which comes first.
    for (std::size_t i = 1; i < args.size(); ++i)
      if (args[i].starts_with("--type=")) return false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--") break;
      for (auto flag : ForeignCodeFlags)
        if (args[i].starts_with(flag)) return true;
    }
    return false;
  }

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-" || a == "--") return true;  // code fed on standard input
    auto eq = a.find('=');
    // Without "=", eq is npos and substr takes the whole argument.
    const std::string_view opt = std::string_view(a).substr(0, eq);
    if (opt == "-e" || opt == "--eval" || opt == "-p" || opt == "--print") return true;
    if (opt.starts_with("--inspect") || opt == "--env-file") return true;
    if (opt == "-r" || opt == "--require" || opt == "--import" || opt == "--loader" || opt == "--experimental-loader") {
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Advancing i uses up the value, so the next round does not take it for the script.
        value = args[++i];
      } else {
        return true;
      }
      // A bare module name, as in "--require=ts-node", is not an absolute path and so counts as
      // foreign.
      if (!in(value)) return true;
      continue;
    }
    // The first argument that is no option is the script and decides the result; what follows
    // belongs to the script and is not read.
    if (!a.starts_with("-")) return !in(a);  // the script
  }
  return true;  // nothing to run but what comes on standard input
}

std::string npmNote(std::string_view readerFile, std::string_view agentName, std::string_view script,
                    std::string_view typingShell) {
  std::string part = std::string(agentName) + " (" + std::string(fileName(script)) + ", installed with npm)";
  // For reader rg.exe and agent Codex the note begins "rg.exe, started by Codex (" and its last
  // comma closes the inserted clause before "was run". When node itself read the file, the agent
  // stands alone.
  if (readerFile != "node" && readerFile != "node.exe") part = std::string(readerFile) + ", started by " + part + ",";
  return part + " was run from a terminal (" + std::string(typingShell) +
         "): coding agents read and search your files, so VEQ doesn't stop it. Its files are in a folder anything "
         "running as you can change, so it tells you, in case that wasn't you";
}

// Sorts a shell's command line into script, command, interactive or unknown, with the script's
// path where there is one. The name is compared exactly, so it must come in lower case with its
// .exe; other names give runUnknown.
ShellRun shellRun(std::string_view name, const std::vector<std::string>& args) {
  if (name == "cmd.exe") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string a = str::ToLower(args[i]);
      if (a == "/c" || a == "/k" || a == "/r") {
        // The rest is joined and split again because the command may come as one argument or
        // several: "/c", "build.bat", "x" becomes "build.bat x", whose first piece makes it a
        // script. "/c", "npm test" stays a command.
        std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        std::string cmd(str::Trim(str::TrimSpace(str::Join(rest, " ")), "\""));
        auto pieces = SplitCommandLine(cmd);
        if (!pieces.empty()) {
          const std::string first = str::ToLower(pieces[0]);
          if (first.ends_with(".bat") || first.ends_with(".cmd")) return {runScript, pieces[0]};
        }
        return {runCommand, ""};
      }
      if (a.starts_with("/c") || a.starts_with("/k")) return {runCommand, ""};
    }
    return {runInteractive, ""};
  }
  if (name == "powershell.exe" || name == "pwsh.exe") {
    // These options take a value that must be skipped with them; otherwise "Bypass" after
    // -ExecutionPolicy would reach the end of the loop and pass for a command.
    static const std::vector<std::string_view> withValue = {
        "-executionpolicy", "-ep", "-windowstyle", "-w", "-inputformat", "-outputformat", "-workingdirectory", "-wd",
        "-configurationname", "-settingsfile"};
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string a = str::ToLower(args[i]);
      if (a == "-file" || a == "-f") {
        if (i + 1 < args.size()) return {runScript, args[i + 1]};
        return {runUnknown, ""};
      }
      if (a == "-command" || a == "-c" || a == "-encodedcommand" || a == "-ec" || a == "-e" || a.starts_with("-enc")) {
        // A "-" here means the commands come on standard input, so the arguments do not show what
        // runs.
        if (i + 1 < args.size() && args[i + 1] == "-") return {runUnknown, ""};
        return {runCommand, ""};
      }
      if (oneOf(withValue, a)) {
        ++i;
        continue;
      }
      if (a.starts_with("-")) continue;
      if (a.size() > 3 && a.ends_with(".ps1")) return {runScript, args[i]};
      return {runCommand, ""};
    }
    return {runInteractive, ""};
  }
  if (name == "bash.exe" || name == "sh.exe") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        if (i + 1 < args.size()) return {runScript, args[i + 1]};
        return {runInteractive, ""};
      }
      if (a == "--rcfile" || a == "--init-file") return {runUnknown, ""};
      // These take a name as the next argument; unskipped, "pipefail" in "-o pipefail" would be
      // taken for a script.
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O") {
        ++i;
        continue;
      }
      if (a.starts_with("--") || a == "-") continue;
      if (a.size() == 1) return {runScript, a};
      if (a.starts_with("-")) {
        // Finds c within bundled letters, as in "-lc". Long options have to be skipped before
        // this, or the c in "--norc" would match.
        if (a.find('c', 1) != std::string::npos) return {runCommand, ""};
        continue;
      }
      if (a.starts_with("+")) continue;
      return {runScript, a};
    }
    return {runInteractive, ""};
  }
  return {runUnknown, ""};
}

}  // namespace veq::classify
