// The service's side of bait upkeep: the health pass beside the main loop, and the upkeep's
// neighbours taken from the service record, its engine and its subsystems where a test gave none.
#include "netguard/netguard.h"
#include "razariraz/shield.h"
#include "service/client_host.h"
#include "service/components.h"
#include "service/hold_keeper.h"
#include "service/miner.h"
#include "service/recorders.h"
#include "service/service.h"
#include "service/trusted.h"

namespace veq::service {

// Starts from the options the caller gave and fills just the hooks that are still empty, so a
// test's own hook wins over the service's. The filled lambdas that capture this need the Server to
// outlive the returned options. Process facts, the clock, the owner lookups and the removal waits
// are not filled here and stay as the caller left them.
UpkeepOptions Server::upkeepOptions() {
  UpkeepOptions u = opts.Upkeep;
  // Generic because the hooks have different signatures; an empty std::function tests false, which
  // is what marks a hook as unset.
  auto fill = [](auto& hook, auto fn) {
    if (!hook) hook = std::move(fn);
  };
  fill(u.settings, [this] { return settings(); });
  // The returned copy is made while mu is held, so a reload on another thread can't change the
  // secrets halfway through it.
  fill(u.secrets, [this]() -> std::optional<config::Secrets> {
    std::lock_guard lock(mu);
    return secrets;
  });
  fill(u.reload, [this] { return reload(); });
  fill(u.publish, [this] { publish(); });
  fill(u.reconcileHolds, [this] { safe("holds", [&] { holds_->Reconcile(HoldKeeper::kNewHolds); }); });
  fill(u.guard, [this](const std::vector<instant::GuardedFile>& files) { watch_->SyncFiles(files); });
  fill(u.alert, [this](const SystemAlertCall& a) {
    (void)eng->SystemAlertReport(a.Kind, a.Tier, a.Title, a.Summary, a.Hits, std::nullopt);  // a failed save is logged
  });
  fill(u.ownDeleted, [this](const std::string& id) { return eng->OwnDeleted(id); });
  fill(u.isBait, [this](std::string_view path) { return eng->IsBait(path); });
  fill(u.once, [this](const std::string& key, std::chrono::nanoseconds window) { return once(key, window); });
  fill(u.indexBaitFiles, [this](const config::State& st) { router_->indexBaitFiles(st); });
  fill(u.syncRecorder, [this](const config::State& st) { recorders_->sync(st); });
  fill(u.recorderHealth, [this](const HealthAppend& add) { recorders_->health(add); });
  // Settings that aren't loaded count as instant freeze off.
  fill(u.rearm, [this](const config::State& st) {
    auto c = settings();
    instantGuard_->rearm(c && c->InstantFreeze, st);
  });
  fill(u.hint, [](std::string_view place, std::string_view command) { return hint(place, command); });
  fill(u.guardCounts, [this] { return GuardCounts{watch_->Armed(), watch_->Count(), watch_->Problem()}; });
  fill(u.detectionHealth,
       [this](bool startup, const HealthAppend& add) { router_->detectionHealth(startup, add); });
  fill(u.savesHealth, [this](const HealthAppend& add) { unsaved_->Health(add); });
  fill(u.razArirazHealth, [this](const HealthAppend& add) { shield_->razArirazHealth(add); });
  fill(u.minerHealth, [this](const HealthAppend& add) { miner_->health(add); });
  fill(u.formerCopies, [this](const std::string& bait) { return router_->formerCopies(bait); });
  fill(u.undoHealth, [this](const HealthAppend& add) { undo_->health(add); });
  fill(u.clientHealth, [this](const config::Config& cfg, const HealthAppend& add) { client_->health(cfg, add); });
  // Holds its own copy of guard_ instead of this. A failed status is passed on as an error, so the
  // health pass can show its text instead of a false "ready".
  fill(u.networkStatus, [g = guard_]() -> Result<NetworkStatus> {
    auto st = g->GetStatus();
    if (!st) return Fail(st.error());
    return NetworkStatus{st->Isolated, st->Rules};
  });
  fill(u.log, log->Func());
  return u;
}

// The order matters at the end: tuneUpdates runs after the service's own hooks are set, so it can
// replace them, and before FillUpdateJobs, which then works on the tuned result.
UpdateJobs Server::updateJobs() {
  UpdateJobs j;
  j.running = opts.Version;
  j.log = [l = log](const std::string& line) { l->Print(line); };
  j.settings = [this] { return settings(); };
  j.guard = [this](const std::string& label, const std::function<void()>& fn) { safe(label, fn); };
  j.notify = [cli = cliExe_](const std::string& envelope) { return session::LaunchWithInput(cli, envelope, {"notify"}); };
  if (opts.tuneUpdates) opts.tuneUpdates(j);
  FillUpdateJobs(j);
  return j;
}

}  // namespace veq::service
