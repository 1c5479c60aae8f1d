// The service's side of the DNS filter: the filter made with the service record's log, settings
// and say-once limiter. The start, reload, minute and stop steps reach it as a component of the
// record (components.cpp); the health pass through bait upkeep.
#include "notify/phone.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"
#include "razariraz/shield.h"
#include "service/miner.h"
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
  // The servers the phone alerts go to stay reachable whatever the chosen lists hold: a
  // self-hosted ntfy or mail server on a block list would silence every alert.
  h.phoneHosts = [this]() -> std::optional<Result<std::vector<std::string>>> {
    std::lock_guard lock(mu);
    if (!secrets) return std::nullopt;
    return notify::Sender(secrets->Phone).Hosts();
  };
  razariraz::ShieldOptions so;
  if (opts.tuneShield) opts.tuneShield(so);
  shield_ = std::make_unique<razariraz::Shield>(std::move(h), std::move(so));
  initMiner();
}

void Server::initMiner() {
  MinerDeps d;
  d.log = [l = log](const std::string& line) { l->Print(line); };
  d.once = [this](const std::string& key, std::chrono::nanoseconds window) { return once(key, window); };
  d.dnsListen = [this](bool start) { return shield_->dnsListen(start); };
  d.dnsWanted = [this] {
    auto c = settings();
    return c && c->RazAriraz.On;
  };
  d.setHook = [this](std::shared_ptr<const razariraz::DnsHook> h) { shield_->SetDnsHook(std::move(h)); };
  d.owner = [](const platform::AddrPort& local, const platform::AddrPort& remote) {
    return procinfo::ConnOwner({local.Addr.String(), local.Port}, {remote.Addr.String(), remote.Port});
  };
  d.image = [](std::uint32_t pid) {
    auto p = procinfo::ImagePath(pid);
    return p ? *p : std::string();
  };
  d.userID = [](std::uint32_t pid) {
    auto u = procinfo::UserID(pid);
    return u ? u->str() : std::string();
  };
  d.handleAccess = [this](detect::Access a) { eng->HandleAccess(std::move(a)); };
  d.alert = [this](const std::string& kind, const std::string& tier, const std::string& title, const std::string& summary,
                   std::vector<alerts::BaitHit> hits) {
    (void)eng->SystemAlertReport(kind, tier, title, summary, std::move(hits), std::nullopt);  // a failed save is logged
  };
  d.pendingTest = [this] { return host_->storage.PendingTest(); };
  d.selfPID = platform::CurrentProcessId();
  d.version = opts.Version;
  if (opts.tuneMiner) opts.tuneMiner(d);
  miner_ = std::make_unique<MinerTrap>(std::move(d));
}

}  // namespace veq::service
