// The classifier: judges a program that touched a bait, from its image, signature, folder,
// launch chain, command line and environment, and says how suspicious it is and why.
//
// The engine builds a Classifier on every settings reload (DefaultEnv, the person's ignore rules,
// its function values) and never changes it afterwards, so any number of threads may ask it at
// once without a lock; a reload swaps in a new one and decisions already running finish with the
// old one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"

namespace veq::classify {

using Sig = provenance::Result;
using procinfo::Ancestor;

// ---- folders and locations ----

// The location class of an image path.
enum location : int {
  locNone = 0,          // no file to judge (the kernel)
  locWindows = 1,       // part of the Windows folder
  locProgramFiles = 2,  // installed software
  locWritable = 3,      // a folder ordinary users can write to
};

// The folders by which locations are judged. A plain value.
struct Env {
  std::string WinDir;
  std::string WinTemp;
  std::string ProgramFiles;
  std::string ProgramFilesX86;  // may be empty
  std::string ProgramData;
  // Whether only administrators may change the file and the folders above it (DefaultEnv asks
  // the machine). A program off the Windows drive that only they can change is the machine's
  // own, installed for every account; without it every such path counts as user-writable.
  std::function<bool(std::string_view path)> AdminOnly;

  // A program off the Windows drive that only administrators may change (AdminOnly says so).
  bool machineOwned(std::string_view path) const;
  // Replaces %ProgramData%, %ProgramFiles% and %SystemRoot% (exact case) in one pass.
  std::string expand(std::string_view pattern) const;
  // The location class of an image path; the pid only recognises the kernel (4).
  location locate(std::string_view path, std::uint32_t pid) const;
};

// The Env of this machine, from the machine values (never from the process environment).
Env DefaultEnv();

// ---- records ----

// What the engine knows of the bait that was touched.
struct Bait {
  std::string ID;
  std::vector<std::string> OwnerExes;   // program file names of the genuine app
  std::string OwnerSigner;              // the start of that app's signer name
  std::vector<std::string> OwnerDirs;   // folders where that app installs
  bool Unadopted = false;
  bool SharedSDK = false;
};

// The classifier's judgement, stored inside each alert.
struct Verdict {
  config::Tier Tier;
  bool Ignored = false;
  std::vector<std::string> Reasons;
  bool DecoyOwner = false;
  bool Builtin = false;
  bool ByRule = false;
  std::vector<std::string> Swept;
  bool Evasion = false;
  bool Host = false;
  bool KeepRunning = false;
  bool OnScreen = false;
  std::string StartedBy;
  std::string StartedWhere;
  std::string Agent;
  bool NoStop = false;
  std::string Elevation;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// jsonx::kOmitEmpty, without pulling the JSON library into this header.
inline constexpr unsigned kVerdictOmitEmpty = 1;

template <class V>
void VisitFields(V& v, Verdict& r) {
  v("tier", r.Tier);
  v("ignored", r.Ignored, kVerdictOmitEmpty);
  v("reasons", r.Reasons);
  v("decoyOwner", r.DecoyOwner, kVerdictOmitEmpty);
  v("builtin", r.Builtin, kVerdictOmitEmpty);
  v("byRule", r.ByRule, kVerdictOmitEmpty);
  v("swept", r.Swept, kVerdictOmitEmpty);
  v("evasion", r.Evasion, kVerdictOmitEmpty);
  v("host", r.Host, kVerdictOmitEmpty);
  v("keepRunning", r.KeepRunning, kVerdictOmitEmpty);
  v("onScreen", r.OnScreen, kVerdictOmitEmpty);
  v("startedBy", r.StartedBy, kVerdictOmitEmpty);
  v("startedWhere", r.StartedWhere, kVerdictOmitEmpty);
  v("agent", r.Agent, kVerdictOmitEmpty);
  v("noStop", r.NoStop, kVerdictOmitEmpty);
  v("elevation", r.Elevation, kVerdictOmitEmpty);
}

// How a process got administrator rights without the prompt.
struct Trick {
  std::string Route;  // the auto-elevating program, the COM class name, or "the SilentCleanup task"
  std::string Why;    // the reason shown to the person
};

// ---- the classifier ----

struct Classifier {
  classify::Env Env;
  std::vector<config::IgnoreRule> Ignore;
  // Whether coding agents are trusted (the settings' noAgentTrust switched off); fixed when the
  // classifier is made, like everything else in it.
  bool TrustAgents = true;

  // The engine's function values; any of them may be absent.
  std::function<std::string(const std::string& path)> Hash;
  std::function<std::string(std::uint32_t pid)> CommandLine;
  std::function<bool(std::uint32_t pid)> UserSession;
  std::function<std::vector<Ancestor>(std::uint32_t pid)> Ancestors;
  std::function<Sig(const std::string& path)> Verify;
  std::function<std::vector<std::string>(std::uint32_t pid)> Environ;
  std::function<std::string(const std::string& path)> Product;
  std::function<bool(std::uint32_t pid)> Elevated;
  std::function<std::string(const std::string& hijackPointID)> Armed;
  // How a scheduled task started the program (the words after "a scheduled task that"); none when no task did.
  std::function<std::optional<std::string>(const std::string& image, const std::string& commandLine)> TaskBorn;

  // -- verdicts --

  // The first verdict, before the reader's signature is known.
  Verdict Prelim(std::string_view path, std::uint32_t pid, const Bait& bait) const;
  // The verdict with the reader's signature.
  Verdict Final(std::string_view path, std::uint32_t pid, const Bait& bait, const Sig& sig) const;
  // True when this process's reads of several baits in a row must not count as a sweep.
  bool SweepExempt(std::string_view path, std::uint32_t pid, const std::optional<Sig>& sig) const;

