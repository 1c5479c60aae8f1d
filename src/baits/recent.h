// Shortcuts in the person's Recent folder that point at bait files: found, and deleted on request,
// so that a program reading the Recent folder is not shown where the baits are.
//   auto gone = baits::CleanRecent(baits::Index(state), person);  // gone.size() shortcuts removed
#pragma once

#include <string>
#include <vector>

#include "baits/plant.h"

namespace veq::baits {

// The shortcuts in the Recent folder whose target is in the index; with remove, only those that
// were deleted.
std::vector<std::string> recentToBaits(const BaitIndex& index, bool remove, const UserInfo& person);
inline std::vector<std::string> CleanRecent(const BaitIndex& index, const UserInfo& person) {
  return recentToBaits(index, true, person);
}
inline std::vector<std::string> RecentToBaits(const BaitIndex& index, const UserInfo& person) {
  return recentToBaits(index, false, person);
}

}  // namespace veq::baits
