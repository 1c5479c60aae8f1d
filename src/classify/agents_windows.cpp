// The chain walk from a reader up to a coding agent, the member tests and the two agent rules.
#include <algorithm>

#include "base/strings.h"
#include "base/winpath.h"
#include "classify/agents.h"
#include "classify/cmdline.h"
#include "classify/internal.h"
#include "paths/paths.h"

namespace veq::classify {

namespace {
// The offset in `text` of the separator that stands at `at` in its folded form `folded`. Folding
// can change a character's length in bytes but never adds or drops a backslash, so they are counted.
std::size_t sameSeparator(std::string_view folded, std::size_t at, std::string_view text) {
  // Example: for folded "c:\ab\c" and at = 5 there is one backslash before the offset, so the
  // second one in `text` is wanted. `at` must be the offset of a backslash; the min keeps the
  // range within the text.
  const auto n = std::count(folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(std::min(at, folded.size())), '\\');
  std::size_t pos = std::string_view::npos;
  // npos + 1 wraps to 0, so the first search starts at the beginning. n + 1 rounds step over the n
  // earlier separators and land on the wanted one.
  for (std::ptrdiff_t i = 0; i <= n; ++i) pos = text.find('\\', pos + 1);
  return pos;
}


// In folded form and with a backslash at both ends, so that whole folder names match:
// "\mygit\bin\" does not contain "\git\bin\".
const std::vector<std::string_view> GitFolders = {"\\git\\usr\\bin\\", "\\git\\bin\\", "\\git\\mingw64\\bin\\",
                                                  "\\git\\cmd\\"};

// One process of the chain: index 0 the reader, then its parent, and so on upward.
struct winLink {
  std::uint32_t pid = 0;
  std::string image;
  std::string name;
  location loc = locNone;
  Sig sig;
  std::vector<std::string> args;
  // Points into the CodingAgents table, so the link doesn't own it; null for a member that is no
  // agent.
  const winAgent* agent = nullptr;

  bool msSigned() const { return provenance::SignedByMicrosoft(sig); }
  // pwsh.exe and openconsole.exe are accepted by signature alone, because they are also installed
  // outside the Windows folder.
  bool winOS() const { return msSigned() && (loc == locWindows || name == "pwsh.exe" || name == "openconsole.exe"); }
  bool git() const {
    if (!sig.Valid) return false;
    const std::string p = str::FoldCase(image);
    for (auto f : GitFolders)
      if (p.find(f) != std::string::npos) return true;
    return false;
  }
  // The name is not enough: a cmd.exe that is neither Windows' own nor Git's is no shell to these
  // rules.
  bool shell() const { return (Shells.contains(name) || Consoles.contains(name)) && (winOS() || git()); }
  bool terminal() const { return Terminals.contains(name) && msSigned(); }
  // The closing backslash matters to the prefix tests: "C:\a\bin\" must not match
  // "C:\a\bin2\x.js". A drive root may already end in one.
  std::string root() const {
    std::string r = folderOf(image);
    if (!r.ends_with('\\')) r += '\\';
    return r;
  }
  ShellRun run() const { return shellRun(name, args); }
};

using Chain = std::vector<winLink>;

// Holds references to the classifier and the chain, so it must not outlive either. signedAgent and
// npmAgent are the two rules; an empty result means the rule doesn't apply.
struct AgentRules {
  const Classifier& c;
  const Chain& chain;

  // The script may run: outside the user-writable folders, or under one of the roots.
  bool scriptOK(std::string_view script, const std::vector<std::string>& roots) const {
    // A relative script can't be placed, since the chain doesn't hold the shell's current folder.
    if (script.empty() || !winpath::IsAbs(script)) return false;
    if (c.Env.locate(script, 1) != locWritable) return true;
    const std::string s = str::FoldCase(script);
    // Empty roots must be skipped: signedAgent passes an empty prefix, and any path starts with
    // the empty text.
    for (const auto& r : roots)
      if (!r.empty() && s.starts_with(str::FoldCase(r))) return true;
    return false;
  }

