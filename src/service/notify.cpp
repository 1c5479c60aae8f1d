// Telling the person about an alert: on the desktop through the companion app, or the `notify`
// popup in each signed-in person's session, plus a toast; on the phone from a task of its own
// with three tries. A finished autopsy that found real data read goes the same ways, once.
#include <atomic>

#include <fmt/format.h>

#include "base/runner.h"
#include "base/workers.h"
#include "config/secrets.h"
#include "config/state.h"
#include "notify/envelope.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/wts.h"
#include "service/companion.h"
#include "service/engine_roles.h"
#include "session/session.h"

namespace veq::service {

namespace {

// The service's own app: the launches and their watchers are the service's.
class HostApp final : public CompanionApp {
 public:
  explicit HostApp(HostTelling& s) : s(s) {}
  bool OpenApp(const alerts::Alert& a, const std::function<void(std::uint32_t)>& fallback) override {
    return s.OpenApp(a, fallback);
  }

 private:
  HostTelling& s;
};

constexpr std::chrono::seconds kAppShowLimit{30};
constexpr std::chrono::milliseconds kAppShowStep{500};

constexpr int kPhoneTries = 3;
constexpr std::chrono::seconds kPhoneTryLimit{30};

}  // namespace

// The desktop's and the phone's parts and the phone tasks under way.
struct HostTelling::Desk {
  static constexpr Workers::Key kDialKey = 1;
  static constexpr Workers::Key kOwnMessageKey = 2;
  static constexpr Workers::Key kOwnKeys = 16;  // keys below are fixed ones

  std::shared_ptr<CompanionApp> app;
  std::shared_ptr<Phone> phone;
  std::shared_ptr<notify::DialCache> dial;
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> wait;
  std::function<void(std::string_view)> note;
  std::atomic<Workers::Key> nextKey{kOwnKeys};
  std::unique_ptr<Workers> pool;  // last: its workers end before the parts they use go

