/*
 * Checks how a process chain is judged when a coding agent stands in it. Processes, signatures,
 * products and environments are described to a Fakes object, which builds a Classifier that is
 * then asked about one image and pid. Many tests start from the same typed session and change a
 * link or two, so a surprising result points at that link. Some go on through Final, to see the
 * agent verdict reach the caller or the ordinary rules take over. The last test feeds command
 * lines straight to shellRun, whose reading of shells the chain rules depend on.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "classify/agents.h"
#include "classify/classify.h"
#include "classify/cmdline.h"
#include "classify/testing/fakes.h"

namespace veq::classify {
namespace {

using testing::Fakes;
using testing::Signed;

const std::string kSys = "C:\\Windows\\System32\\";
const std::string kMS = "Microsoft Windows";
// Lies outside the Windows folder, so it has to pass as a terminal by its name and Microsoft
// signature, not by its location.
const std::string kTerminal = "C:\\Program Files\\WindowsApps\\Microsoft.WindowsTerminal_1.21\\WindowsTerminal.exe";
const std::string kClaude = "C:\\Users\\bob\\.local\\bin\\claude.exe";
const std::string kAnthropic = "Anthropic, PBC";
const std::string kNpm = "C:\\Users\\bob\\AppData\\Roaming\\npm";
const std::string kNode = "C:\\Program Files\\nodejs\\node.exe";
const std::string kCli = kNpm + "\\node_modules\\@anthropic-ai\\claude-code\\cli.js";

// Typed() is a session in which the agent passes. Tests declare a pid again to replace its image,
// command line or parent, and put readers at pid 10 and up. agentFor asks the agent rules alone:
// an empty result means that neither of them applies, not that the reader is harmless.
class Agents : public ::testing::Test {
 protected:
  // terminal (1) -> powershell (2, interactive) -> claude.exe (3); readers start at 10.
  static Fakes Typed() {
    Fakes f;
    f.proc(1, kTerminal, "WindowsTerminal.exe").sign(kTerminal, "Microsoft Corporation");
    // The command line holds nothing but the program, so shellRun calls it interactive. That is
    // what makes the agent below it count as started by a person.
    f.proc(2, kSys + "WindowsPowerShell\\v1.0\\powershell.exe", "powershell.exe", 1);
    f.sign(kSys + "WindowsPowerShell\\v1.0\\powershell.exe", kMS);
    f.proc(3, kClaude, "claude.exe --resume", 2).sign(kClaude, kAnthropic).product(kClaude, "Claude Code");
    // Signed up front, so that a test which refuses one of these tools does so for its role in the
    // chain and not for a missing signature.
    for (const char* n : {"cmd.exe", "findstr.exe", "rundll32.exe", "svchost.exe"}) f.sign(kSys + n, kMS);
    return f;
  }
  static std::optional<Verdict> agentFor(const Fakes& f, const std::string& image, std::uint32_t pid) {
    return ClassifierProbe::byAgent(f.build(), image, pid);
  }
};

// The agent is member 0 of the chain, so no process below it has to be shown to work for it. What
// remains is the take-over test, the ancestors and the start from a terminal.
TEST_F(Agents, ReaderIsTheAgent) {
  Fakes f = Typed();
  auto v = agentFor(f, kClaude, 3);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Tier, "info");
  EXPECT_TRUE(v->NoStop);
  EXPECT_EQ(v->Agent, "Claude Code");
  EXPECT_EQ(v->Reasons, (std::vector<std::string>{
                            "claude.exe is part of Claude Code, a coding agent (Anthropic, PBC): reading and searching "
                            "your files is its job, so VEQ only notes it and never stops it",
                            "signed by Anthropic, PBC"}));
}

// The chain is findstr (11), cmd (10), claude (3), powershell (2), terminal (1). The command after
// /c is no batch file, so cmd.exe counts as running a plain command and serves the agent;
// findstr.exe serves as a signed Windows program.
TEST_F(Agents, ChildOfTheAgentThroughDecide) {
  Fakes f = Typed();
  f.proc(10, kSys + "cmd.exe", "cmd.exe /d /s /c \"findstr /s password *\"", 3);
  f.proc(11, kSys + "findstr.exe", "findstr /s password *", 10);
  Verdict v = f.build().Final(kSys + "findstr.exe", 11, Bait{}, Signed(kMS));
  EXPECT_EQ(v.Tier, "info");
  EXPECT_EQ(v.Agent, "Claude Code");
  EXPECT_EQ(v.Reasons[0], "findstr.exe was started by Claude Code (claude.exe, Anthropic, PBC), a coding agent: reading "
                          "and searching your files is its job, so VEQ only notes it and never stops it");

  // With agent trust switched off the ordinary rules judge it: an abused tool.
  Classifier distrusting = f.build();
  distrusting.TrustAgents = false;
  Verdict off = distrusting.Final(kSys + "findstr.exe", 11, Bait{}, Signed(kMS));
  EXPECT_EQ(off.Tier, "critical");
  EXPECT_TRUE(off.Agent.empty());
}

TEST_F(Agents, NoAgentNamesAsksNothingButTheAncestors) {
  Fakes f;
  f.proc(1, "C:\\Windows\\explorer.exe").proc(2, kSys + "cmd.exe", "cmd.exe", 1);
  f.proc(3, "C:\\Users\\bob\\Downloads\\game.exe", "game.exe", 2);
  Classifier c = f.build();
  EXPECT_FALSE(ClassifierProbe::byAgent(c, "C:\\Users\\bob\\Downloads\\game.exe", 3));
  EXPECT_FALSE(c.SweepExempt("C:\\Users\\bob\\Downloads\\game.exe", 3, std::nullopt));
  const auto& n = f.calls();
  // One walk for each of the two questions above. The zeros below pin down that signatures,
  // command lines and the rest are not looked up until an agent's file name or node.exe turns up
  // among the names.
  EXPECT_EQ(n.Ancestors.load(), 2);
  EXPECT_EQ(n.Verify.load(), 0);
  EXPECT_EQ(n.CommandLine.load(), 0);
  EXPECT_EQ(n.Environ.load(), 0);
  EXPECT_EQ(n.Product.load(), 0);
  EXPECT_EQ(n.Hash.load(), 0);
}

TEST_F(Agents, HowTheAgentWasStarted) {
  {  // A command-line agent started by the service host: no.
    Fakes f = Typed();
    // svchost.exe is a genuine Windows program, which would do as the end of the walk if service
    // hosts were not refused by name first.
    f.proc(2, kSys + "svchost.exe", "svchost.exe -k x", 1);
    EXPECT_FALSE(agentFor(f, kClaude, 3));
  }
  {  // ... or by a shell that ran a command.
    Fakes f = Typed();
    // The terminal is still at the top, but a shell that was handed its command marks the start as
    // scripted, and reaching the terminal no longer helps.
    f.proc(2, kSys + "WindowsPowerShell\\v1.0\\powershell.exe", "powershell.exe -Command claude", 1);
    EXPECT_FALSE(agentFor(f, kClaude, 3));
  }
  {  // A desktop agent needs no terminal.
    const std::string cursor = "C:\\Users\\bob\\AppData\\Local\\Programs\\cursor\\Cursor.exe";
    Fakes f = Typed();
    // The same kind of parent that rules out claude.exe above. Cursor passes because the walk for
    // a typing person is made just for agents marked as command-line ones.
    f.proc(5, kSys + "svchost.exe", "", 0).proc(6, cursor, "Cursor.exe", 5);
    f.sign(cursor, "Anysphere, Inc.").product(cursor, "Cursor");
    f.proc(10, kSys + "cmd.exe", "cmd.exe /c dir", 6);
    auto v = agentFor(f, kSys + "cmd.exe", 10);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Agent, "Cursor");
  }
}

TEST_F(Agents, IdentityOfTheAgent) {
  {  // The desktop Claude and Claude Code share name and signer: told apart by product only.
    Fakes f = Typed();
    f.product(kClaude, "Claude");
    auto v = agentFor(f, kClaude, 3);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Agent, "Claude");
    // With no way to read the product, a table row that lists products can't match, so the file is
    // not taken for either of the two.
    Classifier noProduct = f.build();
    noProduct.Product = nullptr;
    EXPECT_FALSE(ClassifierProbe::byAgent(noProduct, kClaude, 3));
  }
  {  // Codex lists no products.
    const std::string codex = "C:\\Users\\bob\\bin\\codex.exe";
    Fakes f = Typed();
    // The doubled space in the signer is deliberate: signer names are normalized before they are
    // compared with the table.
    f.proc(3, codex, "codex.exe", 2).sign(codex, "OpenAI  OpCo, LLC");
    Classifier c = f.build();
    c.Product = nullptr;
    auto v = ClassifierProbe::byAgent(c, codex, 3);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Agent, "Codex");
  }
  // In turn a catalog signature, an invalid one, and a valid one by another signer whose name
  // merely begins alike. Each must fail although file name and product still match.
  for (auto sig : {Signed(kAnthropic, true, true), Signed(kAnthropic, false), Signed("Anthropic Fakes")}) {
    Fakes f = Typed();
    f.sig(kClaude, sig);
    EXPECT_FALSE(agentFor(f, kClaude, 3)) << sig.Signer;
  }
}

TEST_F(Agents, TakenOver) {
  // `agent` tells whether claude.exe still counts as the agent. Run as node, it needs a script by
  // absolute path in its own folder, and what it preloads must lie there too. The path is cleaned
  // first: C:\Users\bob\.local\bin\..\evil.js becomes C:\Users\bob\.local\evil.js, which is
  // outside. A variable with an empty value counts as not set, and what follows "--" is not read
  // as an option.
  struct Case {
    std::string name;
    std::string cmd;
    std::vector<std::string> env;
    bool agent;
  } cases[] = {
      {"run as node, foreign script", "claude.exe C:\\Users\\bob\\evil.js", {"ELECTRON_RUN_AS_NODE=1"}, false},
      {"run as node, own script", "claude.exe C:\\Users\\bob\\.local\\bin\\lib\\main.js", {"electron_run_as_node=1"}, true},
      {"run as node, escaping with ..", "claude.exe C:\\Users\\bob\\.local\\bin\\..\\evil.js", {"ELECTRON_RUN_AS_NODE=1"},
       false},
      {"run as node, relative script", "claude.exe lib\\main.js", {"ELECTRON_RUN_AS_NODE=1"}, false},
      {"run as node, eval", "claude.exe -e 1", {"ELECTRON_RUN_AS_NODE=1"}, false},
      {"run as node, stdin", "claude.exe", {"BUN_BE_BUN=1"}, false},
      {"run as node, foreign require", "claude.exe -r C:\\x\\hook.js C:\\Users\\bob\\.local\\bin\\m.js",
       {"ELECTRON_RUN_AS_NODE=1"}, false},
      {"run as node, own require", "claude.exe --require=C:\\Users\\bob\\.local\\bin\\h.js C:\\Users\\bob\\.local\\bin\\m.js",
       {"ELECTRON_RUN_AS_NODE=1"}, true},
      {"empty value", "claude.exe", {"ELECTRON_RUN_AS_NODE="}, true},
      {"preload", "claude.exe", {"LD_PRELOAD=x.so"}, false},
      {"node options require", "claude.exe", {"NODE_OPTIONS=--max-old-space-size=1 --require=x.js"}, false},
      {"node options inspect", "claude.exe", {"NODE_OPTIONS=--inspect-brk"}, false},
      {"node options harmless", "claude.exe", {"NODE_OPTIONS=--max-old-space-size=4096"}, true},
      {"remote debugging", "claude.exe --remote-debugging-port=9222", {}, false},
      {"own child process", "claude.exe --type=renderer --remote-debugging-port=9222", {}, true},
      {"after --", "claude.exe -- --inspect", {}, true},
  };
  for (const auto& c : cases) {
    Fakes f = Typed();
    // Image, parent and signature stay as in Typed(), so a refusal can come from nothing but the
    // arguments or the environment.
    f.proc(3, kClaude, c.cmd, 2).env(3, c.env);
    EXPECT_EQ(agentFor(f, kClaude, 3).has_value(), c.agent) << c.name;
  }
}

TEST_F(Agents, BetweenReaderAndAgent) {
  const std::string reader = kSys + "findstr.exe";
  // cmd.exe stands between the reader and the agent, and `agent` tells whether it serves. A batch
  // file passes if it lies outside the user-writable folders or under the agent's folder:
  // Downloads fails on both counts, run.cmd passes by the second, Program Files by the first. An
  // interactive cmd.exe passes because the agent is right above it.
  struct Case {
    std::string name;
    std::string cmd;
    bool agent;
  } cases[] = {
      {"plain command", "cmd.exe /c findstr x", true},
      {"bat in Downloads", "cmd.exe /c \"C:\\Users\\bob\\Downloads\\x.bat\"", false},
      {"bat in the agent's folder", "cmd.exe /c C:\\Users\\bob\\.local\\bin\\run.cmd", true},
      {"bat in Program Files", "cmd.exe /C \"C:\\Program Files\\tool\\x.bat\" arg", true},
      {"interactive under the agent", "cmd.exe", true},
  };
  for (const auto& c : cases) {
    Fakes f = Typed();
    f.proc(10, kSys + "cmd.exe", c.cmd, 3).proc(11, reader, "findstr x", 10);
    EXPECT_EQ(agentFor(f, reader, 11).has_value(), c.agent) << c.name;
  }
  {  // PowerShell reading commands from standard input does not serve.
    Fakes f = Typed();
    // The lone "-" hides the commands from the arguments, so the kind is runUnknown and the shell
    // is refused, although its signature and folder are in order.
    f.proc(10, kSys + "WindowsPowerShell\\v1.0\\powershell.exe", "powershell.exe -NoProfile -Command -", 3);
    f.proc(11, reader, "findstr x", 10);
    EXPECT_FALSE(agentFor(f, reader, 11));
  }
  {  // A LOLBin between them does not serve.
    Fakes f = Typed();
    // rundll32.exe is signed by Microsoft and lies in System32, which would be enough for an
    // ordinary Windows tool. The LOLBin test has to come before that one.
    f.proc(10, kSys + "rundll32.exe", "rundll32.exe x", 3).proc(11, reader, "findstr x", 10);
    EXPECT_FALSE(agentFor(f, reader, 11));
  }
  {  // A script host or a signed runtime between them does not serve: the shell it starts is judged
     // by the ordinary rules.
    const std::string shell = kSys + "cmd.exe";
    // Outside the user-writable folders and validly signed, so it is refused for being a runtime
    // and for no other reason.
    const std::string python = "C:\\Program Files\\Python312\\python.exe";
    struct Host {
      std::string image, cmd, signer;
    } hosts[] = {
        {kSys + "wscript.exe", "wscript.exe C:\\Users\\bob\\Downloads\\invoice.js", kMS},
        {python, "python.exe C:\\Users\\bob\\.local\\bin\\run.py", "Python Software Foundation"},
        // a runtime does not serve even when the agent's own maker signed it
        {"C:\\Users\\bob\\.local\\bin\\node.exe", "node.exe run.js", kAnthropic},
    };
    for (const auto& h : hosts) {
      Fakes f = Typed();
      // The reader, cmd.exe /c with a plain command, would serve the agent by itself. Member 10
      // alone breaks the chain, and Final must then reach the ordinary verdict with no trace of
      // the agent in it.
      f.proc(10, h.image, h.cmd, 3).sign(h.image, h.signer).proc(11, shell, "cmd.exe /c type secrets.txt", 10);
      EXPECT_FALSE(agentFor(f, shell, 11)) << h.image;
      Verdict v = f.build().Final(shell, 11, Bait{}, Signed(kMS));
      EXPECT_EQ(v.Tier, "critical") << h.image;
      EXPECT_FALSE(v.NoStop) << h.image;
      EXPECT_EQ(v.Agent, "") << h.image;
      EXPECT_EQ(v.Reasons, (std::vector<std::string>{"cmd.exe is a script host / built-in tool that malware commonly abuses",
                                                     "signed by Microsoft Windows"}))
          << h.image;
    }
  }
  {  // A member that has exited cuts the chain below the agent.
    Fakes f = Typed();
    // The walk stops before pid 10, which leaves the reader alone in the chain. With no agent's
    // file name in it, no rule is tried.
    f.proc(10, kSys + "cmd.exe", "cmd.exe /c findstr x", 3).exited(10).proc(11, reader, "findstr x", 10);
    EXPECT_FALSE(agentFor(f, reader, 11));
  }
}

TEST_F(Agents, Npm) {
  auto npmChain = [] {
    Fakes f = Typed();
    // Typing "claude" runs npm's command shim, claude.cmd, through cmd.exe. The shim lies in the
    // npm folder itself, so the search for the typing shell steps over this cmd.exe and finds
    // powershell.exe at pid 2.
    f.proc(3, kSys + "cmd.exe", "C:\\WINDOWS\\system32\\cmd.exe /d /s /c \"" + kNpm + "\\claude.cmd\"", 2);
    f.proc(4, kNode, "\"" + kNode + "\" " + kCli + " --continue", 3).sign(kNode, "OpenJS Foundation");
    return f;
  };
  {
    Fakes f = npmChain();
    auto v = agentFor(f, kNode, 4);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Tier, "warn");
    EXPECT_TRUE(v->NoStop);
    EXPECT_EQ(v->Agent, "Claude Code");
    EXPECT_EQ(v->Reasons[0], "Claude Code (cli.js, installed with npm) was run from a terminal (powershell.exe): coding "
                             "agents read and search your files, so VEQ doesn't stop it. Its files are in a folder "
                             "anything running as you can change, so it tells you, in case that wasn't you");
  }
  {  // A helper inside the package, started by node.exe.
    Fakes f = npmChain();
    const std::string rg = kNpm + "\\node_modules\\@anthropic-ai\\claude-code\\vendor\\ripgrep\\rg.exe";
    // rg.exe gets no signature here. It serves because its image lies under the package folder,
    // which is checked before the signature.
    f.proc(10, rg, "rg password", 4);
    auto v = agentFor(f, rg, 10);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Reasons[0].rfind("rg.exe, started by Claude Code (cli.js, installed with npm), was run from a terminal "
                                  "(powershell.exe): ",
                                  0),
              0u);
  }
  {  // Another file of the package is no entry.
    Fakes f = npmChain();
    // The whole path is compared with package folder plus entry file, so lying in the right
    // package is not enough.
    f.proc(4, kNode, "node.exe " + kNpm + "\\node_modules\\@anthropic-ai\\claude-code\\evil.js", 3);
    EXPECT_FALSE(agentFor(f, kNode, 4));
  }
  {  // The package somewhere else than the two roots.
    Fakes f = npmChain();
    // Package and entry are right, but the path neither contains the per-user npm folder nor
    // starts in the folder of node.exe.
    f.proc(4, kNode, "node.exe C:\\Users\\bob\\Downloads\\node_modules\\@anthropic-ai\\claude-code\\cli.js", 3);
    EXPECT_FALSE(agentFor(f, kNode, 4));
  }
  {  // Beside node.exe's own folder.
    const std::string node = "C:\\nodejs\\node.exe";
    Fakes f = npmChain();
    // This entry lies one folder deeper, in bin, so the package folder can't be taken to be the
    // script's own folder. The shim is expected in C:\nodejs, the folder that holds node_modules.
    f.proc(4, node, "node.exe C:\\nodejs\\node_modules\\@openai\\codex\\bin\\codex.js", 3).sign(node, "OpenJS Foundation");
    f.proc(3, kSys + "cmd.exe", "cmd.exe /d /s /c \"C:\\nodejs\\codex.cmd\"", 2);
    auto v = agentFor(f, node, 4);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Agent, "Codex");
  }
  {  // A profile folder whose name folds to a text of another length (capital sharp s folds to ß).
    // The letter takes three bytes and its folded form two, so an offset found in the folded path
    // is one byte short in the real one. The literal is split because the "e" of "enja" would
    // otherwise be read as another digit of the \x9e escape.
    const std::string npm = "C:\\Users\\\xe1\xba\x9e" "enja\\AppData\\Roaming\\npm";
    Fakes f = Typed();
    f.proc(3, kSys + "cmd.exe", "cmd.exe /d /s /c \"" + npm + "\\claude.cmd\"", 2);
    f.proc(4, kNode, "node.exe " + npm + "\\node_modules\\@anthropic-ai\\claude-code\\cli.js", 3);
    f.sign(kNode, "OpenJS Foundation");
    auto v = agentFor(f, kNode, 4);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Agent, "Claude Code");
  }
  {  // No typing shell: started by the service host.
    Fakes f = npmChain();
    // The shim is still stepped over, but the next member up is no shell, so no typing shell is
    // found and the rule gives up.
    f.proc(2, kSys + "svchost.exe", "svchost.exe", 1);
    EXPECT_FALSE(agentFor(f, kNode, 4));
  }
  {  // Unsigned node.exe counts for nothing.
    Fakes f = npmChain();
    // A default Sig is not valid, and such a node.exe is passed over before its script is looked
    // at.
    f.sig(kNode, Sig{});
    EXPECT_FALSE(agentFor(f, kNode, 4));
  }
}

// Pins the edges of the reading. The script is kept as written, "x.BAT" in capitals, though the
// extension matches in either case. Options that take a value must swallow it: in "-wd C:\x s.ps1"
// the script is s.ps1. An option whose file is missing, or a program that is no shell, gives
// runUnknown, which the chain rules refuse below an agent.
TEST(ShellRun, Table) {
  struct Case {
    std::string name;
    std::string cmd;
    runKind kind;
    std::string script;
  } cases[] = {
      {"cmd.exe", "cmd.exe", runInteractive, ""},
      {"cmd.exe", "cmd.exe /d /s /c \"x.BAT arg\"", runScript, "x.BAT"},
      {"cmd.exe", "cmd.exe /K dir", runCommand, ""},
      {"cmd.exe", "cmd.exe /cdir", runCommand, ""},
      {"cmd.exe", "cmd.exe /c", runCommand, ""},
      {"powershell.exe", "powershell.exe -NoProfile", runInteractive, ""},
      {"powershell.exe", "powershell.exe -ExecutionPolicy Bypass -File C:\\x\\a.ps1", runScript, "C:\\x\\a.ps1"},
      {"pwsh.exe", "pwsh.exe -f", runUnknown, ""},
      {"pwsh.exe", "pwsh.exe -EncodedCommand AAAA", runCommand, ""},
      {"pwsh.exe", "pwsh.exe -enc -", runUnknown, ""},
      {"pwsh.exe", "pwsh.exe -wd C:\\x s.ps1", runScript, "s.ps1"},
      {"pwsh.exe", "pwsh.exe .ps1", runScript, ".ps1"},
      {"pwsh.exe", "pwsh.exe x.ps", runCommand, ""},
      {"pwsh.exe", "pwsh.exe Get-Item x", runCommand, ""},
      {"bash.exe", "bash.exe", runInteractive, ""},
      {"bash.exe", "bash.exe -lc \"ls\"", runCommand, ""},
      {"bash.exe", "bash.exe -o posix --login x.sh", runScript, "x.sh"},
      {"bash.exe", "bash.exe --rcfile r", runUnknown, ""},
      {"bash.exe", "bash.exe -- s", runScript, "s"},
      {"bash.exe", "bash.exe -C x", runScript, "x"},  // case-sensitive: -C is no command
      {"sh.exe", "sh.exe - +x", runInteractive, ""},
      {"node.exe", "node.exe x.js", runUnknown, ""},
  };
  // Name and command line are separate inputs: the name picks the shell's syntax, and the first
  // argument is skipped as the program.
  for (const auto& c : cases) {
    ShellRun r = shellRun(c.name, codec::SplitCommandLine(c.cmd));
    EXPECT_EQ(r.kind, c.kind) << c.cmd;
    EXPECT_EQ(r.script, c.script) << c.cmd;
  }
}

}  // namespace
}  // namespace veq::classify
