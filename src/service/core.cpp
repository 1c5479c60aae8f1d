// The service's own watching: the Security-log intake and router with its queue, the
// instant-freeze watcher with its hand-off, the ransomware undo jobs and the flight recorder, made for the
// record; and what the service's subsystems do for the engine's host (the network guard's
// containment among them).
#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "netguard/netguard.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "procinfo/tree.h"
#include "razariraz/shield.h"
#include "service/defender.h"
#include "service/elevation.h"
#include "service/miner.h"
#include "service/autopsy_host.h"
#include "service/client_host.h"
#include "service/clipboard_host.h"
#include "service/recorders.h"
#include "service/service.h"
#include "service/trusted.h"

namespace veq::service {

namespace {

// What the service's own subsystems do for the engine's host: the network guard's containment,
// the network record's lineage, the autopsy with the chat-client watch's findings, ransomware
// undo and the clipboard bait.
class OwnNeighbours final : public HostNeighbours {
 public:
  OwnNeighbours(Server& s, Recorders& rec, ClientWatch& clients, ClipboardHost& clip, UndoJobs& undo,
                std::shared_ptr<netguard::Guard> g)
      : s(s), rec(rec), clients(clients), clip(clip), undo(undo), g(std::move(g)) {}

  std::optional<alerts::Autopsy> Autopsy(const engine::Case& c) override {
    return serviceAutopsy(c, s.settings(), rec, [this](const std::string& line) { rec.say(line); },
                          [this](const config::Config& cfg, const Time& started, const std::vector<std::uint32_t>& pids) {
                            return clients.afterCatch(cfg, started, pids);
                          },
                          s.stopping());
  }
  std::vector<engine::Ancestor> Lineage(std::uint32_t pid, std::int64_t createTime) override {
    return rec.lineage(pid, createTime);
  }
  Status BlockProgram(const std::string& path) override { return g->BlockProgram(path); }
  engine::AdapterResult DisableAdapters() override {
    auto r = g->DisableAdapters();
    return {std::move(r.Names), std::move(r.Err)};
  }
  Isolation Isolate(const std::string& selfExe) override {
    auto st = g->Isolate(selfExe);
    if (!st) return {st.error(), std::nullopt};
    return {std::nullopt, g->SelfPermitted()};
  }
  void undoOnAlert(const alerts::Alert& a) override { undo.onAlert(a); }
  void freeClipboard(const std::vector<std::uint32_t>& pids) override { clip.freeClipboard(pids); }

 private:
  Server& s;
  Recorders& rec;
  ClientWatch& clients;
  ClipboardHost& clip;
  UndoJobs& undo;
  std::shared_ptr<netguard::Guard> g;
};

}  // namespace

std::shared_ptr<HostNeighbours> Server::ownNeighbours() {
  return std::make_shared<OwnNeighbours>(*this, *recorders_, *client_, *clip_, *undo_, guard_);
}

// The router first, then the hand-off it and the watcher feed, then the watcher.
void Server::initWatchers() {
  initRouter();
  initHandoff();
  watch_ = std::make_unique<instant::Watcher>();
  watch_->Self = platform::CurrentProcessId();
  watch_->Logf = log->Func();
  // The opener is frozen inside its open wherever the system names it with the break.
  watch_->HoldNamedOpener = true;
  Wire(*watch_, *handoff_);
}

// What the router asks, each seam answered by the part of the service it belongs to.
struct Server::RouteSeams {
  // The engine's side of the event-log road.
  class Engine final : public RouteEngine {
   public:
    explicit Engine(engine::Engine& eng) : eng(eng) {}
    bool isBait(std::string_view path) override { return eng.IsBait(path).has_value(); }
    void decide(detect::Access a) override { eng.HandleAccess(std::move(a)); }
    void auditAlert() override {
      // A failed save is logged by the engine.
      (void)eng.SystemAlertReport(
          "audit-disabled", "warn", "File auditing was switched off",
          "Something turned off Windows file auditing, which blinds VEQ. It has been turned back on. Malware with "
          "admin rights does this; so do some 'optimizer' tools.",
          {}, std::nullopt);
    }

   private:
    engine::Engine& eng;
  };

