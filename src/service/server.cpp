#include <exception>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/fmtx.h"
#include "config/claim.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/mutex.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "platform/stack.h"
#include "razariraz/shield.h"
#include "safefile/pool.h"
#include "service/clipboard_host.h"
#include "service/filesafety.h"
#include "service/hold_keeper.h"
#include "service/internal_scm.h"
#include "service/miner.h"
#include "service/client_host.h"
#include "service/defender.h"
#include "service/elevation.h"
#include "service/recorders.h"
#include "service/service.h"
#include "service/trusted.h"
#include "svcctl/svcctl.h"

namespace veq::service {

// ---- signal queue ----

bool SignalQueue::TryPut(Signal s) {
  std::function<void()> w;
  {
    std::lock_guard lock(mu);
    if (items.size() >= capacity) return false;
    items.push_back(s);
    w = wake;
  }
  if (w) w();
  return true;
}

std::optional<Signal> SignalQueue::TryTake() {
  std::lock_guard lock(mu);
  if (items.empty()) return std::nullopt;
  Signal s = items.front();
  items.pop_front();
  return s;
}

void SignalQueue::OnPut(std::function<void()> fn) {
  std::lock_guard lock(mu);
  wake = std::move(fn);
}

// ---- the record ----

Server::Server(bool console, Options o) : console(console), opts(std::move(o)) {
  // The data folder is claimed before the service writes anything in it, its log included.
  claimed_ = config::LockDataDir();
  if (!claimed_) (void)platform::MkdirAll(paths::DataDir());  // a failure shows at the first write
  log = logx::New(paths::LogFile(), console);
  unsaved_ = std::make_unique<UnsavedSaves>(log);
  holds_ = std::make_unique<HoldKeeper>(log, *unsaved_);
  if (!opts.now) opts.now = [] { return Now(); };
  if (!opts.writePublic) opts.writePublic = [](const config::Public& p) { return config::SavePublic(p); };
  std::string looksCli = findPrograms();
  // The run's helpers the host is handed.
  auto safeFn = [this](std::string_view job, const std::function<void()>& fn) { safe(job, fn); };
  auto onceFn = [this](const std::string& key, std::chrono::nanoseconds window) { return once(key, window); };
  auto settingsFn = [this] { return settings(); };
  host_ = std::make_unique<EngineHost>(HostDeps{
      .log = log,
      .neighbours = neighbours_,
      .unsaved = *unsaved_,
      .now = opts.now,
      .settings = settingsFn,
      .phoneChannel = [this] { return phoneChannel(); },
      .once = onceFn,
      .safe = safeFn,
      .publishSoon = [this] { publishSoon(); },
      .baitFileID = [this](const std::string& path) { return router_->fileIDOf(path); },
      .retireDecoy = [this](const std::string& id, const std::string& reason) { upkeep_->RetireDecoy(id, reason); },
      .selfExe = selfExe_,
      .cliExe = cliExe_,
      .looksCliExe = looksCli,
      .files = opts.files,
      .WindowCheckWait = opts.WindowCheckWait,
      .app = opts.app,
      .phone = opts.phone,
      .phoneWait = opts.phoneWait,
  });
  eng = std::make_unique<engine::Engine>(host_->roles(), platform::CurrentProcessId());
  initDesk();
  initWatchers();
  initShield();
  initUndo();
  initTraps();
  initRecorders();
  initClipboard();
  guard_ = std::make_shared<netguard::Guard>();
  neighbours_ = opts.neighbours ? opts.neighbours : ownNeighbours();
  registerComponents();
  upkeep_ = std::make_unique<service::Upkeep>(upkeepOptions());
  noteStateTroubles();
  startPublisher();
}

std::string Server::findPrograms() {
  auto exe = platform::ExecutablePath();
  selfExe_ = exe ? *exe : "";
  cliExe_ = selfExe_;
  if (!selfExe_.empty()) {
    auto slash = selfExe_.find_last_of('\\');
    std::string beside = (slash == std::string::npos ? std::string() : selfExe_.substr(0, slash + 1)) + "veq.exe";
    if (platform::Exists(beside)) cliExe_ = beside;
  }
  // The file checks know the programs found here, the host the command program asked for.
  std::string looksCli = cliExe_;
  if (!opts.CliExe.empty()) cliExe_ = opts.CliExe;
  return looksCli;
}

// The companion app's icon and the activity log with its weekly summary.
void Server::initDesk() {
  auto safeFn = [this](std::string_view job, const std::function<void()>& fn) { safe(job, fn); };
  auto settingsFn = [this] { return settings(); };
  tray_ = std::make_unique<Tray>(TrayDeps{
      .log = log,
      .now = opts.now,
      .settings = settingsFn,
      .once = [this](const std::string& key, std::chrono::nanoseconds window) { return once(key, window); },
      .publish = [this] { publish(); },
      .safe = safeFn,
  });
  activity_ = std::make_unique<Activity>(ActivityDeps{
      .log = log,
      .now = opts.now,
      .settings = settingsFn,
      .phoneChannel = [this] { return phoneChannel(); },
      .safe = safeFn,
      .blockedToday = [this]() -> std::optional<BlockedDay> {
        if (!shield_) return std::nullopt;
        auto today = shield_->shieldToday();
        if (!today.on) return std::nullopt;
        return BlockedDay{today.day, today.blocked};
      },
      .onTouch = [this](std::function<void(const Time&, bool)> hook) { eng->Touched = std::move(hook); },
      .startPhoneTask = [this](std::string_view what, PhoneTask fn) { return host_->telling.startPhoneTask(what, std::move(fn)); },
  });
}

// What the state's and the event log's code have to say goes to the service's log.
void Server::noteStateTroubles() {
  config::OnDamagedState.Set([l = log](const std::string& note) {
    l->Printf("VEQ's state file was damaged and has been recovered ({}); the damaged file is kept next to it", note);
  });
  platform::OnEventLogNote.Set([l = log](const std::string& note) { l->Print(note); });
  config::OnSlowLock.Set([l = log](std::chrono::nanoseconds held, const std::string& place) {
    l->Printf("state lock held {} by {}", FormatDuration(std::chrono::round<std::chrono::milliseconds>(held)), place);
  });
}

void Server::startPublisher() {
  publisher = std::jthread([this](std::stop_token st) {
    for (;;) {
      {
        std::unique_lock lock(pubWakeMu);
        if (!pubWakeCv.wait(lock, st, [this] { return pubQueued.load(); })) return;
      }
      std::lock_guard pub(pubMu);
      pubQueued.store(false);
      publishStep();
    }
  });
}

Server::~Server() { teardown(); }

// Everything the service owns that runs work of its own ends here, in this order; nothing rests
// on the order the members are declared in.
void Server::teardown() {
  // The engine's waits, and those of the host calls it makes, end now: the threads joined below
  // may be inside a decision. So do the waits of the service's own roads: the router's, the
  // hand-off's, an autopsy's and a fake profile's removal.
  stopping_.request_stop();
  if (eng) eng->Stop();
  if (router_) router_->Stop();
  if (handoff_) handoff_->Stop();
  if (upkeep_) upkeep_->Stop();
  if (upkeepRuns_) upkeepRuns_->Stop();
  if (retries_) retries_->Stop();
  publisher.request_stop();
  for (auto& t : tasks) t.request_stop();
  // Every thread that reaches into the record ends before any member of it goes: the members
  // go in reverse order, and the file checks and the runner would go before these threads. The
  // router (its subscription on a task below) routes no more since its Stop above; its queue's
  // workers end here.
  if (router_) router_->endRouting();
  tasks.clear();
  undo_->stop();  // waits for its after-catch copies, which raise alerts through the engine
  if (publisher.joinable()) publisher.join();
  // Then the tasks of the hand-off and the engine, which reach the settings, the file checks and
  // the desk: the guards first, so that nothing starts new hand-off tasks, and the watcher stays
  // stopped when a hand-off task reloads.
  if (watch_) watch_->Stop();
  miner_.reset();  // its pool's logins go to the engine
  // Its helpers' catches go to the engine: they end now. The engine's holds still free the
  // clipboard through it, on the host's tasks, so it goes after the host.
  if (clip_) clip_->stop();
  // The trap's catches and the watch's findings go to the engine; the watch's tap rides on the
  // network record's session, which ends first.
  elev_.reset();
  if (recorders_) recorders_->netOff("the service stopped");
  defender_.reset();
  // Its looks hand writers to the engine: they end now. The engine's autopsies still ask it what a
  // caught program left, so it goes after the engine and the host.
  if (client_) client_->stop();
  handoff_.reset();
  eng.reset();  // the host outlives the engine, which calls it to its last task
  undo_.reset();  // the engine's tasks hand it their alerts
  // Last of the reloads' callers gone: the filter's tasks end, and the listener closes, while the
  // settings, the log and the say-once limiter they read are still here.
  shield_.reset();
  // The host: the desktop's and the phone's tasks, then the tasks beside engine calls and the
  // file checks they use (its own order). It goes once nothing is left to call it: the engine and
  // every thread that reaches the engine are gone above. Then what the host's tasks reached: the
  // clipboard helpers (a hold frees the clipboard there), the chat-client watch, the upkeep runs,
  // the watcher, the routes and the recorders.
  host_.reset();
  holds_.reset();
  unsaved_.reset();  // the host's saves filled it
  clip_.reset();
  client_.reset();
  activity_.reset();  // its summary task ran on the host's
  upkeepRuns_.reset();
  retries_.reset();
  watch_.reset();
  router_.reset();
  recorders_.reset();
  upkeep_.reset();
  components_.clear();
  owned_.clear();
  neighbours_.reset();
}

void Server::Logf(const std::string& line) { log->Print(line); }

Server::Roles Server::roles() {
  return Roles{
      .engine = *eng,
      .host = *host_,
      .router = *router_,
      .handoff = *handoff_,
      .watcher = *watch_,
      .shield = *shield_,
      .elevation = *elev_,
      .defender = *defender_,
      .clients = *client_,
      .activity = *activity_,
      .clipboard = *clip_,
      .tray = *tray_,
      .upkeep = *upkeep_,
      .unsaved = *unsaved_,
      .holds = *holds_,
  };
}

std::optional<config::PhoneConfig> Server::phoneChannel() {
  std::lock_guard lock(mu);
  if (secrets && secrets->Phone.Enabled()) return secrets->Phone;
  return std::nullopt;
}

std::optional<config::Config> Server::settings() {
  std::lock_guard lock(mu);
  return cfg;
}

void Server::safe(std::string_view job, const std::function<void()>& fn) {
  // The stack of the thread that caught it: where the job ran from.
  auto stack = [] {
    std::string s = platform::ThreadStack();
    return s.empty() ? std::string("(no stack)") : s;
  };
  try {
    fn();
  } catch (const std::exception& e) {
    log->Printf("PANIC in {}: {}\n{}", job, e.what(), stack());
  } catch (...) {
    log->Printf("PANIC in {}: {}\n{}", job, "unknown exception", stack());
  }
}

bool Server::once(const std::string& key, std::chrono::nanoseconds window) {
  Time now = opts.now();
  std::lock_guard lock(mu);
  auto it = said.find(key);
  if (it != said.end() && now.Sub(it->second) < window) return false;
  said[key] = now;
  return true;
}

void Server::publish() {
  std::lock_guard pub(pubMu);
  publishStep();
}

void Server::publishSoon() {
  bool expected = false;
  if (!pubQueued.compare_exchange_strong(expected, true)) return;  // the queued one shows this too
  std::lock_guard lock(pubWakeMu);
  pubWakeCv.notify_all();
}

void Server::publishStep() {
  auto c = settings();
  if (!c) return;
  auto st = config::LoadState();
  const config::State* sp = st ? &*st : nullptr;
  auto sum = tally_.Count(sp);
  config::Public p = config::MakePublic(*c, sp, opts.Version, sum.Total, sum.Open);
  p.Waiting = sum.Waiting;
  p.CutOff = sum.CutOff;
  if (sum.Latest) p.Latest = config::PublicAlert{sum.Latest->Time, sum.Latest->Test, sum.Latest->Status == "open"};
  if (auto s = opts.writePublic(p); !s) log->Printf("status file: {}", s.error().message());
}

void Server::markReady() {
  std::lock_guard lock(signalMu);
  ready = true;
  signalCv.notify_all();
}

void Server::markListening() {
  std::lock_guard lock(signalMu);
  listening = true;
  signalCv.notify_all();
}

bool Server::waitReady(std::chrono::nanoseconds wait) {
  std::unique_lock lock(signalMu);
  return signalCv.wait_for(lock, wait, [this] { return ready; });
}

void Server::afterRelease() {
  safe("holds", [this] { holds_->Reconcile(); });
  publish();
}

void Server::releaseHolds() { holds_->ReleaseAll(); }

void Server::retrySaves() {
  if (unsaved_->Retry()) publishSoon();
}

// ---- reload ----

Status Server::reload() {
  std::lock_guard one(reloadMu);
  // Each failure says which file it was: the settings' own errors name theirs, the state's read
  // and parse errors name the state file.
  auto c = config::LoadConfig();
  if (!c) return Fail(c.error().Wrap("load config"));
  auto sec = config::LoadSecrets();
  if (!sec) log->Printf("secrets: {}", sec.error().message());
  auto st = config::LoadState();
  if (!st) return Fail(st.error().Wrap("load state"));
  {
    std::lock_guard lock(mu);
    cfg = *c;
    secrets = sec ? *sec : config::Secrets{};
  }
  eng->Configure(*c, *st);
  for (const auto& r : components_) r.c->reload(*c, *st);
  auto recent = alerts::List(500);  // unreadable: nothing to close this time
  if (auto closed = closeTrusted(*c, *st, recent ? *recent : std::vector<alerts::Alert>{}); !closed.empty()) {
    log->Printf("closed {} open alert(s) about programs you've trusted since: [{}]", closed.size(),
                fmt::join(closed, " "));
    publishSoon();
  }
  return {};
}

// ---- start, loop, stop ----

// Temporary files of writes cut short (a command or the service killed half-way) go at the
// start: those of the data folder and of the folders directly in it.
void Server::sweepTemporaries() {
  const std::string data = paths::DataDir();
  std::size_t swept = platform::RemoveStaleTemporaries(data);
  if (auto entries = platform::ReadDir(data))
    for (const auto& e : *entries)
      if (e.isDir && !e.isLink) swept += platform::RemoveStaleTemporaries(data + "\\" + e.name);
  if (swept > 0) log->Printf("removed {} temporary file(s) that writes cut short left behind", swept);
}

// Privileges come from the platform; each that can't be had is said in the log.
void Server::enablePrivileges() {
  for (const char* priv : {"SeDebugPrivilege", "SeBackupPrivilege", "SeRestorePrivilege"}) {
    auto luid = platform::LookupPrivilegeValue(priv);
    if (!luid) {
      log->Printf("{}: {}", priv, luid.error().message());
      continue;
    }
    auto held = platform::AdjustTokenPrivilege(*luid);
    if (!held) log->Printf("{}: {}", priv, held.error().message());
    else if (!*held) log->Printf("{}: not all privileges or groups referenced are assigned to the caller", priv);
  }
}

// Tightens who may control the service; a service not registered (a console run) has nothing to
// tighten.
void Server::harden() {
  auto h = svcctl::Harden();
  if (h.err) {
    if (h.err->win32() != 1060) log->Printf("service permissions: {}", h.err->message());
  } else if (h.changed) {
    log->Print("service permissions tightened: only administrators can send it commands now");
  }
}

// The heartbeat, and the holds of the last run sorted out: what it left pending let go of, what
// it stopped off the record let go of, and what is on record held again.
void Server::takeOver() {
  (void)config::UpdateState([&](config::State& st) -> Status {  // a failure leaves the old heartbeat
    st.ServiceVersion = opts.Version;
    st.Heartbeat = Now();
    return {};
  });
  holds_->ResumePending();
  holds_->LetGoUnrecorded();
  holds_->Rehold();
}

void Server::startComponents(StartAt at, const Starting& s) {
  for (const auto& r : components_)
    if (r.at == at) r.c->start(s);
}

void Server::tickComponents(Tick t) {
  auto c = settings();
  for (const auto& r : components_) safe(r.c->name(), [&] { r.c->tick(t, c); });
}

Status Server::run(std::stop_token ctx, SignalQueue* signals) {
  platform::LimitHeaps();
  log->Printf("VEQ service {} starting (pid {})", opts.Version, platform::CurrentProcessId());
  enablePrivileges();
  harden();
  if (!claimed_) log->Printf("restricting the data folder: {}", claimed_.error().message());
  sweepTemporaries();
  // Taken before the settings are read: a change made while the service starts (a person's answer
  // to its first alert) is taken in at the console's first look, not mistaken for the start's own.
  consoleStamp_ = configStamp();
  if (auto s = reload(); !s) return s;  // it says which file failed
  takeOver();
  safefile::SetLog([l = log](const std::string& line) { l->Print(line); });

  const Starting starting{ctx, [this](std::string_view job, std::function<void()> fn) {
                            tasks.emplace_back([this, job = std::string(job), fn = std::move(fn)] { safe(job, fn); });
                          }};
  startComponents(StartAt::BeforeReady, starting);
  {
    // A stop ends the wait: the main loop below sees it at once.
    std::unique_lock lock(signalMu);
    if (!signalCv.wait_for(lock, ctx, opts.ListenWait, [this] { return listening; }) && !ctx.stop_requested())
      log->Print("event log subscription not ready after 10 s; continuing");
  }
  markReady();
  // Upkeep runs beside the main loop and the router's queue, so that no bait file can hold them up.
  upkeepRuns_ = std::make_unique<Coalescer>("upkeep", [this](unsigned flags, std::stop_token) { upkeepRun(flags); },
                                            [l = log](std::string_view m) { l->Print(m); });
  retries_ = std::make_unique<Coalescer>("saving again", [this](unsigned, std::stop_token) { retrySaves(); },
                                         [l = log](std::string_view m) { l->Print(m); });
  router_->startRouting(ctx);
  upkeepRuns_->Ask(kStartupPass);
  startComponents(StartAt::AfterReady, starting);

  mainLoop(ctx, signals);
  upkeep_->Stop();  // a pass under way ends its waits, so that the stop of its runner below is quick
  upkeepRuns_->Stop();
  retries_->Stop();
  retrySaves();  // a last try before the stop
  stopOrder();
  return {};
}

void Server::mainLoop(std::stop_token ctx, SignalQueue* signals) {
  using clock = std::chrono::steady_clock;
  auto due5 = clock::now() + opts.Tick5, due1 = clock::now() + opts.Tick1, due30 = clock::now() + opts.Tick30;
  bool signalled = false;
  if (signals) signals->OnPut([this, &signalled] {
    std::lock_guard lock(loopMu);
    signalled = true;
    loopCv.notify_all();
  });
  std::stop_callback wakeOnStop(ctx, [this] {
    std::lock_guard lock(loopMu);
    loopCv.notify_all();
  });
  while (!ctx.stop_requested()) {
    {
      std::unique_lock lock(loopMu);
      // Never long without a look at what waits to be saved again.
      auto next = std::min({due5, due1, due30, clock::now() + (signals ? kRetryEvery : kConsoleLook)});
      loopCv.wait_until(lock, next, [&] { return ctx.stop_requested() || signalled; });
      if (ctx.stop_requested()) break;
      signalled = false;
    }
    if (unsaved_->Pending()) retries_->Ask();
    if (!signals) consoleLook();
    while (auto s = signals ? signals->TryTake() : std::nullopt) {
      auto test = host_->storage.PendingTest();
      if (*s == Signal::TestPending && test && test->Clipboard) {
        safe("clipboard test", [&] { clip_->baitNow(); });
        continue;
      }
      if (*s == Signal::SettingsChanged) {
        if (auto r = reload(); !r) {
          log->Printf("reload: {}", r.error().message());
        } else {
          log->Print("configuration reloaded");
          publishSoon();
        }
      }
      upkeepRuns_->Ask(kPass);
    }
    auto now = clock::now();
    if (now >= due5) {
      due5 = now + opts.Tick5;
      upkeepRuns_->Ask(kPass | kFiveMinute);
    }
    if (now >= due1) {
      due1 = now + opts.Tick1;
      tickComponents(Tick::Minute);
      safe("holds", [&] { holds_->Reconcile(HoldKeeper::kNewHolds); });
      safe("incidents", [&] { (void)eng->Prune(); });
      safe("freezes", [&] { host_->control.ForgetEnded(); });
      safe("opens", [&] { (void)router_->ForgetOld(); });
      publish();
      platform::ReturnFreeMemory();  // what a burst of freezes left behind
    }
    if (now >= due30) {
      due30 = now + opts.Tick30;
      tickComponents(Tick::HalfHour);
    }
  }
  if (signals) signals->OnPut(nullptr);
}

// The settings file's size and change time: what tells a console service that they changed.
std::string Server::configStamp() {
  auto st = platform::Stat(paths::ConfigFile());
  return st ? fmt::format("{} {}", st->size, st->modified.UnixNano()) : "";
}

void Server::consoleLook() {
  // A person's answer lets go of a process at once: its hold goes as soon as its record does.
  if (procinfo::Held() > 0) safe("holds", [this] { holds_->Reconcile(HoldKeeper::kNewHolds); });
  // A trust rule or another change of the settings takes effect as it would with the control.
  if (const std::string stamp = configStamp(); stamp != consoleStamp_) {
    consoleStamp_ = stamp;
    if (auto r = reload(); !r) {
      log->Printf("reload: {}", r.error().message());
    } else {
      log->Print("configuration reloaded");
      publishSoon();
    }
  }
}

void Server::upkeepRun(unsigned flags) {
  if (flags & kStartupPass) safe("startup health check", [&] { upkeep_->healthCheck(true); });
  else if (flags & kPass) safe("health check", [&] { upkeep_->healthCheck(false); });
  if (flags & kFiveMinute) tickComponents(Tick::FiveMinutes);
}

void Server::stopOrder() {
  for (auto r = components_.rbegin(); r != components_.rend(); ++r) r->c->stop();
  releaseHolds();
  log->Print("service stopping");
}

// ---- control handler ----

int Execute(ControlLink& link, Runnable& svc, HandlerTimes times) {
  // The start may take the whole ready wait: those who started the service wait that long.
  link.SetStatus({kStateStartPending, 0,
                  static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(times.ReadyWait).count())});
  std::stop_source ctx;
  SignalQueue signals(4);
  std::mutex resMu;
  std::condition_variable resCv;
  std::optional<Status> result;
  std::jthread runner([&] {
    Status s = svc.run(ctx.get_token(), &signals);
    std::lock_guard lock(resMu);
    result = std::move(s);
    resCv.notify_all();
  });
  // Releases run on one thread: a flood of control 129 costs one more run, never a thread each.
  Coalescer releases("holds", [&svc](unsigned, std::stop_token) { svc.afterRelease(); });
  auto finished = [&](std::chrono::nanoseconds wait) {
    std::unique_lock lock(resMu);
    return resCv.wait_for(lock, wait, [&] { return result.has_value(); });
  };
  auto end = [&](int code) {
    ctx.request_stop();
    return code;
  };
  // Ready, or run's early end, or the ready wait passing.
  auto deadline = std::chrono::steady_clock::now() + times.ReadyWait;
  while (!svc.waitReady(std::chrono::milliseconds(50))) {
    if (finished(std::chrono::nanoseconds(0))) {
      std::lock_guard lock(resMu);
      if (!*result) {
        svc.Logf(fmt::format("service failed to start: {}", result->error().message()));
        return end(1);
      }
      return end(0);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ServiceStatus running{kStateRunning, kAcceptRunning, 0};
  link.SetStatus(running);
  for (;;) {
    if (finished(std::chrono::nanoseconds(0))) {
      std::lock_guard lock(resMu);
      if (!*result) {
        svc.Logf(fmt::format("service stopped with error: {}", result->error().message()));
        return end(1);
      }
      return end(0);
    }
    auto req = link.NextRequest(std::chrono::milliseconds(100));
    if (!req) continue;
    switch (req->Cmd) {
      case kControlStop:
      case kControlShutdown:
        link.SetStatus({kStateStopPending, 0, 0});
        ctx.request_stop();
        (void)finished(times.StopWait);  // holds are released whether or not the stop finished
        svc.releaseHolds();
        return end(0);
      case kControlInterrogate:
        link.SetStatus(req->Current);
        break;
      case kControlParamChange:
        (void)signals.TryPut(Signal::SettingsChanged);  // a full queue drops it
        break;
      case kControlTestPending:
        (void)signals.TryPut(Signal::TestPending);
        break;
      case kControlHoldsChanged:
        releases.Ask();
        break;
      default:
        break;
    }
  }
}

Status Run(bool console, Options opts) {
  if (console) {
    // Commands find a service run here by this mutex, and leave it to look for what their
    // controls would have said (it has no control link).
    auto running = platform::OpenNamedMutex(svcctl::kConsoleMutex, svcctl::kConsoleMutexSDDL);
    if (!running) return Fail(running.error().Wrap("the console service's mutex"));
    if (auto w = (*running)->Wait(std::chrono::milliseconds(0)); !w || *w == platform::WaitResult::Timeout)
      return Fail("a service already runs in another console of this machine");
    Server srv(true, std::move(opts));
    std::stop_source ctx;
    // Ctrl+C stops it in order, as the manager's stop does: what it froze stays frozen and on
    // record for the person's answer, instead of ending with its holds.
    auto ctrl = platform::StopOnConsoleControl(ctx);
    if (!ctrl) srv.Logf(fmt::format("Ctrl+C will end the service without its orderly stop: {}", ctrl.error().message()));
    Status st = srv.run(ctx.get_token(), nullptr);
    (void)(*running)->Release();  // its end releases it too
    return st;
  }
  return detail::runUnderManager(std::move(opts), [](Options o) -> std::unique_ptr<Runnable> {
    return std::make_unique<Server>(false, std::move(o));
  });
}

}  // namespace veq::service