  // -- predicates --

  bool HasTricksRule() const;
  bool TricksAllowed(std::string_view path, std::uint32_t pid, std::string_view baitID,
                     const std::optional<Sig>& sig) const;
  bool SystemBinary(std::string_view path) const;
  bool UserWritable(std::string_view path) const;
  bool FileManager(std::string_view path) const;
  bool OwnerCandidate(std::string_view path, const Bait& bait) const;
  // A critical Windows process that must never be frozen or killed.
  bool ProtectedProcess(std::string_view name) const;
  // A module file that belongs to Windows itself.
  bool SystemModule(std::string_view path) const;
  // Whether the program at path only hands work on (a shell, a launcher shim, a signed runtime).
  bool PassesOn(std::string_view path) const;
  // Whether the running process got administrator rights through a prompt bypass.
  std::optional<Trick> ElevatedByTrick(std::uint32_t pid, std::string_view image) const;

  // -- other questions of the engine --

  // The verdict on the program that changed a protection setting, and the chain member blamed
  // (an empty Ancestor when none could be).
  struct ChangerVerdict {
    Verdict verdict;
    Ancestor blamed;
  };
  ChangerVerdict Changer(std::string_view image, std::uint32_t pid, const Sig& sig,
                                       const std::vector<Ancestor>& ancestors, bool strong) const;
  // Who made a scheduled task, when that is suspicious: text beginning "was made by ".
  std::optional<std::string> TaskCreator(const std::vector<Ancestor>& chain, bool highest) const;

  // The verdict with the reader's signature when there is one (Final), else without (Prelim).
  Verdict decide(std::string_view path, std::uint32_t pid, const Sig* sig, const Bait& bait) const;

 private:
  // Tests reach single rules through it (classify/testing/fakes.h).
  friend struct ClassifierProbe;
  // Walks the chain of a protection change (changer_windows.cpp).
  struct ChangerWalk;

  // -- the rules --

  bool ruleMatches(std::string_view path, std::uint32_t pid, std::string_view baitID, std::string_view signer,
                   bool signerUsable, const config::IgnoreRule& rule) const;
  bool installedAt(std::string_view path, const std::vector<std::string>& folders) const;

  Verdict byLocation(std::string_view path, std::string_view base, std::uint32_t pid, location loc, const Sig* sig,
                     std::string_view words) const;
  std::optional<Verdict> byLauncher(std::string_view base, std::uint32_t pid, std::string_view words,
                                    const Bait& bait) const;
  // Whether a launcher hands work on, and for a scripting runtime the signature it got.
  struct HandsOn {
    bool hands = false;
    std::optional<Sig> sig;
  };
  HandsOn passesOn(std::string_view path, std::string_view base, location loc) const;
  std::optional<Verdict> judgeLauncher(std::string_view base, location loc, const Sig* sig,
                                       const std::vector<std::string>& passed, const Ancestor& launcher,
                                       const std::vector<std::uint32_t>& pids, const Bait& bait,
                                       std::string_view words) const;
  bool scriptLauncher(std::string_view launcherImage, const std::vector<std::uint32_t>& pids) const;

  std::optional<Verdict> bySkipPrompt(std::string_view base, std::string_view launcherBase, location loc,
                                      const std::vector<std::string>& passed, const Ancestor& launcher,
                                      std::string_view words) const;

  std::optional<Verdict> byAgent(std::string_view path, std::uint32_t pid, const Sig* sig) const;
  // The person's ignore rules (only those that allow tricks when `trick`), then the built-in
  // antivirus and indexer programs.
  std::optional<Verdict> setAside(std::string_view path, std::uint32_t pid, const Sig* sig, const Bait& bait,
                                  std::string_view signer, bool isValid, bool trick) const;
  // The genuine app's own program reading its decoy data.
  std::optional<Verdict> byOwner(std::string_view path, std::string_view base, const Sig* sig, const Bait& bait,
                                 std::string_view signer, bool isValid, std::string_view words) const;
  // A validly signed scripting runtime: what it runs and who started it.
  Verdict bySignedRuntime(std::string_view path, std::string_view base, std::uint32_t pid, std::string_view words,
                          const Bait& bait) const;

  std::optional<Verdict> byTrick(std::string_view path, std::uint32_t pid, std::string_view words) const;
  std::optional<Verdict> byTask(std::string_view path, std::string_view base, std::uint32_t pid,
                                std::string_view words) const;
  std::optional<Trick> trickIn(std::string_view image, std::uint32_t pid, const std::vector<Ancestor>& ancestors) const;
  bool windowsOwn(std::string_view path) const;
  bool windowsProgram(std::string_view path) const;
  std::string hijackedBy(std::string_view autoElevator) const;
};

// ---- plain functions ----

// Valid and signed by the operating system's maker.
bool OSVendorSigned(const Sig& sig);
// The security vendor behind a valid signature; "" when none.
std::string SecurityVendor(const Sig& sig);
// The base name is an abused tool or a scripting runtime.
bool ScriptHost(std::string_view path);
// What a script host runs, told from its command line so that two runs of one host can be
// compared: for a Python interpreter the script it was told to run, for any other host the
// arguments after the program; "" when nothing is named (code from standard input, none at all).
std::string ScriptTarget(std::string_view image, std::string_view commandLine);
// Both trimmed; false when the running one is empty; else equal ignoring case.
bool SameCommandLine(std::string_view running, std::string_view wanted);

// A script or file argument in the person's Desktop, Downloads or a Temp folder, with the
// folder's label; both empty when none.
struct Dropped {
  std::string script;
  std::string label;
};
Dropped DroppedScript(std::string_view commandLine);


}  // namespace veq::classify
