// Inside the filtering-platform model: the filters as the renderer sees them, the nftables
// renderer, and the hook that job changes call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/wfp.h"

namespace veq::platform::linux_impl {

// One filter on an ALE authorize layer, in the renderer's terms.
struct WfpRule {
  bool connect = true;  // connect layers (output), else receive/accept (input)
  bool v6 = false;
  std::uint16_t subLayerWeight = 0;
  std::uint64_t weight = 0;
  bool permit = false;
  enum class Match : std::uint8_t { kAll, kLoopback, kAppId } match = Match::kAll;
  std::string appId;  // lower-case NT path of the program (kAppId)
  std::uint64_t id = 0;
};

// A process the renderer moved into a program's cgroup, and the cgroup it came from.
struct WfpMoved {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;  // start ticks, so a reused pid is never moved back
  std::string from;         // cgroup path below the cgroup2 mount ("/" for its root)
  friend bool operator==(const WfpMoved&, const WfpMoved&) = default;
};

// Puts the rules in force in the calling thread's network namespace in one transaction (no rules:
// no table). `moved` is brought up to date. Errors carry kAccessDenied.
Status RenderWfp(const std::vector<WfpRule>& rules, std::vector<WfpMoved>& moved);
// Whether a block with no condition may be put in force in this namespace.
bool WfpMayCutAll();
// Renders the stored model again when it names a program: a process held meanwhile keeps being
// matched. Failures are dropped; the next change renders again.
void RerenderWfpForJobs();
// The same for processes just put in a job or let out of one: rendered again only when a filter
// follows one of them (it runs a program a filter names, or the renderer moved it). A hold of
// any other process changes nothing in force, and a rendering walks every process and loads the
// whole table: the freeze road must not wait for it.
void RerenderWfpForJobOf(const std::vector<std::uint32_t>& pids);
// Whether a program filter follows one of the processes: it runs a program a filter names, or
// the renderer moved it into a program's cgroup.
bool FiltersFollowAny(const std::vector<WfpRule>& rules, const std::vector<WfpMoved>& moved,
                      const std::vector<std::uint32_t>& pids);
// Starts, once per machine root and process, the keeper that lets this root's program cgroups
// go when the calling process ends (the descriptor that keeps it waiting stays open till then).
Status KeepProgramGroupsWithProcess();
// The table as nftables lists it, "" when there is none (tests).
std::string WfpListTable();

// The cgroup2 mount point, "" when there is none (process_job.cpp).
std::string Cgroup2Mount();
// Starts a keeper that, once the calling process ends or closes the descriptor returned, lets
// every process of the cgroup folders "p-*" below `folder` (a path from /) go to the top of the
// hierarchy and removes them and `folder`. -1 when no keeper started (process_job.cpp).
int KeepFoldersWithProcess(const std::string& mount, const std::string& folder);

}  // namespace veq::platform::linux_impl
