// Freezing, holding and killing process trees.
#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "base/no_destructor.h"
#include "procinfo/internal.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "procinfo/tree.h"

namespace veq::procinfo {

using namespace platform;
using namespace detail;

namespace {

// The hold table: one job per held process, keyed by HoldName.
struct HoldTable {
  std::mutex mu;
  std::unordered_map<std::string, JobObject> holds;
  std::unordered_map<std::string, Time> since;
  std::set<std::string> unarmed;  // holds without kill on close yet
};

HoldTable& table() {
  static NoDestructor<HoldTable> t;  // lives for the process: holds die with it
  return *t;
}

// Lets the held process go: kill on close goes first, since it is what lets the process live on
// once the handle closes. A job whose kill on close can't be switched off is kept (closing it
// would kill the process it is meant to let go) and the error is given; a failed thaw still ends
// the hold.
Status release(JobObject& job, const HoldSteps& steps) {
  if (auto s = steps.killOnClose(job, false); !s) return s;
  (void)SetJobFreeze(job, false);  // best effort: closing the job ends the hold and its freeze
  job = JobObject();
  return {};
}

}  // namespace


namespace detail {

// A stop is sent, not waited for: a process of the tree may be starting a child while its stop is
// on its way, and that child shows only in the next look. A tree is looked at again while the last
// look found a process the one before had not; a tree that keeps bringing new ones is left at this.
constexpr int kMostPasses = 8;

namespace {

std::int64_t createTimeIn(const Snap& snap, std::uint32_t pid) {
  auto it = snap.find(pid);
  return it == snap.end() ? 0 : it->second.CreateTime;
}

Error sparedRoot(std::uint32_t root) {
  return Error(fmt::format("pid {} is an ancestor of this service: its tree is left running", root),
               codes::kAccessDenied);
}

// The process a handle was opened on is the one the list saw, unless the list's time is unknown.
Status sameProcess(std::uint32_t pid, const ProcessHandle& h, std::int64_t createTime) {
  if (createTime == 0) return {};
  auto now = GetProcessCreationTime(h);
  if (now && *now == createTime) return {};
  return Fail(fmt::format("pid {} is no longer the process listed", pid), codes::kInvalidParameter);
}

Status suspendListed(std::uint32_t pid, std::int64_t createTime) {
  auto h = open(pid, kProcessSuspendResume);
  if (!h) return Fail(h.error());
  if (auto s = sameProcess(pid, *h, createTime); !s) return s;
  noteStop(pid, GetProcessCreationTime(*h).value_or(0));
  NtStatus status = NtSuspendProcess(*h);
  if (!status.ok()) return Fail(Error(fmt::format("NtSuspendProcess: NTSTATUS 0x{:08x}", status.value), status));
  return {};
}

Status resumeListed(std::uint32_t pid, std::int64_t createTime) {
  auto h = open(pid, kProcessSuspendResume);
  if (!h) return Fail(h.error());
  if (auto s = sameProcess(pid, *h, createTime); !s) return s;
  NtStatus status = NtResumeProcess(*h);
  if (!status.ok()) return Fail(Error(fmt::format("NtResumeProcess: NTSTATUS 0x{:08x}", status.value), status));
  return {};
}

Status killListed(std::uint32_t pid, std::int64_t createTime) {
  auto h = open(pid, kProcessTerminate);
  if (!h) return Fail(h.error());
  if (auto s = sameProcess(pid, *h, createTime); !s) return s;
  return TerminateProcess(*h, kKillExitCode);
}

// This process and its parent chain as it stands: a parent younger than its child is a reused pid
// and ends the chain.
std::set<std::uint32_t> selfAndAncestors() {
  const std::uint32_t self = CurrentProcessId();
  std::set<std::uint32_t> out{self};
  auto noImage = [](std::uint32_t) -> Result<std::string> { return std::string(); };
  for (const auto& a : ancestorsBy(self, 64, liveLink, noImage)) out.insert(a.PID);
  return out;
}

}  // namespace

TreeResult suspendTreeWith(std::uint32_t root, const TreeOps& ops, std::int64_t createTime) {
  TreeResult r;
  std::set<std::uint32_t> tried;
  const auto spared = ops.spared();
  // The tree of an ancestor holds this service: nothing of it is frozen.
  if (root != CurrentProcessId() && spared.count(root)) {
    r.Err = sparedRoot(root);
    return r;
  }
  if (!systemPID(root) && !spared.count(root)) {
    tried.insert(root);
    if (auto s = ops.suspend(root, createTime)) r.PIDs.push_back(root);
    else r.Err = s.error();
  }
  for (int pass = 0; pass < kMostPasses; ++pass) {
    auto snap = ops.snapshot();
    if (!snap) {
      r.Err = snap.error();
      return r;
    }
    // A root whose pid another process took has no tree of ours to freeze.
    std::int64_t listed = createTimeIn(*snap, root);
    if (createTime != 0 && listed != 0 && listed != createTime) return r;
    bool fresh = false;
    for (std::uint32_t pid : Tree(*snap, root)) {
      if (tried.count(pid) || systemPID(pid) || spared.count(pid)) continue;
      tried.insert(pid);
      fresh = true;
      if (ops.suspend(pid, createTimeIn(*snap, pid))) r.PIDs.push_back(pid);
    }
    if (pass > 0 && !fresh) break;
  }
  return r;
}

std::vector<std::uint32_t> suspendTreeExceptWith(std::uint32_t root, const std::set<std::uint32_t>* skip,
                                                 const std::function<bool(std::uint32_t)>& filter,
                                                 const TreeOps& ops, std::int64_t createTime) {
  std::vector<std::uint32_t> out;
  std::set<std::uint32_t> tried;
  const auto spared = ops.spared();
  if (root != CurrentProcessId() && spared.count(root)) return out;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    auto snap = ops.snapshot();
    if (!snap) break;
    // A root whose pid another process took: nothing of that process is ours to freeze.
    if (std::int64_t listed = createTimeIn(*snap, root); createTime != 0 && listed != createTime) break;
    bool fresh = false;
    for (std::uint32_t pid : Tree(*snap, root)) {
      if (tried.count(pid) || (skip && skip->count(pid)) || systemPID(pid) || spared.count(pid)) continue;
      tried.insert(pid);
      fresh = true;
      if (filter && !filter(pid)) continue;
      if (ops.suspend(pid, createTimeIn(*snap, pid))) out.push_back(pid);
    }
    if (pass > 0 && !fresh) break;
  }
  return out;
}

Status killTreeWith(std::uint32_t root, const TreeOps& ops, std::int64_t createTime) {
  const auto spared = ops.spared();
  if (root != CurrentProcessId() && spared.count(root)) return Fail(sparedRoot(root));
  auto snap = ops.snapshot();
  if (!snap) return Fail(snap.error());
  // A root whose pid another process took: nothing of that process is ours to end.
  if (createTime != 0 && createTimeIn(*snap, root) != createTime)
    return Fail(fmt::format("pid {} is no longer the process listed", root), codes::kInvalidParameter);
  auto tree = Tree(*snap, root);
  Status rootErr;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (spared.count(*it)) continue;
    auto s = ops.kill(*it, createTimeIn(*snap, *it));
    if (*it == root && !s) rootErr = s;
  }
  return rootErr;
}

