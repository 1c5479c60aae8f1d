// `veq install --yes` as a person runs it on a new machine: this build's veq, as root, on a fresh
// machine root each trial with one person (alex, uid 1000) and nothing of ours on it. Its standard
// output is a pipe, so the step runner prints one line as each step ends and flushes it; the lines
// are stamped as they arrive, and a step's time runs from the line before it (the runner's title
// for the first step) to its own.
//   Install    from veq's start to its exit: before the steps (start to the title: settings,
//              the person, the bait plan), each step, after the steps (the done card), the total
//   Uninstall  `veq uninstall --yes --purge` of that install, the same way; it also clears the
//              machine for the next trial, which then starts on a new machine root
// Each prints the median, min and max of every row over the trials. Root only.
// Flags (or environment): --trials=N (VEQ_BENCH_TRIALS, default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "install/options.h"
#include "install/steps.h"
#include "platform/linux/model.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veq::testing::ChildProcess;

int trials = 5;
constexpr std::string_view kBefore = "before the steps", kAfter = "after the steps", kTotal = "total";

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One command's rows in the order first seen, each with its milliseconds per trial.
struct Rows {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> ms;
  void add(const std::string& row, double v) {
    if (!ms.contains(row)) order.push_back(row);
    ms[row].push_back(v);
  }
  void print(std::string_view title) const {
    std::size_t w = 0;
    for (const auto& r : order) w = std::max(w, r.size());
    fmt::print(stderr, "{}: {} trials\n  {:<{}}  {:>10} {:>10} {:>10}\n", title, ms.at(std::string(kTotal)).size(),
               "", w, "median ms", "min ms", "max ms");
    for (const auto& r : order) {
      const auto& v = ms.at(r);
      fmt::print(stderr, "  {:<{}}  {:>10.1f} {:>10.1f} {:>10.1f}\n", r, w, median(v),
                 *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    }
  }
};

// The step whose line this is: the longest known name the text after the mark starts with ("✓
// <name> <detail>", "! <name>: <error>", "✗ <name>: <error>"); empty when the line is no step's.
std::string stepOf(std::string_view line, const std::vector<std::string>& names) {
  std::string_view text;
  for (std::string_view mark : {"✓ ", "! ", "✗ "})
    if (line.starts_with(mark)) text = line.substr(mark.size());
  std::string best;
  for (const auto& n : names)
    if (!text.empty() && text.starts_with(n) && n.size() > best.size() &&
        (text.size() == n.size() || text[n.size()] == ' ' || text[n.size()] == ':'))
      best = n;
  return best;
}

// Runs veq with the arguments and adds its rows; the error when it did not go as it should.
std::string timeCommand(const std::vector<std::string>& args, std::string_view title,
                        const std::vector<std::string>& names, Rows& rows, double& totalMs) {
  std::vector<std::string> argv{VEQ_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p;
  const auto start = Clock::now();
  if (!p.Start(argv)) return "veq did not start";
  std::vector<std::pair<std::string, double>> got;
  std::string text;
  bool inSteps = false, failed = false;
  auto last = start;
  for (auto line = p.ReadLine(300s); line; line = p.ReadLine(300s)) {
    const auto now = Clock::now();
    text += *line + "\n";
    if (!inSteps && *line == title) {
      got.emplace_back(kBefore, msSince(start, now));
      inSteps = true;
      last = now;
    } else if (inSteps && !line->empty()) {
      std::string step = stepOf(*line, names);
      if (step.empty()) continue;  // the rest of a message of more than one line
      failed = failed || line->starts_with("✗");
      got.emplace_back(step, msSince(last, now));
      last = now;
    } else if (inSteps) {
      inSteps = false;  // the blank line after the list
    }
  }
  const auto ended = p.Wait(60s);
  const auto end = Clock::now();
  if (!ended || *ended != 0 || failed || got.empty()) return "veq " + args[0] + " did not succeed:\n" + text;
  got.emplace_back(kAfter, msSince(last, end));
  totalMs = msSince(start, end);
  got.emplace_back(kTotal, totalMs);
  for (const auto& [row, ms] : got) rows.add(row, ms);
  return {};
}

void BM_Install(benchmark::State& state) {
  if (!veq::procinfo::SelfElevated()) {
    state.SkipWithError("installing needs administrator rights (root)");
    return;
  }
  Rows install, uninstall;
  for (auto _ : state) {
    auto root = veq::testing::UseTempMachine();
    if (!root) {
      state.SkipWithError(root.error().message().c_str());
      break;
    }
    std::string error;
    if (auto a = veq::platform::AddAccount("alex", 1000, false); !a) error = a.error().message();
    // The names the runner may print; building the lists changes nothing.
    veq::install::Options opts;
    opts.Tour = std::vector<std::string>{};
    std::vector<std::string> names;
    for (const auto& s : veq::install::Steps(opts)) names.push_back(s.Name);
    for (const auto& s : veq::install::UninstallSteps(true)) names.push_back(s.Name);

    double ms = 0, ignored = 0;
    if (error.empty()) error = timeCommand({"install", "--yes", "--user", "alex"}, "Setting up Vequell", names, install, ms);
    if (error.empty() && veq::svcctl::Status().state != "running") error = "the service is not running after the install";
    if (error.empty()) error = timeCommand({"uninstall", "--yes", "--purge"}, "Removing Vequell", names, uninstall, ignored);
    (void)veq::svcctl::Delete();  // a failed trial leaves no service process behind
    veq::testing::RemoveTree(*root);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(ms / 1000);
  }
  if (install.ms.empty()) return;
  state.counters["median_ms"] = median(install.ms.at(std::string(kTotal)));
  install.print("veq install --yes, fresh machine root");
  if (!uninstall.ms.empty()) uninstall.print("veq uninstall --yes --purge of it");
}

}  // namespace

int main(int argc, char** argv) {
  auto positive = [](std::string_view v) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 0;
  };
  if (const char* e = std::getenv("VEQ_BENCH_TRIALS"))
    if (int n = positive(e)) trials = n;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--trials=")) {
      rest.push_back(argv[i]);
      continue;
    }
    trials = positive(a.substr(9));
    if (trials == 0) {
      fmt::print(stderr, "{}: not a positive whole number\n", a);
      return 2;
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RegisterBenchmark("Install", BM_Install)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(trials);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
