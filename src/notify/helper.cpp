/*
 * Picks one notice out of an envelope, shows it as a toast and, where there is something to
 * answer, follows it with a dialog. Show tests the cases in a fixed order and the first match
 * wins: app arrival beats the end of learning, which beats an alert. Branches that open a dialog
 * return at once; the others go on to the pause at the end.
 */
#include "notify/helper.h"

#include <fmt/format.h>

#include "config/config.h"
#include "notify/popup.h"
#include "notify/toast.h"

namespace veq::notify {

Status Show(const Envelope& e, const std::string& cli, const std::function<void(std::chrono::nanoseconds)>& wait) {
  // Past this test, an envelope with neither flag set must hold an alert, and the later branches
  // dereference it on that ground.
  if (!e.Alert && !e.LearningEnded && !e.AppArrived) return Fail(std::string(kUsage));
  if (e.AppArrived) {
    toast("VEQ has an app now", AppArrivedBody(), kDefaultSound);
  } else if (e.LearningEnded) {
    std::string body = "From now on suspicious programs get the full response, not just critical ones.";
    if (e.Trusted > 0) body += fmt::format(" {} program(s) you trusted stay allowed.", e.Trusted);
    body += " Caught something of yours? Click \"It's mine\" on the alert.";
    toast("VEQ: learning mode is over", body, kAlarmSound);
  } else if (e.ToastOnly) {
    toast(e.Alert->Title, e.Alert->Summary, kAlarmSound);
  } else if (e.Autopsy && e.Alert->Autopsy) {
    toast(autopsyTitle(*e.Alert), e.Alert->Autopsy->Headline, kAlarmSound);
    ShowAutopsy(*e.Alert);
    return {};
  } else {
    // An envelope flagged as an autopsy whose alert carries none also ends up here and is shown as
    // a plain alert.
    const auto& a = *e.Alert;
    toast("VEQ: " + a.Title, a.Summary, kAlarmSound);
    if (a.Test || a.Tier != config::TierInfo) {
      ShowPopup(a, cli);
      return {};
    }
  }
  if (wait) wait(std::chrono::seconds(3));
  return {};
}

alerts::Alert demoAlert(const Time& now) {
  alerts::Alert a;
  a.ID = "DEMO";
  a.Time = now;
  a.Kind = "read";
  a.Tier = std::string(config::TierCritical);
  a.Title = "Possible stealer: FreeRobux.exe read your bait";
  a.Summary =
      "DEMO: unsigned program running from a user-writable folder (C:\\Users\\you\\Downloads): typical of stealers";
  a.Baits.push_back({"", "passwords.txt on the Desktop", "C:\\Users\\you\\Desktop\\passwords.txt", "read", now});
  alerts::Process p;
  p.PID = 4242;
  p.Image = "C:\\Users\\you\\Downloads\\FreeRobux.exe";
  a.Process = std::move(p);
  a.AddAction(config::ActFreeze, std::nullopt, "1 process(es) frozen");
  a.AddAction(config::ActBlockProgram, std::nullopt, "");
  return a;
}

void Demo(const Time& now) {
  const auto a = demoAlert(now);
  toast("VEQ: " + a.Title, a.Summary, kAlarmSound);
  ShowPopup(a, "");
}

}  // namespace veq::notify
