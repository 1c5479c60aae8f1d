// The Setup group's install, configure and uninstall: the choices as one set of install options
// (from the flags, or kept from the settings), the install and uninstall steps under the step
// runner, the done card and the canary reminder.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "baits/availability.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/phone_cmds.h"
#include "cli/selftest.h"
#include "config/state.h"
#include "install/app.h"
#include "install/install.h"
#include "install/steps.h"
#include "install/sync.h"
#include "platform/account.h"
#include "platform/broadcast.h"
#include "razariraz/catalog.h"
#include "ui/form.h"
#include "ui/steps.h"
#include "ui/wizard.h"
#include "undo/system.h"
#include "ui/style.h"
#include "ui/theme.h"
#include "baits/waiting.h"

namespace veq::cli {
namespace detail {

namespace {

// Printed only on paths that return before the step runner starts, which is what makes the second
// sentence true. Don't use it after RunSteps.
constexpr std::string_view kCancelled = "Cancelled. Nothing was changed.";
constexpr std::string_view kNtfyExample = "echo my-pc-alerts-7f3a | veq install --yes --ntfy-topic";

// Tests can put their own system in the options. The result is a reference, so that object has to
// outlive its use.
undo::System& undoSystem(const Run& run) {
  return run.opts && run.opts->UndoSystem ? *run.opts->UndoSystem : undo::WindowsSystem();
}

// Used both to check a topic and to store it, so what was checked is exactly what gets saved. The
// server is always the default one.
config::PhoneConfig ntfyPhone(std::string_view topic) {
  config::PhoneConfig p;
  p.Kind = "ntfy";
  p.Ntfy.Server = std::string(config::DefaultNtfyServer);
  p.Ntfy.Topic = std::string(topic);
  return p;
}

Status runInstall(Run& run, bool customize, const InstallFlags& f);

}  // namespace

// Lists the features the command line left undecided, for the tour to offer later. Deciding
// against a feature counts as deciding: `--clippers=false` sets setClippers, so "clipboard" isn't
// offered again.
std::vector<std::string> tourLeft(const InstallFlags& f) {
  std::vector<std::string> out;
  if (f.ntfyTopic.empty()) out.push_back("phone");
  if (!f.setClippers) out.push_back("clipboard");
  if (!f.setMiners) out.push_back("miners");
  if (f.razariraz.empty()) out.push_back("razariraz");
  if (!f.setUpdate) out.push_back("updates");
  return out;
}

// Builds the options for `install --yes` from the flags. The settings and secrets are null when
// they couldn't be loaded, and from them come only the custom baits, the phone channel and whether
// there is a tour.
install::Options flagsOptions(const InstallFlags& f, const config::Config* settings, const config::Secrets* secrets,
                              const std::vector<baits::Availability>& plan) {
  install::Options o;
  // Blank entries are dropped, so `--baits " "` leaves the set empty and means the same as not
  // giving the flag: the recommended baits.
  std::set<std::string> wanted;
  for (const auto& b : f.baits)
    if (auto id = std::string(str::TrimSpace(b)); !id.empty()) wanted.insert(id);
  // Walks the plan and not the flag's list, so the result has the plan's order, no repeats, and
  // nothing that isn't available on this PC, even if it was named.
  for (const auto& a : plan) {
    if (!a.Available) continue;
    if (wanted.empty() ? a.Spec.Default : wanted.contains(a.Spec.ID)) o.Baits.push_back(a.Spec.ID);
  }
  // Custom baits can't be named by a flag, so they are carried over from the settings. Entries
  // without a path aren't custom ones.
  if (settings)
    for (const auto& b : settings->Baits)
      if (!b.Path.empty()) o.CustomBaits.push_back(b.Path);
  o.Preset = f.preset;
  o.LearningDays = f.learning;
  // A topic given now replaces the whole phone channel. Otherwise the saved one is passed on, so
  // that a second install without the flag doesn't drop it.
  if (!f.ntfyTopic.empty()) o.Phone = ntfyPhone(f.ntfyTopic);
  else if (secrets) o.Phone = secrets->Phone;
  o.PhoneMinTier = "warn";
  o.CanaryEmail = f.canaryEmail;
  o.CleanRecent = true;
  // Unlike the switches below, this is copied whether or not the flag was given. setUpdate matters
  // only to tourLeft.
  o.AutoUpdate = f.autoUpdate;
  // These are set only when the flag was given. Left unset they mean "as it is, off on a first
  // install", which a plain false couldn't express.
  if (f.setClippers) o.ClipboardBait = f.clippers;
  if (f.setMiners) o.MinerTrap = f.miners;
  // The empty fallback is not reached through installCmd, because checkInstallFlags has already
  // refused text that doesn't parse.
  if (!f.razariraz.empty()) {
    auto cats = razariraz::ParseCategories(f.razariraz);
    o.RazAriraz = cats ? *cats : std::vector<std::string>{};
  }
  if (f.setUndo) o.Undo = f.undo;
  // The tour belongs to a first install only. Otherwise it stays unset, which differs from the
  // present but empty list that runInstall uses after the wizard.
  if (!settings) o.Tour = tourLeft(f);
  return o;
}

// Refuses bad flags before runInstall asks for administrator rights or changes anything. The same
// parsers run again when the options are built, and can then count on good input.
Status checkInstallFlags(Run& run, const InstallFlags& f) {
  // Only turning the undo on needs support from the system. `--undo=false` has to work on any PC.
  if (f.setUndo && f.undo)
    if (auto s = undoSystem(run).Supported(); !s) return Fail(undo::ErrUnsupported());
  if (!f.razariraz.empty())
    if (auto cats = razariraz::ParseCategories(f.razariraz); !cats) return Fail(cats.error());
  // Checked only when the flag was used, so that an ordinary install without a phone topic isn't
  // turned away for an empty one.
  if (f.ntfyFromInput) {
    if (auto s = ntfyPhone(f.ntfyTopic).Check(false); !s) return Fail(s.error());
  }
  return {};
}

namespace {

// Replaces f.ntfyTopic with the first line of standard input. A value on the command line is
// accepted by the parser only so that it can be refused here with an explanation.
Status readNtfyTopic(Run& run, InstallFlags& f) {
  // The topic is the secret of the phone channel: a command line is readable by every account of
  // the PC (and kept in shell history), so it comes on standard input, in this window.
  if (!f.ntfyTopic.empty())
    return Fail(exitf("--ntfy-topic takes no value: the topic is a secret, and every account on this PC can read a "
                      "command line. Give it on standard input instead, e.g.\n  {}",
                      kNtfyExample));
  // Has to come before the read: input taken here would be lost if the command then went on in
  // another, elevated window.
  if (!elevatedNow(run))
    return Fail("--ntfy-topic reads a secret, which isn't passed on to another window: run it from an administrator "
                "terminal");
  const auto& ops = setupOps(run);
  std::string line;
  if (ops.stdinTerminal()) {
    fmt::print("ntfy topic: ");
    // The prompt has no newline, so without the flush it could stay in the buffer while fgets is
    // already waiting.
    std::fflush(stdout);
    char buf[1024];
    // At most 1023 characters are taken. At the end of input the line stays empty and is reported
    // below as a missing topic.
    if (std::fgets(buf, sizeof buf, stdin)) line = buf;
  } else {
    auto bytes = ops.readStdin(kStdinLimit + 1);
    if (!bytes) return Fail(bytes.error());
    // Only the first line counts. Without a newline find gives npos, and substr then takes
    // everything.
    line = bytes->substr(0, bytes->find('\n'));
  }
  // The trim matters for `echo topic | veq ...`, where the command prompt passes on the space
  // before the bar and the line end as well.
  f.ntfyTopic = std::string(str::TrimSpace(line));
  if (f.ntfyTopic.empty())
    return Fail(exitf("--ntfy-topic found no topic on standard input, e.g.\n  {}", kNtfyExample));
  return {};
}

}  // namespace

// Names the strongest critical action only, so the order of the checks is the ranking. With both
// isolate and freeze in the list it says the PC is cut off the network. No entry, or an empty
// list, means VEQ only alerts.
std::string responseLine(const config::Config& settings) {
  auto it = settings.Responses.find("critical");
  if (it == settings.Responses.end() || it->second.empty()) return "alerts only, never acts";
  const auto& a = it->second;
  if (config::Has(a, config::ActIsolate)) return "critical: frozen, PC cut off the network";
  if (config::Has(a, config::ActKill)) return "critical: killed";
  // Must stay ahead of the check for freeze alone, which would also match this pair and hide the
  // blocked internet access.
  if (config::Has(a, config::ActFreeze) && config::Has(a, config::ActBlockProgram))
    return "critical: frozen and cut off the internet";
  if (config::Has(a, config::ActFreeze)) return "critical: frozen";
  // Reached when the list isn't empty but holds none of isolate, kill or freeze.
  return "critical: blocked";
}

// Builds the card from its arguments and the current time, without loading anything itself. A null
// state counts as no baits planted and null secrets as no phone, so the card still renders when
// one of them couldn't be read.
std::string renderDoneCard(const config::Config& cfg, const config::State* state, const config::Secrets* secrets,
                           bool first, int termWidth, bool pathReachesTerminals) {
  // Two columns narrower than the terminal and never wider than 84: a terminal of 80 gives 78, one
  // of 120 gives 84.
  const int W = std::min(84, termWidth - 2);
  const auto faint = [](std::string_view t) { return ui::FaintStyle.Render(t); };
  const auto cmd = [](std::string_view t) { return ui::CmdStyle.Render(t); };
  // Counts each bait that isn't retired, whatever else its status says. Waiting baits are reported
  // next to the number.
  int planted = 0;
  if (state)
    for (const auto& [id, b] : state->Baits)
      if (b.Status != "retired") ++planted;
  std::string waiting;
  if (auto names = baits::WaitingNames(state); !names.empty())
    waiting = faint(fmt::format("  ·  {} more waiting (veq doctor)", names.size()));
  ui::Rows rows;
  if (!cfg.User.Name.empty()) rows.push_back({"Protects", cfg.User.Name + faint("  ·  " + cfg.User.Profile)});
  rows.push_back({"Baits", fmt::format("{} planted, watched by Windows' own file auditing", planted) + waiting});
  rows.push_back({"Response", cfg.PresetName() + faint("  ·  ") + responseLine(cfg)});
  // Shown only while learning is running and the settings are ones it makes a difference to.
  // Otherwise the row would announce something without effect.
  if (cfg.Learning(Now()) && cfg.LearningMatters())
    rows.push_back({"Learning", ui::Until(cfg.LearningUntil) + faint("  ·  critical threats are stopped meanwhile")});
  // Off and unreadable look the same here, and both point to `veq configure`.
  if (secrets && secrets->Phone.Enabled()) rows.push_back({"Phone", secrets->Phone.Describe()});
  else rows.push_back({"Phone", faint("off  ·  ") + cmd("veq configure")});
  if (cfg.ClipboardBait || cfg.MinerTrap)
    rows.push_back({"Also catches", cfg.ClipboardBait && cfg.MinerTrap ? "clippers and hidden crypto miners"
                                    : cfg.ClipboardBait                ? "clippers"
                                                                       : "hidden crypto miners"});
  if (cfg.Undo.On) rows.push_back({"Ransomware undo", "on" + faint("  ·  ") + undoSettingsLine(cfg.Undo)});
  // Saved ids that the catalog doesn't know are skipped, so the list may be shorter than the saved
  // one.
  if (cfg.RazAriraz.On) {
    std::vector<std::string> names;
    for (const auto& id : cfg.RazAriraz.Categories)
      if (const auto* c = razariraz::CategoryByID(id)) names.push_back(str::ToLower(c->Name));
    rows.push_back({"RazAriraz", "blocks " + str::Join(names, ", ")});
  }
  rows.push_back({"Updates", cfg.AutoUpdate ? "automatic" + faint("  ·  signed releases only")
                                            : "manual" + faint("  ·  ") + cmd("veq update")});
  // The inner width is W - 6: one border column and two padding columns on each side. A card of 84
  // leaves 78 for the text. If the padding below changes, both uses of this number must follow.
  const std::string content = str::Join(
      {ui::OKStyle.Bold().Render("✓ ") + ui::TitleStyle.Render(first ? "You're protected." : "All set. You're protected."),
       "", ui::WrapHanging(ui::KV(rows), W - 6), "",
       ui::Cmd({{"veq test", "watch it catch a harmless fake stealer"},
                {"veq", "live dashboard: health and alerts"},
                {"veq doctor", "check that everything is armed"}}),
       "",
       ui::Callout("Don't open the bait files yourself: that counts as a read. To look at one safely: " +
                       cmd("veq bait show <id>"),
                   W - 6)},
      "\n");
  const std::string card =
      ui::Style().Border(ui::RoundedBorder()).BorderForeground(ui::OK).Padding(1, 2).Width(W).Render(content);
  const std::string where = pathReachesTerminals ? "New terminal windows have the veq command on their PATH."
                                                  : "veq is on the machine model's Path, not on a Linux shell's PATH.";
  // The note stands under the card, not in it. It is wrapped first and then indented by two
  // columns, and termWidth - 3 leaves the room for that indent.
  std::string note;
  for (const auto& line : ui::SplitLines(ui::Wrap(where, termWidth - 3))) note += "\n" + faint("  " + line);
  return card + note;
}

namespace {
// The forms' console: the one tests give, else the process's own.
ui::ProgramOptions console(const Run& run) { return {.terminal = run.opts ? run.opts->Console : nullptr}; }
}  // namespace

// Returns an account name, or an empty string when there are no accounts, which the caller takes
// as "keep the person already found". Whoever ends up first in the list is both the answer when
// nobody can be asked and the preselected choice.
Result<std::string> personToProtect(Run& run, bool yes) {
  auto people = platform::Accounts();
  if (people.empty()) return std::string();
  // Moves the person who ran sudo to the front and keeps the others in order: ann, bob, cy with
  // SUDO_USER=bob becomes bob, ann, cy. A name without an account changes nothing.
  if (const char* su = std::getenv("SUDO_USER"); su && *su)
    std::ranges::stable_partition(people, [&](const platform::Account& a) { return str::EqualFold(a.name, su); });
  if (yes || people.size() == 1 || !terminal(run)) return people.front().name;
  std::vector<ui::Option> options;
  // The label shows the profile folder too, but the value handed back is the bare name, which
  // runInstall gives to install::Person.
  for (const auto& a : people) options.push_back({a.name + ui::FaintStyle.Render("  " + a.profile), a.name});
  return ui::AskChoice("Whom should Vequell protect?",
                       "VEQ runs as the system account here. Choose the person whose files the baits sit among "
                       "(one account for now).",
                       std::move(options), people.front().name, console(run));
}

// Runs after a finished install. A no, a cancelled form and a form that fails all end in the hint
// and in success, so they can't turn the install into a failure. If the test does run, its status
// becomes the command's.
Status safeTestOffer(Run& run, const std::function<Status()>& test) {
  fmt::print("\n");
  // Pushes out what was printed so far before the form takes over the terminal, so that the order
  // on screen stays right.
  std::fflush(stdout);
  auto yes = ui::AskYesNo({.Title = "Want to see it catch something?",
                           .Description = "A harmless copy of VEQ in your Temp folder reads a bait, the way a stealer "
                                          "would.\nYou'll watch it get frozen and see the alert popup. Nothing leaves "
                                          "your PC.",
                           .Yes = "Run the safe test",
                           .No = "Not now",
                           .Start = true},
                          console(run));
  if (yes && *yes) {
    fmt::print("\n");
    return test();
  }
  fmt::print("{}\n", ui::Hint("Any time:", "veq test"));
  return {};
}

namespace {

// Loads everything afresh, so the card shows what the steps really saved and not what was asked
// for. If the settings can't be read a plain line replaces the card, as the install itself has
// succeeded by then.
std::string doneCard(bool first) {
  auto cfg = config::LoadConfig();
  if (!cfg) return ui::OKStyle.Render("✓") + " Vequell is installed.";
  auto st = config::LoadState();
  auto sec = config::LoadSecrets();
  return renderDoneCard(*cfg, st ? &*st : nullptr, sec ? &*sec : nullptr, first, ui::Width(),
                        platform::PathReachesTerminals());
}

// Serves both install and configure. It settles in turn whose account is protected, what is
// already set up and which options apply, and only then runs the steps. Each cancel before that
// returns success without having run one.
Status runInstall(Run& run, bool customize, const InstallFlags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const Paint p = paintFor(run);
  fmt::print("\n{}\n\n", p.bold("VEQ · setup"));
  std::string user = f.user;
  auto who = install::Person(user);
  if (!who) return Fail(who.error());
  // Asks only when no account was named and the one found is the system account, which has no
  // personal files for baits to sit among.
  if (user.empty() && who->User.SID == platform::kLocalSystemSid.str()) {
    auto chosen = personToProtect(run, f.yes);
    if (!chosen && ui::IsAborted(chosen.error())) {
      fmt::print("{}\n", p.muted(kCancelled));
      return {};
    }
    if (!chosen) return Fail(chosen.error());
    if (!chosen->empty()) {
      user = *chosen;
      // Looked up again because the plan and the wizard below work from who->User. With the old
      // value they would still place baits for the system account.
      who = install::Person(user);
      if (!who) return Fail(who.error());
    }
  }
  auto settings = config::LoadConfig();
  // Settings that don't load count as a first install. This decides the headings and whether there
  // is a tour.
  const bool first = !settings;
  auto plan = baits::Plan(install::OurBaits(who->User.SID), who->User);
  auto secrets = config::LoadSecrets();
  // These point into the locals above and are null when the load failed, so settings and secrets
  // must not be moved or replaced while the pointers are in use.
  const config::Config* cfg = settings ? &*settings : nullptr;
  const config::Secrets* sec = secrets ? &*secrets : nullptr;
  install::Options opts;
  // --keep-settings needs both --yes and settings to keep. On a first install it falls through to
  // the flags, as the help text promises.
  if (f.yes && f.keep && cfg) {
    opts = ui::KeepOptions({who->User, plan, cfg, sec, false});
  } else if (f.yes) {
    opts = flagsOptions(f, cfg, sec, plan);
  } else {
    if (!terminal(run)) return Fail(exitf("no terminal for the interactive setup; use `veq install --yes`"));
    auto r = ui::RunWizard({who->User, plan, cfg, sec, customize}, console(run));
    if (!r) return Fail(r.error());
    if (!r->proceed) {
      fmt::print("{}\n", p.muted(kCancelled));
      return {};
    }
    opts = std::move(r->options);
    // Present and empty: the tour's step finds nothing left to offer and clears its file.
    if (first) opts.Tour = std::vector<std::string>{};
  }
  // Set after the branches because each of them replaces opts as a whole. The user stays empty
  // when nobody was named or chosen.
  opts.Version = run.opts ? run.opts->Version : "dev";
  opts.User = user;
  fmt::print("\n");
  // When a step fails its status is returned at once, so the done card never claims protection
  // after an unfinished setup.
  if (auto st = ui::RunSteps(first ? "Setting up Vequell" : "Updating your setup", install::Steps(opts)); !st)
    return st;
  fmt::print("\n{}\n", doneCard(first));
  // Skipped with --yes and without a terminal, where nobody could answer the question.
  if (!f.yes && terminal(run)) return safeTestOffer(run, [&run] { return runTest(run, selfTestOps(run)); });
  return {};
}

Status uninstall(Run& run, bool purge, bool yes, bool fromApp) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const Paint p = paintFor(run);
  fmt::print("\n{}\n\n", p.bold("VEQ · uninstall"));
  // Without a terminal there is no question and the uninstall goes ahead, just as with --yes.
  if (!yes && !run.assumeYes && terminal(run)) {
    std::string description =
        "Removes the service, every bait and any network blocks, and puts Windows' audit setting\nback the way it was.";
    if (!purge) description += "\nYour alert history is kept (add --purge to delete it too).";
    if (!ask(run, "Uninstall Vequell?", description, "Uninstall")) {
      fmt::print("{}\n", p.muted(kCancelled));
      return {};
    }
    fmt::print("\n");
  }
  // Has to happen before the steps. The result is ignored on purpose, since a failure here
  // shouldn't keep VEQ from being removed.
  if (fromApp) (void)install::SpareCallingApp();
  const auto links = install::CanaryLinks();  // the secrets are gone after the steps
  if (auto st = ui::RunSteps("Removing Vequell", install::UninstallSteps(purge)); !st) return st;
  fmt::print("\n{} {}{}\n", p.ok("✓"), p.bold("Vequell is uninstalled."),
             p.muted(" Windows' settings are back to how they were."));
  if (links.empty()) return {};
  // In JSON mode the links travel in the result's details, because loose lines of text would break
  // the output for whoever parses it.
  if (run.jsonMode) {
    run.setOrderedDetails(nlohmann::ordered_json{{"canaryLinks", links}});
    return {};
  }
  fmt::print("\n{} Your canary tokens still alert until you turn them off. Open each link (and keep them to "
             "yourself):\n",
             p.warn("!"));
  for (const auto& l : links) fmt::print("  {}\n", l);
  return {};
}

}  // namespace

// Registers the flags now and returns the action to run after parsing. CLI11 writes into the
// InstallFlags later, when this function has long returned, so they live in a shared_ptr that the
// returned function keeps alive.
std::function<Status()> installCmd(CLI::App& cmd, Run& run) {
  auto f = std::make_shared<InstallFlags>();
  cmd.add_flag("-y,--yes", f->yes, "non-interactive: use defaults and flags");
  cmd.add_option("--user", f->user,
                 "the account to protect (default: the person at this computer; once set up, VEQ keeps protecting "
                 "the same account unless this names another)");
  cmd.add_option("--preset", f->preset, "alert | balanced | strict");
  cmd.add_option("--learning", f->learning,
                 "learning mode days, 0 = respond fully right away (only changes something with strict)");
  cmd.add_option("--canary-email", f->canaryEmail, "create canary tokens that email this address");
  // expected(0, 1) makes the value optional: the bare flag parses and reads standard input, while
  // a typed value gets as far as readNtfyTopic's refusal.
  auto* ntfy = cmd.add_option("--ntfy-topic", f->ntfyTopic,
                              "send phone alerts to an ntfy.sh topic, read from standard input (a secret: never on "
                              "the command line)")
                   ->expected(0, 1);
  cmd.add_option("--baits", f->baits, "bait IDs to plant (default: recommended); see `veq bait catalog`")
      ->delimiter(',');
  // The {true} is what the bare flag stands for, and it lets `=false` be given too. The returned
  // option is kept so that its count can tell later whether the flag was there at all.
  auto* autoUpdate = cmd.add_flag("--auto-update{true}", f->autoUpdate,
                                  "install new signed releases automatically (--auto-update=false to turn off)");
  auto* clippers = cmd.add_flag("--clippers{true}", f->clippers,
                                "detect clippers with the clipboard bait (--clippers=false to turn it off; not given: "
                                "as it is, off on a first install)");
  auto* miners = cmd.add_flag("--miners{true}", f->miners,
                              "detect hidden crypto miners with the miner trap (--miners=false to turn it off; not "
                              "given: as it is, off on a first install)");
  auto* undoFlag = cmd.add_flag("--undo{true}", f->undo,
                                "ransomware undo: keep copies of your files to restore after a catch; uses disk space "
                                "(--undo=false to turn it off; not given: as it is, off on a first install)");
  cmd.add_option("--razariraz", f->razariraz,
                 "block sites with RazAriraz: lists, comma-separated "
                 "(malware,ads,telemetry,adult,gambling,social,piracy,bypass), \"default\" (malware,ads), \"all\" or "
                 "\"off\" (not given: as it is, off on a first install)");
  cmd.add_flag("--keep-settings", f->keep,
               "with --yes, when VEQ is already installed: repair or upgrade it and keep every setting (the other "
               "flags then only count on a first install)");
  cmd.footer(
      "Examples:\n  veq install\n  veq install --yes --preset balanced\n  veq install --yes --preset strict "
      "--learning 3\n  echo veq-k7m2p9x4qa | veq install --yes --ntfy-topic\n  veq install --yes --auto-update=false\n  veq install --yes "
      "--clippers --miners\n  veq install --yes --razariraz=malware,ads\n  veq install --yes --keep-settings\n  veq "
      "install --yes --keep-settings --user alex");
  return [f, &run, autoUpdate, clippers, miners, undoFlag, ntfy]() -> Status {
    // Works on a copy, so the topic read from input and the set marks don't end up in the parsed
    // flags.
    InstallFlags flags = *f;
    if (ntfy->count() > 0) {
      flags.ntfyFromInput = true;
      if (auto s = readNtfyTopic(run, flags); !s) return s;
    }
    // The value alone can't tell `--clippers=false` from no flag, as both may read false. The
    // count can, and the difference is between turning a feature off and leaving it as it is.
    flags.setUpdate = autoUpdate->count() > 0;
    flags.setClippers = clippers->count() > 0;
    flags.setMiners = miners->count() > 0;
    flags.setUndo = undoFlag->count() > 0;
    if (auto s = checkInstallFlags(run, flags); !s) return s;
    return runInstall(run, false, flags);
  };
}

// Runs the same path with customize on. The default flags don't contain --yes, so it goes through
// the wizard and fails when there is no terminal.
std::function<Status()> configureCmd(CLI::App&, Run& run) {
  return [&run]() -> Status { return runInstall(run, true, InstallFlags{}); };
}

std::function<Status()> uninstallCmd(CLI::App& cmd, Run& run) {
  // Holds purge, yes and from-app in that order, the order in which uninstall takes them.
  // make_shared starts them all as false, and sharing keeps them alive until CLI11 fills them in.
  auto f = std::make_shared<std::array<bool, 3>>();
  cmd.add_flag("--purge", (*f)[0], "also delete alert history and logs");
  cmd.add_flag("-y,--yes", (*f)[1], "don't ask for confirmation");
  // The empty group keeps this flag out of the help text, as it is meant for the app and not for
  // people.
  cmd.add_flag("--from-app", (*f)[2], "asked for in the VEQ app (which stays open to show what's left to do)")
      ->group("");
  return [f, &run]() -> Status { return uninstall(run, (*f)[0], (*f)[1], (*f)[2]); };
}

// Takes the creation time along with the pid because Windows reuses process ids: only the pair
// tells the process meant from a later one with the same number.
Status deleteAfterExit(Run& run) {
  const auto& a = run.positionals;
  if (a.size() != 3) return Fail("usage: delete-after-exit <pid> <creation time> <folder>");
  std::uint32_t pid = 0;
  std::int64_t created = 0;
  // stoul and stoll throw both for text that isn't a number and for one that is out of range.
  // Catching here turns either into an ordinary error before anything is deleted.
  try {
    pid = static_cast<std::uint32_t>(std::stoul(a[0]));
    created = std::stoll(a[1]);
  } catch (const std::exception&) {
    return Fail("delete-after-exit: a number was expected");
  }
  return install::DeleteWhenFree(a[2], pid, created);
}

}  // namespace detail
}  // namespace veq::cli
