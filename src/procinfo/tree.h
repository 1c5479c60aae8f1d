// Freezing a process tree as the process the caller judged: the root's creation time keeps a pid
// that another process took meanwhile from being frozen in its place.
//   auto r = procinfo::SuspendTree(pid, createTime);  // createTime 0: whatever runs as pid
#pragma once

#include <cstdint>

#include "procinfo/procinfo.h"

namespace veq::procinfo {

// Like SuspendTree(root), which never reaches this process's ancestors nor a pid another process
// took after it was listed; a root whose pid now names another process is left alone.
TreeResult SuspendTree(std::uint32_t root, std::int64_t createTime);

}  // namespace veq::procinfo
