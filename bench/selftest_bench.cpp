// The safe self-test on a fresh machine root, with a person (uid 1000) signed in at a desktop
// shell and every default bait planted with instant freeze on.
//   StartTestCopy  startTestCopy of this build's veq: from the call to the copy written, held,
//                  checked and started (it runs `--version`); then closed (killed and deleted)
//   VeqTest        the service installed in the manager's model and running; `veq --json test`
//                  from its start to its result line, with the copy caught, alerted and gone
// Each prints its p50 and p90. Flags (or environment): --trials=N (VEQ_BENCH_TRIALS, default 20).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "cli/testcopy.h"
#include "config/config.h"
#include "install/sync.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/netns.h"
#include "platform/testing/open_folder.h"
#include "platform/window.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"
#include "service/service.h"
#include "winsec/winsec.h"

namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;
using veq::testing::WaitFor;

// Builds one machine on first use and shares it between two benchmarks that time themselves by
// hand. The first needs only the person, the baits and the shell; the second also has the service
// started on that machine before its loop. Each collects its trials in milliseconds and hands them
// to one function for the percentiles. The trial count has to be settled before the benchmarks are
// registered, because it becomes their fixed iteration count.
int trials = 20;

// Picks percentiles by index from the sorted samples, without interpolation: with 20 trials p50 is
// the 11th smallest and p90 the 19th. With one trial both are that sample. Nothing is printed when
// the first trial already failed.
void report(benchmark::State& state, const char* name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2], p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  state.counters["p50_ms"] = p50;
  state.counters["p90_ms"] = p90;
  fmt::print(stderr, "{}: {} trials, p50 {:.1f} ms, p90 {:.1f} ms, min {:.1f} ms, max {:.1f} ms\n", name, ms.size(),
             p50, p90, ms.front(), ms.back());
}

// The machine, its person and shell, and (once asked) the running service.
class Machine {
 public:
  // A failed setup throws nothing here; it leaves its reason in error, which callers must check
  // before using the machine.
  Machine() { error = start(); }
  // Also runs after a setup that stopped halfway, so each part is tested before it is undone. The
  // processes go first and the machine root last, once the shell and the service have been told to
  // end.
  ~Machine() {
    if (shell_) (void)veq::platform::TerminateProcess(shell_->process, 0);
    if (svc_) {
      auto st = veq::platform::QueryServiceStatus(*svc_);
      if (st && st->currentState != veq::platform::kServiceStopped && st->processId != 0)
        (void)veq::procinfo::KillTree(st->processId);  // best effort at the end: one gone already is fine
    }
    // Must come before the reset below, while the network namespace entered in start() is still
    // held.
    if (ns_) (void)veq::netguard::Guard().RemoveAll();
    ns_.reset();
    if (!root.empty()) veq::testing::RemoveTree(root);
  }
  std::string startService() {
    // A repeated benchmark run finds the handle set and does not create the service twice.
    if (svc_) return {};
    std::error_code ec;
    // A hard link spares copying the binary. Where linking fails, as it does across file systems,
    // the copy reuses ec, so the check after it sees only the final outcome.
    std::filesystem::create_hard_link(VEQ_BINARY, box_.host() + "/veq-service", ec);
    if (ec) std::filesystem::copy_file(VEQ_BINARY, box_.host() + "/veq-service", ec);
    if (ec) return ec.message();
    (void)box_.Program("veq.exe", "cat > /dev/null");  // the popup helper beside the service
    auto scm = veq::platform::OpenSCManager(veq::platform::kScManagerAllAccess);
    if (!scm) return scm.error().message();
    veq::platform::ServiceConfig cfg;
    // The quotes keep a path with spaces apart from the arguments that follow it.
    cfg.binaryPathName = "\"" + veq::platform::WinPathOf(box_.host() + "/veq-service") + "\" service run";
    auto created = veq::platform::CreateService(*scm, veq::service::kServiceName, cfg, veq::platform::kServiceAllAccess);
    if (!created) return created.error().message();
    // Kept before the start, so the destructor can still find and kill the service if the start or
    // the wait below fails.
    svc_ = std::move(*created);
    if (auto s = veq::platform::StartService(*svc_); !s) return s.error().message();
    const std::string log = veq::paths::LogFile();
    // Running alone is not enough: a test begun before the log watch is up could miss the bait
    // access. The log is read afresh at each poll, and one that cannot be read yet counts as not
    // ready.
    if (!WaitFor(
            [&] {
              auto t = veq::platform::ReadFile(log);
              auto st = veq::platform::QueryServiceStatus(*svc_);
              return t && t->find("watching Security log for bait access") != std::string::npos && st &&
                     st->currentState == veq::platform::kServiceRunning;
            },
            120s))
      return "the service did not reach its event-log watch";
    return {};
  }

  std::string root;
  std::string error;

