/*
 * Runs a fake mining pool on this PC and turns the logins it catches into engine events or alerts.
 * A call of set() reconciles under mu_: it loads the pool list, starts the pool and then applies
 * the redirect rules. The DNS hook answers pool names with the trap's address, so a miner connects
 * to the fake pool and its login reaches onMiner, which has a lock of its own. When the list can't
 * be loaded, a background task may fetch it, and a later set() takes it up.
 */
#include "service/miner.h"

#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "dnsclient/dnsclient.h"
#include "engine/engine.h"
#include "minertrap/pools.h"
#include "minertrap/redirect.h"
#include "update/update.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
constexpr auto kSayFailure = std::chrono::hours(6);
constexpr auto kSayLookup = std::chrono::hours(1);
// Paces the download itself, not just its log line: loadPools starts a fetch only when once() lets
// this window's key through.
constexpr auto kSayFetch = std::chrono::hours(1);
// The trap raises at most one alert of its own this often; the logins between are counted into the
// next one, so a flood of logins makes one alert, not one per login.
constexpr auto kAlertEvery = std::chrono::minutes(10);

// The "<nil>" stands for no error, so a clean removal logs "removed 1 redirect rule(s) (<nil>)".
std::string errText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

}  // namespace

// Fills the dependencies left unset. The log, hook, owner and alert callbacks get no default, so
// the methods test them before each call.
MinerTrap::MinerTrap(MinerDeps d) : d_(std::move(d)) {
  if (!d_.refresh) d_.refresh = dnsclient::Refresh;
  if (!d_.fetchPools)
    d_.fetchPools = [version = d_.version](std::stop_token stop) {
      return update::Pools(update::Context::WithTimeout(std::chrono::minutes(2), stop), version);
    };
  if (d_.ports.empty()) d_.ports.assign(std::begin(minertrap::kPoolPorts), std::end(minertrap::kPoolPorts));
  if (!d_.addr.Valid()) d_.addr = minertrap::TrapAddr();
  // The runner's log callback and the fetch task both hold this object's raw pointer, so the
  // runner must not outlive it.
  fetcher_ = std::make_unique<GuardedRunner>(GuardedRunner::Options{.limit = 1, .log = [this](std::string_view l) { log(std::string(l)); }});
}

// The runner goes while d_ and fetching_, which its task uses, still exist.
MinerTrap::~MinerTrap() {
  stop();
  fetcher_.reset();
}

void MinerTrap::log(const std::string& line) const {
  if (d_.log) d_.log(line);
}
// Without a once dependency nothing is held back: each call may speak.
bool MinerTrap::once(const std::string& key, std::chrono::nanoseconds window) const {
  return !d_.once || d_.once(key, window);
}

// True only when the list file loaded on this call. On failure the error is kept for health() and
// logged once per message and window.
bool MinerTrap::loadPools() {
  auto names = minertrap::LoadPools();
  if (names) {
    loadErr_.reset();
    return true;
  }
  loadErr_ = names.error();
  if (once("miner-pools|" + names.error().message(), kSayFailure)) log(fmt::format("miner trap: {}", names.error().message()));
  // Names still in memory from an earlier load stay in use. Only with none left are they read back
  // from the rules already installed, so that redirected names still get an answer.
  if (minertrap::Pools().empty()) {
    auto installed = minertrap::InstalledAt(razariraz::kLocalRules);
    if (!installed.empty()) {
      auto n = installed.size();
      minertrap::SetPools(std::move(installed));
      log(fmt::format("miner trap: answering for the {} pool names already in the redirect until the list is back", n));
    }
  }
  // The exchange stands last on purpose: were it earlier, a later condition that fails would leave
  // fetching_ set with no task to clear it.
  if (update::Updatable(d_.version) && once("miner-pools-fetch", kSayFetch) && !fetching_.exchange(true)) {
    bool went = fetcher_->Go("fetching the list of mining pools", [this](std::stop_token stop) {
      auto st = minertrap::FetchPools([&] { return d_.fetchPools(stop); });
      if (st) {
        log(fmt::format("miner trap: fetched the list of mining pools of {} (signature and checksum verified)", d_.version));
      } else {
        log(fmt::format("miner trap: fetching the list of mining pools of {}: {}", d_.version, st.error().message()));
      }
      fetching_.store(false);
    });
    // A refused task never runs its own reset, and a flag left true would block later fetches.
    if (!went) fetching_.store(false);
  }
  // False even when a fetch was started: its result is read by the next set().
  return false;
}

