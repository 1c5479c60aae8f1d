// The screens on a real terminal: tmux runs the demo program, keys are sent, the screen is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "ui/testing/tmux.h"

namespace veq::ui {
namespace {

using testing::Tmux;

const std::string kDemo = VEQ_UI_DEMO;
// True colour, as the terminals people use report it.
const std::string kColour = "env TERM=xterm-256color COLORTERM=truecolor ";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The line of the screen that holds the text.
std::string lineWith(const std::string& screen, std::string_view text) {
  for (const auto& l : str::Split(screen, "\n"))
    if (l.find(text) != std::string::npos) return l;
  return "";
}

// Display columns before the text on its line (each "━", "✓" or "·" is one column).
int columnOf(const std::string& line, std::string_view text) {
  auto at = line.find(text);
  if (at == std::string::npos) return -1;
  int col = 0;
  for (std::size_t i = 0; i < at; i++)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) col++;
  return col;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
  }
  std::unique_ptr<Tmux> open(int cols, int rows = 30) {
    auto t = std::make_unique<Tmux>(cols, rows);
    EXPECT_TRUE(t->Started()) << t->Screen();
    return t;
  }
};

class StepList : public Console, public ::testing::WithParamInterface<int> {};

TEST_P(StepList, SpinnerBarProgressAndAlignedResults) {
  const int cols = GetParam();
  auto t = open(cols);
  const std::string hold = t->Dir() + "/hold";
  t->Run(kColour + kDemo + " steps " + hold);
  ASSERT_TRUE(t->WaitFor("7/12 baits")) << t->Screen();

  const std::string live = t->Screen();
  const std::string running = lineWith(live, "Planting baits");
  EXPECT_NE(std::string("⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏").find(running.substr(1, 3)), std::string::npos) << running;
  // The results line up after the longest name.
  const int at = columnOf(lineWith(live, "Stopping the service"), "was not running");
  EXPECT_EQ(at, 3 + 21 + 3);
  EXPECT_EQ(columnOf(lineWith(live, "Copying program files"), "3 files"), at);
  EXPECT_EQ(columnOf(running, "7/12 baits"), at);
  EXPECT_EQ(columnOf(lineWith(live, "! Saving your settings"), "could not reach the service"), at) << live;
  // The bar: at most 60 wide, filling what is left of the layout width beside "3/5".
  const int width = std::min(cols, 100);
  const int bar = std::min(60, width - 3 - 5);
  EXPECT_EQ(count(lineWith(live, "3/5"), "━"), bar) << live;
  const std::string coloured = t->Screen(true);
  EXPECT_NE(coloured.find("38;2;123;216;143m━"), std::string::npos);  // the filled part, in OK

  std::ofstream(hold) << "go\n";
  ASSERT_TRUE(t->WaitFor("result: ok")) << t->Screen();
  const std::string done = t->Screen();
  EXPECT_NE(lineWith(done, "done in").find("━"), std::string::npos);
  EXPECT_NE(lineWith(done, "Planting baits").find("✓"), std::string::npos) << done;
  EXPECT_EQ(count(done, "Setting up Vequell"), 1) << done;
}

INSTANTIATE_TEST_SUITE_P(Widths, StepList, ::testing::Values(80, 120, 200));

TEST_F(Console, CtrlCStopsAfterTheRunningStepAndPutsTheTerminalBack) {
  auto t = open(100);
  const std::string d = t->Dir();
  t->Run("stty -a > " + d + "/before; " + kDemo + " slow " + d + "/hold " + d + "/marker; stty -a > " + d +
         "/after; echo END-$((40+9))");
  ASSERT_TRUE(t->WaitFor("12.4/20.0 MiB")) << t->Screen();
  t->Keys({"C-c"});
  ASSERT_TRUE(t->WaitFor("stopping after Copying program files…")) << t->Screen();
  EXPECT_EQ(t->Screen().find("cancelled"), std::string::npos);
  EXPECT_EQ(t->Screen().find("result:"), std::string::npos);  // not returned while the step runs

  std::ofstream(d + "/hold") << "go\n";
  ASSERT_TRUE(t->WaitFor("END-49")) << t->Screen();
  const std::string end = t->Screen();
  EXPECT_NE(end.find("2/3  ·  cancelled"), std::string::npos) << end;
  EXPECT_NE(end.find("result: cancelled"), std::string::npos) << end;
  EXPECT_FALSE(std::filesystem::exists(d + "/marker"));  // the next step never started
  EXPECT_EQ(slurp(d + "/after"), slurp(d + "/before"));
  EXPECT_FALSE(slurp(d + "/before").empty());
}

TEST_F(Console, ThreePageFormAnsweredByKeys) {
  auto t = open(80);
  t->Run(kColour + kDemo + " form");
  ASSERT_TRUE(t->WaitFor("Get alerts on your phone too?")) << t->Screen();
  t->Paste("jjj");  // a paste is no key: the select stays
  t->Keys({"Down", "Enter"});
  ASSERT_TRUE(t->WaitFor("Access token")) << t->Screen();
  t->Type("ab");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("at least 4 characters")) << t->Screen();
  t->Paste("cdef");
  ASSERT_TRUE(t->WaitFor("> ••••••")) << t->Screen();
  EXPECT_EQ(t->Screen().find("abcdef"), std::string::npos);
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("Install Vequell?")) << t->Screen();
  t->Keys({"Left", "Enter"});
  ASSERT_TRUE(t->WaitFor("answers: kind=discord token=abcdef go=true")) << t->Screen();
}