// A tree needs no names: the lighter list.
TreeOps realOps() { return TreeOps{lineage, suspendListed, killListed, selfAndAncestors}; }

HoldSteps realHoldSteps() { return HoldSteps{SetJobKillOnClose}; }

Status holdWith(std::uint32_t pid, std::int64_t createTime, const HoldSteps& steps, bool killOnClose) {
  std::string key = HoldName(pid, createTime);
  HoldTable& t = table();
  std::lock_guard lock(t.mu);
  if (auto it = t.holds.find(key); it != t.holds.end()) {
    if (!killOnClose || !t.unarmed.count(key)) return {};
    if (auto s = steps.killOnClose(it->second, true); !s) return Fail(s.error().Wrap(fmt::format("hold pid {}", pid)));
    t.unarmed.erase(key);
    return {};
  }
  auto job = CreateJobObject();
  if (!job) return Fail(job.error().Wrap("create hold"));
  auto h = open(pid, kProcessTerminate | kProcessSetQuota);
  if (!h) return Fail(h.error());
  if (auto s = AssignProcessToJobObject(*job, *h); !s)
    return Fail(s.error().Wrap(fmt::format("put pid {} in a hold", pid)));
  if (NtStatus status = SetJobFreeze(*job, true); !status.ok())
    return Fail(Error(fmt::format("freeze job: NTSTATUS 0x{:08x}", status.value), status));
  // A hold that would not end with its holder could leave the tree frozen for good: thaw it and
  // report rather than claim it.
  if (!killOnClose) {
    t.unarmed.insert(key);
  } else if (auto s = steps.killOnClose(*job, true); !s) {
    (void)release(*job, steps);  // kill on close was never on: nothing can keep it
    return Fail(s.error().Wrap(fmt::format("hold pid {}", pid)));
  }
  t.holds.emplace(key, std::move(*job));
  t.since[key] = Now();
  return {};
}

}  // namespace detail

