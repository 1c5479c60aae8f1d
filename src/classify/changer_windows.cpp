// Who changed a protection setting, and how suspicious that is.
#include "base/strings.h"
#include "classify/classify.h"
#include "classify/cmdline.h"
#include "classify/internal.h"
#include "classify/tables.h"

namespace veq::classify {

namespace {

// The bait id offered to the ignore rules for a protection change; a rule limited to other baits,
// such as "chrome", does not cover it.
inline constexpr std::string_view kDefenderBait = "defender";
// Counts the change-maker too. The limit is checked after the tool test, so a seventh member that
// is no tool is still judged.
inline constexpr std::size_t kMaxPassed = 6;

// Without a signature check the member is told as not checked, never as unsigned.
Sig noCheck() {
  Sig s;
  s.Unknown = true;
  s.Unchecked = "error";
  // judgeChanger matches the "not checked: " prefix when it words the verdict on an exited member,
  // so keep the two in step.
  s.Error = "not checked: no signature check available";
  return s;
}

}  // namespace

// A member of the class so that it may ask the ignore rules.
struct Classifier::ChangerWalk {
  // A reference, so the walk must not outlive the classifier; Changer keeps it as a local.
  const Classifier& c;
  std::string changer;                // the change-maker's lower-cased file name
  std::vector<std::string> passed;    // the names climbed past, the change-maker's own first
  // Turns warn into critical when a signature couldn't be checked; the other branches of
  // judgeChanger ignore it.
  bool strong = false;

  // The ignore-rule verdict for a member, when a rule covers the bait id "defender".
  std::optional<Verdict> changerRule(std::string_view image, std::uint32_t pid, const Sig& sig) const {
    // The first matching rule in list order wins and supplies the reason.
    for (const auto& rule : c.Ignore) {
      if (c.ruleMatches(image, pid, kDefenderBait, sig.Signer, sig.Valid || sig.Signed, rule)) {
        Verdict v = verdict(config::TierInfo, {ruleReason(rule)});
        v.Ignored = true;
        v.ByRule = true;
        return v;
      }
    }
    return std::nullopt;
  }

