// `veq razariraz …`: switching the DNS filter, its block lists, sites let through, a pause, the
// status view. The service applies the settings; these commands save them and signal it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "razariraz/stats.h"
#include "razariraz/store.h"

namespace CLI {
class App;
}

namespace veq::cli {
class Run;
}

namespace veq::cli::detail {

std::function<Status()> razarirazCmd(CLI::App& cmd, Run& run);

// The statistics as the views show them: a missing, unreadable or damaged file is the empty view
// (what decoded before the damage stays), and the recent blocks' names are made safe.
razariraz::StatsView readShieldStats(const razariraz::Store& store);
razariraz::StatsView shieldStatsOf(std::string_view bytes);
// A category's display name; the id itself when the catalog doesn't know it.
std::string catLabel(std::string_view id);
// The person's DNS servers from the rule's server list: the listener's address taken off its
// start, blanks and semicolons trimmed, ", " between the rest.
std::string upstreamWords(std::string_view servers);

}  // namespace veq::cli::detail
