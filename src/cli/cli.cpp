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

Error errContinuedElevated() { return Error("continued in the administrator window", codes::kContinuedElevated); }

namespace detail {
std::size_t displayWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::string failLine(std::string_view message, bool colours) {
  return fmt::format("\n{}{}\n", colours ? "\x1b[1;31m✗ \x1b[0m" : "✗ ", message);
}
}  // namespace detail

namespace {

struct Group {
  std::string_view id, title;
};
constexpr Group kGroups[] = {
    {"main", "Everyday"}, {"respond", "When something trips"}, {"setup", "Setup"}, {"machine", "This machine"}};

// One registered command as the root's help page lists it.
struct Command {
  std::string group;  // "" for hidden commands
  std::string name, args, description;
  CLI::App* app = nullptr;
  std::function<Status()> run;
};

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
  std::fflush(stdout);
  platform::ReadLineFromStdin();
}

// The command a line's words name: the deepest one reached, and the first word that should have
// named a command but names none.
struct Named {
  const CLI::App* cmd = nullptr;
  std::string unknown;
};

Named commandNamed(const CLI::App& root, const std::vector<std::string>& words) {
  Named n{&root, ""};
  bool valueDue = false;  // the word before was a switch that takes a value
  for (const auto& w : words) {
    if (w.starts_with("-")) {
      const auto* opt = w.find('=') == std::string::npos ? n.cmd->get_option_no_throw(w) : nullptr;
      valueDue = opt && opt->get_items_expected_max() > 0;
      continue;
    }
    if (std::exchange(valueDue, false)) continue;
    auto subs = n.cmd->get_subcommands([&](const CLI::App* a) { return a->check_name(w); });
    if (!subs.empty()) {
      n.cmd = subs.front();
      continue;
    }
    // A command that takes no words of its own wants one of its commands here.
    const bool wantsCommand = !n.cmd->get_subcommands({}).empty() && !n.cmd->get_allow_extras() &&
                              n.cmd->get_options([](const CLI::Option* o) { return !o->nonpositional(); }).empty();
    if (wantsCommand) {
      n.unknown = w;
      return n;
    }
  }
  return n;
}

Error unknownCommand(const CLI::App& where, const std::string& word, const std::vector<Command>& cmds) {
  std::vector<std::string> names;
  if (!where.get_parent()) {
    for (const auto& c : cmds)
      if (!c.group.empty()) names.push_back(c.name);
  } else {
    for (const auto* s : where.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); }))
      names.push_back(s->get_name());
  }
  std::string path = where.get_name();
  for (const CLI::App* up = where.get_parent(); up; up = up->get_parent()) path = up->get_name() + " " + path;
  std::string text = fmt::format("unknown command \"{}\"", word);
  if (where.get_parent()) text += " for " + path;
  if (auto near = detail::nearest(word, names); !near.empty()) text += fmt::format(": did you mean {} {}?", path, near);
  return Error(text + fmt::format(" ({} --help lists {})", path, where.get_parent() ? "its commands" : "every command"));
}