  // The flight recorder, the Defender watch, the chat-client watch and the admin-prompt trap: made
  // after the router, before any event is routed; each is asked only while it is there.
  class Neighbours final : public RouteNeighbours {
   public:
    explicit Neighbours(Server& s) : s(s) {}
    void noteRegistry(const evtlog::Event& e) override {
      if (s.defender_) s.defender_->noteRegistry(e);
    }
    bool heardElevation(std::stop_token stop, const evtlog::Event& e) override {
      return s.elev_ && s.elev_->heard(stop, e);
    }
    bool noteFile(const evtlog::ObjectAccess& a) override { return s.defender_ && s.defender_->noteFile(a); }
    bool clientAudit(const evtlog::ObjectAccess& a) override { return s.client_ && s.client_->audit(a); }
    // Reads in the person's real store folders go to the flight recorder.
    bool recordAudit(const evtlog::ObjectAccess& a) override { return s.recorders_ && s.recorders_->recordAudit(a); }
    bool isRecorderFolder(const std::string& folderLower) override {
      return s.recorders_ && s.recorders_->ruled(folderLower);
    }
    void health(bool startup, const HealthReport& report) override {
      if (s.elev_) s.elev_->health(startup, report);
      if (s.defender_) s.defender_->health(startup, report);
    }

   private:
    Server& s;
  };

  explicit RouteSeams(Server& s) : engine(*s.eng), neighbours(s) {}
  Engine engine;
  Neighbours neighbours;
};

void Server::initRouter() {
  routeSeams_ = std::make_shared<RouteSeams>(*this);
  RouteDeps rd;
  rd.log = [l = log](const std::string& line) { l->Print(line); };
  rd.listening = [this] { markListening(); };
  rd.neighbours = &routeSeams_->neighbours;
  if (opts.tuneRoute) opts.tuneRoute(rd);
  RouteEngine& decides = opts.tuneRouteEngine ? opts.tuneRouteEngine(routeSeams_->engine) : routeSeams_->engine;
  router_ = std::make_unique<Router>(decides, std::move(rd));
}

// What the hand-off asks, each seam answered by the part of the service it belongs to.
struct Server::InstantSeams {
  // The engine's decisions and claims.
  class Engine final : public InstantDecisions, public FullDecisions, public InstantClaims {
   public:
    explicit Engine(engine::Engine& eng) : eng(eng) {}
    engine::InstantAnswer decide(std::uint32_t pid, std::string_view path, detect::Op op) override {
      return eng.DecideInstantOpWhy(pid, path, op);
    }
    engine::rootList roots(std::uint32_t pid, std::int64_t ct) override { return eng.InstantRoots(pid, ct); }
    void handleOpen(std::uint32_t pid, std::string path, detect::Op op, Time at,
                    std::vector<std::uint32_t> frozen) override {
      eng.HandleOpenOp(pid, std::move(path), op, at, std::move(frozen));
    }
    void noteEvasion(std::uint32_t pid, const std::string& why) override { eng.NoteEvasion(pid, why); }
    void handleAccess(detect::Access a) override { eng.HandleAccess(std::move(a)); }
    void claimAll(const std::vector<std::uint32_t>& pids) override { eng.ClaimAll(pids); }
    void unclaim(std::uint32_t pid) override { eng.Unclaim(pid); }
    void letGo(std::uint32_t pid, const std::function<void()>& resume) override { eng.LetHeldOpenerGo(pid, resume); }
    std::uint32_t sweepSuspect(std::string_view path, const std::vector<std::uint32_t>& pids) override {
      return eng.SweepSuspect(path, pids);
    }
    std::uint32_t hostSuspect(std::string_view path, const std::vector<std::uint32_t>& pids) override {
      return eng.HostSuspect(path, pids);
    }

   private:
    engine::Engine& eng;
  };

  // The host's process control and facts.
  class Processes final : public TreeFreeze, public OpenerStop, public OpenerFacts {
   public:
    explicit Processes(EngineHost& host) : host(host) {}
    // An open is let go as soon as the freeze returns: it returns once the tree is held.
    procinfo::TreeResult suspendTree(std::uint32_t root, std::int64_t createTime, Timeline* timing) override {
      return host.control.FreezeHeld(root, createTime, timing);
    }
    std::vector<std::uint32_t> suspendMore(std::uint32_t root, std::int64_t createTime,
                                           const std::vector<std::uint32_t>& frozen) override {
      return host.control.SuspendMore(root, frozen, createTime);
    }
    // The service's own line is never stopped, whatever it opens.
    bool hold(std::uint32_t pid) override { return procinfo::SuspendHeld(pid).has_value(); }
    void holdStopped(std::uint32_t pid, std::int64_t ct) override { host.control.HoldStopped(pid, ct); }
    void resume(std::uint32_t pid, std::int64_t ct) override { host.control.LetOpenerGo(pid, ct); }
    bool stopped(std::uint32_t pid) override { return procinfo::Suspended(pid); }
    std::int64_t createTime(std::uint32_t pid) override { return host.facts.CreateTime(pid); }
    std::string imagePath(std::uint32_t pid) override {
      auto p = host.facts.ImagePath(pid);
      return p ? *p : std::string();
    }

