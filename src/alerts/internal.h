// Package-internal helpers of the alert store, and its test seam.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"

namespace veq::alerts {

// The file of an id in the alerts folder.
std::string file(std::string_view id);
// Stored ids, newest first; a missing folder gives none.
Result<std::vector<std::string>> ids();

// Test seam: SaveFromService with its own lock function.
using LockFn = std::function<Result<config::Unlock>()>;
Status saveFromService(const Alert& a, const LockFn& lock);

}  // namespace veq::alerts