  // Member j, below the agent, works for it (the agent member or the package folder prefix).
  bool serves(std::size_t j, const winLink* agent, std::string_view prefix) const {
    const winLink& m = chain[j];
    // Comes before the signature test, as helpers shipped in an npm package may be unsigned.
    if (!prefix.empty() && str::FoldCase(m.image).starts_with(str::FoldCase(prefix))) return true;
    if (!m.sig.Valid) return false;
    if (LOLBins.contains(m.name)) return false;
    // The agent's maker vouches for its own helpers, but not for runtimes or abused tools, whose
    // behaviour depends on what they are told to run.
    if (agent && str::EqualFold(m.sig.Signer, agent->sig.Signer) && !m.sig.Catalog && !Runtimes.contains(m.name) &&
        !AbusedTools.contains(m.name))
      return true;
    if (!Shells.contains(m.name)) {
      if (Consoles.contains(m.name)) return m.shell();
      if (Runtimes.contains(m.name)) return false;
      return m.winOS() || m.git();
    }
    if (!m.shell()) return false;
    ShellRun r = m.run();
    switch (r.kind) {
      case runCommand:
        return true;
      case runScript: {
        std::vector<std::string> roots{std::string(prefix)};
        if (agent) roots.push_back(agent->root());
        return scriptOK(r.script, roots);
      }
      case runInteractive:
        // An interactive shell says nothing about its commands, so it serves only when the agent,
        // or node.exe in the npm case, is the next member up, consoles aside.
        for (std::size_t k = j + 1; k < chain.size(); ++k) {
          const winLink& up = chain[k];
          if (Consoles.contains(up.name) && up.shell()) continue;
          if (up.agent) return true;
          if (!prefix.empty()) return up.name == "node.exe";
          return false;
        }
        return false;
      case runUnknown:
        return false;
    }
    return false;
  }

  // A member at or above the agent that is not an agent itself is ordinary.
  bool aboveOK(const winLink& m) const {
    if (LOLBins.contains(m.name)) return false;
    // Unsigned programs are tolerated above the agent as long as they lie outside the
    // user-writable folders.
    if (!m.sig.Valid && m.loc == locWritable) return false;
    if (Shells.contains(m.name)) {
      ShellRun r = m.run();
      if (r.kind == runScript && !scriptOK(r.script, {})) return false;
    }
    return !Runtimes.contains(m.name);
  }

  // The person started the agent at index i from a terminal.
  bool startedByPerson(std::size_t i) const {
    // Remembered instead of failing at once, because an outer agent further up still settles the
    // matter: an agent may start another through "cmd /c".
    bool scripted = false;
    for (std::size_t k = i + 1; k < chain.size(); ++k) {
      const winLink& m = chain[k];
      if (m.agent) return true;
      if (Consoles.contains(m.name) && m.shell()) continue;
      if (Shells.contains(m.name) && m.shell()) {
        if (m.run().kind != runInteractive) scripted = true;
        continue;
      }
      if ((ServiceHosts.contains(m.name) && m.winOS()) || scripted) return false;
      return m.winOS() || m.terminal();
    }
    // The chain ended on shells and consoles, for instance because the terminal has exited, so
    // nothing shows a person.
    return false;
  }

  bool foreign(const winLink& agent) const {
    // Without an Environ callback the arguments alone are judged.
    std::vector<std::string> env = c.Environ ? c.Environ(agent.pid) : std::vector<std::string>{};
    const std::string root = str::FoldCase(agent.root());
    return takeover(agent.args, env, [&](std::string_view p) { return str::FoldCase(p).starts_with(root); });
  }

