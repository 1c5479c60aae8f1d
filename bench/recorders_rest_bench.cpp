// The running service's CPU at rest with the recorders on, side by side in one run with the same
// service with them off: two real `veq service run --console` processes, each on a fresh machine
// root with every default bait planted for a person (uid 1000) and the person's Chrome profile
// (saved passwords, cookies) for the flight recorder to watch. Both are measured over the same
// window, so whatever else the machine does weighs on both alike; the machine's process starts
// meanwhile are printed beside them (the network record's trace of process starts wakes for each).
// Goal: recorders on < 0.1 % CPU over 60 s.
// Flags (or environment): --rest-seconds=S (VEQ_BENCH_REST_SECONDS, default 60); --veq=PATH (VEQ_BENCH_VEQ)
// runs another build of the service in both places, so that two builds can be measured at once,
// each beside its own service with the recorders off.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "console_service.h"
#include "proc_cpu.h"
#include "config/config.h"
#include "install/sync.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "winsec/winsec.h"

namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;

constexpr std::uint32_t kPersonUid = 1000;
int restSeconds = 60;
std::string program = VEQ_BINARY;

using veq::bench::CpuSeconds;
using veq::bench::ReadText;

std::optional<double> machineProcessStarts() {
  std::istringstream f(ReadText("/proc/stat"));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("processes ")) return std::stod(line.substr(10));
  return std::nullopt;
}

// One service on a machine root of its own; its console output read to the end, so it never
// blocks on a full pipe.
class Service {
 public:
  explicit Service(bool recorders) : recorders_(recorders) { error = start(); }
  ~Service() {
    drain_ = {};
    proc.KillGroup();
    veq::testing::RemoveTree(root);
  }
  std::string root = veq::testing::MakeTempMachineRoot();
  std::string error;
  ChildProcess proc;
  // The health lines of the service's public status, once it wrote them.
  std::string status() const { return ReadText(statusFile_); }

 private:
  // A file of the person's profile, owned by the person with every folder above it; "" or why not.
  std::string own(const std::string& winPath, const std::string& content) {
    auto host = veq::platform::HostPath(winPath);
    if (!host) return "no host path for " + winPath;
    std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
    std::ofstream(*host, std::ios::binary) << content;
    auto profile = veq::platform::HostPath("C:\\Users\\alex");
    for (auto p = std::filesystem::path(*host); profile && p.string().size() > profile->size(); p = p.parent_path())
      if (!veq::testing::HostChown(p.string(), kPersonUid)) return "cannot give " + p.string() + " to the person";
    return "";
  }

  std::string start() {
    if (root.empty()) return "no temporary machine root";
    setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
    setenv("VEQ_EMPTY_IMAGE", "1", 1);
    veq::platform::ResetMachineCache();
    if (auto s = veq::platform::EnsureMachine(); !s) return s.error().message();
    statusFile_ = veq::platform::HostPath(veq::paths::PublicStatusFile()).value_or("");
    std::filesystem::permissions(root, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    auto a = veq::platform::AddAccount("alex", kPersonUid, false);
    if (!a) return a.error().message();
    const std::string local = "C:\\Users\\alex\\AppData\\Local\\Google\\Chrome\\User Data";
    if (auto chrome = veq::platform::HostPath(R"(C:\Program Files\Google\Chrome\Application\chrome.exe)")) {
      std::filesystem::create_directories(std::filesystem::path(*chrome).parent_path());
      std::ofstream(*chrome, std::ios::binary) << "MZ";
    }
    if (auto e = own(local + "\\Local State", R"({"profile":{"info_cache":{"Default":{}}}})"); !e.empty()) return e;
    if (auto e = own(local + "\\Default\\Login Data", std::string("SQLite format 3\0", 16) + "logins"); !e.empty()) return e;
    if (auto e = own(local + "\\Default\\Network\\Cookies", std::string("SQLite format 3\0", 16) + "cookies"); !e.empty()) return e;
    auto who = veq::people::Lookup(a->sid.str());
    if (!who) return who.error().message();
    auto cfg = veq::install::RecommendedSettings(*who);
    cfg.NoRecorder = !recorders_;
    if (auto s = veq::config::SaveConfig(cfg); !s) return s.error().message();
    if (auto s = veq::install::SyncBaits(cfg); !s) return s.error().message();
    if (auto s = veq::winsec::EnsureFileSystemAudit(); !s) return s.error().message();
    if (auto e = veq::bench::StartConsoleService(proc, program); !e.empty()) return e;
    drain_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) (void)proc.ReadLine(200ms);
    });
    return {};
  }

  bool recorders_;
  std::string statusFile_;
  std::jthread drain_;
};

