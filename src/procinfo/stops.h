// Stopping processes so that none is lost or mistaken: the stops this program noted before it sent
// them, whether a process is suspended now, a hold made before its process is on record, and the
// controls of one process named by its pid and creation time.
//   procinfo::NoteStopsIn(file);                // from now on, each stop is noted before it is sent
//   auto earlier = procinfo::NotedStops(file);  // at the next start: whom an earlier run stopped
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::procinfo {

// A process this program stopped.
struct StoppedProcess {
  std::uint32_t PID = 0;
  std::int64_t CreateTime = 0;
};

// From NoteStopsIn on, every process this program suspends is noted in the file before the stop
// is sent, so that a holder killed before it recorded what it stopped leaves its next run a list
// of whom to look at. The file starts with the carried list; a note that can't be written does not
// hold a stop back.
Status NoteStopsIn(std::string_view path, const std::vector<StoppedProcess>& carried = {});
// The processes a file of noted stops names (an earlier run's), oldest first; none when it is missing.
Result<std::vector<StoppedProcess>> NotedStops(std::string_view path);
// Rewrites the file of noted stops with only the processes keep answers true for.
Status PruneStops(const std::function<bool(const StoppedProcess&)>& keep);

// Whether every thread of the process waits suspended; a process that is gone counts as suspended.
bool Suspended(std::uint32_t pid);

// A hold that keeps the process frozen but, when this program dies, lets it go still suspended
// rather than ending it: for a process not on record yet. Hold on the same process arms it.
Status HoldUnrecorded(std::uint32_t pid, std::int64_t createTime);
// The names (HoldName) of the holds HoldUnrecorded took that no Hold has armed since.
std::set<std::string> UnrecordedHolds();

// Suspend, Resume and Kill for the process of that creation time only (0: unknown, any): a pid
// another process took since is left alone ("pid %d is no longer the process listed").
Status Suspend(std::uint32_t pid, std::int64_t createTime);
Status Resume(std::uint32_t pid, std::int64_t createTime);
Status Kill(std::uint32_t pid, std::int64_t createTime);

}  // namespace veq::procinfo