class Wizard : public Console, public ::testing::WithParamInterface<int> {};

// The recommended road with "Not now" on a real terminal, page by page, then ctrl+c on another run.
TEST_P(Wizard, RecommendedRoadAndCtrlC) {
  const int cols = GetParam();
  auto t = open(cols, 50);
  t->Run(kColour + kDemo + " wizard");
  ASSERT_TRUE(t->WaitFor("How would you like to set it up?")) << t->Screen();
  EXPECT_NE(t->Screen().find("Recommended  3 baits · Balanced response"), std::string::npos) << t->Screen();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("Get alerts on your phone too?")) << t->Screen();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("Detect clippers?")) << t->Screen();
  t->Keys({"Enter", "Enter"});
  ASSERT_TRUE(t->WaitFor("Block harmful sites with RazAriraz?")) << t->Screen();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("Keep Vequell up to date automatically?")) << t->Screen();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("Install Vequell?")) << t->Screen();
  const std::string review = t->Screen();
  EXPECT_NE(lineWith(review, "Phone").find("off  ·  turn on later with veq configure"), std::string::npos) << review;
  EXPECT_NE(lineWith(review, "Baits").find("3 fake files and app profiles"), std::string::npos) << review;
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("updates=true")) << t->Screen();
  const std::string result = t->Screen();
  for (const char* want : {"wizard: proceed=true", "baits=passwords,wallet,notes",
                           "preset=balanced learning=0 phone=off", "clippers=on miners=on", "razariraz=malware,ads"})
    EXPECT_NE(result.find(want), std::string::npos) << want << "\n" << result;

  t->Run(kDemo + " wizard");
  ASSERT_TRUE(t->WaitFor("How would you like to set it up?")) << t->Screen();
  t->Keys({"Down", "C-c"});
  ASSERT_TRUE(t->WaitFor("wizard: proceed=false")) << t->Screen();
}

INSTANTIATE_TEST_SUITE_P(Widths, Wizard, ::testing::Values(80, 120, 200));

// Under NO_COLOR the buttons have no colour or reverse video to tell them apart: the chosen yes/no
// answer is bracketed, and the brackets follow the choice.
TEST_F(Console, WizardWithoutColoursShowsTheChosenAnswer) {
  for (const auto& [cols, rows] : {std::pair{80, 24}, std::pair{200, 50}}) {
    SCOPED_TRACE(cols);
    auto t = open(cols, rows);
    t->Run("env TERM=xterm-256color NO_COLOR=1 " + kDemo + " wizard");
    ASSERT_TRUE(t->WaitFor("How would you like to set it up?")) << t->Screen();
    t->Keys({"Enter"});
    ASSERT_TRUE(t->WaitFor("Get alerts on your phone too?")) << t->Screen();
    t->Keys({"Enter"});
    ASSERT_TRUE(t->WaitFor("Detect hidden crypto miners?")) << t->Screen();
    // The clipper question, above the miner question on the same page.
    const auto clippers = [&t] {
      const std::string s = t->Screen();
      const auto from = s.find("Detect clippers?");
      return from == std::string::npos ? "" : s.substr(from, s.find("Detect hidden crypto miners?") - from);
    };
    EXPECT_NE(clippers().find("[Yes, detect them]"), std::string::npos) << t->Screen();
    EXPECT_EQ(clippers().find("[No]"), std::string::npos) << t->Screen();
    t->Keys({"Right"});
    ASSERT_TRUE(t->WaitFor("[No]")) << t->Screen();
    EXPECT_NE(clippers().find("[No]"), std::string::npos) << t->Screen();
    EXPECT_EQ(clippers().find("[Yes, detect them]"), std::string::npos) << t->Screen();
    t->Keys({"C-c"});
    ASSERT_TRUE(t->WaitFor("wizard: proceed=false")) << t->Screen();
  }
}

TEST_F(Console, ResizeRedrawsWithoutLeftovers) {
  auto t = open(120);
  const std::string hold = t->Dir() + "/hold";
  t->Run(kDemo + " steps " + hold);
  ASSERT_TRUE(t->WaitFor("7/12 baits")) << t->Screen();
  for (int cols : {60, 120, 45}) {
    SCOPED_TRACE(cols);
    t->Resize(cols, 30);
    // The redraw at the new width: a bar of its own length.
    std::string bar = "\n ";
    for (int i = std::min(60, std::min(cols, 100) - 3 - 5); i > 0; i--) bar += "━";
    ASSERT_TRUE(t->WaitFor(bar + "  3/5")) << t->Screen();
    const std::string s = t->Screen();
    EXPECT_EQ(count(s, "Setting up Vequell"), 1) << s;
    for (const char* name : {"Stopping the service", "Copying program files", "Planting baits", "Starting the service"})
      EXPECT_EQ(count(s, name), 1) << name << "\n" << s;
    EXPECT_EQ(count(s, "could not reach the service"), 1) << s;
  }
  std::ofstream(hold) << "go\n";
  ASSERT_TRUE(t->WaitFor("result: ok")) << t->Screen();
}

