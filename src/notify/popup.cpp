/*
 * Turns an alert into a message box and carries out the answer. Details writes the facts, decide
 * adds the question that fits the alert's kind and what was already done about it, and Decide puts
 * the title on. A Popup carries a command line for Yes and one for No, and an empty one means that
 * the button changes nothing. ShowPopup shows the box and hands the chosen command to RunElevated.
 * The cases in decide and browserPopup are tried from top to bottom and the first match wins, so
 * their order is part of the logic.
 */
#include "notify/popup.h"

#include <fmt/format.h>

#include "alerts/texts.h"
#include "base/codec.h"
#include "base/strings.h"
#include "config/config.h"
#include "platform/desktop.h"
#include "trust/trust.h"

namespace veq::notify {
namespace {

namespace p = veq::platform;

// These two notes go on popups whose buttons don't run "release", so the text has to name the
// command. Where isolation is the main question, decide puts "release" on Yes instead.
constexpr std::string_view kIsolatedNote =
    "\n\nYour PC is isolated from the network. When it's safe, run `veq release` as admin.";
constexpr std::string_view kIsolatedToo =
    "\n\nYour PC is isolated from the network too. When it's safe, run `veq release` as admin.";
// Goes with an empty No command: the answer runs nothing.
constexpr std::string_view kKeepAlerting = "No = Not sure: keep alerting (review later with `veq alerts`)";
constexpr std::string_view kLater = "Cancel = Decide later (it stays frozen)";

// Changes only a first letter from a to z. Empty text and text that starts with a digit or a
// non-ASCII letter come back as they were.
std::string sentence(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Fills the gap in "It ...: name" in Details. The match is exact, so "inject" doesn't catch
// "inject-hide". Whatever isn't in the table, "read" included, becomes "read".
std::string accessVerb(std::string_view access) {
  static constexpr std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"mine", "tried to mine at"},
      {"swap", "swapped the address on"},
      {"write", "changed"},
      {"change", "changed"},
      {"delete", "deleted"},
      {"inject", "wrote its code into"},
      {"elevate", "tried to get administrator rights without asking you, through"},
      {"password", "went for"},
      {"inject-hide", "wrote into this, then hid it from VEQ"},
      {"inject-load", "made this load a file VEQ doesn't know"},
  };
  for (const auto& [a, v] : kVerbs)
    if (a == access) return std::string(v);
  return "read";
}

// A program that was killed after the freeze no longer counts as frozen: there is nothing left to
// unfreeze, so the kill-or-resume questions would make no sense.
bool frozen(const alerts::Alert& a) { return a.Did(config::ActFreeze) && !a.Did(config::ActKill); }
bool isolated(const alerts::Alert& a) { return a.Did(config::ActIsolate) || a.Did(config::ActDisableAdapters); }
// False without a process, so an alert that names no program gets no warning about a signature.
// The trailing underscore is there because "unsigned" is a keyword.
bool unsigned_(const alerts::Alert& a) { return a.Process && !a.Process->Signature.Valid; }
bool critical(const alerts::Alert& a) { return a.Tier == config::TierCritical; }

// Completes "reading ..." in the questions. With 3 swept apps it gives "the data of 3 different
// apps". One swept app isn't a sweep, so then the first bait's name is used, if it has one.
std::string baitWhat(const alerts::Alert& a) {
  if (a.Verdict.Swept.size() > 1) return fmt::format("the data of {} different apps", a.Verdict.Swept.size());
  if (!a.Baits.empty() && !a.Baits[0].Name.empty()) return a.Baits[0].Name;
  return "this file";
}

// Both warnings can apply at once. Each brings its own blank line in front, so an empty result
// adds nothing to the popup.
std::string warnings(const alerts::Alert& a) {
  std::string out;
  if (unsigned_(a))
    out += "\n\nIt isn't signed by any publisher, which is how most stealers look. Only say it's yours if you "
           "built or installed it yourself.";
  if (a.Verdict.Swept.size() > 1)
    out += "\n\nIt went through several apps' data one after another. That's what stealers do; real apps only "
           "touch their own.";
  return out;
}

using Args = std::vector<std::string>;

// Words the alerts where a browser is the host of foreign code. There the browser itself is rarely
// the culprit, so no branch offers to trust it: "resume" is the most that gets undone. The narrow
// frozen cases come before the general one, which would otherwise swallow them.
Popup browserPopup(const alerts::Alert& a, const std::string& d) {
  const std::string b = alerts::BrowserName(a.ExeName());
  const std::string j = isolated(a) ? std::string(kIsolatedToo) : "";
  const std::string steps = fmt::format("follow the steps in `veq alerts show {}`.", a.ID);
  const std::string h = fmt::format(
      "Check {0}'s extensions and remove any you don't know. If you didn't add one lately, something on this PC is "
      "running its code inside {0}: {1}",
      b, steps);
  const Args kill{"kill", a.ID}, resume{"resume", a.ID};
  const std::uint32_t ync = p::kMbYesNoCancel | p::kMbIconStop;
  if (frozen(a) && a.Verdict.OnScreen)
    return {"", d + "\nIf you started that yourself, give it back with No (Resume). Otherwise kill it: code that isn't " +
                    b + "'s ran inside it.\n\nKill them?\nYes = Kill it and what started it\nNo = Resume: give it back "
                        "(this time only: nothing gets trusted)\n" + std::string(kLater) + j,
            ync, kill, resume};
  // In this case the frozen program is the one that got into the browser, while the browser keeps
  // running without internet. Without a known name there is nothing to point at, and the general
  // frozen text below is used.
  if (auto names = alerts::InjectorNames(a); frozen(a) && a.Verdict.KeepRunning && !names.empty())
    return {"", d + "\nVEQ froze " + str::Join(names, ", ") + ": it holds a way into " + b +
                    "'s memory, so it's the program that put its code there, and it would have sent on what that code "
                    "took.\n" + h + "\n\nKill it?\nYes = Kill it (recommended). Then close " + b +
                    " and open it again; it stays cut off until you give it its internet back from the alert\nNo = "
                    "Unfreeze it and give " + b + " its internet back (this time only: nothing gets trusted)\nCancel = "
                    "Decide later (it stays frozen, " + b + " stays cut off)" + j,
            ync, kill, resume};
  if (frozen(a))
    return {"", d + "\nVEQ froze that " + b + ", all of it, and what started it: something ran its own code inside "
                    "it.\n\nKill them?\nYes = Kill them (recommended)\nNo = Unfreeze them (this time only: nothing "
                    "gets trusted)\nCancel = Decide later (they stay frozen)" + j,
            ync, kill, resume};
  // Yes gives something back here, unlike in the branches above, where Yes kills. No has no
  // command, so the browser stays cut off.
  if (a.Verdict.KeepRunning && a.Did(config::ActBlockProgram))
    return {"", d + "\n" + h + "\n\nGive " + b + " its internet back now?\nYes = Restore it now (nothing gets "
                    "trusted)\nNo = Keep it cut (recommended until you've checked)" + j,
            p::kMbYesNo | p::kMbIconStop, resume, {}};
  if (a.Verdict.KeepRunning) return {"", d + "\n" + h + j, p::kMbOk | p::kMbIconStop, {}, {}};
  // Only reached when the browser was neither frozen nor meant to keep running. With nothing to
  // undo, the text says why and the popup has just an OK button.
  const std::string s = a.Process && a.Process->Exited
                            ? "Nothing of that " + b + " is left to stop now."
                            : "Your settings don't freeze programs, so that " + b +
                                  " (it isn't the one you're using) is still running.";
  return {"", d + "\n" + s + " Something on this PC starts " + b + " to run its own code inside it: " + steps + j,
          p::kMbOk | p::kMbIconStop, {}, {}};
}

// Picks text, buttons and commands, and leaves the title empty for Decide to fill in. A button's
// label and its command stand in the same return and have to be changed together, since the label
// is all the user sees of the command.
Popup decide(const alerts::Alert& a) {
  const std::string d = Details(a);
  const std::string prog = a.ExeName();
  const std::string i = isolated(a) ? std::string(kIsolatedNote) : "";
  const Args kill{"kill", a.ID}, resume{"resume", a.ID};
  const std::uint32_t ync = p::kMbYesNoCancel | p::kMbIconStop;
  const std::uint32_t okIcon = p::kMbOk | (critical(a) ? p::kMbIconStop : p::kMbIconWarning);
  const std::string killIt = "Kill it?\nYes = Kill it (recommended)\n";

  // Comes first so that a test alert, whatever else it contains, never offers to kill or trust a
  // program.
  if (a.Test) return {"", d + "\nThis was a test. Everything worked.", p::kMbOk | p::kMbIconInformation, {}, {}};
  // Has to come before the checks by kind: a frozen browser would otherwise fall into the general
  // branch, which offers to trust the program.
  if (a.Verdict.Host || a.Verdict.KeepRunning) return browserPopup(a, d);
  if (frozen(a) && a.Kind == "miner")
    return {"", d + "\n" + prog + " was frozen as it tried to mine cryptocurrency.\nHidden miners come with cracked "
                    "games, cheats and \"free\" tools. Whatever started this one may still be on this PC and start it "
                    "again: run a full antivirus scan.\n\n" + killIt +
                    "No = It's my own miner: unfreeze it (then turn the miner trap off with `veq miners off`, or it "
                    "has nowhere to mine)\n" + std::string(kLater) + i,
            ync, kill, resume};
  // The last paragraph is needed because both answers start an elevated command, which brings up a
  // real Windows prompt right after the user was told not to trust one.
  if (frozen(a) && a.Kind == "password")
    return {"", d + "\nA window still asking for your password is fake: don't type in it. Killing its program closes "
                    "it.\n\n" + killIt + "No = It's mine: unfreeze it (this time only)\n" + std::string(kLater) +
                    "\n\nYes or No then brings up Windows' own \"Do you want to allow this app to make changes\" "
                    "question: that one is real." + i,
            ync, kill, resume};
  if (frozen(a) && a.Kind == "elevate")
    return {"", d + "\n" + prog + " was frozen as it went around the administrator prompt.\nNothing you install needs "
                    "to do that. It usually comes with a crack, a cheat or a \"free\" tool.\n\n" + killIt +
                    "No = It's mine: unfreeze it (this time only)\n" + std::string(kLater) + i,
            ync, kill, resume};
  // When the PC is isolated, this kind goes on to the isolation question further down, so that the
  // user can still restore the network from the popup.
  if (a.Kind == "elevate" && !frozen(a) && !isolated(a)) return {"", d, okIcon, {}, {}};
  if (a.Kind == "password" && !frozen(a)) return {"", d, okIcon, {}, {}};
  if (frozen(a) && a.Kind == "defender")
    return {"", d + "\n" + prog + " was frozen after it changed Defender's or the browser's protection. Stealers do "
                    "that right after they get administrator rights.\n\n" + killIt +
                    "No = It's mine: unfreeze it (this time only; make the change again yourself if you meant it)\n" +
                    std::string(kLater) + warnings(a) + i,
            ync, kill, resume};
  // The general frozen case. Miner, password, elevate and defender alerts with a frozen program
  // have already returned above with their own wording.
  if (frozen(a)) {
    // One value decides both the label and the command of No: "from now on" goes with "trust",
    // "this time only" with "resume". Deciding them separately could promise one thing and do the
    // other.
    const bool oneClick = trust::OneClick(a);
    return {"", d + "\n" + prog + " was frozen while reading " + baitWhat(a) + ".\nGames, mods, cheats, cracks and "
                    "\"free\" tools never need to, even ones you started yourself.\n\n" + killIt +
                    (oneClick ? "No = It's mine: unfreeze it and trust it for this from now on\n"
                              : "No = It's mine: unfreeze it (this time only)\n") +
                    std::string(kLater) + warnings(a) + i,
            ync, kill, oneClick ? Args{"trust", a.ID} : resume};
  }
  // Nothing is frozen at this point, so the network is the only thing left to ask about. "release"
  // takes no alert ID, since isolation concerns the whole PC.
  if (isolated(a))
    return {"", d + "\nYour PC is isolated from the network (VEQ's own alerts still get out).\n\nYes = Restore the "
                    "internet now (only if you're sure)\nNo = Keep it isolated",
            p::kMbYesNo | p::kMbIconStop, {"release"}, {}};
  // Without a program path there is nothing that could be trusted, so the popup only informs.
  if (a.Kind == "decoy-retired" || !a.Process || a.Process->Image.empty())
    return {"", d, p::kMbOk | p::kMbIconInformation, {}, {}};
  // If trust can't be given for good, "--once" goes into the command and the label says "just this
  // once". As above, both must come from the same value.
  const bool forGood = trust::ForGood(a);
  const Args trustArgs = forGood ? Args{"trust", a.ID} : Args{"trust", "--once", a.ID};
  if (a.Kind != "defender") {
    const std::string yes = forGood ? "Yes = It's mine: trust it for this, no more alerts about it\n"
                                    : "Yes = It's mine (just this once: " + trust::Rules(a).reason + ")\n";
    // The stop icon appears for a critical alert or an unsigned program. A validly signed program
    // in a lesser alert gets the warning icon.
    const std::uint32_t icon = unsigned_(a) || critical(a) ? p::kMbIconStop : p::kMbIconWarning;
    return {"", d + "\nShould " + prog + " be reading " + baitWhat(a) + "?\n\n" + yes + std::string(kKeepAlerting) +
                    warnings(a),
            p::kMbYesNo | icon, trustArgs, {}};
  }
  // The defender question is about a change and not about reading, so it has its own wording and
  // leaves out the warnings about stealers.
  const std::string yes = forGood ? "Yes = It was me: trust " + prog + " for this, no more alerts about it\n"
                                  : "Yes = It was me (just this once)\n";
  return {"", d + "\nDid you (or an app you allowed) make this change?\n\n" + yes + std::string(kKeepAlerting),
          p::kMbYesNo | (critical(a) ? p::kMbIconStop : p::kMbIconWarning), trustArgs, {}};
}

}  // namespace

