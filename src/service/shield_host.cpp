// The service's side of the DNS filter: the filter made with the service record's log, settings
// and say-once limiter. The start, reload, minute and stop steps reach it through the core's
// parts; the health pass through bait upkeep.
#include "razariraz/shield.h"
#include "service/service.h"

namespace veq::service {

void Server::initShield() {
  razariraz::ShieldHooks h;
  h.log = [l = log](const std::string& line) { l->Print(line); };
  h.once = [this](const std::string& key, std::chrono::nanoseconds window) { return once(key, window); };
  h.settings = [this] { return settings(); };
  h.loadSettings = []() -> std::optional<config::Config> {
    auto c = config::LoadConfig();
    if (!c) return std::nullopt;
    return std::move(*c);
  };
  // The phone senders can't name their servers yet; the filter says so once and keeps its own
  // fixed names open.
  h.phoneHosts = [this]() -> std::optional<Result<std::vector<std::string>>> {
    std::lock_guard lock(mu);
    if (!secrets) return std::nullopt;
    return Result<std::vector<std::string>>(Fail("the phone senders aren't built yet"));
  };
  razariraz::ShieldOptions so;
  if (opts.tuneShield) opts.tuneShield(so);
  shield_ = std::make_unique<razariraz::Shield>(std::move(h), std::move(so));
}

}  // namespace veq::service
