// The activity log and the weekly summary in the service: the engine's touches and the DNS
// filter's blocked count go into the log; the 5-minute job sends the summary when it is due.
#include <fmt/format.h>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "base/scope.h"
#include "notify/phone.h"
#include "razariraz/shield.h"
#include "service/service.h"
#include "weekly/weekly.h"

namespace veq::service {
namespace {

constexpr int kWeeklySends = 3;
constexpr std::chrono::seconds kWeeklySendLimit{30};
constexpr std::chrono::seconds kWeeklyFirstWait{2};
constexpr int kWeeklyPriority = 2;

}  // namespace

void Server::startActivity() {
  auto seed = [] {
    auto list = alerts::List(500);
    return list ? std::move(*list) : std::vector<alerts::Alert>{};
  };
  activity::RecorderOptions ro;
  ro.now = opts.now;
  activity_ = activity::Recorder::Open(activity::File(), seed, opts.now(),
                                       [l = log](const std::string& line) { l->Print(line); }, ro);
  eng->Touched = [rec = activity_](const Time& t, bool quiet) { rec->Touch(t, quiet); };
}

void Server::saveActivity() {
  if (!activity_) return;
  if (shield_) {
    auto today = shield_->shieldToday();
    if (today.on) activity_->Blocked(today.day, today.blocked);
  }
  activity_->Flush();
}

void Server::weeklyCheck() {
  std::optional<config::Config> c;
  std::optional<config::PhoneConfig> channel;
  {
    std::lock_guard lock(mu);
    c = cfg;
    if (secrets && secrets->Phone.Enabled()) channel = secrets->Phone;
  }
  if (!c || !c->WeeklySummary || !channel || weeklySending_.load()) return;
  auto st = config::LoadState();
  if (!st) return;  // the next check tries again
  const Time now = opts.now();
  if (!weekly::Due(now, c->WeeklySince, st->Weekly.Sent, st->Weekly.Tried, st->Weekly.Tries)) return;

  auto list = alerts::List(500);
  std::vector<activity::Day> days;
  if (activity_) days = activity_->Snapshot().Last(7, now);
  weekly::Week w = weekly::This(now, *st, list ? *list : std::vector<alerts::Alert>{}, c->RazAriraz.On, days);
  w.PC = notify::MachineName();
  weekly::Text text = weekly::Message(w, "PC");

  // The try is recorded before the send: a try that can't be recorded isn't made, or a state
  // that can't be written would let every check send again.
  auto recorded = config::UpdateState([&](config::State& s) -> Status {
    s.Weekly = weekly::Tried(s.Weekly, false, now);
    return {};
  });
  if (!recorded) {
    log->Printf("weekly summary: {}", recorded.error().message());
    return;
  }
  bool idle = false;
  if (!weeklySending_.compare_exchange_strong(idle, true)) return;
  PhoneMessage m{text.Title, text.Body, kWeeklyPriority};
  auto send = [this, m = std::move(m), ch = std::move(*channel)](Phone& phone, const auto& wait, std::stop_token stop) {
    ScopeExit done([this] { weeklySending_ = false; });
    safe("weekly summary", [&] {
      std::string last;
      auto pause = kWeeklyFirstWait;
      for (int i = 0; i < kWeeklySends; ++i, pause *= 2) {
        auto sent = phone.Send(ch, m, kWeeklySendLimit, stop);
        if (sent) {
          const Time at = opts.now();
          // When this write fails the summary may go out again within the window.
          (void)config::UpdateState([&](config::State& s) -> Status {
            s.Weekly.Sent = at;
            return {};
          });
          log->Print("weekly summary sent");
          return;
        }
        last = sent.error().message();
        if (!wait(stop, pause)) return;
      }
      log->Printf("weekly summary: {} (tried again in an hour)", last);
    });
  };
  if (!host_->startPhoneTask("weekly summary", std::move(send))) weeklySending_ = false;
}

}  // namespace veq::service
