/*
 * Drives the command line from the outside: a test builds Options with fakeOptions, swaps in the
 * callbacks it cares about, passes an argument list to runCaptured and compares the exit code and
 * printed text. Callbacks such as Elevate and RunService record what reached them in local
 * variables, so a test can also tell that a relaunch did or did not happen. A few tests call the
 * text helpers directly: twoColumns, reflow, failLine, plainMessage and QuoteCommandArg. The help
 * test walks from page to page, taking the next commands from the text it has just read.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/strings.h"
#include "cli/internal.h"
#include "ui/text.h"
#include "platform/console.h"
#include "cli/testing/captured.h"
#include "platform/testing/machine_root.h"

namespace veq::cli {
namespace {

using testing::runCaptured;

Options fakeOptions(std::vector<bool>* consoles = nullptr) {
  Options o;
  o.Version = "v1.2.3";
  o.RunService = [consoles](bool console) -> Status {
    if (consoles) consoles->push_back(console);
    return {};
  };
  // The tick is there for JSON mode to strip: the same output must come back as the message
  // "dashboard once".
  o.Dashboard = [](Run&, bool once) -> Status {
    fmt::print("✓ dashboard {}\n", once ? "once" : "live");
    return {};
  };
  // Success here means installed; the welcome test replaces it with a failure to reach the page
  // shown before set-up.
  o.LoadSettings = []() -> Status { return {}; };
  o.Extras.push_back({"fails", "", [](cli::Run&) -> Status { return Fail("it broke"); }});
  // A continued elevated copy travels as an error, yet the run must exit 0.
  o.Extras.push_back({"elevates", "", [](cli::Run&) -> Status { return Fail(errContinuedElevated()); }});
  // Wrapping adds context in front of the error, and the exit code must still be 0, so the check
  // has to see through Wrap instead of comparing the text.
  o.Extras.push_back({"wraps-elevated", "", [](cli::Run&) -> Status {
                        return Fail(errContinuedElevated().Wrap("trust"));
                      }});
  // Prints the very sentence its error turns into, "step: it broke", so the JSON test can show
  // that the message doesn't repeat it.
  o.Extras.push_back({"says-and-fails", "", [](cli::Run&) -> Status {
                        fmt::print("working\n✗ step: it broke\n");
                        return Fail(Error("it broke").Wrap("step"));
                      }});
  // One sample of each thing plainMessage removes: colour escapes, two marks in a row, a banner
  // line and a pause prompt. Just "saved" should be left.
  o.Extras.push_back({"detailed", "", [](cli::Run& r) -> Status {
                        fmt::print("\x1b[1m! ✓ saved\x1b[0m\n██▀▄ VEQ\nPress Enter to close this window…\n");
                        r.setDetails({{"b", 1}, {"a", "<x&y>"}});
                        return {};
                      }});
  return o;
}

TEST(Execute, ExitCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"version", {"veq", "--version"}, 0},
      {"status once", {"veq", "status", "--once"}, 0},
      {"service run", {"veq", "service", "run", "--console"}, 0},
      {"unknown command", {"veq", "nonsense"}, 1},
      {"unknown flag", {"veq", "status", "--bogus"}, 1},
      {"command fails", {"veq", "fails"}, 1},
      {"elevated copy did the work", {"veq", "elevates"}, 0},
      {"wrapped elevated copy", {"veq", "wraps-elevated"}, 0},
      {"fails in json mode", {"veq", "fails", "--json"}, 1},
  };
  for (const auto& c : cases) {
    auto r = runCaptured(c.args, fakeOptions());
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out;
  }
}

TEST(Execute, VersionAndServiceFlag) {
  auto r = runCaptured({"veq", "--version"}, fakeOptions());
  EXPECT_EQ(r.out, "Vequell v1.2.3\n");
  std::vector<bool> consoles;
  (void)runCaptured({"veq", "service", "run", "--console"}, fakeOptions(&consoles));
  (void)runCaptured({"veq", "service", "run"}, fakeOptions(&consoles));
  // Both runs share one vector, so this checks the order too: true from the run with --console,
  // then false from the one without.
  EXPECT_EQ(consoles, (std::vector<bool>{true, false}));
}

TEST(Execute, JsonModeGivesOneResultLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Empty when no result line may appear at all.
    std::string line;
  };
  // The switch is accepted before or after the command. In the second case the output "working\n✗
  // step: it broke\n" loses its mark and last newline, and since it already ends with the error's
  // sentence nothing is appended.
  const Case cases[] = {
      {"failure with nothing printed", {"veq", "--json", "fails"}, R"({"ok":false,"message":"it broke"})"},
      {"printed text, then the error once", {"veq", "--json", "says-and-fails"},
       R"({"ok":false,"message":"working\nstep: it broke"})"},
      {"marks, banner and pause stripped, details kept",
       {"veq", "detailed", "--json"},
       R"({"ok":true,"message":"saved","details":{"a":"\u003cx\u0026y\u003e","b":1}})"},
      {"printed text becomes the message", {"veq", "--json", "status", "--once"},
       R"({"ok":true,"message":"dashboard once"})"},
      {"after -- the switch is not seen", {"veq", "status", "--once", "--", "--json"}, ""},
  };
  for (const auto& c : cases) {
    auto r = runCaptured(c.args, fakeOptions());
    if (c.line.empty()) {
      // Looks for the quoted key alone, because here the run prints ordinary text whose wording
      // isn't the point.
      EXPECT_EQ(r.out.find("\"ok\""), std::string::npos) << c.name << ": " << r.out;
      continue;
    }
    EXPECT_EQ(r.out, c.line + "\n") << c.name;
  }
}

// Neither --yes nor a terminal answer is given: --json by itself must make requireAdmin fail at
// once, since a caller reading one result line can't answer a prompt.
TEST(Execute, NeedsAdminWithoutPromptInJsonMode) {
  Options o = fakeOptions();
  bool relaunched = false;
  o.Elevated = [] { return false; };
  o.Elevate = [&](const std::string&, const std::string&, const std::string&, int)
      -> Result<std::optional<std::uint32_t>> {
    relaunched = true;
    // Reports a copy that succeeded, so a relaunch made by mistake would change the output as well
    // as set the flag.
    return std::optional<std::uint32_t>(0);
  };
  o.Extras.push_back({"admin", "", [](cli::Run& r) -> Status {
                        if (auto e = r.requireAdmin()) return Fail(*e);
                        return {};
                      }});
  auto r = runCaptured({"veq", "admin", "--json"}, o);
  EXPECT_EQ(r.out, R"({"ok":false,"message":"this needs administrator rights: run it as administrator"})" "\n");
  EXPECT_FALSE(relaunched);
}


// The commands a help page lists: "veq bait add" from the root's "   veq bait <list|...>   text"
// and a command's "  veq bait add   text" rows.
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> out;
  bool listing = false;  // in a command page's "Commands:" section (the root lists only commands)
  for (const auto& line : str::Split(help, "\n")) {
    // A "Commands:" heading opens the section and the next blank line closes it, which keeps
    // indented "veq ..." lines under "Examples:" from being taken for commands.
    if (line == "Commands:") listing = true;
    if (line.empty()) listing = false;
    const std::string_view l = str::TrimSpace(line);
    if (!l.starts_with("veq ") || !(listing || line.starts_with("   veq "))) continue;
    std::string cmd;
    for (const auto& w : str::Split(std::string(l), " ")) {
      // Stops at the first placeholder or at the empty word that a run of blanks leaves. "veq bait
      // <list|...>   text" gives "veq bait"; "veq bait add   text" gives "veq bait add".
      if (w.empty() || w.front() == '<' || w.front() == '[') break;
      cmd += (cmd.empty() ? "" : " ") + w;
    }
    out.push_back(cmd);
  }
  return out;
}

// Every command the help pages lead to, with --help: its page, never an error about what it
// requires, in 80 columns; the same in JSON mode as one valid result line.
TEST(Help, EveryCommandHasAPageThatFitsAndWinsOverItsArguments) {
  // Pages still to open, used as a stack, and pages already opened. A command can be found on more
  // than one page, so seen keeps it from being run again.
  std::vector<std::string> todo = {"veq"}, seen;
  // Hidden helpers too: nothing lists them, but --help must still answer there.
  for (std::string hidden : {"veq notify", "veq service", "veq service run", "veq test-reader", "veq signed-by-microsoft"})
    todo.push_back(hidden);
  while (!todo.empty()) {
    // A copy, not a reference: pop_back destroys the element, and the pushes further down may move
    // the vector's storage.
    const std::string cmd = todo.back();
    todo.pop_back();
    if (std::ranges::find(seen, cmd) != seen.end()) continue;
    seen.push_back(cmd);
    SCOPED_TRACE(cmd);
    auto args = str::Split(cmd, " ");
    args.push_back("--help");
    auto r = runCaptured(args, fakeOptions());
    // Stops the whole test, because the links of a page that failed to print would be meaningless.
    ASSERT_EQ(r.code, 0) << r.out;
    if (cmd != "veq") {
      EXPECT_TRUE(r.out.starts_with("\nUsage: " + cmd)) << r.out;
    }
    for (const auto& line : ui::SplitLines(r.out)) EXPECT_LE(ui::StringWidth(line), 80) << line;
    // Follows only commands below the current one. The blank after cmd makes the match end at a
    // whole word, so "veq bait" leads to "veq bait add" but wouldn't lead to a "veq baits".
    for (const auto& next : listedCommands(r.out))
      if (next != cmd && next.starts_with(cmd == "veq" ? "veq " : cmd + " ")) todo.push_back(next);

    // Goes right after the program name, giving for example "veq --json bait add --help", so the
    // switch is also tried ahead of the command.
    args.insert(args.begin() + 1, "--json");
    auto j = runCaptured(args, fakeOptions());
    EXPECT_EQ(j.code, 0) << j.out;
    // The false turns exceptions off: bad JSON gives a discarded value, which is_object() rejects
    // with the output shown. Any text beside the single result line fails the parse as well.
    auto parsed = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << j.out;
    EXPECT_EQ(parsed["ok"], true) << j.out;
  }
  // The pages reached every group's commands and their own commands.
  for (std::string want : {"veq kill", "veq export-ioc", "veq bait add", "veq ignore remove", "veq ioc webhook-delete",
                           "veq alerts done", "veq undo restore", "veq phone set", "veq razariraz allow"})
    EXPECT_NE(std::ranges::find(seen, want), seen.end()) << want;
}

TEST(Help, NamesTheProgramAndTheCommandNamedLast) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string usage;  // the page's first line
  };
  // Texts are compared as prefixes. The one ending in a newline pins its whole usage line, so
  // "[options]" may not follow there; the others leave the rest of the line open.
  const Case cases[] = {
      {"a required argument", {"veq", "kill", "-h"}, "Usage: veq kill <alert-id>\n"},
      {"switches before", {"veq", "--yes", "export-ioc", "--downloads", "--help"}, "Usage: veq export-ioc <alert-id> [options]"},
      {"a subcommand's own", {"veq", "ignore", "add", "--help"}, "Usage: veq ignore add <path-pattern> [options]"},
      {"a family", {"veq", "bait", "--help"}, "Usage: veq bait <command>"},
      {"help with a path", {"veq", "help", "alerts", "show"}, "Usage: veq alerts show <id>"},
  };
  for (const auto& c : cases) {
    auto r = runCaptured(c.args, fakeOptions());
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_TRUE(r.out.starts_with("\n" + c.usage)) << c.name << "\n" << r.out;
  }
}

// The program's own commands given the machine's group are on the root's page, under their own
// heading; the others stay hidden.
TEST(Help, TheRootPageListsTheMachinesCommands) {
  auto o = fakeOptions();
  o.Extras.push_back({"facts", "Show the facts", [](cli::Run&) -> Status { return {}; }, "machine"});
  o.Extras.push_back({"helper", "A helper", [](cli::Run&) -> Status { return {}; }});
  auto r = runCaptured({"veq", "--help"}, o);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\n This machine\n   veq facts "), std::string::npos) << r.out;
  // If "Setup" were absent, find would give npos, the largest value, and the comparison would fail
  // too. An absent "This machine" is caught by the check above.
  EXPECT_GT(r.out.find("This machine"), r.out.find("Setup")) << r.out;
  EXPECT_EQ(r.out.find("veq helper"), std::string::npos) << r.out;
  EXPECT_EQ(runCaptured({"veq", "--help"}, fakeOptions()).out.find("This machine"), std::string::npos)
      << "no heading without commands";
}

// The example pasted into a shell as printed: the JSON stays one quoted word.
TEST(Help, ThePhoneExamplePastesIntoAShell) {
  auto r = runCaptured({"veq", "phone", "set", "--help"}, fakeOptions());
  EXPECT_NE(r.out.find(R"(  echo '{"kind":"ntfy","ntfy":{"topic":"my-pc-alerts-7f3a"}}' | veq phone set)"), std::string::npos)
      << r.out;
}

TEST(Help, AnUnknownCommandSuggestsTheNearest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages are sought inside the JSON line, so their quotes carry backslashes. "zzzzzz" is
  // near no command and gets no suggestion, and its --help doesn't turn the failure into a page.
  const Case cases[] = {
      {{"veq", "--json", "kil", "x"}, R"(unknown command \"kil\": did you mean veq kill? (veq --help lists every command))"},
      {{"veq", "--json", "uninst"}, R"(unknown command \"uninst\": did you mean veq uninstall?)"},
      {{"veq", "--json", "zzzzzz", "--help"}, R"(unknown command \"zzzzzz\" (veq --help lists every command))"},
      {{"veq", "--json", "bait", "lst"},
       R"(unknown command \"lst\" for veq bait: did you mean veq bait list? (veq bait --help lists its commands))"},
  };
  for (const auto& c : cases) {
    auto r = runCaptured(c.args, fakeOptions());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST(Help, TextsWrapAtWordsUnderTheirColumn) {
  // Indent 2 and width 30. "veq short" is 9 wide and the gap 3, so texts start after 14 columns;
  // "one two three" ends at 27 and " four" would reach 32, so it wraps. The long name doesn't push
  // the column out: its text moves to the next line instead.
  const std::string rows = detail::twoColumns({{"veq short", "one two three four"}, {"veq a-rather-long-name <with|arguments>", "five six"}}, 2, 30);
  EXPECT_EQ(rows,
            "  veq short   one two three\n"
            "              four\n"
            "  veq a-rather-long-name <with|arguments>\n"
            "              five six\n");
  // Lines of one paragraph are joined, while blank lines and the breaks around indented lines
  // stay, so examples keep their layout.
  EXPECT_EQ(detail::reflow("one\ntwo\n\nExamples:\n  veq a\n  veq b\nthree"), "one two\n\nExamples:\n  veq a\n  veq b\nthree");
  EXPECT_EQ(detail::failLine("it broke", false), "\n✗ it broke\n");
  // With colour on, just the mark is bold red; the reset comes before the sentence.
  EXPECT_EQ(detail::failLine("it broke", true), "\n\x1b[1;31m✗ \x1b[0mit broke\n");
}

// Plain veq before the install: the welcome page, and on a console the offer to set it up.
TEST(Welcome, OffersTheSetupOnAConsole) {
  struct Case {
    std::string name;
    bool console;
    std::string answer;
    std::string relaunched;  // the elevated copy's arguments, "" for none
    std::string says;
  };
  // The last case would answer "y" if asked, so its empty relaunch shows that no question was put.
  // The first run's own arguments are just "veq", yet the copy must be given "install".
  const Case cases[] = {
      {"yes: the setup, elevated as itself", true, "y", "install --elevated-pause", "Set it up now?"},
      {"no", true, "n", "", "Whenever you're ready: veq install"},
      {"not a console: no question", false, "y", "", "Install with veq install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = fakeOptions();
    // The code, not the sentence, marks the system as not installed.
    o.LoadSettings = []() -> Status { return Fail(Error("no settings", codes::kNotInstalled)); };
    o.Terminal = [&] { return c.console; };
    o.ReadLine = [&]() -> std::optional<std::string> { return c.answer; };
    o.Elevated = [] { return false; };
    std::string params;
    o.Elevate = [&](const std::string&, const std::string& p, const std::string&, int)
        -> Result<std::optional<std::uint32_t>> {
      params = p;
      return std::optional<std::uint32_t>(0);
    };
    auto r = runCaptured({"veq"}, o);
    // Being not set up isn't a failure: accepting, declining and having no console all exit 0.
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(params, c.relaunched);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Not set up yet"), std::string::npos) << r.out;
  }
}

TEST(Relaunch, Elevation) {
  struct Case {
    std::string name;
    // Three outcomes in one value: an error when the launch failed, an empty optional when it went
    // ahead without a process to wait for, or the copy's exit code.
    Result<std::optional<std::uint32_t>> answer;
    int code;
  };
  // No handle counts as success. A copy's code isn't passed on: 3 becomes 1, like any other
  // failure.
  const Case cases[] = {
      {"copy succeeded", std::optional<std::uint32_t>(0), 0},
      {"no process handle", std::optional<std::uint32_t>(), 0},
      {"copy failed", std::optional<std::uint32_t>(3), 1},
      {"declined", Fail("The operation was canceled by the user.", 1223), 1},
  };
  for (const auto& c : cases) {
    Options o = fakeOptions();
    std::string params;
    o.Elevated = [] { return false; };
    o.Elevate = [&](const std::string&, const std::string& p, const std::string&, int) { params = p; return c.answer; };
    o.Extras.push_back({"admin", "", [](cli::Run& r) -> Status {
                          if (auto e = r.requireAdmin()) return Fail(*e);
                          return {};
                        }});
    // The line already carries "--elevated-pause", as in a copy that relaunches again. ArgLine
    // drops it and adds its own at the end, so the expected text has it once. The path has a blank
    // and must arrive quoted.
    auto r = runCaptured({"veq", "admin", "C:\\Program Files\\x", "--elevated-pause"}, o);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(params, "admin \"C:\\Program Files\\x\" --elevated-pause") << c.name;
  }
}

TEST(Relaunch, QuoteArg) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\a dir\\", "\"C:\\a dir\\\\\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::QuoteCommandArg(c.in), c.out) << c.in;
}

TEST(PlainMessage, Cleanup) {
  struct Case {
    std::string name, in, out;
  };
  // Lines are trimmed and blank ones dropped, and the last newline goes. A mark counts only with a
  // blank after it, which is why "!important" is untouched.
  const Case cases[] = {
      {"marks both orders", "! ✓ one\n✓ ! two\n", "one\ntwo"},
      {"escapes and blanks", "\x1b[31m  red \x1b[0m\n\n   \n", "red"},
      {"pause and banner", "█▀▄ VEQ subtitle\nPress Enter to close\nkept", "kept"},
      {"a mark without a blank stays", "!important", "!important"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainMessage(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace veq::cli

namespace veq::cli {
namespace {

// The helper commands tested here are the program's own, not extras from fakeOptions.
class Helpers : public veq::testing::MachineRootFixture {};

TEST_F(Helpers, HiddenHelpersAnswerInTheirOwnWords) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the start of the failure's words
  };
  // Expected words are in JSON form, so the path's backslash is doubled. The empty message asks
  // only for a failure result, whatever its wording.
  const Case cases[] = {
      {{"veq", "--json", "signed-by-microsoft", "C:\\nope.exe"}, "C:\\\\nope.exe isn't signed by Microsoft: "},
      {{"veq", "--json", "notify", "20990101-000000-beef"}, "no alert "},
      {{"veq", "--json", "notify", "a", "b"}, ""},
  };
  for (const auto& c : cases) {
    auto r = testing::runCaptured(c.args, fakeOptions());
    EXPECT_EQ(r.code, 1) << r.out;
    // No closing quote is included, so the message needs only to begin with these words.
    EXPECT_NE(r.out.find(R"("ok":false,"message":")" + c.message), std::string::npos) << r.out;
  }
  // Hidden from the root's help.
  auto help = testing::runCaptured({"veq", "--help"}, fakeOptions());
  EXPECT_EQ(help.out.find("notify"), std::string::npos);
}

// The sample alert may come up where the person isn't looking: the command says what it did.
TEST_F(Helpers, TheSampleAlertSaysItWentOut) {
  auto r = testing::runCaptured({"veq", "notify", "--demo"}, fakeOptions());
  EXPECT_EQ(r.code, 0) << r.out;
  // Text mode, so the tick stays in the output, unlike in a JSON message.
  EXPECT_TRUE(r.out.starts_with("✓ Showed a sample alert: a notification and the popup")) << r.out;
  for (const auto& line : ui::SplitLines(r.out)) EXPECT_LE(ui::StringWidth(line), 80) << line;
}

}  // namespace
}  // namespace veq::cli
