/*
 * Turns the settings into a running filter: a resolver with its block lists, a DNS listener, and
 * the system's DNS setting pointed at it. razAriraz applies the settings and ends in engageLocked,
 * which either switches the system over or backs out with a reason. Background tasks check that
 * lookups arrive, watch the PC's DNS servers and fetch lists, then call back into these methods.
 * shieldMu_ guards the filtering state and dnsMu_ the listener; where both are held, shieldMu_ is
 * taken first. Queries reach the resolver through Routes without either lock.
 */
#include "razariraz/shield.h"

#include <algorithm>
#include <condition_variable>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/dnsclient.h"
#include "platform/fs.h"
#include "razariraz/catalog.h"
#include "razariraz/guard.h"

namespace veq::razariraz {

namespace {

using namespace std::chrono_literals;

// The kSay windows limit how often the same message is logged; the others pace the path check,
// which tries up to kPathRounds lookups each time it runs.
constexpr auto kSayReason = std::chrono::hours(1);
constexpr auto kSayFetch = std::chrono::hours(6);
constexpr auto kPathRecheck = std::chrono::minutes(5);
constexpr auto kStandAside = std::chrono::minutes(30);
constexpr auto kPathLookup = std::chrono::seconds(5);
constexpr int kPathRounds = 3;

// "%v" of an error that may be absent.
std::string errText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

// "%v" of a list: its items blank-separated in square brackets.
template <class T, class F>
std::string listText(const std::vector<T>& items, F text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + text(items[i]);
  return out + "]";
}
std::string serversText(const std::vector<platform::AddrPort>& s) {
  return listText(s, [](const platform::AddrPort& a) { return a.String(); });
}

// Waits until the time passed or a stop came; true when the stop came.
bool waitOrStop(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this condition variable, and its predicate is always false, so only the
  // timeout or the stop token ends the wait. The result therefore comes from stop_requested(),
  // which also catches a stop made before the call.
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

}  // namespace

// What the listener's loops read, kept apart from the shield and shared with it, so that replacing
// the hook or the resolver takes effect without restarting the listener.
struct Shield::Routes {
  Slot<const DnsHook> hook;
  Slot<Resolver> resolver;

