// The step runner: the plain form, the drawing, and the live form's model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/child_process.h"
#include "platform/testing/matchers.h"
#include "ui/internal.h"
#include "ui/steps.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/testing/fake_terminal.h"

namespace veq::ui {
namespace {

using namespace std::chrono_literals;
using install::ProgressFn;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// The action hands back a copy of outcome however often it runs. ran, when given, counts the runs
// and must outlive the step, which keeps only the pointer.
install::Step step(std::string name, Result<std::string> outcome, bool soft = false, int* ran = nullptr) {
  return {std::move(name),
          [outcome, ran](const ProgressFn&) -> Result<std::string> {
            if (ran) ++*ran;
            return outcome;
          },
          soft};
}

std::string plainRun(const std::vector<install::Step>& steps, Status& st) {
  std::FILE* f = std::tmpfile();
  st = runPlain("Setting up Vequell", steps, f);
  std::rewind(f);
  std::string out;
  // c is an int so that EOF stays apart from all byte values; the marks are UTF-8, with bytes
  // above 0x7f.
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  std::fclose(f);
  return out;
}

TEST(RunSteps, EmptyListPrintsNothing) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(RunSteps("Removing Vequell", {}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(PlainForm, SoftFailuresGoOnAndHardOnesStop) {
  int laterRan = 0;
  Status st;
  // A soft failure in the middle leaves the status good. The last step succeeds with an empty
  // detail, and the format still writes the space before it, hence the blank at the end of that
  // line.
  std::string out = plainRun({step("Stopping the service", std::string("was not running")),
                              step("Saving your settings", veq::Fail("disk full"), /*soft=*/true),
                              step("Planting baits", std::string(""))},
                             st);
  EXPECT_TRUE(st);
  EXPECT_EQ(out,
            "Setting up Vequell\n"
            "✓ Stopping the service was not running\n"
            "! Saving your settings: disk full\n"
            "✓ Planting baits \n");

  // The hard failure sits in the middle, so laterRan can show that the third step was never
  // started.
  out = plainRun({step("Stopping the service", std::string("")),
                  step("Copying program files", veq::Fail("access denied", codes::kAccessDenied)),
                  step("Starting the service", std::string(""), false, &laterRan)},
                 st);
  EXPECT_EQ(out,
            "Setting up Vequell\n"
            "✓ Stopping the service \n"
            "✗ Copying program files: access denied\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Copying program files: access denied");
  EXPECT_THAT(st, HasCode(codes::kAccessDenied));
  EXPECT_EQ(laterRan, 0);
}

// Each line leaves as soon as it is known, so a reader of a pipe sees each step end when it does:
// the title before the first step runs, a step's line before the next one runs.
TEST(PlainForm, EachLineIsOutBeforeTheNextStepRuns) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The size read through /proc covers only what has been flushed: a title still held in the
  // stream's buffer would be seen as 0 bytes.
  const std::string written = "/proc/self/fd/" + std::to_string(fileno(f));  // without the stream's buffer
  std::vector<std::uintmax_t> seen;
  auto sized = [&](std::string name) {
    return install::Step{std::move(name), [&](const ProgressFn&) -> Result<std::string> {
                           seen.push_back(std::filesystem::file_size(written));
                           return std::string("ok");
                         },
                         false};
  };
  EXPECT_TRUE(runPlain("Setting up Vequell", {sized("One"), sized("Two")}, f));
  std::fclose(f);
  const std::size_t title = std::string("Setting up Vequell\n").size(), one = std::string("✓ One ok\n").size();
  EXPECT_EQ(seen, (std::vector<std::uintmax_t>{title, title + one}));
}

// Ten steps, four finished: what the goldens draw.
std::vector<StepRow> tenRows() {
  // The rows cover the forms a result can take: a detail alone, a detail with a time, a time with
  // no detail ("2.3s", without the separator), and a warned step whose 3 s stay hidden because
  // only done steps show a time.
  std::vector<StepRow> rows = {
      {"Stopping the service", StepState::kDone, "was not running", 100ms, ""},
      {"Copying program files", StepState::kDone, "3 files", 2340ms, ""},
      {"Saving your settings", StepState::kDone, "", 2340ms, ""},
      {"Switching file auditing on", StepState::kWarned, "the audit policy could not be read", 3s, ""},
      {"Planting baits", StepState::kRunning, "", 0ns, "7/12 baits"},
      {"Registering the service", StepState::kPending, "", 0ns, ""},
      {"Starting the service", StepState::kPending, "", 0ns, ""},
      {"Adding VEQ to PATH", StepState::kPending, "", 0ns, ""},
      {"Installing the app", StepState::kPending, "", 0ns, ""},
      {"Sending a test to your phone", StepState::kPending, "", 0ns, ""},
  };
  rows[0].took = 1500ms;  // exactly 1.5 s: no time shown
  return rows;
}

// A golden that can't be opened reads as an empty string, so the comparison fails.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(RenderSteps, Goldens) {
  SetProfile({ColorDepth::kNone, true});
  // The longest name has 28 columns. At 100 that leaves 100 - 31 - 5 = 64 for a result, enough for
  // all of them; at 40 it leaves 4, so "2.3s" just stays on its line and the longer ones move
  // below.
  for (int width : {100, 40}) {
    SCOPED_TRACE(width);
    const std::string got = renderSteps("Setting up Vequell", tenRows(), "⠋", 0ns, false, width);
    const std::string file = "steps_" + std::to_string(width) + ".txt";
    // The temporary stream is closed at the end of this statement, so the comparison below reads
    // the file just written.
    if (std::getenv("VEQ_UPDATE_GOLDENS")) std::ofstream(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + file) << got;
    EXPECT_EQ(got, golden(file));
  }
}

TEST(RenderSteps, BarWidthAndFill) {
  SetProfile({ColorDepth::kTrue, true});
  const std::string fill = "\x1b[38;2;123;216;143m", track = "\x1b[38;2;42;48;59m";
  // Four of ten are finished. At 100 the bar is capped to 60 cells, 24 of them filled; at 40 there
  // are 40 - 4 - 5 = 31, and 12.4 is drawn as 12, leaving 19.
  for (auto [width, filled, unfilled] : {std::tuple{100, 24, 36}, std::tuple{40, 12, 19}}) {
    const std::string got = renderSteps("t", tenRows(), "⠋", 0ns, false, width);
    std::string on, off;
    for (int i = 0; i < filled; i++) on += "━";
    for (int i = 0; i < unfilled; i++) off += "━";
    EXPECT_NE(got.find(fill + on + "\x1b[0m" + track + off + "\x1b[0m"), std::string::npos) << width;
  }
}

TEST(RenderSteps, SecondLineAfterTheRun) {
  SetProfile({ColorDepth::kNone, true});
  auto rows = tenRows();
  // Index 1 is the line under the title. The end time is set in every call, so hasErr alone
  // decides between time and count.
  auto line2 = [&](bool hasErr, std::string_view status = "") {
    return SplitLines(renderSteps("t", rows, "⠋", 12345ms, hasErr, 100, status))[1];
  };
  EXPECT_NE(line2(false).find("  done in 12.3s"), std::string::npos);
  EXPECT_NE(line2(true).find("  4/10"), std::string::npos);  // a failed or cancelled run keeps the count
  EXPECT_NE(line2(true, "cancelled").find("  4/10  ·  cancelled"), std::string::npos);
}

TEST(ProgressText, BytesInMiBAndCounts) {
  EXPECT_EQ(progressText(13002342, 20 * 1024 * 1024, install::kBytes), "12.4/20.0 MiB");
  EXPECT_EQ(progressText(1572864, 0, install::kBytes), "1.5 MiB") << "a download of unknown length";
  EXPECT_EQ(progressText(7, 12, "baits"), "7/12 baits");
  EXPECT_EQ(progressText(7, 12, ""), "7/12");
}

TEST(StepsModel, HardFailureEndsTheRunWithTheWrappedError) {
  SetProfile({ColorDepth::kNone, true});
  // The model is driven by hand, without the loop: the steps' actions never run, and the messages
  // take the place of what their commands would send.
  StepsModel m("t", {step("Copying program files", ""), step("Starting the service", "")});
  m.width = 80;
  auto cmd = m.Update(StepDone{0, "", Error("access denied", codes::kAccessDenied), 10ms});
  EXPECT_TRUE(cmd);  // the quit
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->message(), "Copying program files: access denied");
  EXPECT_TRUE(Is(*m.err, codes::kAccessDenied));
  EXPECT_EQ(m.rows[0].state, StepState::kFailed);
  EXPECT_EQ(m.rows[1].state, StepState::kPending);
  EXPECT_NE(m.View().find("0/2"), std::string::npos);
}

TEST(StepsModel, CtrlCStopsAfterTheRunningStepAndStartsNoOther) {
  SetProfile({ColorDepth::kNone, true});
  StepsModel m("t", {step("Stopping the service", ""), step("Copying program files", ""), step("Saving", "")});
  m.width = 100;
  (void)m.Update(StepDone{0, "", std::nullopt, 1ms});
  (void)m.Update(StepProgress{1, "12.4/20.0 MiB"});
  // The second step can report here only because the StepDone before moved cur on to 1. Its name
  // is the longest, so just the gap of three spaces stands before the progress.
  EXPECT_NE(m.View().find("Copying program files   12.4/20.0 MiB"), std::string::npos) << m.View();

  // Step 1 is still running, so the key sets stopping, and the status names that step until its
  // StepDone arrives.
  EXPECT_TRUE(m.Update(KeyMsg{{"ctrl+c", ""}}));  // the quit
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->message(), "cancelled");
  EXPECT_TRUE(Is(*m.err, codes::kCancelled));
  EXPECT_NE(m.View().find("stopping after Copying program files…"), std::string::npos) << m.View();

