// The service's subsystems as components, and the order the service record registers them in.
#include "service/components.h"

#include "baits/plant.h"
#include "base/strings.h"
#include "netguard/netguard.h"
#include "platform/shadow.h"
#include "platform/wfp.h"
#include "razariraz/shield.h"
#include "service/activity_host.h"
#include "service/clipboard_host.h"
#include "service/companion.h"
#include "service/defender.h"
#include "service/elevation.h"
#include "service/engine_host.h"
#include "service/miner.h"
#include "service/recorders.h"
#include "service/route.h"
#include "service/service.h"
#include "service/undo.h"
#include "service/updates.h"
#include "watchdog/watchdog.h"

namespace veq::service {

std::vector<instant::GuardedFile> guardFiles(bool on, const config::State& st) {
  // A link or another file in a bait's place is never handed to the watcher, and each file is
  // handed with the file ID its record names: the guard goes on that file or on none, whatever
  // is at the path or on the way to it by the time it arms.
  std::vector<instant::GuardedFile> files;
  if (!on) return files;
  for (const auto& f : baits::GuardFiles(st)) {
    auto id = instant::ParseFileID(f.FileID);
    if (!f.FileID.empty() && !id) continue;  // names no file the guard can check: never guarded blind
    files.push_back({f.Path, id});
  }
  return files;
}

// ---- the components ----

void FlightRecorder::reload(const config::Config&, const config::State& st) { r_.sync(st); }
void FlightRecorder::stop() { r_.netOff("the service stopped"); }

void Containment::start(const Starting&) {
  auto unrecorded = [&]() -> Result<std::vector<std::string>> {
    // Without the record nothing can be told apart: every block stays.
    auto st = config::LoadState();
    if (!st) return Fail(st.error().Wrap("read the state"));
    return g_->UnblockUnrecorded([&](const std::string& path) { return st->IsBlocked(path); });
  };
  if (auto gone = unrecorded(); !gone)
    log_->Printf("program blocks no alert is on record for: {}", gone.error().message());
  else if (!gone->empty())
    log_->Printf("let go of {} program block(s) no alert is on record for: {}", gone->size(), str::Join(*gone, ", "));
  if (auto kept = platform::FwpmKeepProgramBlocksWithProcess(); !kept)
    log_->Printf("program blocks outlive this service if it dies: {}", kept.error().message());
  if (auto s = g_->PrepareSelf(selfExe_); !s)
    log_->Printf("VEQ's own firewall name (for its alerts to get out of an isolated PC): {} (asked again when isolating)",
                 s.error().message());
}

void DnsFilter::reload(const config::Config& cfg, const config::State&) { s_.razAriraz(cfg); }
void DnsFilter::tick(Tick t, const std::optional<config::Config>& cfg) {
  if (t != Tick::Minute) return;
  if (cfg) s_.razAriraz(*cfg);
  s_.saveShieldStats();
}
void DnsFilter::stop() {
  s_.razArirazStop();
  (void)s_.dnsListen(false);
}

void MinerComponent::reload(const config::Config& cfg, const config::State&) { m_.set(cfg.MinerTrap); }
void MinerComponent::tick(Tick t, const std::optional<config::Config>& cfg) {
  if (t == Tick::Minute) m_.set(cfg && cfg->MinerTrap);
}
void MinerComponent::stop() { m_.stop(); }

void ClipboardBait::reload(const config::Config& cfg, const config::State&) { c_.set(cfg.ClipboardBait); }
void ClipboardBait::tick(Tick t, const std::optional<config::Config>& cfg) {
  if (t == Tick::Minute) c_.set(cfg && cfg->ClipboardBait);
}
void ClipboardBait::start(const Starting& s) { c_.start(s.stop); }
void ClipboardBait::stop() { c_.stop(); }

void InstantGuard::reload(const config::Config& cfg, const config::State& st) { hand(cfg.InstantFreeze, st, true); }
void InstantGuard::stop() { w_.Stop(); }
void InstantGuard::rearm(bool on, const config::State& st) { hand(on, st, false); }
void InstantGuard::hand(bool on, const config::State& st, bool always) {
  auto files = guardFiles(on, st);
  {
    std::lock_guard lock(mu_);
    if (!always && files == handed_) return;
    handed_ = files;
  }
  w_.SyncFiles(files);
}

void ActivityLog::start(const Starting&) { a_.start(); }
void ActivityLog::tick(Tick t, const std::optional<config::Config>&) {
  if (t == Tick::Minute) a_.save();
}
void ActivityLog::stop() {
  a_.save();
}

void WeeklySummary::tick(Tick t, const std::optional<config::Config>&) {
  if (t == Tick::FiveMinutes) a_.weeklyCheck();
}

void DefenderComponent::start(const Starting& s) { d_.start(s.stop); }

void AdminPromptTrap::start(const Starting& s) {
  s.task(name(), [this, stop = s.stop] { e_.loop(stop); });
}

void Subscription::start(const Starting& s) {
  s.task(name(), [this, stop = s.stop] { r_.subscribeLoop(stop); });
}
void Subscription::reload(const config::Config&, const config::State& st) { r_.indexBaitFiles(st); }
void Subscription::tick(Tick t, const std::optional<config::Config>&) {
  if (t == Tick::Minute) r_.saveBookmark();
}
void Subscription::stop() { r_.saveBookmark(); }

void TrayComponent::start(const Starting& s) {
  s.task(name(), [this, stop = s.stop] { t_.loop(stop); });
}

void WatchdogTask::start(const Starting& s) {
  s.task(name(), [l = log_] {
    auto r = watchdog::Ensure();
    if (!r) l->Printf("the \"VEQ isn't running\" warning: {}", r.error().message());
    else if (*r) l->Print("the \"VEQ isn't running\" warning is in place");
  });
}

void PhoneDial::start(const Starting&) { h_.RefreshDial(); }
void PhoneDial::tick(Tick t, const std::optional<config::Config>&) {
  if (t == Tick::HalfHour) h_.RefreshDial();
}

void Updates::start(const Starting& s) {
  s.task(name(), [this, stop = s.stop] {
    auto jobs = jobs_();
    updateLoop(jobs, stop);
  });
}

void LearningNotice::tick(Tick t, const std::optional<config::Config>&) {
  if (t != Tick::FiveMinutes) return;
  auto jobs = jobs_();
  learningCheck(jobs);
}

void AppNews::tick(Tick t, const std::optional<config::Config>&) {
  if (t != Tick::FiveMinutes) return;
  auto jobs = jobs_();
  appNewsCheck(jobs);
}

void UndoComponent::start(const Starting& s) {
  s.task(name(), [this, stop = s.stop] { u_.loop(stop); });
}
void UndoComponent::reload(const config::Config& cfg, const config::State&) {
  if (platform::ShadowCopyInterfaceAvailable()) u_.noticeOff(cfg);
  u_.kick();
}

// ---- the order ----

template <class C>
C& Server::add(StartAt at, std::unique_ptr<C> c) {
  C& real = *c;
  Component* used = c.get();
  if (opts.tuneComponent)
    if (auto stand = opts.tuneComponent(real)) {
      used = stand.get();
      owned_.push_back(std::move(stand));
    }
  owned_.push_back(std::move(c));
  components_.push_back({at, used});
  return real;
}

// The components in the order they start and reload in; the orderly stop takes them in the
// reverse order. Those started before ready are running when the service says it is; the rest
// start beside the main loop.
void Server::registerComponents() {
  // The flight recorder and the network record first, so that they stop last: the Defender
  // watch's tap rides on the network record's session, and what is caught while the others stop
  // still finds the lineage and the start times it asks the record for.
  add(StartAt::BeforeReady, std::make_unique<FlightRecorder>(*recorders_));
  // The blocks of the last run are sorted out, and the service's own exception named, before
  // anything can be caught and blocked or isolated.
  add(StartAt::BeforeReady, std::make_unique<Containment>(guard_, selfExe_, log));
  // The DNS filter owns the one DNS listener; the miner trap rides on it, so it stops before the
  // filter switches out and closes the listener.
  add(StartAt::BeforeReady, std::make_unique<DnsFilter>(*shield_));
  add(StartAt::BeforeReady, std::make_unique<MinerComponent>(*miner_));
  add(StartAt::BeforeReady, std::make_unique<ClipboardBait>(*clip_));
  instantGuard_ = &add(StartAt::BeforeReady, std::make_unique<InstantGuard>(*watch_));
  // The activity log and the subscription's bookmark are saved first at the stop, before the
  // slower stops above: a stop the service manager cuts short still keeps the day's counts and
  // reads the Security log on from where it was.
  add(StartAt::BeforeReady, std::make_unique<ActivityLog>(*activity_));
  add(StartAt::BeforeReady, std::make_unique<DefenderComponent>(*defender_));
  add(StartAt::BeforeReady, std::make_unique<AdminPromptTrap>(*elev_));
  // The subscription last of those before ready: its listening is what the start waits for.
  add(StartAt::BeforeReady, std::make_unique<Subscription>(*router_));
  // Beside the main loop: nothing of these is needed to catch a reader, and none may hold up the
  // ready the service manager waits for.
  add(StartAt::AfterReady, std::make_unique<TrayComponent>(*tray_));
  add(StartAt::AfterReady, std::make_unique<WatchdogTask>(log));
  add(StartAt::AfterReady, std::make_unique<PhoneDial>(host_->telling));
  add(StartAt::AfterReady, std::make_unique<Updates>([this] { return updateJobs(); }));
  add(StartAt::AfterReady, std::make_unique<LearningNotice>([this] { return updateJobs(); }));
  add(StartAt::AfterReady, std::make_unique<AppNews>([this] { return updateJobs(); }));
  add(StartAt::AfterReady, std::make_unique<WeeklySummary>(*activity_));
  // Ransomware undo's loop; each reload notices a turn-off and kicks its maintenance.
  add(StartAt::AfterReady, std::make_unique<UndoComponent>(*undo_));
}

}  // namespace veq::service