  std::optional<Verdict> signedAgent() const {
    std::size_t i = 0;
    while (i < chain.size() && !chain[i].agent) ++i;
    if (i == chain.size()) return std::nullopt;
    const winLink& agent = chain[i];
    // Starts at the reader itself, which must serve too. With the agent at index 0 the loop does
    // nothing.
    for (std::size_t j = 0; j < i; ++j)
      if (!serves(j, &agent, "")) return std::nullopt;
    // Starts at the agent, so it and any agent above it get the take-over test; the other
    // ancestors must be ordinary.
    for (std::size_t k = i; k < chain.size(); ++k) {
      if (chain[k].agent ? foreign(chain[k]) : !aboveOK(chain[k])) return std::nullopt;
    }
    if (agent.agent->cli && !startedByPerson(i)) return std::nullopt;

    const std::string readerFile(fileName(chain[0].image));
    const std::string agentFile(fileName(agent.image));
    std::string first;
    if (readerFile == agentFile) {
      first = agentFile + " is part of " + agent.agent->name + ", a coding agent (" + agent.sig.Signer +
              "): reading and searching your files is its job, so VEQ only notes it and never stops it";
    } else {
      first = readerFile + " was started by " + agent.agent->name + " (" + agentFile + ", " + agent.sig.Signer +
              "), a coding agent: reading and searching your files is its job, so VEQ only notes it and never "
              "stops it";
    }
    Verdict v = verdict(config::TierInfo, {first, chain[0].sig.String()});
    v.NoStop = true;
    v.Agent = agent.agent->name;
    return v;
  }

  // The shell the person typed the agent's command in, walking up from index k.
  std::string typedShell(std::size_t k, std::string_view npmPrefix) const {
    for (; k < chain.size(); ++k) {
      const winLink& m = chain[k];
      if (!Shells.contains(m.name) || !m.shell()) return "";
      ShellRun r = m.run();
      if (r.kind == runScript && paths::Same(folderOf(r.script), npmPrefix)) continue;  // npm's command shim
      // Stricter than startedByPerson: the member directly above the shell must be a terminal or
      // an agent, so a shell opened from Explorer gives "".
      if (r.kind == runInteractive && k + 1 < chain.size() && (chain[k + 1].agent || chain[k + 1].terminal()))
        return m.name;
      return "";
    }
    return "";
  }