TEST_F(Console, WidthFollowsTheConsoleUpTo100) {
  struct Case {
    int cols;
    std::string run, want;
  } cases[] = {
      {150, kDemo + " width", "width=100 tty=1"},
      {60, kDemo + " width", "width=60 tty=1"},
      {60, kDemo + " width > out; cat out", "width=80 tty=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    auto t = open(c.cols);
    t->Run("cd " + t->Dir() + " && " + c.run);
    EXPECT_TRUE(t->WaitFor(c.want)) << t->Screen();
  }
}

// The last line of the screen that shows anything.
std::string lastLine(const std::string& screen) {
  auto lines = str::Split(screen, "\n");
  while (!lines.empty() && str::TrimSpace(lines.back()).empty()) lines.pop_back();
  return lines.empty() ? "" : std::string(lines.back());
}

// After a catch, on a short console the alerts stay in view and the rest scrolls under a key line
// that never leaves the bottom; on a wide one the whole page shows and the health lines use the room.
TEST_F(Console, DashboardAfterACatch) {
  const char* kAlerts[] = {"stealer.exe", "helper.exe", "backup.exe"};
  {
    auto t = open(80, 24);
    t->Run(kColour + kDemo + " dashboard");
    ASSERT_TRUE(t->WaitFor("scroll · q quit")) << t->Screen();
    std::string s = t->Screen();
    EXPECT_NE(s.find("RESPONSE ACTIVE"), std::string::npos) << s;
    for (const char* a : kAlerts) EXPECT_NE(s.find(a), std::string::npos) << a << "\n" << s;
    EXPECT_NE(lastLine(s).find("↑↓ PgUp PgDn scroll · q quit"), std::string::npos) << s;
    EXPECT_EQ(s.find("(END)"), std::string::npos) << "the health line is cut at 80 columns\n" << s;

    t->Keys({"PageDown"});
    ASSERT_TRUE(t->WaitFor("3 of 3 baits healthy")) << t->Screen();
    EXPECT_NE(lastLine(t->Screen()).find("scroll · q quit"), std::string::npos) << t->Screen();
    t->Keys({"PageUp"});
    ASSERT_TRUE(t->WaitFor("RESPONSE ACTIVE")) << t->Screen();
    t->Keys({"j", "j", "Down", "j", "Down", "Down"});
    ASSERT_TRUE(t->WaitFor("RESPONSE ACTIVE", std::chrono::seconds(30), true)) << t->Screen();
    t->Keys({"k", "Up", "k"});
    ASSERT_TRUE(t->WaitFor("RESPONSE ACTIVE")) << t->Screen();
    t->Keys({"q"});
    ASSERT_TRUE(t->WaitFor("result: ok")) << t->Screen();
  }
  {
    auto t = open(200, 50);
    t->Run(kColour + kDemo + " dashboard");
    ASSERT_TRUE(t->WaitFor("q quit · r refresh · live, updates every 2s")) << t->Screen();
    const std::string s = t->Screen();
    for (const char* want : {"RESPONSE ACTIVE", "stealer.exe", "helper.exe", "backup.exe", "3 of 3 baits healthy",
                             "none dropped (END)"})
      EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
    EXPECT_EQ(s.find("scroll"), std::string::npos) << s;
    t->Keys({"q"});
    ASSERT_TRUE(t->WaitFor("result: ok")) << t->Screen();
  }
}

class WayOut : public Console, public ::testing::WithParamInterface<const char*> {};

TEST_P(WayOut, TerminalIsPutBack) {
  auto t = open(100);
  const std::string d = t->Dir();
  t->Run("stty -a > " + d + "/before; echo READY-$((2+3))");
  ASSERT_TRUE(t->WaitFor("READY-5")) << t->Screen();
  // On a line of its own: a shell drops the rest of a line whose program ctrl+c ended.
  t->Run(kDemo + " end " + std::string(GetParam()) + " 2>/dev/null");
  ASSERT_TRUE(t->WaitFor("before the view")) << t->Screen();
  ASSERT_TRUE(t->WaitForShell()) << t->Format("#{pane_current_command}");
  t->Run("stty -a > " + d + "/after; echo AFTER-$((1+1))");
  ASSERT_TRUE(t->WaitFor("AFTER-2")) << t->Screen();
  EXPECT_EQ(slurp(d + "/after"), slurp(d + "/before"));
  EXPECT_EQ(t->Format("#{alternate_on} #{cursor_flag}"), "0 1");
  EXPECT_EQ(t->Screen().find("a full-screen view"), std::string::npos) << t->Screen();
}

// A fault, SIGTERM, SIGINT from outside, and an exception through the loop.
INSTANTIATE_TEST_SUITE_P(Console, WayOut, ::testing::Values("segv", "term", "int", "throw"));

}  // namespace
}  // namespace veq::ui
