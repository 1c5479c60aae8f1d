// The status dashboard's record as data, for the JSON mode of `veq` and `veq status`: programs get
// fields, not the page's frames and colours.
//   if (run.jsonMode) run.setOrderedDetails(cli::StatusDetails(ui::LoadStatus()));
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/status.h"

namespace veq::cli {

// {verdict, service, preset, baits {armed, planted}, response {active, isolated, frozen, blocked},
// alerts [{id, time, tier, title, status}], limited, alertCount and openCount in the limited view,
// error when the record could not be read}.
nlohmann::ordered_json StatusDetails(const ui::StatusData& d);
// The verdict in one plain line ("Protected: 12 baits armed, service running").
std::string StatusLine(const ui::StatusData& d);

}  // namespace veq::cli
