/*
 * Runs the service's time-driven work through the function values in UpdateJobs. updateLoop calls
 * checkForUpdate about once a day while two side threads keep the app in place and handle the app
 * news; learningCheck does one pass each time it is called. What was checked, notified or owed
 * lives in the state and not in these functions, and changes to it go through updateState. A
 * notice that reached no session leaves its mark unset, so it comes up again on a later pass.
 */
#include "service/updates.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "appsec/appsec.h"
#include "buildinfo/buildinfo.h"
#include "install/app.h"
#include "notify/envelope.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/wts.h"
#include "update/update.h"
#include "whatsnew/whatsnew.h"

namespace veq::service {

namespace {

using namespace std::chrono_literals;

// Hidden, in a process group of its own and detached from the service's console.
constexpr std::uint32_t kNewGroupDetached = 0x00000200 | 0x00000008;

// A plain argument such as update passes unchanged. An empty one becomes a pair of quotes, so that
// it still takes its place on the command line.
std::string QuoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  for (char c : a) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Hooks already set stay as they are. The defaults for firstCheck, download and keepApp copy
// running, jitter, log and wait as they stand at that moment, so running must be set before this
// call and the order of the fills matters. notify gets no default: the caller supplies it.
void FillUpdateJobs(UpdateJobs& j) {
  auto fill = [](auto& hook, auto fn) {
    if (!hook) hook = std::move(fn);
  };
  fill(j.log, [](const std::string&) {});
  fill(j.settings, [] { return std::optional<config::Config>(); });
  fill(j.loadState, [] { return config::LoadState(); });
  fill(j.updateState, [](const std::function<Status(config::State&)>& fn) { return config::UpdateState(fn); });
  fill(j.now, [] { return Now(); });
  fill(j.jitter, [](std::chrono::nanoseconds below) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    if (below <= 0ns) return 0ns;
    return std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(0, below.count() - 1)(rng));
  });
  fill(j.wait, [](std::stop_token stop, std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  });
  fill(j.firstCheck, [jitter = j.jitter]() -> std::chrono::nanoseconds {
    // A test build's settings may bring the first check forward to a number of seconds.
    const std::string early = buildinfo::Current().UpdateFirstCheck;
    int seconds = 0;
    // The whole text must be a number of 0 or more: "3" gives 3 s. "3s" stops before the end, "-4"
    // is below zero and "" doesn't parse, so these fall back to 5 min plus less than 15.
    if (auto [end, ec] = std::from_chars(early.data(), early.data() + early.size(), seconds);
        !early.empty() && ec == std::errc() && end == early.data() + early.size() && seconds >= 0)
      return std::chrono::seconds(seconds);
    return 5min + jitter(15min);
  });
  fill(j.guard, [](const std::string&, const std::function<void()>& fn) { fn(); });
  fill(j.find, [](const update::Context& ctx, const std::string& channel, const std::string& seen) {
    return update::Find(ctx, channel, seen);
  });
  fill(j.download, [running = j.running](const update::Context& ctx, const update::Release& r,
                                         const std::string& channel) {
    return update::Download(ctx, r, update::Dir(), channel, running);
  });
  fill(j.cleanup, [](const std::string& kept) { update::Cleanup(kept); });
  fill(j.keepApp, [running = j.running, log = j.log, wait = j.wait](std::stop_token stop,
                                                                   const std::function<void()>& installed) {
    update::KeepApp(stop, running, [&](std::string_view l) { log(std::string(l)); }, installed, wait);
  });
  fill(j.refreshApp, [](const std::string& version) { return install::RefreshApp(version); });
  fill(j.markFresh, [](const std::string& version) { return whatsnew::MarkFresh(version); });
  fill(j.whatsNewBase, [] { return whatsnew::Load().Base; });
  fill(j.appArrives, [] { return update::AppArrives(); });
  fill(j.appWanted, [] { return install::AppWanted(); });
  fill(j.appAvailable, [] {
    auto app = platform::Stat(paths::InstalledApp());
    return app && !app->isDir && appsec::ResolveRuntime().has_value();
  });
  fill(j.detach, [](const std::string& program, const std::vector<std::string>& args) -> Status {
    std::string line = QuoteArg(program);
    for (const auto& a : args) {
      line += ' ';
      line += QuoteArg(a);
    }
    auto started = platform::CreateProcessAsUser(nullptr, program, line, false,
                                                 kNewGroupDetached | platform::kCreateNoWindow, std::nullopt, "", {});
    if (!started) return Fail(started.error());
    return {};  // the handle goes with `started`
  });
}