// Each line written here ends in a line break, so the "\n" that decide puts in front of its own
// text makes a blank line between facts and question. Parts that the alert doesn't have are left
// out.
std::string Details(const alerts::Alert& a) {
  std::string out = sentence(a.Summary) + "\n";
  if (a.Process) {
    const auto& pr = *a.Process;
    out += fmt::format("\nProgram: {} (pid {})\n", alerts::Visible(a.ExeName()), pr.PID);
    if (!pr.Image.empty()) out += alerts::Visible(pr.Image) + "\n";
    std::string sig = pr.Signature.String();
    // A valid signature vouches for the file on disk, not for code put into its memory. Without
    // this addition the line would seem to clear the program.
    if (a.Kind == "miner" && pr.Signature.Valid) sig += ". The file itself is genuine: the miner is hiding inside it";
    out += "Signature: " + sig + "\n";
    if (pr.Origin) out += alerts::Visible(pr.Origin->Line(pr.Image)) + "\n";
    if (pr.Hosted) out += pr.Hosted->Line() + "\n";
    // Two or more parents are shown as a chain. A single parent is named only while it is still
    // running, and without parents the line is left out.
    if (pr.Parents.size() > 1)
      out += "Started by: " + alerts::StartChain(&pr, a.ExeName()) + "\n";
    else if (pr.Parents.size() == 1 && !pr.Parents[0].Exited)
      out += "Started by: " + alerts::Visible(alerts::baseName(pr.Parents[0].Image)) + "\n";
    for (const auto& l : alerts::SecurityLines(&pr)) out += l + "\n";
  }
  for (const auto& b : a.Baits) out += fmt::format("\nIt {}: {}\n{}\n", accessVerb(b.Access), b.Name, b.Path);
  if (a.Mine)
    for (const auto& l : a.Mine->Lines()) out += l + "\n";
  if (!a.Actions.empty()) {
    out += "\nWhat VEQ did:\n";
    // A failed action is listed with its reason, so the user doesn't take it for done.
    for (const auto& r : a.Actions) {
      if (r.OK)
        out += "✓ " + config::Done(r.Action, r.Detail) + "\n";
      else
        out += "✗ Couldn't " + config::Verb(r.Action) + ": " + r.Detail + "\n";
    }
  }
  if (a.Learning) out += "\nLearning mode: nothing was blocked. Review with `veq learn`.\n";
  return out;
}

