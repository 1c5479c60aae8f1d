// The service's autopsy after a catch: the case completed with the person's baits and stores, every
// tool filled (the two recorders included), the run.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "alerts/alerts.h"
#include "autopsy/autopsy.h"
#include "config/config.h"
#include "engine/ops.h"
#include "service/recorders.h"

namespace veq::service {

// The wait before the service looks, so the last writes of the frozen program settle.
inline constexpr std::chrono::milliseconds kAutopsySettle{1500};

// The autopsy case for the engine's case, with the person's baits (from the state) and stores.
autopsy::Case autopsyCase(const engine::Case& ec, const config::Config& settings, const config::State* state,
                          const std::vector<baits::Store>& recorded);
// The chat clients' check after a catch: (settings, when the caught program started, its pid and
// its tree's) -> the findings to fold into the autopsy.
using ClientsAfterCatch = std::function<std::vector<alerts::ClientFix>(const config::Config&, const Time&,
                                                                       const std::vector<std::uint32_t>&)>;
// Nothing without settings loaded. `stop` (the service's end) ends the wait before the look.
std::optional<alerts::Autopsy> serviceAutopsy(const engine::Case& ec, const std::optional<config::Config>& settings,
                                              Recorders& rec, const std::function<void(const std::string&)>& log,
                                              const ClientsAfterCatch& clients = nullptr, std::stop_token stop = {});

}  // namespace veq::service
