// The terminal renderer: a full 200×60 frame drawn from nothing, the same frame again (nothing to
// write), one changed cell, and a frame of the step runner's live list as the spinner turns.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/internal.h"
#include "ui/screen.h"
#include "ui/style.h"
#include "ui/theme.h"

namespace {

using namespace std::chrono_literals;
constexpr veq::platform::ConsoleSize kSize{200, 60};

// 60 lines of 200 cells in alternating colours, as a busy dashboard would be.
std::string busyView(int shift = 0) {
  veq::ui::SetProfile({veq::ui::ColorDepth::kTrue, true});
  std::string v;
  for (int r = 0; r < 60; r++) {
    std::string line;
    for (int c = 0; c < 10; c++)
      line += (c % 2 ? veq::ui::MutedStyle : veq::ui::OKStyle)
                  .Render(std::string(19, static_cast<char>('a' + (r + c + shift) % 26)) + " ");
    v += line + "\n";
  }
  return v;
}

// Every cell differs from the frame before.
void BM_FullRedraw(benchmark::State& state) {
  const std::string a = busyView(), b = busyView(1);
  veq::ui::Screen screen(veq::ui::Screen::kFullScreen);
  std::size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    bytes = screen.Render(flip ? a : b, kSize).size();
    flip = !flip;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMicrosecond);

// The first frame of a screen: its storage is made.
void BM_FirstFrame(benchmark::State& state) {
  const std::string view = busyView();
  std::size_t bytes = 0;
  for (auto _ : state) {
    veq::ui::Screen screen(veq::ui::Screen::kFullScreen);
    bytes = screen.Render(view, kSize).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMicrosecond);

void BM_UnchangedFrame(benchmark::State& state) {
  const std::string view = busyView();
  veq::ui::Screen screen(veq::ui::Screen::kFullScreen);
  (void)screen.Render(view, kSize);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = screen.Render(view, kSize).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMicrosecond);

// Other text, the same cells: the frame is parsed and compared cell by cell.
void BM_UnchangedCells(benchmark::State& state) {
  const std::string a = busyView(), b = "\x1b[0m" + a;
  veq::ui::Screen screen(veq::ui::Screen::kFullScreen);
  (void)screen.Render(a, kSize);
  std::size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    bytes = screen.Render(flip ? a : b, kSize).size();
    flip = !flip;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UnchangedCells)->Unit(benchmark::kMicrosecond);

void BM_OneCellChanged(benchmark::State& state) {
  std::string a = busyView(), b = a;
  b[b.find('m', b.find("\x1b[38;2;", b.size() / 2)) + 5] = '#';  // one letter, mid-screen
  veq::ui::Screen screen(veq::ui::Screen::kFullScreen);
  (void)screen.Render(a, kSize);
  std::size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    bytes = screen.Render(flip ? a : b, kSize).size();
    flip = !flip;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneCellChanged)->Unit(benchmark::kMicrosecond);

void BM_StepRunnerFrame(benchmark::State& state) {
  veq::ui::SetProfile({veq::ui::ColorDepth::kTrue, true});
  std::vector<veq::ui::StepRow> rows;
  for (int i = 0; i < 14; i++)
    rows.push_back({"Step number " + std::to_string(i), i < 6 ? veq::ui::StepState::kDone : i == 6 ? veq::ui::StepState::kRunning : veq::ui::StepState::kPending,
                    i < 6 ? "done and well" : "", 200ms, i == 6 ? "7/12 baits" : ""});
  veq::ui::Screen screen(veq::ui::Screen::kInline);
  std::size_t spin = 0, bytes = 0;
  for (auto _ : state) {
    const std::string spinner = veq::ui::OKStyle.Render(veq::ui::kSpinner[spin++ % veq::ui::kSpinner.size()]);
    bytes = screen.Render(veq::ui::renderSteps("Setting up Vequell", rows, spinner, 0ns, false, 100), {100, 40}).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StepRunnerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