namespace {

// OwnLine for a process that began at `began` (0: unknown).
bool ownLineBegun(std::uint32_t pid, std::int64_t began) {
  // Taken once, as its start is: the road that holds an opener asks the system nothing it knows.
  static const std::uint32_t self = CurrentProcessId();
  if (pid == self) return true;
  // Every process of the line began before this one: one that began later is none of it. That
  // spares the walk up the line (a look in /proc at each step) on the road that holds an opener.
  static const std::int64_t selfStart = CreateTime(self).value_or(0);
  if (began != 0 && selfStart != 0 && began > selfStart) return false;
  return selfAndAncestors().count(pid) > 0;
}

// What a call by pid does to its process.
enum class Act : std::uint8_t {
  kResume,
  kStop,        // noted first
  kStopOpener,  // noted first; the service's own line is refused, whatever it opens
};

Status ntCall(std::uint32_t pid, NtStatus (*call)(const ProcessHandle&), std::string_view name, Act act) {
  auto h = open(pid, kProcessSuspendResume);
  if (!h) return Fail(h.error());
  if (act != Act::kResume) {
    // One look at the process: the handle's creation time serves the check and the note.
    const std::int64_t began = CreationTimeAtOpen(*h);
    if (act == Act::kStopOpener && ownLineBegun(pid, began)) return Fail(sparedRoot(pid));
    noteStop(pid, began);
  }
  NtStatus status = call(*h);
  if (!status.ok()) return Fail(Error(fmt::format("{}: NTSTATUS 0x{:08x}", name, status.value), status));
  return {};
}

}  // namespace

bool OwnLine(std::uint32_t pid) { return ownLineBegun(pid, CreateTime(pid).value_or(0)); }
bool OwnLine(std::uint32_t pid, std::int64_t began) { return ownLineBegun(pid, began); }

Status Suspend(std::uint32_t pid) { return ntCall(pid, NtSuspendProcess, "NtSuspendProcess", Act::kStop); }
Status SuspendHeld(std::uint32_t pid) {
  return ntCall(pid, NtSuspendHeldProcess, "NtSuspendProcess", Act::kStopOpener);
}
Status Resume(std::uint32_t pid) { return ntCall(pid, NtResumeProcess, "NtResumeProcess", Act::kResume); }

TreeResult SuspendTree(std::uint32_t root) { return suspendTreeWith(root, realOps()); }

TreeResult SuspendTree(std::uint32_t root, std::int64_t createTime) {
  return suspendTreeWith(root, realOps(), createTime);
}

std::vector<std::uint32_t> SuspendTreeExcept(std::uint32_t root, const std::set<std::uint32_t>* skip,
                                             const std::function<bool(std::uint32_t)>& filter) {
  return suspendTreeExceptWith(root, skip, filter, realOps());
}