  // Runs the task on the pool: tasks of one key in turn, the others side by side.
  bool start(std::string_view what, std::function<void(std::stop_token)> fn, Workers::Key key = 0) {
    if (key == 0) key = nextKey.fetch_add(1);
    if (pool->Post(key, std::move(fn)) == Workers::Posted::kQueued) return true;
    note(fmt::format("{}: left out, too much work waiting or the service is stopping", what));
    return false;
  }
  ~Desk() {
    // The tasks read the role: they stop, and the pool joins them, before any of it goes.
    if (pool) pool->Stop();
  }
};

HostTelling::~HostTelling() {
  // The desk's tasks read this role: they end before any of it goes.
  desk_.reset();
}

void HostTelling::Logf(const std::string& line) { deps_.log->Print(line); }

HostTelling::Desk& HostTelling::deskState() {
  std::call_once(deskOnce_, [this] {
    auto d = std::make_shared<Desk>();
    d->note = [l = deps_.log](std::string_view m) { l->Print(std::string(m)); };
    d->pool = std::make_unique<Workers>(
        Workers::Options{.threads = 16, .bound = 1024, .name = "desktop and phone", .log = d->note});
    d->app = deps_.app ? deps_.app : std::make_shared<HostApp>(*this);
    // The addresses remembered last time, so that the first alert gets out without lookups.
    notify::AddressMap known;
    if (auto st = config::LoadState()) known = st->DialCache;
    d->dial = std::make_shared<notify::DialCache>(std::move(known));
    d->phone = deps_.phone ? deps_.phone : std::shared_ptr<Phone>(SenderPhone(d->dial));
    d->wait = deps_.phoneWait;
    if (!d->wait)
      d->wait = [](std::stop_token st, std::chrono::nanoseconds d) { return !StopWithin(st, d); };
    desk_ = std::move(d);
  });
  return *desk_;
}

void HostTelling::PopupIn(std::uint32_t session, const std::string& alertID, const std::string& envelope) {
  auto s = session::LaunchWithInputIn(session, deps_.cliExe, {"notify"}, envelope);
  if (s) return;
  deps_.log->Printf("desktop notify (session {}): {}", session, s.error().message());
  if (!Is(s.error(), platform::kErrorDiskFull)) return;
  // Started again with the retries of unsaved work: the person is told once there is room. The
  // retry holds what it needs, not the host.
  deps_.unsaved.KeepPopup(fmt::format("{} in session {}", alertID, session),
                         [log = deps_.log, cli = deps_.cliExe, session, alertID, envelope] {
                           auto again = session::LaunchWithInputIn(session, cli, {"notify"}, envelope);
                           if (again) {
                             log->Printf("desktop notify (session {}): alert {} shown after all", session, alertID);
                             return true;
                           }
                           if (Is(again.error(), platform::kErrorDiskFull)) return false;
                           log->Printf("desktop notify (session {}): {}", session, again.error().message());
                           return true;
                         });
}

void HostTelling::NotifyDesktop(const alerts::Alert& a) {
  auto envelope = notify::Encode({.Alert = a});
  if (!envelope) {
    deps_.log->Printf("desktop notify: {}", envelope.error().message());
    return;
  }
  if (a.Test || a.Tier != config::TierInfo) {
    auto fallback = [this, id = a.ID, envelope = *envelope](std::uint32_t session) { PopupIn(session, id, envelope); };
    if (deskState().app->OpenApp(a, fallback)) {
      toast(a);
      return;
    }
  }
  auto sessions = session::ActiveSessions();
  if (!sessions) {
    deps_.log->Printf("desktop notify: {}", sessions.error().message());
    return;
  }
  if (sessions->empty()) deps_.log->Printf("desktop notify: nobody logged in; alert {} kept in history", a.ID);
  for (auto id : *sessions) PopupIn(id, a.ID, *envelope);
}

void HostTelling::NotifyAutopsy(const alerts::Alert& a) {
  auto full = notify::Encode({.Alert = a, .Autopsy = true});
  if (!full) deps_.log->Printf("desktop notify (autopsy): {}", full.error().message());
  auto fallback = [this, full](std::uint32_t id) {
    if (!full) return;  // nothing to show; said above
    if (auto s = session::LaunchWithInputIn(id, deps_.cliExe, {"notify"}, *full); !s)
      deps_.log->Printf("desktop notify (autopsy, session {}): {}", id, s.error().message());
  };
  if (deskState().app->OpenApp(a, fallback)) {
    const std::string program = a.ExeName();
    const bool quiet = a.Autopsy && a.Autopsy->Sent == "nothing";
    auto reduced = notify::ToastAlert(a, quiet ? "VEQ: " + program + " was stopped before it sent anything"
                                               : "VEQ: what " + program + " had already opened");
    reduced.Alert->Summary = "The full report is open in VEQ.";
    if (auto toast = notify::Encode(reduced)) (void)session::LaunchWithInput(deps_.cliExe, *toast, {"notify"});
  } else if (full) {
    auto started = session::LaunchWithInput(deps_.cliExe, *full, {"notify"});
    if (started.Err) deps_.log->Printf("desktop notify (autopsy): {}", started.Err->message());
  }
  // The phone: once, whatever the person's least tier for phone alerts.
  std::optional<config::PhoneConfig> channel = deps_.phoneChannel();
  if (!channel) return;
  Desk& d = deskState();
  d.start("phone alert (autopsy) for " + a.ID,
          [this, &d, id = a.ID, m = d.phone->FromAutopsy(a), ch = std::move(*channel)](std::stop_token st) {
            deps_.safe("phone alert (autopsy)", [&] {
              if (auto sent = d.phone->Send(ch, m, kPhoneTryLimit, st); !sent)
                deps_.log->Printf("phone alert (autopsy) failed for {}: {}", id, sent.error().message());
            });
          });
}

bool HostTelling::OpenApp(const alerts::Alert& a, const std::function<void(std::uint32_t)>& fallback) {
  if (!appReady()) return false;
  // Markers of earlier launches for this alert.
  const std::string dir = paths::AppDir();
  if (auto entries = platform::ReadDir(dir)) {
    const std::string tail = "-" + a.ID;
    for (const auto& e : *entries)
      if (!e.isDir && e.name.starts_with("shown-") && e.name.size() > 6 + tail.size() && e.name.ends_with(tail))
        (void)platform::RemoveFile(dir + "\\" + e.name);  // one left behind only costs a quicker "shown"
  }
  auto started = session::LaunchApp(paths::InstalledApp(), {"--alert", a.ID, "--from-service"});
  const bool any = !started.Launches.empty();
  for (auto& l : started.Launches) {
    deps_.log->Printf("desktop app: opened for alert {} in session {} (pid {}, {})", a.ID, l.Session, l.PID,
                session::String(l.Pick));
    auto launch = std::make_shared<session::AppLaunch>(std::move(l));
    deskState().start("desktop app watch", [this, launch, id = a.ID, fallback](std::stop_token st) {
      deps_.safe("desktop app watch", [&] {
        const std::string marker = paths::AppShownFile(launch->Session, id);
        // A stopping service ends the watch as if shown: nothing is ended or shown on the way out.
        auto shown = [&] { return st.stop_requested() || platform::Lstat(marker).has_value(); };
        AppProcess proc{[&] { return launch->Exited(); }, [&] { launch->Terminate(); }};
        const bool ok = waitAppShown(proc, shown, launch->Pick != session::TokenPick::OwnStandard, true, kAppShowLimit,
                                     kAppShowStep, [&](std::chrono::nanoseconds d) { (void)StopWithin(st, d); });
        (void)platform::RemoveFile(marker);
        if (!ok) {
          deps_.log->Printf("desktop app: didn't show alert {} in session {} (exit code {}): the popup instead", id,
                      launch->Session, launch->Exited().Code);
          fallback(launch->Session);
        }
      });
      launch->Close();
    });
  }
  if (started.Err) deps_.log->Printf("desktop app: {}", started.Err->message());
  return any;
}

void HostTelling::toast(const alerts::Alert& a) {
  auto envelope = notify::Encode(notify::ToastAlert(a, "VEQ: " + a.Title));
  if (!envelope) {
    deps_.log->Printf("desktop notify (toast): {}", envelope.error().message());
    return;
  }
  auto started = session::LaunchWithInput(deps_.cliExe, *envelope, {"notify"});
  if (started.Err) deps_.log->Printf("desktop notify (toast): {}", started.Err->message());
}

void HostTelling::NotifyPhone(const alerts::Alert& a) {
  std::optional<config::PhoneConfig> channel = deps_.phoneChannel();
  if (!channel) return;
  Desk& d = deskState();
  PhoneMessage m = d.phone->FromAlert(a);
  auto record = [this, id = a.ID, test = a.Test](bool sent, const std::string& err, bool retrying) {
    if (!test) return;
    if (auto s = config::SaveTestPhone(id, sent, err, retrying); !s)
      deps_.log->Printf("phone alert for test {}: {}", id, s.error().message());
  };
  d.start("phone alert for " + a.ID, [this, &d, id = a.ID, m = std::move(m), ch = std::move(*channel), record](std::stop_token st) {
    deps_.safe("phone alert", [&] {
      std::string last;
      auto wait = std::chrono::nanoseconds(std::chrono::seconds(2));
      for (int attempt = 1; attempt <= kPhoneTries; ++attempt) {
        auto sent = d.phone->Send(ch, m, kPhoneTryLimit, st);
        if (sent) {
          deps_.log->Printf("phone alert sent for {}", id);
          record(true, "", false);
          return;
        }
        last = sent.error().message();
        if (attempt == 1) record(false, last, true);
        if (!d.wait(st, wait)) return;  // the service is stopping
        wait *= 2;
      }
      deps_.log->Printf("phone alert failed for {}: {}", id, last);
      record(false, last, false);
    });
  });
}

bool HostTelling::startPhoneTask(std::string_view what, PhoneTask fn) {
  Desk& d = deskState();
  return d.start(what, [&d, fn = std::move(fn)](std::stop_token st) { fn(*d.phone, d.wait, st); },
                 Desk::kOwnMessageKey);
}

void HostTelling::RefreshDial() {
  std::optional<config::PhoneConfig> channel = deps_.phoneChannel();
  if (!channel) return;
  Desk& d = deskState();
  d.start("phone addresses", [this, &d, ch = std::move(*channel)](std::stop_token st) {
    deps_.safe("phone addresses", [&] {
      auto state = config::LoadState();
      if (!state || state->Isolation) return;  // while isolated the cache stays as it was
      d.dial->Refresh(platform::HttpContext{std::chrono::steady_clock::time_point::max(), st},
                      notify::Sender(ch, d.dial).Hosts());
      auto known = d.dial->Snapshot();
      auto saved = config::UpdateState([&](config::State& s) -> Status {
        s.DialCache = known;
        return {};
      });
      if (!saved) deps_.log->Printf("phone addresses: {}", saved.error().message());
    });
  }, Desk::kDialKey);
}

// ---- the phone sender ----

namespace {

class SenderPhone_ final : public Phone {
 public:
  explicit SenderPhone_(std::shared_ptr<notify::DialCache> dial) : dial(std::move(dial)) {}
  PhoneMessage FromAlert(const alerts::Alert& a) override { return notify::FromAlert(a); }
  PhoneMessage FromAutopsy(const alerts::Alert& a) override { return notify::FromAutopsy(a); }
  Status Send(const config::PhoneConfig& channel, const PhoneMessage& m, std::chrono::nanoseconds limit,
              std::stop_token stop) override {
    auto ctx = platform::HttpContext::WithTimeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                                                  std::move(stop));
    return notify::Sender(channel, dial).Send(ctx, m);
  }

 private:
  std::shared_ptr<notify::DialCache> dial;
};

}  // namespace

std::unique_ptr<Phone> SenderPhone(std::shared_ptr<notify::DialCache> dial) {
  return std::make_unique<SenderPhone_>(std::move(dial));
}

}  // namespace veq::service