// An empty latest, as after a failed find, keeps the tag stored earlier; checkForUpdate hands that
// tag to the next find as seen.
void recordUpdate(UpdateJobs& j, const std::string& latest, const std::string& result) {
  Time now = j.now();
  (void)j.updateState([&](config::State& st) -> Status {  // a failed record is no reason to stop
    if (!st.Update) st.Update = config::UpdateStatus{};
    st.Update->LastCheck = now;
    if (!latest.empty()) st.Update->Latest = latest;
    st.Update->LastResult = result;
    return {};
  });
}

void checkForUpdate(UpdateJobs& j, std::stop_token stop) {
  auto cfg = j.settings();
  if (!cfg || !cfg->AutoUpdate) return;
  std::string channel = update::Channel(cfg->UpdateChannel);
  if (!update::Updatable(j.running)) return;
  std::string seen;
  if (auto st = j.loadState()) {
    // During an incident the check leaves without a record, so the last outcome and its time stay
    // in the state.
    if (st->Isolation || !st->Frozen.empty()) {
      j.log("update check skipped: an incident is in progress");
      return;
    }
    if (st->Update) seen = st->Update->Latest;
  }
  // One limit of 15 minutes covers the search and the download together.
  auto ctx = update::Context::WithTimeout(15min, stop);
  auto rel = j.find(ctx, channel, seen);
  if (!rel) {
    j.log(fmt::format("update check ({}): {}", channel, rel.error()));
    recordUpdate(j, "", "check failed: " + rel.error().message());
    return;
  }
  if (!update::Newer(j.running, rel->Tag)) {
    recordUpdate(j, rel->Tag, "up to date");
    return;
  }
  j.log(fmt::format("update: {} is available on {} (running {}); downloading", rel->Tag, channel, j.running));
  auto file = j.download(ctx, *rel, channel);
  if (!file) {
    j.log(fmt::format("update: {}", file.error()));
    recordUpdate(j, rel->Tag, "not installed: " + file.error().message());
    return;
  }
  j.cleanup(*file);
  j.log(fmt::format("update: {} verified (signature + checksum); handing over to it", rel->Tag));
  // Recorded before the hand-over, so the entry is there even if this process ends once the
  // installer runs. A failed start replaces it below with "not installed".
  recordUpdate(j, rel->Tag, "installing " + rel->Tag);
  if (auto st = j.detach(*file, {"update", "apply", "--file", *file, "--from", j.running}); !st) {
    j.log(fmt::format("update: could not start the installer: {}", st.error()));
    recordUpdate(j, rel->Tag, "not installed: " + st.error().message());
  }
}

// Returns only after both side threads have ended, because their destructors join; that is why
// they may use j and side by reference.
void updateLoop(UpdateJobs& j, std::stop_token stop) {
  // The side tasks end with the loop, whether stop or the loop's own end came first.
  std::stop_source side;
  std::stop_callback relay(stop, [&] { side.request_stop(); });
  std::jthread keeper([&] {
    j.guard("desktop app", [&] {
      j.keepApp(side.get_token(), [&] { j.guard("app news", [&] { appNewsCheck(j); }); });
    });
  });
  std::jthread news([&] {
    j.guard("app news", [&] { appNewsStart(j); });
    if (j.wait(side.get_token(), 1min)) j.guard("app news", [&] { appNewsCheck(j); });
  });
  auto next = j.firstCheck();
  while (j.wait(stop, next)) {
    j.guard("update check", [&] { checkForUpdate(j, stop); });
    next = 24h + j.jitter(2h);
  }
  // The thread functions take no stop token, so a jthread's own stop request doesn't reach them.
  // Without this line the joins would go on waiting for the keeper when the loop ended by itself.
  side.request_stop();
}

