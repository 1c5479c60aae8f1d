// The admin-prompt trap and the Defender watch built into the service record: their engine
// calls, the network record's answers, and the engine's two look-up hooks.
#include <fmt/format.h>

#include "paths/paths.h"
#include "platform/process.h"
#include "service/client_host.h"
#include "service/defender.h"
#include "service/elevation.h"
#include "service/recorders.h"
#include "service/service.h"

namespace veq::service {

// Builds three watches (Elevation, DefenderWatch and ClientWatch) by filling a struct of callbacks
// for each and moving it into the new object. Calls run from a watch through these lambdas into
// eng, host_ or recorders_, and for Elevation also the other way, through the two hooks set on
// eng. Most lambdas keep this and read its members when called, so the Server has to outlive the
// watches' use of them. eng must exist before this runs, because the hooks are stored on it here.
void Server::initTraps() {
  // Keeps its own copy of log, taken now, so log must be set before this runs.
  auto logLine = [l = log](const std::string& line) { l->Print(line); };
  auto alert = [this](std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary) {
    (void)eng->SystemAlert(kind, tier, title, summary, {});  // a failed save is logged by the engine
  };
  auto guarded = [this](std::string_view job, const std::function<void()>& fn) { safe(job, fn); };

  ElevationDeps ed;
  ed.log = logLine;
  ed.self = platform::CurrentProcessId();
  ed.storePath = paths::DataDir() + "\\elevation.json";
  ed.safe = guarded;
  ed.systemAlert = alert;
  ed.handle = [this](detect::Access a) { eng->HandleAccess(std::move(a)); };
  ed.chain = [this](std::uint32_t pid, std::int64_t created, const std::string& image) {
    return eng->Chain(pid, created, image);
  };
  ed.windowsFront = [this](const std::string& image) { return eng->WindowsFront(image); };
  ed.folderBad = [this](const std::string& command, const std::map<std::string, std::string>& vars) {
    return eng->FolderCommandBad(command, vars);
  };
  ed.taskMadeBy = [this](std::uint32_t pid, std::int64_t created, const std::string& image, bool highest) {
    return eng->TaskMadeBy(pid, created, image, highest);
  };
  ed.runningAt = [this](std::uint32_t pid, const Time& at) {
    // recorders_ is tested at each call, not here, so the watch can be built before it; until then
    // the answer is an empty Start.
    return recorders_ ? recorders_->network().RunningAt(pid, at) : netrec::Record::Start{};
  };
  elev_ = std::make_unique<Elevation>(std::move(ed));
  // Both hooks come from the finished Elevation, so they can be fetched only after it's built.
  eng->Armed = elev_->armedHook();
  eng->TaskBorn = elev_->taskBornHook();

  DefenderDeps dd;
  dd.log = logLine;
  dd.safe = guarded;
  dd.systemAlert = alert;
  dd.handle = [this](detect::Access a) { eng->HandleAccess(std::move(a)); };
  dd.verify = [this](const std::string& path, std::stop_token stop) { return host_->files.Verify(path, std::move(stop)); };
  dd.startOf = [this](std::uint32_t pid, const Time& at) -> std::optional<netrec::Record::Start> {
    // No record to ask gives nullopt, which the watch can tell from a Start that was found.
    if (!recorders_) return std::nullopt;
    return recorders_->network().StartOf(pid, at);
  };
  defender_ = std::make_unique<DefenderWatch>(std::move(dd));

  ClientDeps cd;
  cd.log = logLine;
  cd.safe = guarded;
  cd.self = platform::CurrentProcessId();
  cd.handle = [this](detect::Access a) { eng->HandleAccess(std::move(a)); };
  cd.alert = [this](std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary,
                    std::vector<alerts::BaitHit> hits, std::optional<alerts::Autopsy> autopsy) {
    (void)eng->SystemAlertReport(kind, tier, title, summary, std::move(hits), std::move(autopsy));  // logged by the engine
  };
  cd.systemAlert = [this](std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary,
                          std::vector<alerts::BaitHit> hits) {
    (void)eng->SystemAlert(kind, tier, title, summary, std::move(hits));  // logged by the engine
  };
  client_ = std::make_unique<ClientWatch>(std::move(cd));
}

}  // namespace veq::service
