// The kernel's process and thread list, and the created-suspended test.
#include <algorithm>

#include "procinfo/internal.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"

namespace veq::procinfo {

using namespace platform;
using namespace detail;

// Turns the system's process and thread list into this package's types and judges from it whether
// a process is suspended or was created suspended and never ran. Both tests rest on thread state 5
// with wait reason 5; NeverRan also demands zero user time. CreatedSuspended lists just the asked
// pid, takes the oldest thread through FirstThread, and asks about its start position only if
// NeverRan holds.
bool SysThread::NeverRan() const { return State == 5 && WaitReason == 5 && UserTime == 0; }

// A process that is gone, can't be listed or has no threads counts as suspended too. Otherwise a
// single thread in another state makes it false.
bool Suspended(std::uint32_t pid) {
  auto p = SystemProcesses([pid](std::uint32_t x) { return x == pid; });
  if (!p || p->empty()) return true;
  return std::all_of(p->front().Threads.begin(), p->front().Threads.end(),
                     [](const SysThread& t) { return t.State == 5 && t.WaitReason == 5; });
}

std::optional<SysThread> SysProcess::FirstThread() const {
  const SysThread* first = nullptr;
  for (const auto& t : Threads)
    if (!first || t.CreateTime < first->CreateTime) first = &t;
  if (!first) return std::nullopt;
  return *first;
}

Result<std::vector<SysProcess>> SystemProcesses(const std::function<bool(std::uint32_t)>& filter) {
  auto list = QuerySystemProcesses(filter);
  if (!list) return Fail("NtQuerySystemInformation failed");
  std::vector<SysProcess> out;
  out.reserve(list->size());
  for (const auto& p : *list) {
    SysProcess sp{p.pid, p.inheritedFromPid, p.createTime, {}};
    for (const auto& t : p.threads)
      sp.Threads.push_back(SysThread{p.pid, t.tid, t.kernelTime, t.userTime, t.createTime, t.waitTime,
                                     t.contextSwitches, t.state, t.waitReason});
    out.push_back(std::move(sp));
  }
  return out;
}

namespace detail {

// An empty list means the process has exited, which is an error rather than false.
Result<bool> createdSuspendedFrom(const std::vector<SysProcess>& list,
                                  const std::function<std::optional<bool>(const SysThread&)>& atStart) {
  if (list.empty()) return Fail(ErrExited());
  auto first = list.front().FirstThread();
  if (!first || !first->NeverRan()) return false;
  auto at = atStart(*first);
  // When the position can't be told, NeverRan alone decides and the answer is true.
  return at.value_or(true);
}

}  // namespace detail

Result<bool> CreatedSuspended(std::uint32_t pid) {
  auto list = SystemProcesses([pid](std::uint32_t p) { return p == pid; });
  if (!list) return Fail(list.error());
  return createdSuspendedFrom(*list, [](const SysThread& t) { return ThreadAtStart(t.PID, t.TID); });
}

}  // namespace veq::procinfo
