// The admin-prompt trap's share of the Security-log router: the cost of a registry write (4657)
// that is no hijack point, the most common event the trap sees, through the router's hook; and
// from the event of a real child's ms-settings write reaching the trap to the child frozen: the
// value taken out of the model hive, the actor read from the live process, the engine's hook
// suspending it (the engine's judgement and the log's reading are not in it). Median per trial.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/account.h"
#include "platform/ntstatus.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "service/elevation.h"

namespace {

veq::evtlog::Event otherWrite() {
  veq::evtlog::Event e;
  e.ID = 4657;
  e.Data = {{"ObjectName", "\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Vendor\\App\\Settings"},
            {"ObjectValueName", "LastWindowPosition"},
            {"NewValue", "120,80,1024,768"},
            {"OperationType", "%%1905"},
            {"ProcessId", "0x1a2c"},
            {"ProcessName", "C:\\Program Files\\App\\app.exe"},
            {"SubjectUserSid", "S-1-5-21-1-2-3-1001"}};
  return e;
}

void BM_RouteNoHijackWrite(benchmark::State& state) {
  auto root = veq::testing::UseTempMachine();
  if (!root) {
    state.SkipWithError(root.error().message().c_str());
    return;
  }
  veq::service::ElevationDeps d;
  d.storePath = "C:\\ProgramData\\Tessivar\\elevation.json";
  d.systemDrive = "C:";
  {
    veq::service::Elevation el(std::move(d));
    const auto e = otherWrite();
    for (auto _ : state) benchmark::DoNotOptimize(el.heard({}, e));
  }
  veq::testing::RemoveTree(*root);
}
BENCHMARK(BM_RouteNoHijackWrite);

void BM_HijackToFreeze(benchmark::State& state) {
  using namespace veq;
  auto root = veq::testing::UseTempMachine();
  if (!root) return state.SkipWithError(root.error().message().c_str());
  auto ann = platform::AddAccount("ann", 1000, false);
  if (!ann) return state.SkipWithError(ann.error().message().c_str());
  const std::string sid = ann->sid.str(), key = "HKU\\" + sid + "\\Software\\Classes\\ms-settings\\Shell\\Open\\command";
  std::mutex mu;
  std::condition_variable cv;
  bool frozen = false;
  std::string why;  // why the writer could not be suspended
  std::vector<double> trials, suspends;
  {
    service::ElevationDeps d;
    d.storePath = "C:\\ProgramData\\Tessivar\\elevation.json";
    d.systemDrive = "C:";
    d.handle = [&](detect::Access a) {
      // What the engine ends with for a catch: the writer suspended.
      auto asked = std::chrono::steady_clock::now();
      auto h = platform::OpenProcess(platform::kProcessSuspendResume, a.PID);
      auto status = h ? platform::NtSuspendProcess(*h) : platform::ntstatus::kAccessDenied;
      std::lock_guard lock(mu);
      suspends.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count());
      if (status != platform::ntstatus::kSuccess) why = fmt::format("pid {} not suspended: {:#x}", a.PID, status.value);
      frozen = true;
      cv.notify_all();
    };
    service::Elevation el(std::move(d));
    for (auto _ : state) {
      state.PauseTiming();
      veq::testing::ChildProcess child;
      if (!child.Start({VEQ_PROC_CHILD, "sleep"}) || !child.ReadLine()) return state.SkipWithError("no child");
      const std::string planted = "C:\\Users\\ann\\Downloads\\evil.exe";
      if (!platform::RegSetValue(key, platform::RegValue::String("", planted))) return state.SkipWithError("no write");
      evtlog::Event e;
      e.ID = 4657;
      e.Time = Now();
      e.Channel = "Security";
      e.Data = {{"ObjectName", "\\REGISTRY\\USER\\" + sid + "\\Software\\Classes\\ms-settings\\Shell\\Open\\command"},
                {"ObjectValueName", ""},
                {"NewValue", planted},
                {"OperationType", "%%1905"},
                {"ProcessId", fmt::format("{:#x}", child.pid())},
                {"ProcessName", planted},
                {"SubjectUserSid", sid}};
      frozen = false;
      state.ResumeTiming();
      auto start = std::chrono::steady_clock::now();
      (void)el.heard({}, e);  // a hijack write is always the trap's; the freeze below is what is timed
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return frozen; });
        if (!why.empty()) return state.SkipWithError(why.c_str());
      }
      // The stop is taken as the child next leaves the kernel.
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!veq::testing::ProcessStopped(child.pid()) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      auto took = std::chrono::steady_clock::now() - start;
      state.PauseTiming();
      trials.push_back(std::chrono::duration<double, std::micro>(took).count());
      if (!veq::testing::ProcessStopped(child.pid())) return state.SkipWithError("the child was not stopped");
      child.KillGroup();
      state.ResumeTiming();
    }
  }
  std::sort(trials.begin(), trials.end());
  std::sort(suspends.begin(), suspends.end());
  if (!trials.empty()) state.counters["median_us"] = trials[trials.size() / 2];
  // Of which the suspend itself.
  if (!suspends.empty()) state.counters["suspend_median_us"] = suspends[suspends.size() / 2];
  veq::testing::RemoveTree(*root);
}
BENCHMARK(BM_HijackToFreeze)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
