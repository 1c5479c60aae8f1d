// Which threads count as paused in an open, which left their wait, and what an open asked for.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "instant/internal.h"

namespace veq::instant {

std::string_view String(Intent i) {
  switch (i) {
    case Intent::Write: return "write";
    case Intent::Delete: return "delete";
    // Read leaves the switch for the shared return, so a value outside the enum also comes out as
    // "read".
    case Intent::Read: break;
  }
  return "read";
}

namespace detail {

namespace {

constexpr std::uint32_t kStateWaiting = 5;
constexpr std::uint32_t kReasonExecutive = 0;

// The switch count tells apart two waits of one thread that began within the same tick.
bool sameWait(const Thread& a, const Thread& b) {
  return a.PID == b.PID && a.TID == b.TID && a.WaitTime == b.WaitTime && a.CtxSwitches == b.CtxSwitches;
}

// A thread that has ended is simply not found, which callers treat the same as one that began
// another wait.
bool foundIn(const Thread& t, const std::vector<Thread>& snapshot) {
  return std::any_of(snapshot.begin(), snapshot.end(), [&](const Thread& s) { return sameWait(t, s); });
}

// Tick differences are signed 32-bit: the counter may wrap.
std::int32_t ticksBetween(std::uint32_t later, std::uint32_t earlier) {
  // With later 0xFFFFFFFE and earlier 1 the unsigned difference is 0xFFFFFFFD, read as -3: three
  // ticks before, across the wrap.
  return static_cast<std::int32_t>(later - earlier);
}

}  // namespace

std::vector<Thread> StuckFrom(const std::vector<procinfo::SysProcess>& procs, std::uint32_t skip) {
  std::vector<Thread> out;
  for (const auto& p : procs) {
    // A skip of 0 leaves out nobody further, since ids up to 4 are gone already.
    if (p.PID <= 4 || p.PID == skip) continue;
    for (const auto& t : p.Threads)
      if (t.State == kStateWaiting && t.WaitReason == kReasonExecutive)
        out.push_back(Thread{p.PID, t.TID, t.WaitTime, t.CtxSwitches});
  }
  return out;
}

Paused FindPaused(const std::vector<Thread>& first, const std::vector<Thread>& second, std::uint32_t wakeTick,
                  std::uint32_t armTick) {
  Paused out;
  for (const auto& t : first) {
    if (!foundIn(t, second)) continue;
    // With a wake tick of 1000, waits begun at 997 to 1002 go to Now and those at 968 to 996 to
    // Earlier. Only the Earlier band is checked against the arm tick.
    std::int32_t d = ticksBetween(t.WaitTime, wakeTick);
    if (d > 2) continue;
    if (d >= -3) out.Now.push_back(t);
    else if (d >= -32 && ticksBetween(t.WaitTime, armTick) >= 0) out.Earlier.push_back(t);
  }
  return out;
}

std::vector<Thread> StillIn(const std::vector<Thread>& threads, const std::vector<Thread>& snapshot) {
  std::vector<Thread> out;
  for (const auto& t : threads)
    if (foundIn(t, snapshot)) out.push_back(t);
  return out;
}

// One thread that left is enough to list its process, even while other threads of it still wait.
Pids LeftWait(const std::vector<Thread>& threads, const std::vector<Thread>& snapshot) {
  std::set<std::uint32_t> left;
  for (const auto& t : threads)
    if (!foundIn(t, snapshot)) left.insert(t.PID);
  return Pids(left.begin(), left.end());
}

// A linear search instead of a set keeps the order of the threads given.
Pids ProcessesOf(const std::vector<Thread>& threads) {
  Pids out;
  for (const auto& t : threads)
    if (std::find(out.begin(), out.end(), t.PID) == out.end()) out.push_back(t.PID);
  return out;
}

Pids NewFrom(const Pids& users, std::uint32_t self, const Pids& before) {
  std::set<std::uint32_t> out;
  for (auto p : users)
    if (p > 4 && p != self && std::find(before.begin(), before.end(), p) == before.end()) out.insert(p);
  return Pids(out.begin(), out.end());
}

std::optional<Intent> IntentOf(const platform::OplockBreak& b) {
  // Without this flag the access mode isn't looked at, and the open counts as a read.
  if (!(b.Flags & platform::kOplockOutputModesProvided)) return Intent::Read;
  using namespace platform;
  constexpr std::uint32_t kRead = kGenericRead | kGenericAll | kGenericExecute | kMaximumAllowed | 0x1 | kFileExecute;
  constexpr std::uint32_t kWrite = kGenericWrite | kFileWriteData | kFileAppendData;
  static_assert(kRead == 0xB2000021 && kWrite == 0x40000006);
  // The first match wins, so Delete means that neither read nor write was asked for. The break
  // handler ends the oplock on Delete, while a read that also asks for delete lets the guard try
  // to keep it.
  if (b.AccessMode & kRead) return Intent::Read;
  if (b.AccessMode & kWrite) return Intent::Write;
  if (b.AccessMode & kAccessDelete) return Intent::Delete;
  return std::nullopt;
}

std::string PidList(const Pids& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

}  // namespace detail
}  // namespace veq::instant