  Verdict judgeChanger(bool self, location loc, const Ancestor& m, const Sig& s) const {
    // Windows reuses pids, so the pid of an exited member may by now belong to another process; 0
    // is passed instead.
    if (auto v = changerRule(m.Image, m.Exited ? 0 : m.PID, s)) return *v;
    const std::string file(fileName(m.Image));
    std::string doer;
    if (self) {
      doer = file;
    } else {
      // With reg.exe and cmd.exe passed and explorer.exe judged, this gives "reg.exe, started by
      // cmd.exe, started by explorer.exe".
      doer = passed.size() < 2 ? changer : str::Join(passed, ", started by ");
      doer += ", started by " + file;
      if (m.Exited) doer += " (which has exited)";
    }
    const std::string sigLine = file + ": " + s.String();
    // A check that failed for reasons outside the program's control is not held against it; it
    // falls through to the last branch.
    const bool bad = !s.Valid && !s.NotItsDoing();
    std::string tier;
    std::string first;
    if (bad && loc != locWindows) {
      std::string what = s.Signed ? "a program whose signature doesn't check out"
                                  : "a program nothing vouches for (unsigned)";
      if (m.Exited && s.Error.starts_with("not checked: "))
        what = "a program VEQ couldn't check any more (taken as unsigned)";
      // Only user-writable places get a friendly label before the path, as in "in your Downloads
      // folder (C:\Users\bob\Downloads)".
      std::string where = loc == locWritable ? "in " + userFolder(m.Image) + " (" + folderOf(m.Image) + ")"
                                             : "in " + folderOf(m.Image);
      tier = config::TierCritical;
      first = "done by " + doer + ": " + what + " " + where +
              ". Stealers do this right after they get administrator rights, to hide from Defender or get at the "
              "browser's passwords";
    } else if (bad) {
      tier = config::TierCritical;
      first = "done by " + doer + ": an unsigned program inside the Windows folder (" + folderOf(m.Image) +
              "): everything Windows ships is signed";
    } else if (baseName(m.Image) == "explorer.exe" && loc == locWindows && provenance::IsMicrosoftPublisher(s.Signer)) {
      tier = config::TierWarn;
      first = "done by " + doer +
              ": most likely you, at a console or with a script you started. If you didn't, something running as "
              "you with administrator rights did";
    } else if (loc == locWindows && provenance::IsMicrosoftPublisher(s.Signer)) {
      tier = config::TierWarn;
      first = "done by " + doer +
              ", a part of Windows (Windows Security, Group Policy, an installer, a scheduled task): fine if you or "
              "your administrator did it";
    } else if (s.Valid) {
      tier = config::TierWarn;
      first = "done by " + doer + ", signed by " + s.Signer +
              ": some apps do this on purpose (developer tools excluding their projects, games, emulators). Fine if "
              "you allowed it";
    } else {
      // Reached when the signature is neither valid nor bad, so the caller's strong flag settles
      // the tier.
      tier = strong ? config::TierCritical : config::TierWarn;
      first = "done by " + doer + ", whose signature VEQ couldn't check just then";
    }
    return verdict(tier, {first, sigLine});
  }
};

// Climbs from the change-maker through its starters, past tools that merely carry out orders, and
// judges the first member that is not such a tool. If the chain ends, breaks off or holds too many
// tools, the verdict blames nobody.
Classifier::ChangerVerdict Classifier::Changer(std::string_view image, std::uint32_t pid, const Sig& sig,
                                                 const std::vector<Ancestor>& ancestors, bool strong) const {
  const std::string_view unsure = strong ? config::TierCritical : config::TierWarn;
  if (!fullPath(image)) {
    return {verdict(unsure, {"VEQ couldn't tell which program made the change: one running as administrator"}), {}};
  }
  Ancestor self;
  self.PID = pid;
  self.Image = std::string(image);

  ChangerWalk walk{*this, baseName(image), {}, strong};
  // Asked before the climb, so a rule for the change-maker wins even when it is a tool that would
  // be passed. Tools passed later are not checked against the rules here.
  if (auto v = walk.changerRule(image, pid, sig)) return {*v, self};

  std::vector<Ancestor> chain;
  chain.reserve(ancestors.size() + 1);
  chain.push_back(self);
  chain.insert(chain.end(), ancestors.begin(), ancestors.end());

  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Ancestor& m = chain[i];
    if (!fullPath(m.Image)) break;
    const std::string name = baseName(m.Image);
    const location loc = Env.locate(m.Image, m.PID);
    if (i > 0) {
      // Comes before the tool test, so that a tool which is itself a way round the prompt is
      // blamed and not passed.
      if (auto v = bySkipPrompt(walk.changer, name, loc, walk.passed, m, "")) {
        std::vector<std::string> kept;
        for (auto& r : v->Reasons)
          if (!str::TrimSpace(r).empty()) kept.push_back(std::move(r));
        v->Reasons = std::move(kept);
        return {*v, m};
      }
    }
    // The name alone is not enough: a powershell.exe copied to C:\Users\bob is judged itself,
    // while pwsh.exe under Program Files is passed.
    if (!ChangerTools.contains(name) || (loc != locWindows && loc != locProgramFiles)) {
      if (i == 0) return {walk.judgeChanger(true, loc, m, sig), self};
      // The caller supplies the change-maker's signature alone, so a starter is verified here, at
      // the moment it is judged.
      Sig s = Verify ? Verify(m.Image) : noCheck();
      return {walk.judgeChanger(false, loc, m, s), m};
    }
    if (walk.passed.size() >= kMaxPassed) break;
    walk.passed.push_back(name);
  }

  std::string subject;
  if (walk.passed.size() <= 1) {
    subject = walk.changer;
  } else {
    // Each join opens a bracket, so one fewer than the number of names must be closed: two names
    // give "reg.exe (started by cmd.exe)".
    subject = str::Join(walk.passed, " (started by ");
    subject += std::string(walk.passed.size() - 1, ')');
  }
  return {verdict(unsure, {subject +
                           " made the change, but VEQ couldn't tell what started it (it has exited, and VEQ's record "
                           "of what started what can't say for sure)"}),
          {}};
}

}  // namespace veq::classify
