// Freezing a process tree as the process the caller judged: the root's creation time keeps a pid
// that another process took meanwhile from being frozen in its place.
//   auto r = procinfo::SuspendTree(pid, createTime);  // createTime 0: whatever runs as pid
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "procinfo/procinfo.h"

namespace veq::procinfo {

// Like SuspendTree(root), which never reaches this process's ancestors nor a pid another process
// took after it was listed; a root whose pid now names another process is left alone.
TreeResult SuspendTree(std::uint32_t root, std::int64_t createTime);
// Like SuspendTreeExcept(root, skip, filter), for the root as the process created at createTime.
std::vector<std::uint32_t> SuspendTreeExcept(std::uint32_t root, const std::set<std::uint32_t>* skip,
                                             const std::function<bool(std::uint32_t)>& filter, std::int64_t createTime);

// Like KillTree(root), for the root as the process created at createTime (0: whatever runs as it).
Status KillTree(std::uint32_t root, std::int64_t createTime);
// Whether the pid is this process or one of its live ancestors, which nothing here stops: a
// shell or a terminal that started the service holds it.
bool OwnLine(std::uint32_t pid);
// The same for the process that began at `began` (its creation time, 0: unknown), read already.
bool OwnLine(std::uint32_t pid, std::int64_t began);

}  // namespace veq::procinfo