void BM_AtRestRecordersOnAndOff(benchmark::State& state) {
  if (!veq::testing::RunningAsRoot()) return state.SkipWithError("the service and its recorders need root");
  Service on(true), off(false);
  if (!on.error.empty()) return state.SkipWithError(on.error.c_str());
  if (!off.error.empty()) return state.SkipWithError(off.error.c_str());
  // Both at rest: the first health pass written (the flight recorder watching its stores).
  if (!veq::testing::WaitFor([&] { return on.status().find("\"Flight recorder\"") != std::string::npos; }, 120s))
    return state.SkipWithError("the recorders' health line never came");
  std::this_thread::sleep_for(5s);
  double cpuOn = 0, cpuOff = 0, wall = 0, starts = 0;
  for (auto _ : state) {
    auto onBefore = CpuSeconds(on.proc.pid()), offBefore = CpuSeconds(off.proc.pid());
    auto startsBefore = machineProcessStarts();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(restSeconds));
    auto onAfter = CpuSeconds(on.proc.pid()), offAfter = CpuSeconds(off.proc.pid());
    auto startsAfter = machineProcessStarts();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!onBefore || !onAfter || !offBefore || !offAfter) return state.SkipWithError("a service's CPU time is unreadable");
    cpuOn = *onAfter - *onBefore;
    cpuOff = *offAfter - *offBefore;
    if (startsBefore && startsAfter) starts = (*startsAfter - *startsBefore) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["on_cpu_pct"] = 100 * cpuOn / wall;
  state.counters["off_cpu_pct"] = 100 * cpuOff / wall;
  state.counters["machine_starts_per_s"] = starts;
  // What the recorders cost per process started on the machine, if all of it were for those.
  if (starts > 0) state.counters["on_minus_off_us_per_start"] = 1e6 * (cpuOn - cpuOff) / (starts * wall);
  std::string health;
  for (auto s = on.status(); const char* line : {"Flight recorder", "Network record"}) {
    auto at = s.find(std::string("\"") + line + "\"");
    if (at != std::string::npos) health += "\n  " + s.substr(at, s.find('}', at) - at);
  }
  fmt::print(stderr,
             "at rest over {:.0f} s: recorders on CPU {:.2f} s ({:.3f}%), off {:.2f} s ({:.3f}%); the machine started "
             "{:.0f} processes/s meanwhile; the recorders' health:{}\n",
             wall, cpuOn, 100 * cpuOn / wall, cpuOff, 100 * cpuOff / wall, starts, health);
}
BENCHMARK(BM_AtRestRecordersOnAndOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("VEQ_BENCH_REST_SECONDS")) restSeconds = std::max(1, std::atoi(e));
  if (const char* e = std::getenv("VEQ_BENCH_VEQ"); e && *e) program = e;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--rest-seconds=")) {
      int v = 0;
      auto [end, ec] = std::from_chars(a.data() + 15, a.data() + a.size(), v);
      if (ec == std::errc() && end == a.data() + a.size() && v > 0) restSeconds = v;
      continue;
    }
    if (a.starts_with("--veq=") && a.size() > 6) {
      program = std::string(a.substr(6));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
