/*
 * Completes the engine's case after a catch and runs the autopsy on it. autopsyCase() adds baits
 * and stores; serviceAutopsy() fills the tools, sends both recorder queries through Recorders so
 * that a reason can come with the answer, and last folds in the chat clients' findings.
 */
#include "service/autopsy_host.h"

#include <set>

#include "clientfix/clientfix.h"
#include "paths/paths.h"

namespace veq::service {

std::pair<recorder::Result, std::string> Recorders::flightQuery(const recorder::Query& q, const config::Config& cfg) {
  auto r = rec.Query(q);
  // The query runs even when the recorder is switched off: what it still holds is returned along
  // with the reason.
  if (cfg.NoRecorder) return {std::move(r), "it's switched off (turn it on " + hint() + ")"};
  return {std::move(r), whyNot()};
}

std::pair<netrec::Result, std::string> Recorders::networkQuery(const netrec::Query& q, const config::Config& cfg) {
  auto r = net.Query(q);
  if (cfg.NoRecorder) return {std::move(r), "it's switched off (turn it on " + hint() + ")"};
  return {std::move(r), ""};
}

autopsy::Case autopsyCase(const engine::Case& ec, const config::Config& settings, const config::State* state,
                          const std::vector<baits::Store>& recorded) {
  autopsy::Case c;
  static_cast<alerts::Caught&>(c) = ec;
  // The engine tells only that the caught code ran inside an app; the app stands as its own store.
  if (ec.Hijacked) c.Hijacked = ec.HijackedName.empty() ? "browser" : ec.HijackedName;
  c.User = settings.User;
  std::set<std::string> planted;
  if (state) {
    for (const auto& [id, b] : state->Baits) {
      for (const auto& f : b.Files) c.BaitFiles[f.Path] = b.Name;
      // A retired bait's files stay known by name, but it no longer counts as planted. An empty ID
      // falls back on the map's key.
      if (b.Status != "retired") planted.insert(b.ID.empty() ? id : b.ID);
    }
  }
  c.Stores = recorded;
  // Recorded stores come first; the live list is read only when there are none and the state could
  // be loaded.
  if (c.Stores.empty() && state) c.Stores = baits::RealStores(planted, c.User);
  return c;
}

std::optional<alerts::Autopsy> serviceAutopsy(const engine::Case& ec, const std::optional<config::Config>& settings,
                                              Recorders& rec, const std::function<void(const std::string&)>& log,
                                              const ClientsAfterCatch& clients, std::stop_token stop) {
  if (!settings) return std::nullopt;
  auto st = config::LoadState();
  auto c = autopsyCase(ec, *settings, st ? &*st : nullptr, rec.flight().Stores());
  const config::Config cfg = *settings;
  auto tools = autopsy::SystemHooks();
  tools.RecorderQuery = [&rec, cfg](const recorder::Query& q) { return rec.flightQuery(q, cfg); };
  tools.NetworkQuery = [&rec, cfg](const netrec::Query& q) { return rec.networkQuery(q, cfg); };
  tools.EvidenceRoot = paths::EvidenceDir();
  tools.TakeMemoryImage = !cfg.NoMemoryImage;
  tools.SettleDelay = kAutopsySettle;
  tools.Stop = std::move(stop);
  tools.Logf = log;
  auto a = autopsy::Run(c, tools);
  if (clients) {
    // The caught pid goes first and only once: pid 10 with a tree of 10 and 11 gives 10, 11.
    std::vector<std::uint32_t> pids{ec.PID};
    for (auto p : ec.Tree)
      if (p != ec.PID) pids.push_back(p);
    clientfix::Apply(&a, clients(cfg, a.ProcessStart, pids));
  }
  return a;
}

}  // namespace veq::service
