/*
 * Runs a list of steps in order and reports on each, either as plain lines or as a live list drawn
 * by a model in the event loop. Both forms carry a step out through runAction, so a thrown
 * exception arrives as an ordinary error. In the live form Init starts the first step, whose
 * command sends StepProgress and StepDone back; Update stores them in the rows and returns the
 * command for the next step, so one step runs at a time. Messages whose index differs from cur
 * change nothing there.
 */
#include "ui/steps.h"

#include <exception>

#include <fmt/format.h>

#include "ui/internal.h"
#include "ui/theme.h"

namespace veq::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kShowTimeAfter = 1500ms;  // strictly longer steps show their time
constexpr int kMaxBar = 60;

// A step's action, with whatever it throws turned into its error.
Result<std::string> runAction(const install::Step& step, const install::ProgressFn& progress) {
  try {
    return step.Run(progress);
  } catch (const std::exception& e) {
    return veq::Fail(Error(e.what()));
  } catch (...) {
    return veq::Fail("the step failed in an unexpected way");
  }
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string progressText(std::int64_t done, std::int64_t total, std::string_view unit) {
  if (unit == install::kBytes) {
    constexpr double kMiB = 1024.0 * 1024.0;
    // A total of zero or less is taken as an unknown size, so the amount done stands alone:
    // 1572864 bytes give "1.5 MiB".
    if (total <= 0) return fmt::format("{:.1f} MiB", static_cast<double>(done) / kMiB);
    return fmt::format("{:.1f}/{:.1f} MiB", static_cast<double>(done) / kMiB, static_cast<double>(total) / kMiB);
  }
  if (unit.empty()) return fmt::format("{}/{}", done, total);
  return fmt::format("{}/{} {}", done, total, unit);
}

std::string renderSteps(std::string_view title, const std::vector<StepRow>& rows, std::string_view spin,
                        std::chrono::nanoseconds ended, bool hasErr, int width, std::string_view status) {
  const int W = width;
  int finished = 0, nameW = 0;
  for (const auto& r : rows) {
    // Warned steps count as finished because the run goes on past them; a failed one does not.
    if (r.state == StepState::kDone || r.state == StepState::kWarned) finished++;
    nameW = std::max(nameW, StringWidth(r.name));
  }
  // ended is zero while the run goes on and a cancelled run can leave it so; the time needs both a
  // nonzero end and no error.
  std::string progress = ended > 0ns && !hasErr ? fmt::format("done in {:.1f}s", seconds(ended))
                                                 : fmt::format("{}/{}", finished, rows.size());
  // progress is the unstyled twin of shown, kept for measuring: text added to one has to be added
  // to the other, or the bar gets the wrong length.
  std::string shown = MutedStyle.Render(progress);
  if (!status.empty()) {
    progress += "  ·  " + std::string(status);
    shown += MutedStyle.Render("  ·  ") + WarnStyle.Render(status);
  }
  // The 5 covers the leading space, the two spaces before the count and two spare columns. Below 1
  // the bar is left out.
  const int barW = std::min(kMaxBar, W - StringWidth(progress) - 5);

  std::string out = " " + TitleStyle.Render(title) + "\n";
  out += " " + (barW >= 1 ? Bar(finished, static_cast<int>(rows.size()), barW) : "") + "  " + shown + "\n\n";
  for (const auto& r : rows) {
    std::string mark, result;
    Style nameStyle = InkStyle, resultStyle = MutedStyle;
    switch (r.state) {
      case StepState::kPending:
        mark = FaintStyle.Render("·");
        nameStyle = FaintStyle;
        break;
      case StepState::kRunning:
        mark = std::string(spin);
        result = r.progress;
        break;
      case StepState::kDone:
        mark = OKStyle.Render("✓");
        result = r.detail;
        if (r.took > kShowTimeAfter)
          result += (result.empty() ? "" : " · ") + fmt::format("{:.1f}s", seconds(r.took));
        break;
      case StepState::kWarned:
        mark = WarnStyle.Render("!");
        result = r.detail;
        resultStyle = WarnStyle;
        break;
      case StepState::kFailed:
        mark = CriticalStyle.Render("✗");
        result = r.detail;
        nameStyle = resultStyle = CriticalStyle;
        break;
    }
    const std::string line = " " + mark + " " + nameStyle.Render(PadRight(r.name, nameW));
    const int lineW = 3 + nameW;
    out += line;
    // A result stays beside the name only if it fits with the gap of three and two spare columns.
    // With names of 21 columns and a width of 80, 80 - 24 - 5 leaves 51: a result of 51 columns
    // stays, one of 52 goes below.
    if (result.empty()) {
      out += "\n";
    } else if (StringWidth(result) > W - lineW - 5) {
      // The floor of 6 keeps the width above the left padding of 5 on a very narrow console.
      out += "\n" + resultStyle.Width(std::max(6, W - 2)).PaddingLeft(5).Render(result) + "\n";
    } else {
      out += "   " + resultStyle.Render(result) + "\n";
    }
  }
  return out;
}

// Soft failures are printed and passed over; the first hard one ends the run, and its error comes
// back with the step's name in front.
Status runPlain(std::string_view title, const std::vector<install::Step>& steps, std::FILE* out) {
  if (steps.empty()) return {};
  const install::ProgressFn quiet = [](std::int64_t, std::int64_t, std::string_view) {};
  fmt::print(out, "{}\n", title);
  std::fflush(out);  // out before the first step's work, as every step's line is before the next
  for (const auto& step : steps) {
    auto r = runAction(step, quiet);
    if (r) {
      fmt::print(out, "{} {} {}\n", "✓", step.Name, *r);
    } else if (step.Soft) {
      fmt::print(out, "{} {}: {}\n", "!", step.Name, r.error().message());
    } else {
      fmt::print(out, "{} {}: {}\n", "✗", step.Name, r.error().message());
      // This branch returns before the flush at the end of the loop body, so it needs its own.
      std::fflush(out);
      return veq::Fail(r.error().Wrap(step.Name));
    }
    std::fflush(out);
  }
  return {};
}

// rows and steps share their indexes for the whole run, and cur points into both. The first row is
// marked running here, before Init has started its command.
StepsModel::StepsModel(std::string t, std::vector<install::Step> s) : title(std::move(t)), steps(std::move(s)) {
  for (const auto& step : steps) rows.push_back({step.Name, StepState::kPending, "", {}, ""});
  if (!rows.empty()) rows[0].state = StepState::kRunning;
  started = std::chrono::steady_clock::now();
}

Command StepsModel::runCurrent() {
  if (cur >= steps.size()) return {};
  // The step and its index are copied into the command, so it does not depend on cur, which Update
  // moves on.
  return Do([step = steps[cur], index = cur](const CommandContext& ctx) -> Msg {
    std::string last;
    const install::ProgressFn progress = [&](std::int64_t done, std::int64_t total, std::string_view unit) {
      std::string text = progressText(done, total, unit);
      // Reports that would draw the same text are dropped, so a step may report very often: bytes
      // are shown to a tenth of a MiB, and smaller advances mostly send nothing.
      if (text == last) return;
      last = text;
      ctx.send(StepProgress{index, std::move(text)});
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = runAction(step, progress);
    const auto took = std::chrono::steady_clock::now() - start;
    if (r) return StepDone{index, std::move(*r), std::nullopt, took};
    return StepDone{index, "", r.error(), took};
  });
}

Command StepsModel::Init() {
  return Batch({Tick(kSpinEvery, [](const Time&) -> Msg { return SpinTick{}; }), runCurrent()});
}

Command StepsModel::Update(const Msg& msg) {
  if (const auto* d = std::any_cast<StepDone>(&msg); d && d->index == cur && cur < rows.size()) {
    StepRow& row = rows[cur];
    row.took = d->took;
    row.progress.clear();
    // The row shows the bare message, as the name is already on its line; only err gets the name
    // in front.
    row.detail = d->err ? d->err->message() : d->detail;
    row.state = !d->err ? StepState::kDone : steps[cur].Soft ? StepState::kWarned : StepState::kFailed;
    // This comes before the failure check, so a step that fails after ctrl+c is drawn as failed
    // while err stays "cancelled". ended is not set either, which keeps the count on the second
    // line.
    if (stopping) {
      // The run was cancelled while this step ran: it has ended now, and nothing follows it.
      stopping = false;
      return {};
    }
    if (row.state == StepState::kFailed) {
      err = d->err->Wrap(row.name);
      ended = std::chrono::steady_clock::now() - started;
      return Quit();
    }
    if (++cur < rows.size()) {
      rows[cur].state = StepState::kRunning;
      return runCurrent();
    }
    ended = std::chrono::steady_clock::now() - started;
    return Quit();
  }
  if (const auto* p = std::any_cast<StepProgress>(&msg); p && p->index == cur && cur < rows.size()) {
    rows[cur].progress = p->text;
    return {};
  }
  if (std::any_cast<SpinTick>(&msg)) {
    spin = (spin + 1) % kSpinner.size();
    return Tick(kSpinEvery, [](const Time&) -> Msg { return SpinTick{}; });
  }
  // Once err is set a further ctrl+c is ignored, so it can't replace the first error.
  if (const auto* k = std::any_cast<KeyMsg>(&msg); k && k->key.name == "ctrl+c" && !err) {
    err = Error("cancelled", codes::kCancelled);
    cancelled = true;
    stopping = cur < rows.size() && rows[cur].state == StepState::kRunning;
    return Quit();
  }
  return {};
}

std::string StepsModel::View() const {
  std::string status;
  // rows[cur] exists here: stopping is set only while that row is running, and is cleared before
  // cur can move.
  if (stopping) status = "stopping after " + rows[cur].name + "…";
  else if (cancelled) status = "cancelled";
  return renderSteps(title, rows, OKStyle.Render(kSpinner[spin]), ended, err.has_value(), width > 0 ? width : Width(),
                     status);
}

Status RunSteps(std::string_view title, const std::vector<install::Step>& steps) {
  if (steps.empty()) return {};
  if (!IsTTY()) return runPlain(title, steps, stdout);
  StepsModel model(std::string(title), steps);
  if (auto st = Program().Run(model); !st) return st;
  if (model.err) return veq::Fail(*model.err);
  return {};
}

namespace {

void quietProgress(std::int64_t, std::int64_t, std::string_view) {}

// The spinner line's model: the work runs as the loop's one command and reports through the
// step messages (index 0).
class SpinnerModel : public Model {
 public:
  SpinnerModel(std::string label, std::function<Result<std::string>(const install::ProgressFn&)> work)
      : label_(std::move(label)), work_(std::move(work)) {}

  Command Init() override {
    return Batch({Tick(kSpinEvery, [](const Time&) -> Msg { return SpinTick{}; }),
                  Do([work = work_](const CommandContext& ctx) -> Msg {
                    std::string last;
                    const install::ProgressFn progress = [&](std::int64_t done, std::int64_t total,
                                                             std::string_view unit) {
                      std::string text = progressText(done, total, unit);
                      if (text == last) return;
                      last = text;
                      ctx.send(StepProgress{0, std::move(text)});
                    };
                    // The work is put into an unnamed step so that it passes through runAction and
                    // its exceptions become errors.
                    auto r = runAction(install::Step{"", work, false}, progress);
                    if (r) return StepDone{0, std::move(*r), std::nullopt, {}};
                    return StepDone{0, "", r.error(), {}};
                  })});
  }

  // No branch takes ctrl+c, so the key falls through and the work goes on. Once the result is set,
  // no further tick is ordered.
  Command Update(const Msg& msg) override {
    if (const auto* d = std::any_cast<StepDone>(&msg)) {
      result = d->err ? Result<std::string>(veq::Fail(*d->err)) : Result<std::string>(d->detail);
      return Quit();
    }
    if (const auto* p = std::any_cast<StepProgress>(&msg)) {
      progress_ = p->text;
      return {};
    }
    if (std::any_cast<SpinTick>(&msg) && !result) {
      spin_ = (spin_ + 1) % kSpinner.size();
      return Tick(kSpinEvery, [](const Time&) -> Msg { return SpinTick{}; });
    }
    return {};
  }

  std::string View() const override {
    // The empty view after the end is what takes the line away.
    if (result) return "";
    std::string line = OKStyle.Render(kSpinner[spin_]) + " " + label_;
    if (!progress_.empty()) line += "  " + MutedStyle.Render(progress_);
    return line;
  }

  std::optional<Result<std::string>> result;  // set once the work has returned

 private:
  std::string label_;
  std::function<Result<std::string>(const install::ProgressFn&)> work_;
  std::string progress_;
  std::size_t spin_ = 0;
};

}  // namespace

Result<std::string> RunWithSpinner(std::string_view label,
                                   const std::function<Result<std::string>(const install::ProgressFn&)>& work,
                                   ProgramOptions opts) {
  const install::Step step{std::string(label), work, false};
  if (!opts.terminal && !IsTTY()) return runAction(step, quietProgress);
  SpinnerModel model(std::string(label), work);
  (void)Program(opts).Run(model);  // a console that can't be written still gets the work done
  // No result means that no StepDone reached the model; the work is then run directly, without
  // progress.
  if (model.result) return *model.result;
  return runAction(step, quietProgress);
}

}  // namespace veq::ui