  // The hook is asked first and may pass by returning nothing; then comes the resolver. With
  // neither, the query is answered REFUSED, and if even that can't be built it gets no answer.
  Outcome handle(Call& call, std::string& answer) const {
    if (const auto& h = hook.Get()) {
      if (auto said = (*h)(call, answer)) return *said;
      answer.clear();  // not its business: whatever it wrote goes
    }
    if (const auto& r = resolver.Get()) return r->Handle(call, answer);
    auto refused = refuseWith(call.Query(), kRefused);
    if (!refused) return Outcome::kNone;
    answer = std::move(*refused);
    return Outcome::kAnswer;
  }
};

namespace {
// The store's clock is the shield's unless it has its own.
ShieldOptions withClocks(ShieldOptions o) {
  if (!o.Lists.Now) o.Lists.Now = o.Now;
  // Filled in here so that checkPath can call Lookup without testing it.
  if (!o.Lookup) o.Lookup = platform::LookupHost;
  return o;
}
}  // namespace

// Members are initialised in the order of their declaration, so o_ has to be declared before
// store_, which is built from it.
Shield::Shield(ShieldHooks hooks, ShieldOptions opts)
    : hooks_(std::move(hooks)), o_(withClocks(std::move(opts))), store_(o_.Lists), routes_(std::make_shared<Routes>()) {
  tasks_ = std::make_unique<GuardedRunner>(
      GuardedRunner::Options{.limit = 4, .log = [this](std::string_view l) { log(std::string(l)); }});
}

Shield::~Shield() {
  {
    // The lock covers this step alone: the tasks take shieldMu_ themselves, and waiting for them
    // while holding it would never end.
    std::lock_guard lock(shieldMu_);
    stopWatcherLocked();
  }
  tasks_.reset();  // asks the tasks to stop and waits for them
  (void)dnsListen(false);
}

Time Shield::now() const { return o_.Now ? o_.Now() : Now(); }
void Shield::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}
// True means the caller may log. Without a hook there is no limit, and each message goes out.
bool Shield::once(const std::string& key, std::chrono::nanoseconds window) const {
  return !hooks_.once || hooks_.once(key, window);
}
SystemDns& Shield::dns() const { return o_.Dns ? *o_.Dns : SystemDNS(); }

// ---- the shared listener ----

Outcome Shield::dnsHandle(Call& call, std::string& answer) { return routes_->handle(call, answer); }

void Shield::SetDnsHook(std::shared_ptr<const DnsHook> hook) { routes_->hook.Store(std::move(hook)); }

// Starting is repeatable: a running listener just returns its address, and one that failed is
// tried anew. An empty result means that nothing is listening; the cause then stays in
// dnsLastError_ for engageLocked.
std::string Shield::dnsListen(bool start) {
  std::unique_lock lock(dnsMu_);
  if (!start) {
    // The server is taken out under the lock but stopped outside it, so dnsAt and the others
    // needn't wait for the loops to end.
    auto server = std::move(dnsServer_);
    lock.unlock();
    if (!server) return "";
    server->Stop();
    log(fmt::format("DNS listener on {}: closed", kTrapAddress));
    return "";
  }
  if (!dnsServer_) {
    auto server = std::make_unique<Server>();
    server->Addr = o_.Addr;
    server->Port = o_.Port;
    server->Threads = o_.Threads;
    // The loops hold what they read, not the shield: a loop held up past a stop outlives it.
    server->Handle = [routes = routes_](Call& c, std::string& a) { return routes->handle(c, a); };
    // The hook is copied instead of going through Shield::log, which would tie the loops to the
    // shield.
    if (hooks_.log) server->Logf = [log = hooks_.log](std::string_view l) { log(std::string(l)); };
    if (auto st = server->Start(); !st) {
      // The start is retried each time the settings are applied, so an unchanged error is logged
      // once and not at every try.
      if (st.error().message() != dnsLastError_)
        log(fmt::format("DNS listener on {} port 53: {}", kTrapAddress, st.error().message()));
      dnsLastError_ = st.error().message();
      return "";
    }
    dnsServer_ = std::move(server);
    dnsLastError_.clear();
    log(fmt::format("DNS listener on {}", dnsServer_->AddrPort().String()));
  }
  return dnsServer_->AddrPort().String();
}

std::string Shield::dnsAt() {
  std::lock_guard lock(dnsMu_);
  return dnsServer_ ? dnsServer_->AddrPort().String() : "";
}

// The listener is shared, so switching the filter off must not close it while the miner trap still
// uses it.
bool Shield::dnsNeeded() {
  auto cfg = hooks_.settings ? hooks_.settings() : std::nullopt;
  return cfg && (cfg->MinerTrap || cfg->RazAriraz.On);
}

// ---- applying the settings ----

void Shield::razAriraz(const config::Config& cfg) {
  bool on = cfg.RazAriraz.On;
  // Asked once outside the lock, so the slow self-check is fresh in its cache when asked under it.
  if (on) (void)dns().Conflict();
  std::lock_guard lock(shieldMu_);
  auto cats = NormalizeCategories({cfg.RazAriraz.Categories.begin(), cfg.RazAriraz.Categories.end()});
  if (!on || cats.empty()) {
    shieldOffLocked("off");
    (void)dnsListen(dnsNeeded());
    return;
  }
  // A new resolver starts with the servers known now and the saved statistics. Both steps may
  // fail: the watcher brings the servers later, and the statistics then begin empty.
  if (!resolver_) {
    Resolver::Options ro;
    ro.self = o_.Addr;
    if (o_.Now) ro.clock.now = o_.Now;
    resolver_ = std::make_shared<Resolver>(std::move(ro));
    handed_ = {};
    if (auto found = dns().Discover()) {
      resolver_->SetUpstreams(found->Default, found->ByDomain);
      handed_ = *found;
    }
    if (auto text = platform::ReadFile(store_.StatsFile()))
      if (auto view = ParseStats(*text)) resolver_->stats.Restore(*view);
  }
  routes_->resolver.Store(resolver_);
  if (platform::Exists(store_.ForgetFile())) {
    resolver_->stats.Clear();
    (void)platform::RemoveFile(store_.ForgetFile());  // a marker that stays is seen again next time
    saveShieldStatsLocked();
  }
  resolver_->SetOn(true);
  resolver_->SetAllow(cfg.RazAriraz.Allow);
  resolver_->StorePaused(cfg.RazAriraz.PausedUntil.IsZero() ? 0 : cfg.RazAriraz.PausedUntil.Unix());
  // No value means there is nothing to protect, while an error inside it is worth a line in the
  // log, at most once a year for the same text. The hosts go to the process's guard, which this
  // resolver uses because its options name no other.
  if (auto hosts = hooks_.phoneHosts ? hooks_.phoneHosts() : std::nullopt) {
    if (*hosts) {
      Guard().Protect(**hosts);
    } else if (once("razariraz-phone|" + hosts->error().message(), std::chrono::hours(24 * 365))) {
      log(fmt::format("razariraz: the phone alerts' servers can't be kept open: {}", hosts->error().message()));
    }
  }
  std::string stamp = store_.ListsStamp(cats);
  // Loading is skipped unless the categories or the stamp of the lists changed, or the resolver
  // has no set yet. After a fetch it is the stamp that differs.
  if (!setCategories_ || *setCategories_ != cats || stamp != setStamp_ || !resolver_->LoadSet()) {
    auto loaded = store_.LoadSet(cats);
    auto set = std::make_shared<const Set>(std::move(loaded.set));
    log(fmt::format("razariraz: {} names blocked ({}); {:.1f} MB", set->Len(),
                    listText(cats, [](const std::string& s) { return s; }), static_cast<double>(set->Bytes()) / 1e6));
    resolver_->StoreSet(std::move(set));
    setStamp_ = stamp;
    setLeftOut_ = std::move(loaded.leftOut);
    setCategories_ = cats;
  }
  fetchLists(cats);
  // watchCancel_ doubles as the sign that a watcher runs. It is set only once the task has
  // started, so a failed start is tried again when the settings are next applied.
  if (!watchCancel_) {
    auto cancel = std::make_shared<std::stop_source>();
    // The watcher gets its own stop source, so switching the filter off ends it without touching
    // the other tasks; the callback passes the runner's stop on to it.
    if (tasks_->Go("razariraz upstream watcher", [this, cancel](std::stop_token stop) {
          std::stop_callback forward(stop, [cancel] { cancel->request_stop(); });
          watchUpstreams(cancel->get_token());
        }))
      watchCancel_ = std::move(cancel);
  }
  engageLocked(dnsListen(true));
}

// Needs shieldMu_. The first obstacle found becomes the reason, and the system is switched over
// only when there is none. It can be called again at any time: that repeats the tests and also
// serves to back out when a condition no longer holds.
void Shield::engageLocked(const std::string& at) {
  conflicted_ = false;
  std::string reason;
  auto set = resolver_ ? resolver_->LoadSet() : nullptr;
  Time t = now();
  if (at.empty()) {
    std::string why;
    {
      std::lock_guard lock(dnsMu_);
      why = dnsLastError_;
    }
    reason = fmt::format("its DNS listener couldn't start on {} port 53 ({})", kTrapAddress, why);
  } else if (!set || set->Len() == 0) {
    reason = "its block lists aren't downloaded yet";
  } else if (resolver_->LoadUpstreams().Default.empty()) {
    reason = "no DNS server is known for this network yet";
  } else if (t.Before(standAsideUntil_)) {
    // The date and the T take the first eleven characters, so five from index 11 give hours and
    // minutes, such as 15:04.
    std::string clock = FormatRFC3339(standAsideUntil_.Local());  // "2006-01-02T15:04..."
    reason = "lookups through the system didn't reach it; it tries again at " + clock.substr(11, 5);
  } else if (auto conflict = dns().Conflict(); !conflict.empty()) {
    reason = conflict;
    // Remembered apart from the reason, so that the watcher can switch back in when this obstacle
    // goes away.
    conflicted_ = true;
  }
  if (!reason.empty()) {
    disengageLocked(reason);
    return;
  }
  auto servers = resolver_->LoadUpstreams().Default;
  std::vector<platform::IpAddr> addrs;
  for (const auto& s : servers) addrs.push_back(s.Addr);
  auto done = dns().Engage(addrs);
  if (done.err) {
    disengageLocked("couldn't switch it on: " + done.err->message());
    return;
  }
  if (done.changed || !engaged_) {
    log(fmt::format("razariraz: lookups now go through RazAriraz (then to {})", serversText(servers)));
    // An earlier result says nothing about the new setting; a zero time forces a check below.
    pathCheckedAt_ = Time();
  }
  engaged_ = true;
  notFilteringWhy_.clear();
  bool recentGood = !pathCheckedAt_.IsZero() && pathOK_ && t.Sub(pathCheckedAt_) <= kPathRecheck;
  if (!pathChecking_ && !recentGood) {
    // The flag is set after the start, yet can't overwrite the task's own reset: checkPath clears
    // it under shieldMu_, which is held here.
    if (tasks_->Go("razariraz path check", [this](std::stop_token stop) { checkPath(stop); })) pathChecking_ = true;
  }
}

void Shield::disengageLocked(const std::string& reason) {
  // Two limits work together: a repeated reason is silent, and when reasons A and B alternate,
  // each is logged once an hour at most.
  if (reason != notFilteringWhy_ && once("razariraz-why|" + reason, kSayReason))
    log("razariraz: not filtering: " + reason);
  notFilteringWhy_ = reason;
  auto done = dns().Disengage();
  if (done.changed || done.err)
    log(fmt::format("razariraz: lookups go straight to this PC's DNS servers again ({})", errText(done.err)));
  engaged_ = false;
}

// Only asks the watcher to stop and doesn't wait, because it may itself be waiting for shieldMu_,
// held here. It tests its token once it has the lock.
void Shield::stopWatcherLocked() {
  if (!watchCancel_) return;
  watchCancel_->request_stop();
  watchCancel_.reset();
}

// The system is switched away first, while the resolver still answers. Statistics are saved before
// the resolver goes, as saving reads them from it. Without a resolver the call ends early, so
// repeating it doesn't log "off" again.
void Shield::shieldOffLocked(const std::string& reason) {
  stopWatcherLocked();
  notFilteringWhy_ = reason;
  auto done = dns().Disengage();
  if (done.changed || done.err) log(fmt::format("razariraz: switched out ({})", errText(done.err)));
  engaged_ = false;
  if (!resolver_) return;
  resolver_->SetOn(false);
  saveShieldStatsLocked();
  resolver_.reset();
  routes_->resolver.Store(nullptr);
  setCategories_.reset();
  log("razariraz: off");
}

// ---- the path check and the watcher ----

void Shield::checkPath(std::stop_token stop) {
  bool ok = false;
  std::vector<platform::IpAddr> last;
  std::optional<Error> lastErr;
  for (int round = 0; round < kPathRounds && !ok; ++round) {
    if (round > 0 && waitOrStop(stop, o_.PathRoundGap)) break;
    auto got = o_.Lookup(SelfCheckName, kPathLookup);
    last.clear();
    lastErr.reset();
    if (got) {
      last = *got;
      ok = std::any_of(last.begin(), last.end(), [&](const auto& a) { return a.String() == kTrapAddress; });
    } else {
      lastErr = got.error();
    }
  }
  std::lock_guard lock(shieldMu_);
  pathChecking_ = false;
  pathCheckedAt_ = now();
  pathOK_ = ok;
  if (ok) {
    pathFailures_ = 0;
    return;
  }
  ++pathFailures_;
  log(fmt::format("razariraz: a lookup through the system didn't reach RazAriraz ({}, {}); try {} of 3",
                  listText(last, [](const platform::IpAddr& a) { return a.String(); }), errText(lastErr),
                  pathFailures_));
  // pathFailures_ counts whole checks, not rounds, and a good check sets it back to zero. The
  // third failure in a row while engaged takes the filter out and keeps engageLocked from
  // switching it back in for 30 minutes.
  if (pathFailures_ > 2 && engaged_) {
    standAsideUntil_ = now().Add(kStandAside);
    pathFailures_ = 0;
    disengageLocked("lookups through the system didn't reach it (see the service log)");
  }
}

bool Shield::shieldWanted() {
  auto cfg = hooks_.loadSettings ? hooks_.loadSettings() : std::nullopt;
  if (!cfg || !cfg->RazAriraz.On) return false;
  return !NormalizeCategories({cfg->RazAriraz.Categories.begin(), cfg->RazAriraz.Categories.end()}).empty();
}

// The first pass runs at once. The lock lives inside the loop's body, and continue leaves that
// body, so the wait between passes never holds it.
void Shield::watchUpstreams(std::stop_token stop) {
  do {
    auto found = dns().Discover();
    (void)dns().Conflict();  // the slow self-check, outside the lock
    std::lock_guard lock(shieldMu_);
    if (!resolver_ || stop.stop_requested()) continue;
    if (engaged_) {
      // engageLocked finds the same conflict and backs out with it as the reason.
      if (!dns().Conflict().empty()) engageLocked(dnsAt());
    } else if (conflicted_ && dns().Conflict().empty() && shieldWanted()) {
      log("razariraz: the other program's DNS setting is gone; switching back in");
      engageLocked(dnsAt());
    }
    if (!found) {
      if (once("razariraz-discover|" + found.error().message(), kSayReason))
        log("razariraz: " + found.error().message());
    } else if (!found->Default.empty() && !found->Equal(handed_)) {
      // An empty discovery never gets here, so the last known servers stay. The comparison is with
      // handed_, the list as discovered, because SetUpstreams filters: a dropped entry would
      // otherwise look like a change on each pass.
      resolver_->SetUpstreams(found->Default, found->ByDomain);
      handed_ = *found;
      log("razariraz: this PC's DNS servers: " + serversText(resolver_->LoadUpstreams().Default));
      // New servers may remove the obstacle that none was known, and an engaged system has to
      // learn them as well.
      if (shieldWanted()) engageLocked(dnsAt());
    }
  } while (!waitOrStop(stop, o_.WatchEvery));
}

// ---- fetching lists ----

void Shield::fetchLists(const std::vector<std::string>& categories) {
  if (!store_.NeedsFetch(categories)) return;
  bool idle = false;
  // One fetch at a time: whoever turns the flag from false to true runs it, and others leave.
  if (!fetching_.compare_exchange_strong(idle, true)) return;
  bool started = tasks_->Go("razariraz list fetch", [this, categories](std::stop_token stop) {
    auto done = store_.Update(platform::HttpContext::WithTimeout(o_.FetchLimit, stop), categories, false,
                              [this](const std::string& l) { log(l); });
    if (done.err && once("razariraz-fetch|" + done.err->message(), kSayFetch))
      log("razariraz: lists: " + done.err->message());
    if (done.written > 0 && !stop.stop_requested()) {
      // Applying the settings anew loads the fetched lists through their changed stamp. That call
      // reaches fetchLists again but returns there, since fetching_ is still set; it is cleared
      // last for this reason.
      if (auto cfg = hooks_.settings ? hooks_.settings() : std::nullopt) razAriraz(*cfg);
    }
    fetching_ = false;
  });
  if (!started) fetching_ = false;
}

// ---- statistics, stop and health ----

void Shield::saveShieldStatsLocked() {
  // The dirty mark is taken before writing, so unchanged statistics cost no write.
  if (!resolver_ || !resolver_->stats.TakeDirty()) return;
  std::string text = MarshalStats(resolver_->stats.Snapshot());
  if (!platform::MkdirAll(store_.Dir())) return;
  // Failures wait for the next change of the statistics.
  std::string part = store_.StatsFile() + ".part";
  // Written beside the real file and renamed over it, so an interrupted write leaves the old
  // statistics in place.
  if (platform::WriteFile(part, text)) (void)platform::Rename(part, store_.StatsFile());
}

void Shield::saveShieldStats() {
  std::lock_guard lock(shieldMu_);
  saveShieldStatsLocked();
}

// Gives the system its own DNS servers back but keeps the resolver and the listener, so lookups
// still under way are answered until the destructor closes it.
void Shield::razArirazStop() {
  std::lock_guard lock(shieldMu_);
  stopWatcherLocked();
  auto done = dns().Disengage();
  if (done.changed || done.err)
    log(fmt::format("razariraz: switched out as the service stops ({})", errText(done.err)));
  engaged_ = false;
  saveShieldStatsLocked();
}

void Shield::razArirazHealth(
    const std::function<void(const std::string& name, bool ok, const std::string& detail)>& report) {
  // Copied under dnsMu_ and reported at the end, so the two locks aren't held together. Without a
  // listener the hits stay zero and no second report is made.
  Server::TcpCap cap;
  {
    std::lock_guard lock(dnsMu_);
    if (dnsServer_) cap = dnsServer_->TcpCapHits();
  }
  {
    std::lock_guard lock(shieldMu_);
    if (!resolver_) {
      report("RazAriraz", false, "not running (see the service log)");
    } else if (!engaged_) {
      report("RazAriraz", false, "not filtering: " + notFilteringWhy_);
    } else if (pathOK_ || pathCheckedAt_.IsZero()) {
      auto set = resolver_->LoadSet();
      auto view = resolver_->stats.Snapshot();
      report("RazAriraz", true,
             fmt::format("{} names blocked; {} lookups blocked today", set ? set->Len() : 0, view.BlockedTotal));
    } else {
      report("RazAriraz", false, "lookups through the system don't reach it yet");
    }
  }
  // Idle connections from some program fill the listener's TCP share: said for an hour after.
  auto ago = std::chrono::steady_clock::now() - cap.Last;
  if (cap.Hits == 0 || ago > std::chrono::hours(1)) return;
  report("DNS over TCP", false,
         fmt::format("clients met their cap {} min ago ({} from one address, {} in all): {} closed, oldest idle "
                     "first, or turned away since the listener started",
                     std::chrono::duration_cast<std::chrono::minutes>(ago).count(), cap.PerSource, cap.InAll,
                     cap.Hits));
}

// The last value tells a running filter with nothing blocked from no filter at all, for which the
// defaults are returned.
Shield::Today Shield::shieldToday() {
  std::lock_guard lock(shieldMu_);
  if (!resolver_) return {};
  auto view = resolver_->stats.Snapshot();
  return {view.Day, view.BlockedTotal, true};
}

}  // namespace veq::razariraz