void learningCheck(UpdateJobs& j) {
  auto cfg = j.settings();
  Time now = j.now();
  if (!cfg || cfg->LearningUntil.IsZero() || cfg->Learning(now) || !cfg->LearningMatters()) return;
  auto st = j.loadState();
  if (!st) return;  // the next pass tries again
  // LearningNotice holds the end time already dealt with, so a new LearningUntil differs from it
  // and gets a notice of its own.
  if (st->LearningNotice.Equal(cfg->LearningUntil)) return;
  const Time until = cfg->LearningUntil;
  auto mark = [&] {
    return j.updateState([&](config::State& s) -> Status {
      s.LearningNotice = until;
      return {};
    });
  };
  // An end more than 7 days back, say 8 days, is marked without a notice; at exactly 7 days the
  // user is still told.
  if (now.Sub(until) > std::chrono::hours(24 * 7)) {
    (void)mark();  // a failure is tried again on the next pass
    return;
  }
  auto env = notify::Encode({.LearningEnded = true, .Trusted = static_cast<std::int64_t>(cfg->Ignore.size())});
  if (!env) {
    j.log(fmt::format("learning notice: {}", env.error().message()));
    return;
  }
  auto launched = j.notify(*env);
  if (launched.Err) j.log(fmt::format("learning notice: {}", *launched.Err));
  // Delivered once it reached a session: a failure elsewhere is logged, not repeated every pass.
  if (launched.Started == 0) return;
  // The notice is out by now; if the mark can't be written, the next pass sends it again.
  if (auto s = mark(); !s) return;
  j.log(fmt::format("learning mode ended ({}); user notified", FormatRFC3339(Time::FromUnix(until.Unix(), 0, until.Offset()))));
}

// The order decides: an unwanted app drops the news even if it could run, and an app that can run
// gets it shown however late. The 14 days count only against a wanted app that can't run yet: at
// exactly 14 days it still waits, a second later it drops.
std::string appNewsNow(const config::State& st, bool wanted, bool available, const Time& now) {
  if (!wanted) return "drop";
  if (available) return "show";
  if (st.AppNewsSince.IsZero() || now.Sub(st.AppNewsSince) <= std::chrono::hours(24 * 14)) return "wait";
  return "drop";
}

void appNewsStart(UpdateJobs& j) {
  auto st = j.loadState();
  if (!st) return;
  if (st->AppRefreshed != j.running) {
    // A failed refresh is logged and the version is recorded all the same, so it isn't repeated
    // for this version.
    if (auto done = j.refreshApp(j.running); !done)
      j.log(fmt::format("app news: refreshing VEQ's entries for {}: {}", j.running, done.error()));
    (void)j.updateState([&](config::State& s) -> Status {  // a failure refreshes again at the next start
      s.AppRefreshed = j.running;
      return {};
    });
  }
  // Cleared only after a successful mark, so a failure is tried again at the next start. st is a
  // snapshot and still shows the old value further down, which keeps this pass from owing news.
  if (!st->WhatsNewBase.empty()) {
    if (auto marked = j.markFresh(st->WhatsNewBase); !marked) {
      j.log(fmt::format("app news: the first install's What's new list: {}", marked.error()));
    } else {
      (void)j.updateState([](config::State& s) -> Status {
        s.WhatsNewBase.clear();
        return {};
      });
    }
  }
  // A first install marked its list, so only an update from a version before the app owes news.
  if (!st->AppNews.empty() || !st->WhatsNewBase.empty() || !j.whatsNewBase().empty() || !j.appArrives()) return;
  const Time now = j.now();
  bool owed = false;
  (void)j.updateState([&](config::State& s) -> Status {
    // Looked up again inside the update, because another job may have decided since st was read;
    // its decision stands.
    if (!s.AppNews.empty()) return {};
    s.AppNews = "owed";
    s.AppNewsSince = now;
    owed = true;
    return {};
  });
  if (owed) j.log("app news: updated from a version without the app; owed once it's here");
}

void appNewsCheck(UpdateJobs& j) {
  // The keeper, the start-up task and the main loop all call in: a second caller just leaves.
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock) return;
  // Read under the lock, so a caller that follows another's finished pass sees its "sent" or
  // "dropped" and leaves.
  auto st = j.loadState();
  if (!st || st->AppNews != "owed") return;
  const Time now = j.now();
  const std::string what = appNewsNow(*st, j.appWanted(), j.appAvailable(), now);
  if (what == "drop") {
    (void)j.updateState([](config::State& s) -> Status {
      s.AppNews = "dropped";
      return {};
    });
    j.log("app news: dropped (the app was left out, or couldn't run for two weeks)");
    return;
  }
  if (what == "wait") {
    // With no start time the two weeks could never run out, so the clock starts now.
    if (st->AppNewsSince.IsZero())
      (void)j.updateState([&](config::State& s) -> Status {
        s.AppNewsSince = now;
        return {};
      });
    return;
  }
  auto launched = j.notify(R"({"appArrived":true})");
  if (launched.Err) j.log(fmt::format("app news: {}", *launched.Err));
  // Told once it reached a session; a failing session is logged above, not retried every pass.
  if (launched.Started == 0) return;
  (void)j.updateState([](config::State& s) -> Status {
    s.AppNews = "sent";
    return {};
  });
  j.log("app news: told whoever is signed in that VEQ has an app now");
}

}  // namespace veq::service
