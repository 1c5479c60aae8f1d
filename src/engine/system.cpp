// Alerts the service raises itself, and process details.
#include <optional>

#include "base/strings.h"
#include "classify/classify.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "hosted/hosted.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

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
  auto saved = ops.SaveAlert(a);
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

bool quietly(const alerts::Alert& a, const classify::Verdict& v) {
  return !a.Test && a.Kind == "read" && v.Tier == config::TierInfo && a.Actions.empty() && !v.DecoyOwner && !v.Host &&
         !v.Evasion && v.Swept.empty() && !v.Ignored;
}

void Engine::ProcessDetails(std::uint32_t pid, alerts::Process& p, const procinfo::Snap* list) {
  if (!procinfo::Alive(pid, 0)) p.Exited = true;
  auto cmd = procinfo::CommandLine(pid);
  p.CommandLine = cmd ? *cmd : "";
  p.Dir.clear();
  if (!p.CommandLine.empty() && hosted::Host(p.Image)) {
    std::string sid;
    if (auto u = procinfo::UserID(pid)) sid = u->str();
    std::string cwd = procinfo::CurrentDir(pid);
    if (auto t = hosted::Machine(p.Image, p.CommandLine, cwd, sid, false)) {
      alerts::Hosted h;
      h.Kind = t->Kind;
      h.Path = t->Path;
      h.Entry = t->Entry;
      h.Via = t->Via;
      h.Code = t->Code;
      h.CLSID = t->CLSID;
      h.Remote = t->Remote;
      h.Missing = t->Missing;
      h.Unchecked = t->Unchecked;
      h.Skip = t->Skip;
      h.LinkedBefore = t->LinkedBefore;
      h.Cwd = cwd;
      h.UserSID = sid;
      p.Hosted = std::move(h);
    }
  }
  // An empty list is one that could not be read: a list of its own is tried then.
  std::optional<procinfo::Snap> own;
  if (list == nullptr || list->empty()) {
    if (auto snap = procinfo::Snapshot()) own = std::move(*snap);
    list = own ? &*own : nullptr;
  }
  if (list != nullptr) {
    p.Parents = procinfo::ParentChain(*list, pid, 4);
    p.TreePIDs = procinfo::Tree(*list, pid);
  }
  p.Connections = procinfo::Connections(p.TreePIDs.empty() ? std::vector<std::uint32_t>{pid} : p.TreePIDs);
}

std::string droppedScript(const alerts::Process* p) {
  if (p == nullptr || !classify::ScriptHost(p->Image)) return "";
  return classify::DroppedScript(p->CommandLine).script;
}

}  // namespace veq::engine