// Called with mu_ held and trap_ empty. trap_ is assigned only after Start succeeds, so a failed
// start leaves it empty and the next set() tries again.
void MinerTrap::startTrap(const std::string& dnsAt) {
  auto t = std::make_shared<minertrap::Trap>();
  t->Addr = d_.addr;
  t->DNSPort = 53;
  t->Ports = d_.ports;
  t->OnCatch = [this](const minertrap::Catch& c) { onMiner(c); };
  t->Logf = [this](const std::string& l) { log(l); };
  t->OnQuery = [this](const minertrap::Query& q) {
    if (!q.Pool.empty() && once("miner-lookup|" + q.Name, kSayLookup))
      log(fmt::format("miner trap: {} was looked up (sent to the fake pool)", q.Name));
  };
  // The "-" marks a pool without DNS; set() and health() both look for it.
  t->ExternalDNS = dnsAt.empty() ? "-" : dnsAt;
  if (auto st = t->Start(); !st) {
    if (once("miner-start|" + st.error().message(), kSayFailure))
      log(fmt::format("miner trap: can't start: {}", st.error().message()));
    return;
  }
  trap_ = t;
  // The hook holds its own reference to the pool and a copy of the address, so it answers without
  // taking mu_, and the pool object lives as long as the hook is held.
  if (!dnsAt.empty() && d_.setHook) {
    auto addr = d_.addr;
    d_.setHook(std::make_shared<const razariraz::DnsHook>(
        [t, addr](razariraz::Call& call, std::string& answer) -> std::optional<razariraz::Outcome> {
          auto q = call.Query();
          auto a = minertrap::Answer({reinterpret_cast<const char*>(q.data()), q.size()}, addr);
          if (!a) return razariraz::Outcome::kNone;  // not a query: nothing is sent
          if (a->Q.Pool.empty()) return std::nullopt;  // the filter's business
          t->Heard(a->Q);
          answer = std::move(a->Reply);
          return razariraz::Outcome::kAnswer;
        }));
  }
  auto state = t->Listening();
  log(fmt::format("miner trap: on: DNS at {}, fake pool on {} ports", state.dnsAt, state.poolAt.size()));
  if (!state.failed.empty()) log(fmt::format("miner trap: couldn't listen on: {}", str::Join(state.failed, "; ")));
}

// Holds mu_ throughout, so switches run one after another. Repeating the same value is harmless: a
// running pool is kept, and a failed step is tried again.
void MinerTrap::set(bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    if (trap_) {
      // The hook is emptied before the pool stops, so the listener is no longer given a hook that
      // leads to a stopped pool.
      if (d_.setHook) d_.setHook(nullptr);
      trap_->Stop();
      trap_.reset();
      log("miner trap: off");
    }
    // Runs even when no pool was running, which also clears rules left by an earlier run of the
    // service.
    auto gone = minertrap::Remove(d_.refresh);
    if (gone.removed > 0 || gone.err)
      log(fmt::format("miner trap: removed {} redirect rule(s) ({})", gone.removed, errText(gone.err)));
    // The listener is shared: it closes only when dnsWanted is unset or says no.
    if (d_.dnsListen && !(d_.dnsWanted && d_.dnsWanted())) (void)d_.dnsListen(false);  // closing gives no address
    return;
  }
  bool loaded = loadPools();
  // A pool started while the listener was down answers no DNS: once the listener runs, a new
  // pool takes its place with the hook filled.
  if (trap_ && trap_->Listening().dnsAt == "-" && d_.dnsListen) {
    auto at = d_.dnsListen(true);
    if (!at.empty()) {
      // The old pool lets go of its ports before the new one opens the same list.
      trap_->Stop();
      trap_.reset();
      startTrap(at);
    }
  }
  if (!trap_) startTrap(d_.dnsListen ? d_.dnsListen(true) : "");
  // Without a freshly loaded list the redirect rules stay as they are.
  if (!loaded) return;
  auto done = minertrap::Apply(d_.refresh);
  if (done.err) {
    if (once("miner-nrpt|" + done.err->message(), kSayFailure))
      log(fmt::format("miner trap: redirect: {}", done.err->message()));
  } else if (done.changed) {
    log(fmt::format("miner trap: {} pool names now lead to the fake pool", minertrap::Pools().size()));
  }
}

void MinerTrap::stop() {
  std::lock_guard lock(mu_);
  if (d_.setHook) d_.setHook(nullptr);
  if (!trap_) return;
  trap_->Stop();
  trap_.reset();
}

std::optional<minertrap::Trap::State> MinerTrap::listening() {
  std::lock_guard lock(mu_);
  if (!trap_) return std::nullopt;
  return trap_->Listening();
}