// The local p hides the namespace alias of the same name, so p.title is the popup's field.
Popup Decide(const alerts::Alert& a) {
  Popup p = decide(a);
  p.title = "VEQ: " + a.Title;
  return p;
}

void ShowPopup(const alerts::Alert& a, const std::string& cli) {
  const Popup p = Decide(a);
  const int answer = messageBox(p.title, p.text, p.style);
  // In front of "::" the compiler looks only for namespaces and types, so p::kIdYes still means
  // the platform's constant although a popup named p is in scope. Any answer other than Yes or No
  // leaves run null, and nothing is started.
  const Args* run = answer == p::kIdYes ? &p.yes : answer == p::kIdNo ? &p.no : nullptr;
  if (!run || run->empty() || cli.empty()) return;
  (void)RunElevated(cli, *run);  // declined or failed: the alert waits for an answer elsewhere
}

// The command line is passed as one string, so each argument is quoted before joining. Otherwise
// an argument with a space would arrive as two.
Status RunElevated(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  for (const auto& a : args) quoted.push_back(codec::QuoteCommandArg(a));
  return p::ShellRunAsNoWait(exe, str::Join(quoted, " "));
}

// Puts the box in front of other windows whatever style the caller chose, since a question about a
// frozen program shouldn't open unseen behind them.
int messageBox(const std::string& title, const std::string& text, std::uint32_t style) {
  return p::ShowMessageBox(title, text, style | p::kMbSetForeground | p::kMbTopmost);
}

}  // namespace veq::notify