   private:
    EngineHost& host;
  };

  // The service record's log, guard, say-once limiter and state; the router told of opens.
  class Service final : public HeldOpenAlerts, public OpenSeen, public HandoffService {
   public:
    explicit Service(Server& s) : s(s) {}
    std::optional<config::State> loadState() override {
      auto st = config::LoadState();
      if (!st) return std::nullopt;
      return std::move(*st);
    }
    std::optional<std::string> baitOf(std::string_view path) override { return s.eng->IsBait(path); }
    bool once(const std::string& key, std::chrono::nanoseconds window) override { return s.once(key, window); }
    Result<alerts::Alert> systemAlert(std::string_view kind, std::string_view tier, std::string_view title,
                                      std::string_view summary, std::vector<alerts::BaitHit> hits) override {
      return s.eng->SystemAlert(kind, tier, title, summary, std::move(hits));
    }
    void sawOpen(std::uint32_t pid, const std::string& bait) override { s.router_->sawOpen(pid, bait); }
    void log(const std::string& line) override { s.log->Print(line); }
    void safe(std::string_view job, const std::function<void()>& fn) override { s.safe(job, fn); }

   private:
    Server& s;
  };

  // Bait upkeep (made after the hand-off, before any open is reported).
  class Upkeep final : public HeldOpenUpkeep {
   public:
    explicit Upkeep(Server& s) : s(s) {}
    bool tookProfile(const std::string& path, const config::State* st) override {
      return s.upkeep_->tookProfile(path, st);
    }
    void moveCrowdedProfiles() override {
      if (auto cfg = s.settings()) (void)s.upkeep_->moveCrowdedProfiles(*cfg);  // a move says what it did in the log
    }
    bool retiringFor(const std::string& path, const std::vector<std::uint32_t>& pids) override {
      return s.upkeep_->retiringFor(path, pids);
    }

   private:
    Server& s;
  };

  explicit InstantSeams(Server& s) : engine(*s.eng), processes(*s.host_), service(s), upkeep(s) {}
  Engine engine;
  Processes processes;
  Service service;
  Upkeep upkeep;
};

void Server::initHandoff() {
  instantSeams_ = std::make_shared<InstantSeams>(*this);
  auto& seams = *instantSeams_;
  HandoffDeps hd{
      .decisions = seams.engine,
      .full = seams.engine,
      .claims = seams.engine,
      .freeze = seams.processes,
      .stop = seams.processes,
      .facts = seams.processes,
      .heldOpen = seams.service,
      .seen = seams.service,
      .service = seams.service,
      .upkeep = &seams.upkeep,
  };
  if (opts.tuneHandoff) opts.tuneHandoff(hd);
  handoff_ = std::make_unique<Handoff>(hd);
}

void Server::initUndo() {
  UndoDeps d;
  d.sys = opts.UndoSystem;
  d.settings = [this] { return settings(); };
  d.alert = [this](std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary) {
    (void)eng->SystemAlert(kind, tier, title, summary, {});  // a failed save is logged by the engine
  };
  d.log = [l = log](const std::string& line) { l->Print(line); };
  d.safe = [this](std::string_view job, const std::function<void()>& fn) { safe(job, fn); };
  if (opts.tuneUndo) opts.tuneUndo(d);
  undo_ = std::make_unique<UndoJobs>(std::move(d));
}

void Server::initRecorders() {
  RecorderDeps d;
  d.settings = [this] { return settings(); };
  d.isBait = [this](std::string_view p) { return eng->IsBait(p).has_value(); };
  d.hint = [](std::string_view place, std::string_view command) { return hint(place, command); };
  d.log = [l = log](const std::string& line) { l->Print(line); };
  if (defender_) d.taps.push_back(defender_->tap());
  d.why = []() -> std::string {
    // Reading the Security log takes this privilege; enabling it here also tells whether it is held.
    if (auto luid = platform::LookupPrivilegeValue("SeSecurityPrivilege"))
      if (auto held = platform::AdjustTokenPrivilege(*luid); held && *held) return "";
    return "VEQ can't read the Security log here (it isn't running with administrator rights)";
  };
  recorders_ = std::make_unique<Recorders>(std::move(d));
}

}  // namespace veq::service
