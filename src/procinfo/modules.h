// The listing of a process's loaded modules that ends on a stop request as on its time budget.
//   auto list = procinfo::ModulesWithinOrStop(pid, std::chrono::seconds(2), stop);
//   if (!list.Complete) ...;  // cut short: the budget ran out, or the stop came
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "procinfo/procinfo.h"

namespace veq::procinfo {

ModuleList ModulesWithinOrStop(std::uint32_t pid, std::chrono::nanoseconds budget, std::stop_token stop);

}  // namespace veq::procinfo
