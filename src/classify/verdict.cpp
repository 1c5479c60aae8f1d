// The ordered decision behind Prelim and Final, and the sweep exemption.
#include "base/strings.h"
#include "classify/classify.h"
#include "classify/glob.h"
#include "classify/internal.h"
#include "classify/tables.h"

namespace veq::classify {

namespace {

// An empty OwnerSigner turns both owner outcomes off, even when OwnerExes has names. The names are
// compared without regard to letter case.
bool inOwnersPrograms(std::string_view base, const Bait& bait) {
  if (bait.OwnerSigner.empty()) return false;
  for (const auto& exe : bait.OwnerExes)
    if (str::EqualFold(base, exe)) return true;
  return false;
}

}  // namespace

// The person's rules come before the built-in programs, and the first match gives the reason. With
// trick set, a rule counts only if it has Tricks set too; built-in programs are set aside even
// then.
std::optional<Verdict> Classifier::setAside(std::string_view path, std::uint32_t pid, const Sig* sig, const Bait& bait,
                                            std::string_view signer, bool isValid, bool trick) const {
  for (const auto& rule : Ignore) {
    if (trick && !rule.Tricks) continue;
    if (ruleMatches(path, pid, bait.ID, signer, isValid, rule)) {
      Verdict v = verdict(config::TierInfo, {ruleReason(rule)});
      v.Ignored = true;
      v.ByRule = true;
      return v;
    }
  }
  // The path is enough while there is no signature, or when the check failed for a reason that
  // isn't the file's. A finished check showing a signer other than Microsoft turns the built-in
  // rule off.
  if (!sig || notItsDoing(sig) || msSigned(sig)) {
    for (const auto& g : BuiltinGlobs) {
      if (Glob(Env.expand(g), path)) {
        Verdict v = verdict(config::TierInfo, {"built-in: antivirus / search indexer"});
        v.Ignored = true;
        v.Builtin = true;
        return v;
      }
    }
  }
  return std::nullopt;
}

// Three outcomes: the owner's place without a signature to hand, a genuine owner in a profile that
// isn't its own, and a genuine owner in its own data. Anything less returns nothing and the later
// rules decide.
std::optional<Verdict> Classifier::byOwner(std::string_view path, std::string_view base, const Sig* sig,
                                           const Bait& bait, std::string_view signer, bool isValid,
                                           std::string_view w) const {
  const std::string b(base);
  // Its signature not to hand.
  if (notItsDoing(sig) && inOwnersPrograms(b, bait) && installedAt(path, bait.OwnerDirs)) {
    return verdict(config::TierWarn,
                   {b + " is where the genuine app installs and read that app's (decoy) data, but VEQ couldn't "
                        "check its signature just then: not frozen for that, and the decoy stays",
                    std::string(w)});
  }
  // Name, valid signature, signer and folder must all fit. A copy of chrome.exe in a user folder
  // fails on the last, however well it is signed.
  if (!isValid || !inOwnersPrograms(b, bait) || !provenance::SignerIs(signer, bait.OwnerSigner) ||
      !installedAt(path, bait.OwnerDirs))
    return std::nullopt;
  // This comes before DecoyOwner is set, so a fake profile the browser doesn't know never counts
  // as the owner reading its own data.
  if (bait.Unadopted) {
    Verdict v = verdict(config::TierWarn,
                        {b + " opened a fake profile that isn't one of its own: the browser only opens the "
                             "profiles it knows, so this is something else going through its data (an add-on "
                             "tool, or code running inside it)",
                         std::string(w)});
    v.Host = true;
    return v;
  }
  Verdict v = verdict(config::TierWarn,
                      {"the genuine " + std::string(signer) +
                       " app read its own (decoy) data: it looks like you installed it, so this decoy is being "
                       "retired. If you didn't install it, something is trying to switch that bait off"});
  v.DecoyOwner = true;
  return v;
}

// Expects a runtime whose signature is already known to be valid. The script is looked at first,
// then the launcher, then the task, and a plain warning is left when none of them answers.
Verdict Classifier::bySignedRuntime(std::string_view path, std::string_view base, std::uint32_t pid,
                                    std::string_view w, const Bait& bait) const {
  const std::string b(base);
  if (CommandLine) {
    Dropped d = DroppedScript(CommandLine(pid));
    if (!d.script.empty()) {
      return verdict(config::TierCritical,
                     {b + " is running " + std::string(fileName(d.script)) + " from your " + d.label +
                          ": typical of stealers disguised as games, cheats and tools",
                      std::string(w)});
    }
  }
  if (auto v = byLauncher(base, pid, w, bait)) return *v;
  if (auto task = byTask(path, base, pid, w)) return *task;
  return verdict(config::TierWarn, {b + " is a scripting runtime: some script read the bait", std::string(w)});
}

// The order of the steps is the rule: the first one that answers decides. The trick is worked out
// before setAside because that needs to know of it, but it is returned only afterwards, so a
// Tricks rule or a built-in program can still win.
Verdict Classifier::decide(std::string_view path, std::uint32_t pid, const Sig* sig, const Bait& bait) const {
  const std::string base = baseName(path);
  const std::string w = words(sig);
  const bool isValid = valid(sig);
  const std::string signer = signerOf(sig);

  // Prompt bypass.
  std::optional<Verdict> trick = byTrick(path, pid, w);

  // The person's ignore rules and the built-in programs.
  if (auto v = setAside(path, pid, sig, bait, signer, isValid, trick.has_value())) return *v;

  // 4.
  if (trick) return *trick;

  // The kernel.
  const location loc = Env.locate(path, pid);
  // The only reason given, without the signature wording.
  if (loc == locNone) return verdict(config::TierWarn, {"read by the kernel: usually a remote read over a network share (SMB)"});

  // The genuine owner of the decoy data.
  if (auto v = byOwner(path, base, sig, bait, signer, isValid, w)) return *v;

  // A shared SDK's standard credential lookup.
  if (isValid && bait.SharedSDK && !AbusedTools.contains(base) && !Runtimes.contains(base)) {
    // Abused tools and runtimes are kept out above, since a valid signature on python.exe says
    // nothing about the script it runs.
    Verdict v = verdict(config::TierInfo, {"signed program (" + signer + ") doing the standard SDK credential lookup"});
    v.Ignored = true;
    return v;
  }

  // Coding agents.
  if (auto agent = byAgent(path, pid, sig)) return *agent;

  // Abused tools, whatever their signature.
  if (AbusedTools.contains(base))
    return verdict(config::TierCritical, {base + " is a script host / built-in tool that malware commonly abuses", w});

  // Everything but a scripting runtime.
  if (!Runtimes.contains(base)) {
    Verdict v = byLocation(path, base, pid, loc, sig, w);
    // A critical verdict from the place stands; the task can only make a milder one worse.
    if (v.Tier != config::TierCritical) {
      if (auto task = byTask(path, base, pid, w)) return *task;
    }
    return v;
  }

  // A scripting runtime without a valid signature.
  if (!isValid) return verdict(config::TierCritical, {"unsigned scripting runtime " + base, w});
  // Reached only with a valid signature, which bySignedRuntime relies on.
  return bySignedRuntime(path, base, pid, w, bait);
}

Verdict Classifier::Prelim(std::string_view path, std::uint32_t pid, const Bait& bait) const {
  // The null signature means not checked yet. It isn't valid either, so a scripting runtime stays
  // critical until Final.
  return decide(path, pid, nullptr, bait);
}

Verdict Classifier::Final(std::string_view path, std::uint32_t pid, const Bait& bait, const Sig& sig) const {
  return decide(path, pid, &sig, bait);
}

// Follows setAside without a bait or a trick, and counts coding agents as exempt too.
bool Classifier::SweepExempt(std::string_view path, std::uint32_t pid, const std::optional<Sig>& sig) const {
  const Sig* s = sig ? &*sig : nullptr;
  if (byAgent(path, pid, nullptr)) return true;
  if (!s || notItsDoing(s) || msSigned(s)) {
    for (const auto& g : BuiltinGlobs)
      if (Glob(Env.expand(g), path)) return true;
  }
  for (const auto& rule : Ignore) {
    // The empty bait ID means a rule limited to some baits doesn't match here.
    if (ruleMatches(path, pid, "", signerOf(s), valid(s), rule)) return true;
  }
  return false;
}

}  // namespace veq::classify