std::vector<std::uint32_t> SuspendTreeExcept(std::uint32_t root, const std::set<std::uint32_t>* skip,
                                             const std::function<bool(std::uint32_t)>& filter, std::int64_t createTime) {
  return suspendTreeExceptWith(root, skip, filter, realOps(), createTime);
}

Status Kill(std::uint32_t pid) {
  auto h = open(pid, kProcessTerminate);
  if (!h) return Fail(h.error());
  return TerminateProcess(*h, kKillExitCode);
}

Status Suspend(std::uint32_t pid, std::int64_t createTime) { return suspendListed(pid, createTime); }
Status Resume(std::uint32_t pid, std::int64_t createTime) { return resumeListed(pid, createTime); }
Status Kill(std::uint32_t pid, std::int64_t createTime) { return killListed(pid, createTime); }

Status KillTree(std::uint32_t root) { return killTreeWith(root, realOps()); }

Status KillTree(std::uint32_t root, std::int64_t createTime) { return killTreeWith(root, realOps(), createTime); }

std::string HoldName(std::uint32_t pid, std::int64_t createTime) {
  return fmt::format("{}-{:x}", pid, static_cast<std::uint64_t>(createTime));
}

std::optional<HeldProcess> ParseHoldName(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  const char* end = name.data() + name.size();
  if (auto r = std::from_chars(name.data(), name.data() + dash, pid); r.ec != std::errc() || r.ptr != name.data() + dash)
    return std::nullopt;
  if (auto r = std::from_chars(name.data() + dash + 1, end, created, 16); r.ec != std::errc() || r.ptr != end)
    return std::nullopt;
  return HeldProcess{pid, static_cast<std::int64_t>(created)};
}

Status Hold(std::uint32_t pid, std::int64_t createTime) { return holdWith(pid, createTime, realHoldSteps()); }

Status HoldUnrecorded(std::uint32_t pid, std::int64_t createTime) {
  return holdWith(pid, createTime, realHoldSteps(), false);
}

std::set<std::string> UnrecordedHolds() {
  HoldTable& t = table();
  std::lock_guard lock(t.mu);
  return t.unarmed;
}

std::size_t Held() {
  HoldTable& t = table();
  std::lock_guard lock(t.mu);
  return t.holds.size();
}

namespace detail {

Status dropHoldsWith(const Time& instant, const std::function<bool(const std::string&)>& keep,
                     const HoldSteps& steps) {
  HoldTable& t = table();
  std::vector<std::pair<std::string, JobObject>> aside;
  {
    std::lock_guard lock(t.mu);
    for (auto it = t.holds.begin(); it != t.holds.end();) {
      const Time& since = t.since[it->first];
      if (since.Before(instant) && !(keep && keep(it->first))) {
        aside.emplace_back(it->first, std::move(it->second));
        it = t.holds.erase(it);
      } else {
        ++it;
      }
    }
  }
  Status first;
  for (auto& [key, job] : aside) {
    auto s = release(job, steps);
    std::lock_guard lock(t.mu);
    if (s) {
      t.since.erase(key);
      t.unarmed.erase(key);
      continue;
    }
    t.holds.emplace(key, std::move(job));  // held on; the next drop tries again
    if (first) first = Fail(s.error().Wrap(fmt::format("let go of hold {}", key)));
  }
  return first;
}

}  // namespace detail

Status DropHolds(const Time& instant, const std::function<bool(const std::string&)>& keep) {
  return dropHoldsWith(instant, keep, realHoldSteps());
}

std::vector<std::uint32_t> RunningImage(std::string_view image) {
  auto snap = Snapshot();
  if (!snap) return {};
  return RunningImage(*snap, image);
}

std::vector<std::uint32_t> RunningImage(const Snap& snap, std::string_view image) {
  return runningImageIn(snap, image, [](std::uint32_t pid) { return ImagePath(pid); });
}

}  // namespace veq::procinfo
