// The terminal renderer: a full 200×60 frame drawn from nothing, the same frame again (nothing to
// write), one changed cell, and a frame of the step runner's live list as the spinner turns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ui/internal.h"
#include "ui/screen.h"
#include "ui/style.h"
#include "ui/status.h"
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

// The status page at 200×60 from fixture data: the page built and written through the screen's
// diff, as each dashboard tick does; an unchanged page writes next to nothing.
veq::ui::StatusData dashboardFixture() {
  using namespace std::chrono_literals;
  veq::ui::StatusData d;
  d.Cfg = veq::config::Default();
  d.Service = "running";
  const veq::Time now = veq::Now();
  veq::config::State st;
  for (int i = 0; i < 12; i++) st.Baits["bait" + std::to_string(i)].Status = i == 3 ? "error" : "ok";
  st.Heartbeat = now.Add(-20s);
  st.ServiceVersion = "1.4.0";
  st.Health = {{.Name = "Event log", .OK = true, .Detail = "reading"}, {.Name = "Instant freeze", .OK = true, .Detail = ""}};
  d.State = st;
  for (int i = 0; i < 8; i++) {
    veq::alerts::Alert a;
    a.ID = "20250304-12000" + std::to_string(i) + "-ab1" + std::to_string(i);
    a.Time = now.Add(-std::chrono::hours(i));
    a.Tier = i % 3 ? "warn" : "critical";
    a.Title = "Read a bait";
    a.Status = i % 2 ? "resolved" : "open";
    a.Baits = {{.Name = "Chrome passwords"}, {.Name = "Wallet"}};
    a.Process = veq::alerts::Process{.PID = 9, .Image = R"(C:\Users\ann\Downloads\stealer)" + std::to_string(i) + ".exe"};
    a.Actions = {{.Action = "freeze", .OK = true}};
    d.Alerts.push_back(a);
  }
  return d;
}

// changed=0: the same page each tick (the diff writes next to nothing); changed=1: every tick the
// alerts move down a row and the heartbeat ages, so most lines of the page are written again.
void BM_DashboardFrame(benchmark::State& state) {
  veq::ui::SetProfile({veq::ui::ColorDepth::kTrue, true});
  const bool changed = state.range(0) != 0;
  const auto a = dashboardFixture();
  auto b = a;
  std::rotate(b.Alerts.rbegin(), b.Alerts.rbegin() + 1, b.Alerts.rend());
  b.State->Heartbeat = a.State->Heartbeat.Add(-std::chrono::minutes(3));
  auto env = veq::ui::currentStatusEnv();
  env.width = 100;
  veq::ui::Screen screen(veq::ui::Screen::kFullScreen);
  (void)screen.Render(veq::ui::renderStatus(a, env), kSize);  // the first frame is not timed
  std::size_t bytes = 0;
  bool flip = false;
  std::vector<double> took;
  for (auto _ : state) {
    const auto& d = changed && !flip ? b : a;
    flip = !flip;
    const auto t0 = std::chrono::steady_clock::now();
    bytes = screen.Render(veq::ui::renderStatus(d, env), kSize).size();
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(bytes);
  }
  std::sort(took.begin(), took.end());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["p50_us"] = took[took.size() / 2];
  state.counters["p99_us"] = took[took.size() * 99 / 100];
}
BENCHMARK(BM_DashboardFrame)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
