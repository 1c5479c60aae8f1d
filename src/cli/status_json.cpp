/*
 * Turns a loaded status record into JSON fields or into one sentence. Both forms take the verdict
 * and the bait counts from the same two helpers, so they agree for the same record. A record with
 * an error ends early in both: the JSON keeps just verdict, service and error, and the sentence is
 * the error's message.
 */
#include "cli/status_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/timex.h"

namespace veq::cli {
namespace {

struct Baits {
  int planted = 0, armed = 0;
};

Baits baitsOf(const ui::StatusData& d) {
  Baits b;
  if (!d.State) return b;
  for (const auto& [id, bait] : d.State->Baits) {
    // Retired baits count as neither planted nor armed: one ok, one retired and one with another
    // status give 1 armed of 2 planted.
    if (bait.Status == "retired") continue;
    ++b.planted;
    if (bait.Status == "ok") ++b.armed;
  }
  return b;
}

std::string verdict(const ui::StatusData& d) {
  if (d.Err) return "unknown";
  const Baits b = baitsOf(d);
  if (d.Service != "running") return "not protected";
  // Zero of zero is not enough: a running service with no planted baits needs attention.
  return b.planted > 0 && b.armed == b.planted ? "protected" : "needs attention";
}

}  // namespace

nlohmann::ordered_json StatusDetails(const ui::StatusData& d) {
  nlohmann::ordered_json out;
  out["verdict"] = verdict(d);
  out["service"] = d.Service;
  if (d.Err) {
    out["error"] = d.Err->message();
    return out;
  }
  out["preset"] = d.Cfg.PresetName();
  const Baits b = baitsOf(d);
  out["baits"] = {{"armed", b.armed}, {"planted", b.planted}};
  const config::State* st = d.State ? &*d.State : nullptr;
  out["response"] = {{"active", st && (st->Isolation || !st->Frozen.empty() || !st->Blocked.empty())},
                     {"isolated", st && st->Isolation.has_value()},
                     {"frozen", st ? st->Frozen.size() : 0},
                     {"blocked", st ? st->Blocked.size() : 0}};
  auto alerts = nlohmann::ordered_json::array();
  for (const auto& a : d.Alerts)
    alerts.push_back({{"id", a.ID}, {"time", FormatRFC3339(a.Time)}, {"tier", a.Tier}, {"title", a.Title},
                      {"status", a.Status}});
  out["alerts"] = alerts;
  out["limited"] = d.Limited;
  if (d.Limited) {
    out["alertCount"] = d.AlertCount;
    out["openCount"] = d.OpenCount;
  }
  return out;
}

std::string StatusLine(const ui::StatusData& d) {
  if (d.Err) return d.Err->message();
  const Baits b = baitsOf(d);
  const std::string v = verdict(d);
  // The ASCII shift relies on each verdict starting with a lower-case letter: "protected" becomes
  // "Protected".
  return fmt::format("{}{}: {} of {} baits armed, service {}", static_cast<char>(v[0] - 'a' + 'A'), v.substr(1),
                     b.armed, b.planted, d.Service);
}

}  // namespace veq::cli