// Takes catchMu_ rather than mu_, so a login need not wait for a switch in progress. It also keeps
// alerted_ and heldBack_ consistent across logins.
void MinerTrap::onMiner(const minertrap::Catch& c) {
  std::lock_guard lock(catchMu_);
  auto [pool, sure] = c.Pool();
  auto mine = std::make_shared<detect::Mine>();
  mine->Pool = pool;
  mine->PoolSure = sure;
  mine->Port = c.Server.Port;
  mine->TLS = c.TLS;
  mine->Method = c.L.Method;
  mine->Wallet = c.L.Wallet;
  mine->Pass = c.L.Pass;
  mine->Agent = c.L.Agent;
  mine->Algo = c.L.Algo;
  // The miner's own end of the connection is the client.
  Result<std::uint32_t> owner = d_.owner ? d_.owner(c.Client, c.Server) : Result<std::uint32_t>(0u);
  // A failed lookup and "no owner" both become pid 0, which leads to the trap's own alert below.
  std::uint32_t pid = owner ? *owner : 0;
  log(fmt::format("miner trap: {} logged in to mine (pid {}, pool {}, port {}, tls {}, wallet {}, agent {})",
                  c.Client.String(), pid, minertrap::Quote(pool), c.Server.Port, c.TLS,
                  minertrap::Quote(c.L.Wallet), minertrap::Quote(c.L.Agent)));
  // A login from the service's own process is logged, but makes no event or alert.
  if (pid != 0 && pid == d_.selfPID) return;
  if (pid != 0) {
    detect::Access a;
    a.Time = c.At;
    a.Op = detect::Op::Mine;
    a.PID = pid;
    a.Mine = mine;
    if (d_.image) a.Image = d_.image(pid);
    if (d_.userID) a.UserID = d_.userID(pid);
    if (d_.handleAccess) d_.handleAccess(std::move(a));
    return;
  }
  // During a miner test an unpinned login is only logged; it neither raises an alert nor counts as
  // held back.
  auto test = d_.pendingTest ? d_.pendingTest() : std::nullopt;
  if (test && test->Miner) {
    log(fmt::format("miner trap: test: the login wasn't pinned on a program ({})",
                    owner ? std::string("<nil>") : owner.error().message()));
    return;
  }
  const auto now = d_.clock ? d_.clock() : std::chrono::steady_clock::now();
  // Held-back logins don't move alerted_, so a steady flood still alerts every ten minutes. A
  // login exactly ten minutes after the last alert raises a new one.
  if (alerted_ && now - *alerted_ < kAlertEvery) {
    ++heldBack_;
    log("miner trap: no new alert for this login: the last one was raised less than 10 minutes ago");
    return;
  }
  alerted_ = now;
  std::string summary =
      "A program logged in to mine cryptocurrency at VEQ's fake mining pool, but it was gone before VEQ could tell "
      "which one it was. A miner is running on this PC.";
  if (!c.L.Wallet.empty()) summary += " The wallet it mines for: " + c.L.Wallet + ".";
  if (heldBack_ > 0)
    summary += fmt::format(" VEQ saw {} more such login(s) since its last alert about one.", std::exchange(heldBack_, 0));
  alerts::BaitHit hit;
  hit.ID = "miners";
  hit.Name = "Mining pool (VEQ's fake one on this PC)";
  hit.Path = engine::MinePlace(mine.get());
  hit.Access = "mine";
  hit.Time = c.At;
  if (d_.alert) d_.alert("miner", "critical", "A crypto miner is running on this PC", summary, {hit});
}

// Copies the state under mu_ and checks the rest outside it. The first failing check is the one
// reported, from the list through the pool, DNS and ports to the rules.
void MinerTrap::health(const HealthReport& report) {
  std::shared_ptr<minertrap::Trap> t;
  std::optional<Error> loadErr;
  {
    std::lock_guard lock(mu_);
    t = trap_;
    loadErr = loadErr_;
  }
  auto installed = minertrap::Installed();
  constexpr std::string_view name = "Miner trap";
  if (loadErr) {
    report(std::string(name), false,
           loadErr->message() + " (the service fetches it again every hour; VEQ-Setup.exe brings it too)");
    return;
  }
  if (!t) {
    report(std::string(name), false, "the fake pool isn't running (see the service log)");
    return;
  }
  auto state = t->Listening();
  if (state.dnsAt.empty() || state.dnsAt == "-") {
    report(std::string(name), false,
           "its DNS responder couldn't start on 127.118.101.113 port 53 (something else holds it): pool names lead "
           "nowhere, but nothing is caught");
    return;
  }
  if (state.poolAt.empty()) {
    report(std::string(name), false,
           "the fake pool couldn't open any of its ports (see the service log): nothing can be caught");
    return;
  }
  auto rules = minertrap::Expected();
  // A count that can't be read is shown as 0, for example "0 of 1 rules".
  if (!installed || *installed != rules) {
    report(std::string(name), false,
           fmt::format("the redirect isn't fully in place ({} of {} rules)", installed ? *installed : 0, rules));
    return;
  }
  report(std::string(name), true,
         fmt::format("{} pool names lead to the fake pool ({} ports)", minertrap::Pools().size(), state.poolAt.size()));
}

}  // namespace veq::service
