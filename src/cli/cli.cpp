/*
 * Turns a command line into one action and an exit code. Execute picks out --yes and --json, then
 * parseAndRun registers the commands with a CLI11 parser, checks the words itself for unknown
 * commands and help, parses, and runs the command that was named. With no command it shows the
 * welcome page or the dashboard. The Command list made at registration feeds both the dispatch and
 * the root's help page. One Run object is shared by the parser, the actions and Execute, and
 * errors travel back up to Execute, which reports them.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/autopsy_cmds.h"
#include "cli/clipboard_cmds.h"
#include "cli/doctor_cmd.h"
#include "cli/internal.h"
#include "cli/phone_cmds.h"
#include "cli/razariraz_cmds.h"
#include "cli/selftest.h"
#include "platform/console.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace veq::cli {

// An Error only in type: it unwinds the command like a failure, but Execute recognises its code,
// prints no message and returns 0.
Error errContinuedElevated() { return Error("continued in the administrator window", codes::kContinuedElevated); }

namespace detail {
// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "✗ " is 4
// bytes long and gives 2. Wide and combining characters count as one each, so for those the result
// isn't the true column count.
std::size_t displayWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
// The colour is reset right after the mark, so the message itself keeps the terminal's normal
// style.
std::string failLine(std::string_view message, bool colours) {
  return fmt::format("\n{}{}\n", colours ? "\x1b[1;31m✗ \x1b[0m" : "✗ ", message);
}
}  // namespace detail

namespace {

struct Group {
  std::string_view id, title;
};
// The order here is the order of the sections on the root's help page. A command whose group
// matches none of these ids doesn't appear there.
constexpr Group kGroups[] = {
    {"main", "Everyday"}, {"respond", "When something trips"}, {"setup", "Setup"}, {"machine", "This machine"}};

// One registered command as the root's help page lists it.
struct Command {
  std::string group;  // "" for hidden commands
  std::string name, args, description;
  // Points into the parser, which owns the subcommand, so a Command mustn't be used after the
  // CLI::App is gone.
  CLI::App* app = nullptr;
  // Empty at first for commands from kCommands: their builder needs the subcommand to exist, so
  // the action is filled in right after registration.
  std::function<Status()> run;
};

// Builds the page from `cmds` instead of the parser, since the parser's own groups don't tell the
// sections apart or say which commands are hidden.
std::string rootHelp(const std::vector<Command>& cmds, int width) {
  std::string out = fmt::format("\n VEQ · {}\n\n", str::ToLower(kTagline));
  out += ui::WrapHanging(" Plants fake passwords, wallets and app data that honest software has no reason to read. "
                         "When something goes for them, VEQ freezes it, cuts its internet and tells you.",
                         width) +
         "\n";
  // One column for every group, so that the texts line up down the page.
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& c : cmds)
    if (!c.group.empty()) all.emplace_back("veq " + c.name + c.args, c.description);
  const int column = detail::nameColumn(all);
  for (const auto& g : kGroups) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : cmds)
      if (c.group == g.id) rows.emplace_back("veq " + c.name + c.args, c.description);
    // The shared column is passed in, so a section with short names lines up with the longest name
    // on the page. Sections without commands print no title.
    if (!rows.empty()) out += fmt::format("\n {}\n{}", g.title, detail::twoColumns(rows, 3, width, column));
  }
  out += "\n" +
         ui::WrapHanging(" Run veq on its own for the live dashboard, and veq <command> --help for details.", width) +
         "\n\n";
  return out;
}

std::string renderWelcome(int width) {
  std::string out = fmt::format("\n VEQ · {}\n\n", str::ToLower(kTagline));
  out += " Not set up yet. Here's what it does:\n\n";
  static constexpr std::pair<std::string_view, std::string_view> kHalves[] = {
      {"Plants fake passwords, wallets and app data", "that nothing legitimate ever reads"},
      {"Watches them with Windows' own file auditing", "no driver, no scanning, no slowdown"},
      {"Freezes whatever takes the bait", "and cuts its internet before your real data leaves"},
  };
  for (const auto& [a, b] : kHalves) out += ui::WrapHanging(fmt::format("  › {}, {}", a, b), width) + "\n";
  return out;
}

// The welcome page; on a console it offers the guided setup at once.
Status welcome(Run& run, const std::function<Status()>& install) {
  fmt::print("{}", renderWelcome(ui::Width()));
  // Without a console there is nobody to ask, and --yes doesn't count as consent to install from
  // here: both just print the command to run.
  if (!detail::terminal(run) || run.assumeYes) {
    fmt::print("\n Install with veq install\n");
    return {};
  }
  if (detail::ask(run, "Set it up now?", "A few questions, then a review before anything changes.", "Set it up")) {
    // An elevated copy runs the setup itself, not this page again.
    run.args = {run.args.empty() ? "veq" : run.args.front(), "install"};
    return install();
  }
  fmt::print(" Whenever you're ready: veq install\n");
  return {};
}

// Decides whether the window would vanish with the program. That is so when Explorer started it,
// as with a double-click, or when --elevated-pause asks for it. If the process list can't be read,
// or this process or its parent isn't in it, the answer is no, so a script is not left hanging.
bool shouldPause(const Run& run) {
  for (const auto& a : run.args)
    if (a == "--elevated-pause") return true;
  auto snap = procinfo::Snapshot();
  if (!snap) return false;
  auto self = snap->find(platform::CurrentProcessId());
  if (self == snap->end()) return false;
  auto parent = snap->find(self->second.PPID);
  std::string name = parent == snap->end() ? "" : parent->second.Exe;
  return str::EqualFold(name, "explorer.exe");
}

void pause() {
  fmt::print("\n \x1b[2mPress Enter to close this window…\x1b[0m");
  // The prompt has no newline at its end, so it could stay in the buffer while the read below
  // blocks.
  std::fflush(stdout);
  platform::ReadLineFromStdin();
}

// The command a line's words name: the deepest one reached, and the first word that should have
// named a command but names none.
struct Named {
  // commandNamed starts this at the root, so it is not null in what that function returns.
  const CLI::App* cmd = nullptr;
  std::string unknown;
};

// Walks the words before the real parse, going one command deeper at each match. "bait list" goes
// from the root to bait and then to its list command. "bogus" matches nothing at the root, which
// takes no words of its own, so it comes back as `unknown` with cmd still at the root.
Named commandNamed(const CLI::App& root, const std::vector<std::string>& words) {
  Named n{&root, ""};
  bool valueDue = false;  // the word before was a switch that takes a value
  for (const auto& w : words) {
    if (w.starts_with("-")) {
      // The switch is looked up on the deepest command reached so far. One written as --name=value
      // already carries its value, so the word after it is read as usual.
      const auto* opt = w.find('=') == std::string::npos ? n.cmd->get_option_no_throw(w) : nullptr;
      valueDue = opt && opt->get_items_expected_max() > 0;
      continue;
    }
    // Reads the flag and clears it in one go, so that just one word is skipped as the value.
    if (std::exchange(valueDue, false)) continue;
    auto subs = n.cmd->get_subcommands([&](const CLI::App* a) { return a->check_name(w); });
    if (!subs.empty()) {
      n.cmd = subs.front();
      continue;
    }
    // A command that takes no words of its own wants one of its commands here.
    const bool wantsCommand = !n.cmd->get_subcommands({}).empty() && !n.cmd->get_allow_extras() &&
                              n.cmd->get_options([](const CLI::Option* o) { return !o->nonpositional(); }).empty();
    // Words after a command that has positional arguments, accepts extras or has no commands below
    // it are its own, and are left for the parser to judge.
    if (wantsCommand) {
      n.unknown = w;
      return n;
    }
  }
  return n;
}

// Gives an answer that fits the place: at the root, "bogus" with no close match gives: unknown
// command "bogus" (veq --help lists every command). Below the root the message also names the
// command the word was meant for.
Error unknownCommand(const CLI::App& where, const std::string& word, const std::vector<Command>& cmds) {
  std::vector<std::string> names;
  // At the root the names must come from `cmds`: registration puts even hidden commands in the
  // parser group "Commands", so the parser can't tell which to leave out. Deeper down an empty
  // parser group does mark the hidden ones.
  if (!where.get_parent()) {
    for (const auto& c : cmds)
      if (!c.group.empty()) names.push_back(c.name);
  } else {
    for (const auto* s : where.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); }))
      names.push_back(s->get_name());
  }
  std::string path = where.get_name();
  // Goes up through the parents and puts each name in front, which gives the full form the user
  // would type, such as "veq bait".
  for (const CLI::App* up = where.get_parent(); up; up = up->get_parent()) path = up->get_name() + " " + path;
  std::string text = fmt::format("unknown command \"{}\"", word);
  if (where.get_parent()) text += " for " + path;
  if (auto near = detail::nearest(word, names); !near.empty()) text += fmt::format(": did you mean {} {}?", path, near);
  return Error(text + fmt::format(" ({} --help lists {})", path, where.get_parent() ? "its commands" : "every command"));
}

// A command whose parser and action come from its own package's builder.
struct Entry {
  std::string_view group;  // "" for hidden commands
  std::string_view name, args, description;
  // Called during registration, before anything is parsed. It adds its switches to `cmd` and
  // returns the action to run later, so values read from the line are not there yet when it runs.
  std::function<Status()> (*build)(CLI::App& cmd, Run& run);
  std::string_view page = {};  // its own help page's description, when longer than the root's line
};

// In the root help page's order within each group.
const Entry kCommands[] = {
    {"main", "alerts", "", "What touched your baits", detail::alertsCmd},
    {"main", "test", "", "Watch it catch a harmless fake stealer", detail::testCmd},
    {"main", "learn", "", "Trust several of your apps at once", detail::learnCmd},
    {"main", "doctor", "", "Check that everything is armed (--fix repairs)", detail::doctorCmd},
    {"respond", "trust", " <alert-id>", "It's yours: undo everything, stop alerting about it", detail::trustCmd},
    {"respond", "kill", " <alert-id>", "It's malware: end what an alert froze", detail::killCmd},
    {"respond", "resume", " <alert-id>", "Let it run again, without trusting it", detail::resumeCmd},
    {"respond", "release", " [alert-id]", "Undo everything: reconnect, unfreeze, unblock", detail::releaseCmd},
    {"respond", "report", " <alert-id>", "A caught program's full report, as a page in your web browser",
     detail::reportCmd},
    {"respond", "ioc", " <list|webhook-delete|bot-report>",
     "Where a caught program was sending, and shutting its webhook down", detail::iocCmd},
    {"respond", "autopsy", " <alert-id>", "Did it take your real data? Everything VEQ found about a caught program",
     detail::autopsyCmd},
    {"respond", "export-ioc", " <alert-id>", "Write a file of what's safe to share about a caught program",
     detail::exportIOCCmd},
    {"respond", "reports", "", "Every caught program's report, newest first, in your web browser", detail::reportsCmd},
    {"respond", "undo", " [on|off]", "Ransomware undo: copies of your files to restore after a catch",
     detail::undoCmd},
    {"setup", "install", "", "Set it up, or repair it", detail::installCmd,
     "Installs Vequell with a guided setup. Run it again any time to repair or change settings."},
    {"setup", "configure", "", "Change baits, response, phone alerts, updates", detail::configureCmd},
    {"setup", "update", "", "Install the latest signed version", detail::updateCmd},
    {"setup", "bait", " <list|catalog|show|add|rename|replant|remove>", "See, add or remove baits", detail::baitCmd},
    {"setup", "ignore", "", "Programs you trust to touch baits", detail::ignoreCmd},
    {"setup", "preset", " [alert|balanced|strict|custom]", "How VEQ responds when something takes a bait",
     detail::presetCmd},
    {"setup", "instant", " [on|off]", "Freeze readers the moment they open a bait", detail::instantCmd},
    {"setup", "recorder", " [on|off]", "Note who opens your real passwords, cookies and keys, for after a catch",
     detail::recorderCmd},
    {"setup", "agents", " [on|off]", "Trust AI coding agents (Claude Code, Codex, Cursor…) going through your files",
     detail::agentsCmd},
    {"setup", "clipboard", " [on|off|test]", "Detect clippers with a fake wallet address on the clipboard",
     detail::clipboardCmd},
    {"", "notify", "", "", detail::notifyCmd},
    {"", "test-reader", "", "", detail::testReaderCmd},
    {"", "test-miner", "", "", detail::testMinerCmd},
    {"", "signed-by-microsoft", "", "", detail::signedByMicrosoftCmd},
    {"setup", "miners", " [on|off|test]", "Detect hidden crypto miners with a fake mining pool", detail::minersCmd},
    {"setup", "recent", " [on|off]", "Keep baits out of your Recent files", detail::recentCmd},
    {"setup", "tray", " [on|off]", "VEQ's icon in the taskbar's corner", detail::trayCmd},
    {"setup", "open-at-startup", " [on|off]", "Open VEQ's window as you sign in", detail::openAtStartupCmd},
    {"setup", "uninstall", "", "Remove it and every bait, restoring Windows", detail::uninstallCmd},
    {"setup", "razariraz", " [on|off|status]", "Block malware, ads and trackers for every app (DNS filter)",
     detail::razarirazCmd},
    {"setup", "phone", "", "Phone alerts: test, set up, switch off", detail::phoneCmd},
    {"setup", "canary", " [on]", "Canary tokens: baits that email you when someone uses them", detail::canaryCmd},
};

// What the line's switches set; the registered commands' actions hold on to it.
struct Switches {
  bool helpAsked = false;
  bool once = false;     // status --once
  bool console = false;  // service run --console
  std::vector<std::string> helpTopic;
};

// The root with its switches, every command, and the help command (returned).
CLI::App* registerCommands(CLI::App& app, std::vector<Command>& cmds, Switches& sw, Run& run, const Options& opts) {
  app.set_help_flag();  // help is ours: the root's page, or the parser's for a command
  app.add_flag("-h,--help", sw.helpAsked, "help")->group("");
  app.set_version_flag("-v,--version", "Vequell " + opts.Version);
  // Execute has already read --json and --yes from the raw arguments. They are registered here as
  // well so that the parser accepts them.
  app.add_flag("--json", run.jsonMode)->group("");
  app.add_flag("--yes", run.assumeYes)->group("");
  app.add_flag("--elevated-pause")->group("");
  // Lets the root's switches stand after the command, as in "veq doctor --json".
  app.fallthrough();
  // No command at all is allowed, since plain veq has a meaning of its own. Two are not.
  app.require_subcommand(0, 1);

  detail::AddCommand add = [&](std::string group, std::string name, std::string args, std::string description,
                               std::function<Status()> fn) -> CLI::App* {
    auto* sub = app.add_subcommand(name, description);
    // A command's own commands take this group from it: they are listed on its page unless they
    // are put in the hidden group "" themselves. (The root's page is ours, from `cmds`.)
    sub->group("Commands");
    sub->set_help_flag();
    sub->fallthrough();
    // `name` and `description` are moved from here, so this has to come after the parser has had
    // its copies.
    cmds.push_back({std::move(group), std::move(name), std::move(args), std::move(description), sub, std::move(fn)});
    return sub;
  };

  // The action runs after this function has returned. What it captures by reference are the
  // caller's objects, which parseAndRun and Execute keep alive until the command is done.
  add("main", "status", "", "Live dashboard (same as plain veq)", [&]() -> Status {
    if (!opts.Dashboard) return Fail("the dashboard is not built yet");
    return opts.Dashboard(run, sw.once);
  })->add_flag("--once", sw.once, "print once instead of a live view");
  for (const auto& e : kCommands) {
    auto* sub = add(std::string(e.group), std::string(e.name), std::string(e.args), std::string(e.description), nullptr);
    // Changes just the command's own page. The root's list keeps the short text already stored in
    // `cmds`.
    if (!e.page.empty()) sub->description(std::string(e.page));
    // back() is the entry that add() pushed a moment ago, so nothing else may be registered
    // between the two calls.
    cmds.back().run = e.build(*sub, run);
  }
  auto* service = add("", "service", "", "", [&]() -> Status {
    if (!opts.RunService) return Fail("the service is not built into this program");
    return opts.RunService(sw.console);
  });
  service->add_subcommand("run", "run the service")->add_flag("--console", sw.console, "run in the foreground (debugging)");
  // "veq service" alone is turned down by the parser, so the service can't be started without the
  // word "run".
  service->require_subcommand(1);
  detail::clipboardHelpers(add, run);
  add("", "delete-after-exit", "", "", [&run] { return detail::deleteAfterExit(run); })
      ->add_option("args", run.positionals);
  // The action keeps a reference to the entry in opts.Extras, so that list must stay unchanged
  // until the command has run.
  for (const auto& e : opts.Extras)
    add(e.group, e.name, "", e.description, [&run, &e] { return e.run(run); })->add_option("args", run.positionals);

  // Not added to `cmds`, so the dispatch loop doesn't see it. parseAndRun gets the pointer back
  // and handles it separately.
  auto* help = app.add_subcommand("help", "help about any command");
  help->group("");
  help->add_option("command", sw.helpTopic);
  return help;
}

// The arguments the parser sees: those up to "--". It would otherwise end the command there and
// read what follows as the root's switches. What follows is kept for the commands.
std::vector<std::string> beforeDashes(Run& run) {
  // Starts at 1 to leave out the program's name. The arguments {"veq", "x", "--", "--yes"} give
  // {"x"} for the parser and {"--yes"} in afterDashes, and the dashes themselves go to neither.
  std::vector<std::string> parsed;
  for (std::size_t i = 1; i < run.args.size(); ++i) {
    if (run.args[i] == "--") {
      run.afterDashes.assign(run.args.begin() + static_cast<std::ptrdiff_t>(i) + 1, run.args.end());
      break;
    }
    parsed.push_back(run.args[i]);
  }
  return parsed;
}

// Plain veq: the welcome screen when not installed, else the live dashboard.
std::optional<Error> plainVeq(Run& run, const Options& opts, const std::vector<Command>& cmds) {
  if (opts.LoadSettings) {
    auto loaded = opts.LoadSettings();
    // Just the "not installed" error leads to the welcome page. With any other load error the
    // dashboard is still opened.
    if (!loaded && Is(loaded.error(), codes::kNotInstalled)) {
      // The result is used without a check because "install" is in kCommands and so is registered
      // on each run. Renaming it there would break this lookup.
      auto install = std::ranges::find_if(cmds, [](const Command& c) { return c.name == "install"; });
      if (auto s = welcome(run, install->run); !s) return s.error();
      return std::nullopt;
    }
  }
  if (!opts.Dashboard) return Error("the dashboard is not built yet");
  if (auto s = opts.Dashboard(run, false); !s) return s.error();
  return std::nullopt;
}

// Runs the parse and the chosen command; the error that comes back, or none.
std::optional<Error> parseAndRun(Run& run, const Options& opts) {
  // The parser, the commands and the switches hold pointers and references to one another, so all
  // three live here until the chosen action has returned.
  CLI::App app{std::string(kTagline), "veq"};
  std::vector<Command> cmds;
  Switches sw;
  const CLI::App* help = registerCommands(app, cmds, sw, run, opts);
  const std::vector<std::string> parsed = beforeDashes(run);
  const int width = ui::Width();
  auto showHelp = [&](const CLI::App* cmd) {
    fmt::print("{}", cmd == &app ? rootHelp(cmds, width) : detail::commandHelp(*cmd, width));
  };
  // The command the words name, and a word that names none where a command was due.
  Named named = commandNamed(app, parsed);
  // Comes before the parse so that a mistyped command gets the message with a suggestion instead
  // of the parser's own error, and before the help check so that "veq bogus --help" is reported
  // too.
  if (!named.unknown.empty()) return unknownCommand(*named.cmd, named.unknown, cmds);
  // Help wins over everything else on the line, above all over the arguments a command requires.
  if (named.cmd != help &&
      std::ranges::any_of(parsed, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    showHelp(named.cmd);
    return std::nullopt;
  }
  try {
    // CLI11 takes arguments from the back of the vector it is given, so they go in reversed and
    // without the program's name.
    app.parse(std::vector<std::string>(parsed.rbegin(), parsed.rend()));
  } catch (const CLI::CallForVersion&) {
    fmt::print("Vequell {}\n", opts.Version);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    showHelp(&app);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    return Error(e.what());
  }
  // The root accepts one command at most, so the first parsed entry is the only one and the loop
  // can return after it.
  for (auto& c : cmds) {
    if (!c.app->parsed()) continue;
    if (auto s = c.run(); !s) return s.error();
    return std::nullopt;
  }
  if (help->parsed()) {
    // The same walk as for the line itself, so "veq help" with no topic stays at the root and
    // shows the main page.
    Named topic = commandNamed(app, sw.helpTopic);
    if (!topic.unknown.empty()) return Error(fmt::format("unknown help topic \"{}\" (veq --help lists every command)",
                                                         str::Join(sw.helpTopic, " ")));
    showHelp(topic.cmd);
    return std::nullopt;
  }
  if (sw.helpAsked) {
    showHelp(&app);
    return std::nullopt;
  }
  return plainVeq(run, opts, cmds);
}

}  // namespace

int Execute(const std::vector<std::string>& args, const Options& opts) {
  Run run;
  run.args = args;
  // Scans by hand because capturing the output has to begin before the parser runs, and parse
  // errors must come out as JSON too. It stops at "--", as what follows belongs to the command.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--yes") run.assumeYes = true;
    if (args[i] == "--json") run.jsonMode = true;
  }
  // In JSON mode standard output is captured, so a question printed there would not be seen.
  // Questions are therefore treated as answered with yes.
  if (run.jsonMode) run.assumeYes = true;
  run.opts = &opts;

  std::function<std::string()> collect;
  // Has to come before parseAndRun, or text printed by a command would go out ahead of the JSON
  // result.
  if (run.jsonMode) collect = run.captureStdout();
  std::optional<Error> err = parseAndRun(run, opts);
  const bool failed = err && !Is(*err, codes::kContinuedElevated);
  if (run.jsonMode) {
    // Text still in the buffer must be written out before the capture is collected, or it would be
    // missing from the result.
    std::fflush(stdout);
    std::string captured = collect ? collect() : "";
    run.printJSON(failed ? err : std::nullopt, captured);
    return failed ? 1 : 0;
  }
  if (collect) (void)collect();  // JSON mode switched off by the parser: put standard output back
  if (failed) fmt::print(stderr, "{}", detail::failLine(err->message(), ui::StderrColours()));
  // noPauseOnSuccess is ignored after a failure, so that the message can be read before the window
  // closes. shouldPause still has the last word, so a run from a shell doesn't stop here unless
  // --elevated-pause was given.
  if ((!run.noPauseOnSuccess || failed) && shouldPause(run)) pause();
  return failed ? 1 : 0;
}

}  // namespace veq::cli
