// `veq reports` over 2,000 stored alerts with autopsies: every alert file listed and read, and the
// page of all reports laid out, as the command does before serving it. The sections come from a
// fixed renderer of a typical autopsy (the autopsy reader is not built yet).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "platform/env.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "report/report.h"

namespace {

using namespace veq;

// Fills a temporary machine with alerts through the alert store, then times reading them back and
// laying out one page. The filling happens before the timed loop, so the figure covers only the
// list and the layout. The sections come from a function with fixed text, which the pager calls in
// place of a real autopsy reader.
constexpr int kAlerts = 2000;

struct Machine {
  Result<std::string> root = veq::testing::UseTempMachine();
  ~Machine() {
    // Root is empty when the setup failed, and then there is no tree to remove.
    if (root) veq::testing::RemoveTree(*root);
  }
};

// Reads the headline without a check, so each alert given to it must carry an autopsy.
Result<std::vector<report::Section>> typical(const alerts::Alert& a) {
  return std::vector<report::Section>{
      {"answer", "Answer", {a.Autopsy->Headline, "It opened 3 of your stores", "Sent 1.2 MB to 203.0.113.7"}},
      {"steps", "What to do now", {"Change your passwords", "veq kill " + a.ID}},
      {"reads", "What it read", {"09:07:31  Chrome passwords  C:\\Users\\p\\AppData\\Local\\Google\\Chrome\\Login Data",
                                 "09:07:32  Wallet  C:\\Users\\p\\AppData\\Roaming\\Exodus\\exodus.wallet"}},
      {"sent", "Where it sent it", {"203.0.113.7:443  1.2 MB  https://evil.example/up"}},
      {"program", "The program", {"Path: C:\\Users\\p\\Downloads\\setup.exe", "Signed by: nobody", "SHA-256: " + std::string(64, 'a')}},
  };
}

void Reports(benchmark::State& st) {
  Machine m;
  if (!m.root) return st.SkipWithError(m.root.error().message().c_str());
  for (int i = 0; i < kAlerts; ++i) {
    alerts::Alert a;
    // The running number keeps IDs distinct: i = 255 gives 20250304-000255-00ff.
    a.ID = fmt::format("20250304-{:06}-{:04x}", i, i);
    a.Time = Time::FromUnix(1741089600 + i);
    a.Kind = "read";
    a.Tier = "critical";
    a.Title = fmt::format("Froze setup{}.exe", i);
    a.Process = alerts::Process{.PID = 100, .Image = "C:\\Users\\p\\Downloads\\setup.exe"};
    a.Autopsy = alerts::Autopsy{};
    a.Autopsy->Answer = "read";
    a.Autopsy->Headline = "It read your passwords and sent them out";
    if (!alerts::Save(a)) {
      st.SkipWithError("save failed");
      return;
    }
  }
  report::Pager p;
  p.Render = typical;
  p.Where = "Start menu > VEQ reports";
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto all = alerts::List(0);
    if (!all) {
      st.SkipWithError("list failed");
      return;
    }
    // Overwritten on each pass, so page_bytes is the size of one page, not a sum.
    bytes = report::Index(*all, p).size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["page_bytes"] = static_cast<double>(bytes);
}
// Each repetition runs the whole function again, with a fresh machine and newly saved alerts.
BENCHMARK(Reports)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