  std::optional<Verdict> npmAgent() const {
    static constexpr std::string_view kGlobal = "\\appdata\\roaming\\npm\\node_modules\\";
    for (std::size_t k = 0; k < chain.size(); ++k) {
      const winLink& node = chain[k];
      if (node.name != "node.exe" || !node.sig.Valid) continue;
      // The program is dropped from the arguments; the check for an empty list keeps begin() + 1
      // from passing the end.
      std::string script =
          pythonScript(std::vector<std::string>(node.args.begin() + (node.args.empty() ? 0 : 1), node.args.end()));
      if (script.empty() || !winpath::IsAbs(script)) continue;
      // Resolves ".." before the prefix tests, so a path can't start in a root and then leave it.
      script = winpath::Clean(script);
      const std::string lower = str::FoldCase(script);

      std::vector<std::string> roots;
      // The offset is that of the last backslash of kGlobal, and the + 1 keeps that backslash in
      // the root.
      if (auto at = lower.find(kGlobal); at != std::string::npos) roots.push_back(script.substr(0, sameSeparator(lower, at + kGlobal.size() - 1, script) + 1));
      roots.push_back(node.root() + "node_modules\\");

      const NpmAgent* row = nullptr;
      std::string packageDir;
      for (const auto& root : roots) {
        const std::string lroot = str::FoldCase(root);
        if (!lroot.ends_with('\\') || !lower.starts_with(lroot)) continue;
        for (const auto& a : NpmAgents) {
          const std::string pkg = str::ReplaceAll(a.package, "/", "\\");
          for (const auto& entry : a.entries) {
            if (lower == str::FoldCase(lroot + pkg + "\\" + str::ReplaceAll(entry, "/", "\\"))) {
              row = &a;
              // Example: for C:\nodejs\node_modules\@openai\codex\bin\codex.js the folded root has
              // 23 bytes and the package 13, so offset 36 is the backslash before "bin" and the
              // package folder ends there.
              packageDir = script.substr(0, sameSeparator(lower, lroot.size() + str::FoldCase(pkg).size(), script));
              break;
            }
          }
          if (row) break;
        }
        if (row) break;
      }
      if (!row) continue;

      // The first node.exe that runs an agent's entry decides.
      const std::string withSep = packageDir + "\\";
      const std::string lowerSep = str::FoldCase(withSep);
      // Yields the folder holding node_modules, without a closing backslash: C:\nodejs in the
      // example above. typedShell compares the shim's folder with it.
      const auto cut = lowerSep.rfind("\\node_modules\\");
      const std::string npmPrefix = withSep.substr(0, sameSeparator(lowerSep, cut, withSep));
      const std::string shell = typedShell(k + 1, npmPrefix);
      if (shell.empty()) return std::nullopt;
      // There is no signed agent to pass, so members below node.exe are measured against the
      // package folder.
      for (std::size_t j = 0; j < k; ++j)
        if (!serves(j, nullptr, withSep)) return std::nullopt;
      Verdict v = verdict(config::TierWarn,
                          {npmNote(fileName(chain[0].image), row->name, script, shell), chain[0].sig.String()});
      v.NoStop = true;
      v.Agent = row->name;
      return v;
    }
    return std::nullopt;
  }
};

// The coding agent a member is, if any.
const winAgent* winAgentOf(const Classifier& c, const winLink& m) {
  if (!AgentExes.contains(m.name) || !m.sig.Valid || m.sig.Catalog) return nullptr;
  const std::string signer = normalizeSigner(m.sig.Signer);
  // Read when the first row needs it and then kept, so the file is asked at most once.
  std::optional<std::string> product;
  for (const auto& row : CodingAgents) {
    if (row.signer != signer) continue;
    bool exe = false;
    for (const auto& e : row.exes)
      if (str::EqualFold(e, m.name)) exe = true;
    if (!exe) continue;
    if (!row.products.empty()) {
      // Skips this row only; a later row that lists no products can still match.
      if (!c.Product) continue;
      if (!product) product = std::string(str::TrimSpace(c.Product(m.image)));
      bool match = false;
      for (const auto& p : row.products)
        if (p == *product) match = true;
      if (!match) continue;
    }
    return &row;
  }
  return nullptr;
}

// The reader and its live ancestors with a full path; empty unless an agent program or node.exe is
// among them, in which case every member is described.
Chain winChain(const Classifier& c, std::string_view path, std::uint32_t pid, const Sig* sig) {
  if (!c.Ancestors || !c.Verify || !c.CommandLine || path.empty()) return {};
  Chain chain;
  auto add = [&](std::uint32_t p, std::string_view image) {
    winLink m;
    m.pid = p;
    m.image = std::string(image);
    chain.push_back(std::move(m));
  };
  add(pid, path);
  for (const auto& a : c.Ancestors(pid)) {
    // Stops instead of skipping, since a gap would join two processes that are not parent and
    // child.
    if (!fullPath(a.Image) || a.Exited) break;
    add(a.PID, a.Image);
  }
  bool candidate = false;
  // Names come first because they cost nothing; signatures and command lines are fetched only once
  // a candidate is found.
  for (auto& m : chain) {
    m.name = baseName(m.image);
    if (AgentExes.contains(m.name) || m.name == "node.exe") candidate = true;
  }
  if (!candidate) return {};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    winLink& m = chain[i];
    m.loc = c.Env.locate(m.image, m.pid);
    m.sig = (i == 0 && sig) ? *sig : c.Verify(m.image);
    m.args = SplitCommandLine(c.CommandLine(m.pid));
    // Must come last: it reads the name and signature filled in above.
    m.agent = winAgentOf(c, m);
  }
  return chain;
}

}  // namespace

// The signed rule goes first, so a chain that satisfies both rules gets the info verdict and not
// the warning. An empty result leaves the reader to the ordinary rules.
std::optional<Verdict> Classifier::byAgent(std::string_view path, std::uint32_t pid, const Sig* sig) const {
  if (!AgentsTrusted()) return std::nullopt;
  const Chain chain = winChain(*this, path, pid, sig);
  if (chain.empty()) return std::nullopt;
  AgentRules rules{*this, chain};
  if (auto v = rules.signedAgent()) return v;
  return rules.npmAgent();
}

}  // namespace veq::classify
