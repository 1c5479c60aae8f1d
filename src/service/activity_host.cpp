/*
 * Keeps the activity log fed and sends the weekly summary to the phone. start() opens the recorder
 * and hooks it to the engine's touches, save() adds the blocked count and flushes, and
 * weeklyCheck() reads the last seven days back for the message. The send runs as a phone task;
 * weeklySending_ keeps a second one out until that task ends or is refused.
 */
#include "service/activity_host.h"

#include <fmt/format.h>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "base/scope.h"
#include "notify/phone.h"
#include "weekly/weekly.h"

namespace veq::service {
namespace {

constexpr int kWeeklySends = 3;
constexpr std::chrono::seconds kWeeklySendLimit{30};
constexpr std::chrono::seconds kWeeklyFirstWait{2};
constexpr int kWeeklyPriority = 2;

}  // namespace

void Activity::start() {
  // An alert list that can't be loaded seeds the log with nothing; the start goes on.
  auto seed = [] {
    auto list = alerts::List(500);
    return list ? std::move(*list) : std::vector<alerts::Alert>{};
  };
  activity::RecorderOptions ro;
  ro.now = deps.now;
  activity_ = activity::Recorder::Open(activity::File(), seed, deps.now(),
                                       [l = deps.log](const std::string& line) { l->Print(line); }, ro);
  // The hook holds its own share of the recorder, so touches don't depend on this object's
  // pointer.
  deps.onTouch([rec = activity_](const Time& t, bool quiet) { rec->Touch(t, quiet); });
}

void Activity::save() {
  if (!activity_) return;
  if (auto today = deps.blockedToday()) activity_->Blocked(today->day, today->blocked);
  activity_->Flush();
}

void Activity::weeklyCheck() {
  std::optional<config::Config> c = deps.settings();
  std::optional<config::PhoneConfig> channel = deps.phoneChannel();
  if (!c || !c->WeeklySummary || !channel || weeklySending_.load()) return;
  auto st = config::LoadState();
  if (!st) return;  // the next check tries again
  const Time now = deps.now();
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
    deps.log->Printf("weekly summary: {}", recorded.error().message());
    return;
  }
  bool idle = false;
  // The load at the top is only an early way out; this exchange decides when two checks get this
  // far together.
  if (!weeklySending_.compare_exchange_strong(idle, true)) return;
  PhoneMessage m{text.Title, text.Body, kWeeklyPriority};
  auto send = [this, m = std::move(m), ch = std::move(*channel)](Phone& phone, const auto& wait, std::stop_token stop) {
    ScopeExit done([this] { weeklySending_ = false; });
    deps.safe("weekly summary", [&] {
      std::string last;
      auto pause = kWeeklyFirstWait;
      // The pauses double from 2 seconds: 2, 4, then 8 after the third failed send, before the
      // closing log line.
      for (int i = 0; i < kWeeklySends; ++i, pause *= 2) {
        auto sent = phone.Send(ch, m, kWeeklySendLimit, stop);
        if (sent) {
          const Time at = deps.now();
          // When this write fails the summary may go out again within the window.
          (void)config::UpdateState([&](config::State& s) -> Status {
            s.Weekly.Sent = at;
            return {};
          });
          deps.log->Print("weekly summary sent");
          return;
        }
        last = sent.error().message();
        if (!wait(stop, pause)) return;
      }
      deps.log->Printf("weekly summary: {} (tried again in an hour)", last);
    });
  };
  // A task that was not queued never reaches its ScopeExit, so the flag is cleared here, or no
  // later summary could go out.
  if (!deps.startPhoneTask("weekly summary", std::move(send))) weeklySending_ = false;
}

}  // namespace veq::service
