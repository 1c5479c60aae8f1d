// Event intake: rendered Security records per second through parsing into the engine's access
// record, and the delay from a child's read of an audited file to the record reaching a
// subscriber (needs root for fanotify; reported as the median over the iterations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "evtlog/evtlog.h"
#include "platform/account.h"
#include "platform/audit.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/privilege.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace {

// The number i makes each record differ in its record ID, file name and process ID: 24 gives
// "passwords 24.txt" and 1000 + 24 = 1024, written 0x400. The text must stay a record that Parse
// and AsObjectAccess accept, because the benchmark uses their results directly.
std::string record(int i) {
  return fmt::format(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
      "Name='Microsoft-Windows-Security-Auditing'/><EventID>4663</EventID><Version>1</Version><Level>0</Level>"
      "<Task>12800</Task><Opcode>0</Opcode><Keywords>0x8010000000000000</Keywords><TimeCreated "
      "SystemTime='2026-12-14T16:00:01.1234567Z'/><EventRecordID>{}</EventRecordID><Correlation/><Execution "
      "ProcessID='4' ThreadID='0'/><Channel>Security</Channel><Computer>PC</Computer><Security/></System><EventData>"
      "<Data Name='SubjectUserSid'>S-1-5-21-1-2-3-1000</Data><Data Name='SubjectUserName'>alex</Data><Data "
      "Name='SubjectDomainName'>PC</Data><Data Name='SubjectLogonId'>0x3e7</Data><Data Name='ObjectServer'>Security"
      "</Data><Data Name='ObjectType'>File</Data><Data Name='ObjectName'>C:\\Users\\alex\\Documents\\passwords "
      "{}.txt</Data><Data Name='HandleId'>0x0</Data><Data Name='AccessList'>%%4416</Data><Data "
      "Name='AccessMask'>0x1</Data><Data Name='ProcessId'>0x{:x}</Data><Data Name='ProcessName'>C:\\Users\\alex\\"
      "AppData\\Local\\Temp\\stealer.exe</Data><Data Name='ResourceAttributes'></Data></EventData></Event>",
      i, i, 1000 + i);
}

void BM_ParseToAccess(benchmark::State& state) {
  std::vector<std::string> xml;
  // The records are rendered before the timed loop, so formatting them is not measured; the loop
  // then goes round the 256 texts by the remainder of i.
  for (int i = 0; i < 256; ++i) xml.push_back(record(i));
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = veq::evtlog::Parse(xml[i++ % xml.size()]);
    auto a = veq::evtlog::AsObjectAccess(*e);
    auto acc = veq::evtlog::Access(*a);
    benchmark::DoNotOptimize(acc);
  }
  // One record is handled per iteration, so the items per second shown are records per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseToAccess);

// One thread counts the records that arrive while the loop tells a child to read the bait and
// waits for the count to rise. Auditing, the bait, its audit entry and the subscription must all
// be in place before the first read.
void BM_ReadToSubscriber(benchmark::State& state) {
  if (!veq::platform::CurrentToken().localSystem) {
    state.SkipWithError("needs root for fanotify");
    return;
  }
  std::string root = veq::testing::MakeTempMachineRoot();
  // Both variables are set before the cache is reset and the machine is made, so those steps run
  // with the new root in the environment.
  setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
  setenv("VEQ_EMPTY_IMAGE", "1", 1);
  veq::platform::ResetMachineCache();
  (void)veq::platform::EnsureMachine();  // a failure shows as records that never arrive
  (void)veq::platform::AdjustTokenPrivilege(*veq::platform::LookupPrivilegeValue("SeSecurityPrivilege"));  // the audit policy step below fails then
  if (!veq::platform::AuditSetSystemPolicy("{0CCE921D-69AE-11D9-BED3-505054503030}", 1)) {
    state.SkipWithError("cannot switch file auditing on");
    return;
  }
  const std::string bait = "C:\\ProgramData\\bench\\passwords.txt";
  if (!veq::platform::MkdirAll("C:\\ProgramData\\bench") || !veq::platform::WriteFile(bait, "hunter2\n")) {
    state.SkipWithError("cannot write the bait");
    return;
  }
  veq::platform::SecurityDescriptor sd;
  // The entry covers successful access by everyone, so the child's read matches whatever account
  // it runs under.
  sd.sacl = veq::platform::Acl{{veq::platform::Ace{veq::platform::kSystemAuditAceType,
                                                    veq::platform::kSuccessfulAccessAceFlag, 0x10027,
                                                    veq::platform::kEveryoneSid}}};
  if (!veq::platform::SetNamedSecurityInfo(
          bait, veq::platform::SeObjectType::FileObject,
          veq::platform::kSaclSecurityInformation | veq::platform::kProtectedSaclSecurityInformation, sd)) {
    state.SkipWithError("cannot set the audit entry");
    return;
  }
  // The filter lets only event 4663 through, so other Security events do not raise the count.
  auto sub = veq::evtlog::Subscription::Subscribe("Security", "*[System[EventID=4663]]", "");
  if (!sub) {
    state.SkipWithError("subscribe failed");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t got = 0;
  std::jthread task([&](std::stop_token st) {
    (void)(*sub)->Run(st, [&](const std::string&) {  // ends with the benchmark
      std::lock_guard lock(mu);
      ++got;
      cv.notify_all();
    });
  });
  veq::testing::ChildProcess child;
  // Waiting for "ready" keeps the child's own start out of the first measurement.
  if (!child.Start({VEQ_FILE_ACTOR}) || child.ReadLine() != "ready") {
    state.SkipWithError("no child");
    return;
  }
  auto host = veq::platform::HostPath(bait);
  std::vector<double> us;
  for (auto _ : state) {
    std::uint64_t before;
    {
      // The count is taken before the command goes out. Taken afterwards, it could already include
      // the new record, and the wait would then run to its limit.
      std::lock_guard lock(mu);
      before = got;
    }
    auto t0 = std::chrono::steady_clock::now();
    (void)child.WriteLine("read " + *host);  // a lost command shows as a record that never arrives
    std::unique_lock lock(mu);
    // The wait compares counts, so a record that came before the wait began still ends it, and a
    // wake-up without a record does not: with before at 7, it ends once got is 8.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return got > before; })) {
      state.SkipWithError("no record arrived");
      // Leaving the loop instead of returning lets the stop, join and clean-up below still run.
      break;
    }
    auto d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0);
    // Released here so that the subscriber's callback is not held up while this thread waits for
    // the child's answer.
    lock.unlock();
    state.SetIterationTime(d.count());
    // The duration is in seconds, as SetIterationTime expects; the list keeps microseconds, so
    // 0.00025 s is stored as 250.
    us.push_back(d.count() * 1e6);
    (void)child.ReadLine();  // the child's "done" after its read; the record above is what is timed
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // For an even number of samples this is the upper of the two middle values: with 200 it is
    // index 100, the 101st smallest.
    state.counters["median_us"] = us[us.size() / 2];
  }
  task.request_stop();
  // The thread is joined before the subscription is closed, so Run is no longer using it, and mu,
  // cv and got outlive the last callback.
  task.join();
  (*sub)->Close();
  veq::testing::RemoveTree(root);
}
// With manual time only the value given to SetIterationTime counts, which leaves out reading the
// child's answer at the end of each iteration. The fixed count makes the median one over 200
// reads.
BENCHMARK(BM_ReadToSubscriber)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
