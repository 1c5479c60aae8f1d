// The engine's host operations. Those whose neighbours are not built yet log it once and fail
// where the operation can fail, so an alert records that response as failed.
#include "alerts/alerts.h"
#include "service/service.h"

namespace veq::service {

std::vector<Ancestor> Server::Ancestors(std::uint32_t /*pid*/) {
  (void)notBuilt("Ancestors");
  return {};
}

std::optional<alerts::Autopsy> Server::Autopsy(const Case& /*c*/) {
  (void)notBuilt("Autopsy");
  return {};
}

Status Server::BlockProgram(const std::string& /*path*/) {
  return Fail(notBuilt("BlockProgram"));
}

Result<procinfo::BrowserInstance> Server::Browser(std::uint32_t /*pid*/, const std::string& /*image*/) {
  return Fail(notBuilt("Browser"));
}

void Server::ClearTest() {
  (void)notBuilt("ClearTest");
}

std::string Server::CommandLine(std::uint32_t /*pid*/) {
  (void)notBuilt("CommandLine");
  return {};
}

std::int64_t Server::CreateTime(std::uint32_t /*pid*/) {
  (void)notBuilt("CreateTime");
  return {};
}

AdapterResult Server::DisableAdapters() {
  (void)notBuilt("DisableAdapters");
  return {};
}

bool Server::Elevated(std::uint32_t /*pid*/) {
  (void)notBuilt("Elevated");
  return {};
}

safefile::Facts Server::Examine(const std::string& /*path*/, const safefile::Options& /*opts*/) {
  (void)notBuilt("Examine");
  return {};
}

std::optional<safefile::Attrs> Server::FileAttrs(const std::string& path) { return safefile::FileAttrs(path); }

std::optional<Time> Server::DirCreated(const std::string& path) { return safefile::DirCreated(path); }

std::optional<std::string> Server::FileID(const std::string& /*path*/) {
  (void)notBuilt("FileID");
  return {};
}

void Server::Forensics(std::uint32_t /*pid*/, alerts::Process& /*p*/) {
  (void)notBuilt("Forensics");
}

std::vector<procinfo::Holder> Server::HandleHolders(const std::vector<std::uint32_t>& /*pids*/) {
  (void)notBuilt("HandleHolders");
  return {};
}

std::string Server::Hash(const std::string& /*path*/) {
  (void)notBuilt("Hash");
  return {};
}

void Server::Hold(const std::vector<std::uint32_t>& /*pids*/) {
  (void)notBuilt("Hold");
}

Result<std::string> Server::ImagePath(std::uint32_t /*pid*/) {
  return Fail(notBuilt("ImagePath"));
}

procinfo::Injection Server::InjectedCode(std::uint32_t /*pid*/) {
  (void)notBuilt("InjectedCode");
  return {};
}

bool Server::IsSelf(const std::string& /*path*/) {
  (void)notBuilt("IsSelf");
  return {};
}

Status Server::Isolate() {
  return Fail(notBuilt("Isolate"));
}

Status Server::KillTree(std::uint32_t /*pid*/) {
  return Fail(notBuilt("KillTree"));
}

std::vector<Ancestor> Server::Lineage(std::uint32_t /*pid*/, std::int64_t /*createTime*/) {
  (void)notBuilt("Lineage");
  return {};
}

void Server::Logf(const std::string& line) { log->Print(line); }

procinfo::ModuleList Server::Modules(std::uint32_t /*pid*/) {
  (void)notBuilt("Modules");
  return {};
}

// NotifyDesktop and NotifyPhone are in notify.cpp, VisibleWindow in window_check.cpp.

void Server::NotifyAutopsy(const alerts::Alert& /*a*/) {
  (void)notBuilt("NotifyAutopsy");
}

std::optional<TestRequest> Server::PendingTest() {
  (void)notBuilt("PendingTest");
  return {};
}

std::optional<hosted::Target> Server::Resolve(const std::string& /*image*/, const std::string& /*commandLine*/, const std::string& /*cwd*/, const std::string& /*sid*/) {
  (void)notBuilt("Resolve");
  return {};
}

void Server::Resume(const std::vector<std::uint32_t>& /*pids*/) {
  (void)notBuilt("Resume");
}

void Server::RetireDecoy(const std::string& /*baitID*/, const std::string& /*reason*/) {
  (void)notBuilt("RetireDecoy");
}

std::vector<std::uint32_t> Server::RunningImage(const std::string& /*path*/) {
  (void)notBuilt("RunningImage");
  return {};
}

Status Server::SaveAlert(const alerts::Alert& a) {
  auto s = alerts::SaveFromService(a);
  publishSoon();
  return s;
}

std::vector<Ancestor> Server::Siblings(std::uint32_t /*pid*/) {
  (void)notBuilt("Siblings");
  return {};
}

SideLoad Server::SideLoaded(std::uint32_t /*pid*/, const std::string& /*image*/, std::chrono::nanoseconds /*limit*/) {
  (void)notBuilt("SideLoaded");
  return {};
}

std::vector<std::uint32_t> Server::SuspendMore(std::uint32_t /*root*/, const std::vector<std::uint32_t>& /*frozen*/) {
  (void)notBuilt("SuspendMore");
  return {};
}

procinfo::TreeResult Server::SuspendTree(std::uint32_t /*root*/) {
  (void)notBuilt("SuspendTree");
  return {};
}

std::vector<std::uint32_t> Server::SuspendTreeSparing(std::uint32_t /*root*/, const std::function<bool(std::uint32_t pid, const std::string& image)>& /*spare*/) {
  (void)notBuilt("SuspendTreeSparing");
  return {};
}

Status Server::UpdateState(const StateChange& change) {
  auto s = config::UpdateState(change);
  publishSoon();
  return s;
}

bool Server::UserSession(std::uint32_t /*pid*/) {
  (void)notBuilt("UserSession");
  return {};
}

provenance::Result Server::Verify(const std::string& /*path*/) {
  (void)notBuilt("Verify");
  return {};
}

provenance::Result Server::VerifyWithin(const std::string& /*path*/, std::chrono::nanoseconds /*limit*/) {
  (void)notBuilt("VerifyWithin");
  return {};
}

}  // namespace veq::service