// Runs the parse and the chosen command; the error that comes back, or none.
std::optional<Error> parseAndRun(Run& run, const Options& opts) {
  CLI::App app{std::string(kTagline), "veq"};
  std::vector<Command> cmds;
  bool helpAsked = false;
  app.set_help_flag();  // help is ours: the root's page, or the parser's for a command
  auto* helpFlag = app.add_flag("-h,--help", helpAsked, "help");
  helpFlag->group("");
  app.set_version_flag("-v,--version", "Vequell " + opts.Version);
  app.add_flag("--json", run.jsonMode)->group("");
  app.add_flag("--yes", run.assumeYes)->group("");
  app.add_flag("--elevated-pause")->group("");
  app.fallthrough();
  app.require_subcommand(0, 1);

  auto add = [&](std::string group, std::string name, std::string args, std::string description,
                 std::function<Status()> fn) -> CLI::App* {
    auto* sub = app.add_subcommand(name, description);
    // A command's own commands take this group from it: they are listed on its page unless they
    // are put in the hidden group "" themselves. (The root's page is ours, from `cmds`.)
    sub->group("Commands");
    sub->set_help_flag();
    sub->fallthrough();
    cmds.push_back({std::move(group), std::move(name), std::move(args), std::move(description), sub, std::move(fn)});
    return sub;
  };

  bool once = false;
  auto* status = add("main", "status", "", "Live dashboard (same as plain veq)", [&]() -> Status {
    if (!opts.Dashboard) return Fail("the dashboard is not built yet");
    return opts.Dashboard(run, once);
  });
  status->add_flag("--once", once, "print once instead of a live view");
  auto* alertsApp = add("main", "alerts", "", "What touched your baits", nullptr);
  cmds.back().run = detail::alertsCmd(*alertsApp, run);
  auto* testApp = add("main", "test", "", "Watch it catch a harmless fake stealer", nullptr);
  cmds.back().run = detail::testCmd(*testApp, run);
  auto* learnApp = add("main", "learn", "", "Trust several of your apps at once", nullptr);
  cmds.back().run = detail::learnCmd(*learnApp, run);
  cmds.back().run = detail::doctorCmd(*add("main", "doctor", "", "Check that everything is armed (--fix repairs)", nullptr), run);

  auto* trustApp = add("respond", "trust", " <alert-id>", "It's yours: undo everything, stop alerting about it", nullptr);
  cmds.back().run = detail::trustCmd(*trustApp, run);
  auto* killApp = add("respond", "kill", " <alert-id>", "It's malware: end what an alert froze", nullptr);
  cmds.back().run = detail::killCmd(*killApp, run);
  auto* resumeApp = add("respond", "resume", " <alert-id>", "Let it run again, without trusting it", nullptr);
  cmds.back().run = detail::resumeCmd(*resumeApp, run);
  auto* releaseApp = add("respond", "release", " [alert-id]", "Undo everything: reconnect, unfreeze, unblock", nullptr);
  cmds.back().run = detail::releaseCmd(*releaseApp, run);
  auto* reportApp = add("respond", "report", " <alert-id>", "A caught program's full report, as a page in your web browser", nullptr);
  cmds.back().run = detail::reportCmd(*reportApp, run);
  auto* iocApp = add("respond", "ioc", " <list|webhook-delete|bot-report>",
                     "Where a caught program was sending, and shutting its webhook down", nullptr);
  cmds.back().run = detail::iocCmd(*iocApp, run);
  auto* autopsyApp = add("respond", "autopsy", " <alert-id>", "Did it take your real data? Everything VEQ found about a caught program", nullptr);
  cmds.back().run = detail::autopsyCmd(*autopsyApp, run);
  auto* exportApp = add("respond", "export-ioc", " <alert-id>", "Write a file of what's safe to share about a caught program", nullptr);
  cmds.back().run = detail::exportIOCCmd(*exportApp, run);
  auto* reportsApp = add("respond", "reports", "", "Every caught program's report, newest first, in your web browser", nullptr);
  cmds.back().run = detail::reportsCmd(*reportsApp, run);

  bool console = false;
  auto* service = add("", "service", "", "", nullptr);
  auto* serviceRun = service->add_subcommand("run", "run the service");
  serviceRun->add_flag("--console", console, "run in the foreground (debugging)");
  service->require_subcommand(1);
  cmds.back().run = [&]() -> Status {
    if (!opts.RunService) return Fail("the service is not built into this program");
    return opts.RunService(console);
  };
  auto* undoApp = add("respond", "undo", " [on|off]", "Ransomware undo: copies of your files to restore after a catch",
                      nullptr);
  cmds.back().run = detail::undoCmd(*undoApp, run);
  auto* installApp = add("setup", "install", "", "Set it up, or repair it", nullptr);
  installApp->description("Installs Vequell with a guided setup. Run it again any time to repair or change settings.");
  cmds.back().run = detail::installCmd(*installApp, run);
  auto* configureApp = add("setup", "configure", "", "Change baits, response, phone alerts, updates", nullptr);
  cmds.back().run = detail::configureCmd(*configureApp, run);
  auto* updateApp = add("setup", "update", "", "Install the latest signed version", nullptr);
  cmds.back().run = detail::updateCmd(*updateApp, run);
  auto* baitApp = add("setup", "bait", " <list|catalog|show|add|rename|replant|remove>", "See, add or remove baits", nullptr);
  cmds.back().run = detail::baitCmd(*baitApp, run);
  auto* ignoreApp = add("setup", "ignore", "", "Programs you trust to touch baits", nullptr);
  cmds.back().run = detail::ignoreCmd(*ignoreApp, run);
  auto* presetApp = add("setup", "preset", " [alert|balanced|strict|custom]", "How VEQ responds when something takes a bait", nullptr);
  cmds.back().run = detail::presetCmd(*presetApp, run);
  auto* instantApp = add("setup", "instant", " [on|off]", "Freeze readers the moment they open a bait", nullptr);
  cmds.back().run = detail::instantCmd(*instantApp, run);
  auto* recorderApp = add("setup", "recorder", " [on|off]",
                          "Note who opens your real passwords, cookies and keys, for after a catch", nullptr);
  cmds.back().run = detail::recorderCmd(*recorderApp, run);
  auto* agentsApp = add("setup", "agents", " [on|off]",
                        "Trust AI coding agents (Claude Code, Codex, Cursor…) going through your files", nullptr);
  cmds.back().run = detail::agentsCmd(*agentsApp, run);
  auto* clipboardApp = add("setup", "clipboard", " [on|off|test]",
                           "Detect clippers with a fake wallet address on the clipboard", nullptr);
  cmds.back().run = detail::clipboardCmd(*clipboardApp, run);
  auto* notifyApp = add("", "notify", "", "", nullptr);
  cmds.back().run = detail::notifyCmd(*notifyApp, run);
  auto* testReaderApp = add("", "test-reader", "", "", nullptr);
  cmds.back().run = detail::testReaderCmd(*testReaderApp, run);
  auto* testMinerApp = add("", "test-miner", "", "", nullptr);
  cmds.back().run = detail::testMinerCmd(*testMinerApp, run);
  detail::clipboardHelpers(add, run);
  auto* signedApp = add("", "signed-by-microsoft", "", "", nullptr);
  cmds.back().run = detail::signedByMicrosoftCmd(*signedApp, run);

  auto* minersApp = add("setup", "miners", " [on|off|test]", "Detect hidden crypto miners with a fake mining pool", nullptr);
  cmds.back().run = detail::minersCmd(*minersApp, run);
  auto* recentApp = add("setup", "recent", " [on|off]", "Keep baits out of your Recent files", nullptr);
  cmds.back().run = detail::recentCmd(*recentApp, run);
  auto* trayApp = add("setup", "tray", " [on|off]", "VEQ's icon in the taskbar's corner", nullptr);
  cmds.back().run = detail::trayCmd(*trayApp, run);
  auto* startupApp = add("setup", "open-at-startup", " [on|off]", "Open VEQ's window as you sign in", nullptr);
  cmds.back().run = detail::openAtStartupCmd(*startupApp, run);
  auto* uninstallApp = add("setup", "uninstall", "", "Remove it and every bait, restoring Windows", nullptr);
  cmds.back().run = detail::uninstallCmd(*uninstallApp, run);
  auto* razarirazApp = add("setup", "razariraz", " [on|off|status]", "Block malware, ads and trackers for every app (DNS filter)", nullptr);
  cmds.back().run = detail::razarirazCmd(*razarirazApp, run);
  auto* phoneApp = add("setup", "phone", "", "Phone alerts: test, set up, switch off", nullptr);
  cmds.back().run = detail::phoneCmd(*phoneApp, run);
  auto* canaryApp = add("setup", "canary", " [on]", "Canary tokens: baits that email you when someone uses them", nullptr);
  cmds.back().run = detail::canaryCmd(*canaryApp, run);
  add("", "delete-after-exit", "", "", [&run] { return detail::deleteAfterExit(run); })
      ->add_option("args", run.positionals);

  for (const auto& e : opts.Extras)
    add(e.group, e.name, "", e.description, [&run, &e] { return e.run(run); })->add_option("args", run.positionals);

  std::vector<std::string> helpTopic;
  auto* help = app.add_subcommand("help", "help about any command");
  help->group("");
  help->add_option("command", helpTopic);

  // The parser sees the arguments up to "--" only: it would otherwise end the command there and
  // read what follows as the root's switches. What follows is kept for the commands.
  std::vector<std::string> parsed;
  for (std::size_t i = 1; i < run.args.size(); ++i) {
    if (run.args[i] == "--") {
      run.afterDashes.assign(run.args.begin() + static_cast<std::ptrdiff_t>(i) + 1, run.args.end());
      break;
    }
    parsed.push_back(run.args[i]);
  }
  const int width = ui::Width();
  auto showHelp = [&](const CLI::App* cmd) {
    fmt::print("{}", cmd == &app ? rootHelp(cmds, width) : detail::commandHelp(*cmd, width));
  };
  // The command the words name, and a word that names none where a command was due.
  Named named = commandNamed(app, parsed);
  if (!named.unknown.empty()) return unknownCommand(*named.cmd, named.unknown, cmds);
  // Help wins over everything else on the line, above all over the arguments a command requires.
  if (named.cmd != help &&
      std::ranges::any_of(parsed, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    showHelp(named.cmd);
    return std::nullopt;
  }
  try {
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
  for (auto& c : cmds) {
    if (!c.app->parsed()) continue;
    if (auto s = c.run(); !s) return s.error();
    return std::nullopt;
  }
  if (help->parsed()) {
    Named topic = commandNamed(app, helpTopic);
    if (!topic.unknown.empty()) return Error(fmt::format("unknown help topic \"{}\" (veq --help lists every command)",
                                                         str::Join(helpTopic, " ")));
    showHelp(topic.cmd);
    return std::nullopt;
  }
  if (helpAsked) {
    showHelp(&app);
    return std::nullopt;
  }
  // Plain veq: the welcome screen when not installed, else the live dashboard.
  if (opts.LoadSettings) {
    auto loaded = opts.LoadSettings();
    if (!loaded && Is(loaded.error(), codes::kNotInstalled)) {
      auto install = std::ranges::find_if(cmds, [](const Command& c) { return c.name == "install"; });
      if (auto s = welcome(run, install->run); !s) return s.error();
      return std::nullopt;
    }
  }
  if (!opts.Dashboard) return Error("the dashboard is not built yet");
  if (auto s = opts.Dashboard(run, false); !s) return s.error();
  return std::nullopt;
}

}  // namespace

int Execute(const std::vector<std::string>& args, const Options& opts) {
  Run run;
  run.args = args;
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--yes") run.assumeYes = true;
    if (args[i] == "--json") run.jsonMode = true;
  }
  if (run.jsonMode) run.assumeYes = true;
  run.opts = &opts;

  std::function<std::string()> collect;
  if (run.jsonMode) collect = run.captureStdout();
  std::optional<Error> err = parseAndRun(run, opts);
  const bool failed = err && !Is(*err, codes::kContinuedElevated);
  if (run.jsonMode) {
    std::fflush(stdout);
    std::string captured = collect ? collect() : "";
    run.printJSON(failed ? err : std::nullopt, captured);
    return failed ? 1 : 0;
  }
  if (collect) (void)collect();  // JSON mode switched off by the parser: put standard output back
  if (failed) fmt::print(stderr, "{}", detail::failLine(err->message(), ui::StderrColours()));
  if ((!run.noPauseOnSuccess || failed) && shouldPause(run)) pause();
  return failed ? 1 : 0;
}

}  // namespace veq::cli
