// Alerts the service raises itself.
#include <optional>

#include "base/strings.h"
#include "classify/classify.h"
#include "engine/engine.h"
#include "engine/internal.h"

namespace veq::engine {

// Builds the alert, saves it once and tells the person once; the summary doubles as the verdict's
// one reason. A failed save is logged and, after the telling, returned with the alert's ID in the
// text, so an error here doesn't mean that nobody was told.
Result<alerts::Alert> Engine::SystemAlertReport(std::string_view kind, std::string_view tier, std::string_view title,
                                                std::string_view summary, std::vector<alerts::BaitHit> hits,
                                                std::optional<alerts::Autopsy> autopsy) {
  Time t = now();
  alerts::Alert a;
  a.ID = alerts::NewID(t);
  a.Time = t;
  a.Kind = std::string(kind);
  a.Tier = std::string(tier);
  a.Title = std::string(title);
  a.Summary = std::string(summary);
  a.Baits = std::move(hits);
  a.Status = std::string(alerts::kOpen);
  a.Verdict.Tier = a.Tier;
  a.Verdict.Reasons = {a.Summary};
  a.Autopsy = std::move(autopsy);
  auto saved = host_.storage.SaveAlert(a);
  if (!saved) logf("save alert {}: {}", a.ID, saved.error());
  // The person hears of it even when the file could not be written.
  followUp_.Tell(a);
  if (!saved) return std::unexpected(saved.error().Wrap("save alert " + a.ID));
  return a;
}

Result<alerts::Alert> Engine::SystemAlert(std::string_view kind, std::string_view tier, std::string_view title,
                                          std::string_view summary, std::vector<alerts::BaitHit> hits) {
  return SystemAlertReport(kind, tier, title, summary, std::move(hits), std::nullopt);
}

// One mark is enough for false: an info read with v.Host set, or with a single action on the
// alert, isn't quiet.
bool quietly(const alerts::Alert& a, const classify::Verdict& v) {
  return !a.Test && a.Kind == "read" && v.Tier == config::TierInfo && a.Actions.empty() && !v.DecoyOwner && !v.Host &&
         !v.Evasion && v.Swept.empty() && !v.Ignored;
}

// Empty for a missing process and for an image that isn't a script host; the command line is
// looked at only past both checks.
std::string droppedScript(const alerts::Process* p) {
  if (p == nullptr || !classify::ScriptHost(p->Image)) return "";
  return classify::DroppedScript(p->CommandLine).script;
}

}  // namespace veq::engine
