// Helpers of the service record that its tests reach; not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/state.h"

namespace veq::service {

// The pending entries to resume at start: not also in frozen (same pid and creation time) and
// still alive, in the order of pending.
std::vector<config::FrozenProcess> letGo(const std::vector<config::FrozenProcess>& pending,
                                         const std::vector<config::FrozenProcess>& frozen,
                                         const std::function<bool(std::uint32_t, std::int64_t)>& alive);

// The entries of `after` whose process is not in `before`.
std::vector<config::FrozenProcess> addedFrozen(const std::vector<config::FrozenProcess>& before,
                                               const std::vector<config::FrozenProcess>& after);

// What a sparing tree suspension asks of each process.
struct SpareFacts {
  std::function<Result<std::string>(std::uint32_t)> image;
  std::function<bool(const std::string&)> isSelf;
  std::function<bool(std::uint32_t)> elevated;
};

// Whether a sparing suspension may take the process: never one whose image can't be read or
// that is one of the system's own programs; an elevated one only when spareElevated is false;
// none that `spare` (when set) asks to keep running.
bool maySuspend(std::uint32_t pid, const SpareFacts& facts, bool spareElevated,
                const std::function<bool(std::uint32_t, const std::string&)>& spare);

}  // namespace veq::service
