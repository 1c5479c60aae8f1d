// Alerts about programs the person has trusted since, and where a setting is changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::service {

// Whether one of the rules covers the alert's program and the bait of every one of its hits.
bool trustedBy(const std::vector<config::IgnoreRule>& rules, const alerts::Alert& a);

// Closes the listed alerts that only wait for a trust given since; the ids it changed.
std::vector<std::string> closeTrusted(const config::Config& c, const config::State& st,
                                      const std::vector<alerts::Alert>& list);

// "in VEQ: <place>" when the desktop app is installed, else the command in backquotes.
std::string hint(std::string_view place, std::string_view command);

}  // namespace veq::service
