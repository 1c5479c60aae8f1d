// The package's inner parts, for its own files and tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "install/options.h"
#include "ui/loop.h"

namespace veq::ui {

// The relative times against a given now.
std::string agoAt(const Time& t, const Time& now);
std::string untilAt(const Time& t, const Time& now);
// The logo's rows for a dark or light background.
std::array<std::string, 2> logoFor(bool dark);

// The step runner.
enum class StepState { kPending, kRunning, kDone, kWarned, kFailed };

struct StepRow {
  std::string name;
  StepState state = StepState::kPending;
  std::string detail;             // what the step returned, or its error's text
  std::chrono::nanoseconds took{};
  std::string progress;           // the running step's "7/12 baits"
};

// A step's action has returned.
struct StepDone {
  std::size_t index = 0;
  std::string detail;
  std::optional<Error> err;
  std::chrono::nanoseconds took{};
};
// The running step told how far it is.
struct StepProgress {
  std::size_t index = 0;
  std::string text;
};
struct SpinTick {};

inline constexpr std::array<std::string_view, 10> kSpinner{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr std::chrono::nanoseconds kSpinEvery{83'333'333};  // 12 frames a second

// "12.4/20.0 MiB" for bytes, else "7/12 baits".
std::string progressText(std::int64_t done, std::int64_t total, std::string_view unit);

// The list as drawn: title, bar with the count (or "done in"), one row per step. `status` follows
// the count ("stopping after …", "cancelled").
std::string renderSteps(std::string_view title, const std::vector<StepRow>& rows, std::string_view spin,
                        std::chrono::nanoseconds ended, bool hasErr, int width, std::string_view status = "");

// The plain form, printed to `out`.
Status runPlain(std::string_view title, const std::vector<install::Step>& steps, std::FILE* out);

// The live form's model.
class StepsModel : public Model {
 public:
  StepsModel(std::string title, std::vector<install::Step> steps);
  Command Init() override;
  Command Update(const Msg& msg) override;
  std::string View() const override;

  std::string title;
  std::vector<install::Step> steps;
  std::vector<StepRow> rows;
  std::size_t cur = 0;
  std::size_t spin = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds ended{};
  std::optional<Error> err;
  bool stopping = false;  // ctrl+c came while a step ran: waiting for it to end
  bool cancelled = false;
  int width = 0;          // 0: the console's layout width at each drawing

 private:
  Command runCurrent();
};

}  // namespace veq::ui