  // The running step ends: it is shown as it ended, and nothing else starts.
  EXPECT_FALSE(m.Update(StepDone{1, "3 files", std::nullopt, 2s}));
  EXPECT_EQ(m.rows[1].state, StepState::kDone);
  EXPECT_EQ(m.rows[2].state, StepState::kPending);
  const std::string view = m.View();
  // The step that was running counts as finished, and the count stays because the end time was
  // never set.
  EXPECT_NE(view.find("2/3  ·  cancelled"), std::string::npos) << view;
  EXPECT_EQ(view.find("stopping"), std::string::npos) << view;
  EXPECT_EQ(view.find("done in"), std::string::npos) << view;
}

// One piece of work on the console: the spinner line with the work's progress while it runs, the
// line taken away at its end; what the work gave (or its error) comes back.
TEST(Spinner, LineWithProgressWhileTheWorkRunsThenGone) {
  SetProfile({ColorDepth::kNone, true});
  testing::FakeTerminal term(/*endWhenEmpty=*/false);
  auto said = RunWithSpinner(
      "Planting baits",
      [&](const ProgressFn& progress) -> Result<std::string> {
        progress(3, 12, "baits");
        // The work waits until its progress has been drawn; if it returned at once, the line could
        // be gone before 3/12 was ever written. The wait can succeed only if the loop goes on
        // drawing while the work runs.
        EXPECT_TRUE(veq::testing::WaitFor([&] { return term.Written().find("3/12") != std::string::npos; }))
            << term.Written();
        return std::string("12 in place");
      },
      {.terminal = &term});
  ASSERT_THAT(said, IsOk());
  EXPECT_EQ(*said, "12 in place");
  const std::string out = term.Written();
  EXPECT_NE(out.find("⠋ Planting baits"), std::string::npos) << out;
  EXPECT_NE(out.find("  3/12 baits", out.find("Planting baits")), std::string::npos) << out;
  // ESC [ K erases to the end of the line; searching from the last label written shows that the
  // erasing came after the last drawing.
  EXPECT_NE(out.find("\x1b[K", out.rfind("Planting baits")), std::string::npos) << "the line is taken away: " << out;

  // The error comes back as it was given, code included and with no label in front; only the step
  // list adds names.
  testing::FakeTerminal again(/*endWhenEmpty=*/false);
  auto failed = RunWithSpinner(
      "Planting baits", [](const ProgressFn&) -> Result<std::string> { return veq::Fail(Error("disk full", 7u)); },
      {.terminal = &again});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(failed.error().code(), 7u);
}

TEST(Spinner, NotOnAConsoleTheWorkJustRuns) {
  ::testing::internal::CaptureStdout();
  int ran = 0;
  // No terminal is passed, and capturing has put a file in place of stdout, so the work is called
  // directly and its progress is dropped. ran shows that it was called just once.
  auto said = RunWithSpinner("Planting baits", [&](const ProgressFn& progress) -> Result<std::string> {
    progress(1, 2, "baits");
    ++ran;
    return std::string("2 in place");
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "2 in place");
}

}  // namespace
}  // namespace veq::ui