 private:
  std::string start() {
    auto ns = veq::testing::NetNamespace::Enter();
    if (!ns) return ns.error().message();
    ns_ = std::move(*ns);
    auto r = veq::testing::UseTempMachine();
    if (!r) return r.error().message();
    // Stored at once, so the destructor removes the tree even if a later step fails.
    root = *r;
    namespace fs = std::filesystem;
    // Execute permission on the folder lets the person's processes, which are not its owner, pass
    // through it to paths below without being able to list it.
    fs::permissions(root, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    auto a = veq::platform::AddAccount("alex", 1000, false);
    if (!a) return a.error().message();
    auto who = veq::people::Lookup(a->sid.str());
    if (!who) return who.error().message();
    auto cfg = veq::install::RecommendedSettings(*who);
    // Set before the settings are saved and the baits planted, so both work from the same
    // configuration.
    cfg.InstantFreeze = true;
    if (auto s = veq::config::SaveConfig(cfg); !s) return s.error().message();
    if (auto s = veq::install::SyncBaits(cfg); !s) return s.error().message();
    if (auto s = veq::winsec::EnsureFileSystemAudit(); !s) return s.error().message();
    auto token = veq::platform::WTSQueryUserToken(a->session);
    if (!token) return token.error().message();
    // Started with the token of the person's session; the window registered below carries this
    // process's pid and marks it as the shell.
    auto shell = veq::platform::CreateProcessAsUser(&*token, veq::platform::WinPathOf(VEQ_PROC_CHILD), "shell sleep",
                                                    false, veq::platform::kCreateNoWindow, std::nullopt, "", {});
    if (!shell) return shell.error().message();
    shell_ = std::move(*shell);
    veq::platform::WindowModel w;
    w.session = a->session;
    w.pid = shell_->pid;
    w.shell = true;
    if (auto s = veq::platform::SetWindows({w}); !s) return s.error().message();
    return {};
  }

  std::unique_ptr<veq::testing::NetNamespace> ns_;
  std::optional<veq::platform::ProcessInformation> shell_;
  std::optional<veq::platform::ScHandle> svc_;
  // Holds the service's binary. The destructor's body has dealt with the running service before
  // this member is destroyed.
  veq::testing::OpenFolder box_;
};

// Built at the first call, not at program start, so a run refused for a bad flag never sets up a
// machine. A setup error stays, and both benchmarks then skip.
Machine& machine() {
  static Machine m;
  return m;
}

void BM_StartTestCopy(benchmark::State& state) {
  if (!machine().error.empty()) {
    state.SkipWithError(machine().error.c_str());
    return;
  }
  // Read once, outside the timed part, so the trials do not include loading the binary.
  std::ifstream f(VEQ_BINARY, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<double> ms;
  std::string as;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto copy = veq::cli::detail::startTestCopy(content, {"--version"});
    const auto t1 = std::chrono::steady_clock::now();
    if (!copy) {
      state.SkipWithError(copy.error().message().c_str());
      break;
    }
    as = (*copy)->As;
    (*copy)->Close();
    // The end was taken before Close, so killing and deleting the copy is not counted. The library
    // wants seconds, the percentiles milliseconds: 0.125 s is stored as 125.
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    ms.push_back(d * 1000);
  }
  // Whole megabytes, rounded down: 12,900,000 bytes show as 12 MB.
  state.SetLabel(fmt::format("{} MB, started {}", content.size() / 1000000, as));
  report(state, "StartTestCopy", std::move(ms));
}

void BM_VeqTest(benchmark::State& state) {
  if (!machine().error.empty()) {
    state.SkipWithError(machine().error.c_str());
    return;
  }
  // Called before the loop, so the service's start is in no trial.
  if (auto e = machine().startService(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ChildProcess veq;
    const auto t0 = std::chrono::steady_clock::now();
    if (!veq.Start({VEQ_BINARY, "--json", "test"})) {
      state.SkipWithError("veq did not start");
      break;
    }
    std::string last;
    auto t1 = t0;
    // The end time moves with each line, so the trial stops at the last line of output and not at
    // the exit of the process. The 240 s limit applies to each line, not to the whole test.
    for (auto line = veq.ReadLine(240s); line; line = veq.ReadLine(240s)) {
      last = *line;
      t1 = std::chrono::steady_clock::now();
    }
    (void)veq.Wait(60s);
    // Matches the exact text, without a space after the colon. No output at all leaves last empty
    // and fails here too, so a zero time is never recorded.
    if (last.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError(("the test did not pass: " + last).c_str());
      break;
    }
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    ms.push_back(d * 1000);
  }
  report(state, "VeqTest", std::move(ms));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number leaves the default in place; zero or less is put back to 20 further
  // down. A flag is read later and so wins over the environment.
  if (const char* e = std::getenv("VEQ_BENCH_TRIALS")) std::from_chars(e, e + std::strlen(e), trials);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--trials=")) {
      rest.push_back(argv[i]);
      continue;
    }
    auto v = a.substr(9);
    // Unlike the environment variable, a flag of 0 or -3 ends the program with code 2.
    if (std::from_chars(v.data(), v.data() + v.size(), trials).ec != std::errc() || trials <= 0) {
      fmt::print(stderr, "{}: not a positive whole number\n", a);
      return 2;
    }
  }
  if (trials <= 0) trials = 20;
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  // Registered at run time because the iteration count is known only now. StartTestCopy comes
  // first, so in the default order it is measured before the service is installed.
  benchmark::RegisterBenchmark("StartTestCopy", BM_StartTestCopy)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(trials);
  benchmark::RegisterBenchmark("VeqTest", BM_VeqTest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(trials);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
