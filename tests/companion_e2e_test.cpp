// The companion app end to end on a fresh machine root: `veq install` puts the app built beside veq
// in place (the build vouches for it), the installed service starts its icon in the person's
// session, and an uninstall the app asks for closes the icon by asking it to quit while the app
// that asked stays open; an alert the app fails to show (it ends with 3) comes up as the popup.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "base/timex.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/web_runtime.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"
#include "procinfo/tree.h"
#include "session/session.h"
#include "svcctl/svcctl.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace p = veq::platform;
using testing::ChildProcess;

constexpr std::uint32_t kAlex = 4251;
constexpr std::uint32_t kSession = 1;

std::string slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A running copy of the installed app, opened and checked to be the process listed.
struct AppProcess {
  std::uint32_t pid = 0;
  p::ProcessHandle handle;
  std::string commandLine;
  p::Token token;
  std::uint32_t creator = 0;
};

class CompanionE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "installing needs administrator rights (root)";
    alex_ = AddPerson("alex", kAlex, true);
    ASSERT_TRUE(testing::HostChmod(root(), 0755));
    // alex signed in a minute ago: the service's tray keeper starts the icon for a sign-in.
    ASSERT_TRUE(p::SetSessions({{kSession, alex_.sid, p::WtsConnectState::Active, ToFiletime(Now().Add(-1min)), 0, true}}));
    // alex's own profile, where the app keeps its log.
    const std::string profile = Host("C:\\Users\\alex");
    fs::create_directories(profile + "/AppData/Local");
    for (const auto& e : fs::recursive_directory_iterator(profile)) ASSERT_TRUE(testing::HostChown(e.path(), kAlex));
    ASSERT_TRUE(testing::HostChown(profile, kAlex));
    appLog_ = profile + "/AppData/Local/VEQ/rod-uda.log";
  }
  void TearDown() override {
    for (auto& a : started_) (void)p::TerminateProcess(a, 1);  // the app that stays open goes with the test
    (void)svcctl::Delete();  // a failed run leaves no service process behind
    // Nor an icon its tray keeper started for alex: every copy of the app in this root goes too.
    for (const auto& a : apps())
      if (auto created = p::GetProcessCreationTime(a.handle)) (void)procinfo::KillTree(a.pid, *created);
    MachineRootFixture::TearDown();
  }
  static std::string run(const std::vector<std::string>& args) {
    ChildProcess c;
    if (!c.Start(args)) return "(not started)";
    std::string text;
    for (auto line = c.ReadLine(180s); line; line = c.ReadLine(180s)) text += *line + "\n";
    (void)c.Wait(60s);
    return text;
  }
  static std::string serviceLog() { return "\nservice.log:\n" + p::ReadFile(paths::LogFile()).value_or("(none)"); }
  std::string appLog() const { return slurp(appLog_); }
  // The running copies of the installed app.
  static std::vector<AppProcess> apps() {
    std::vector<AppProcess> out;
    auto snap = p::ProcessSnapshot();
    if (!snap) return out;
    for (const auto& e : *snap) {
      auto h = p::OpenProcess(p::kProcessQueryLimitedInformation | p::kSynchronize, e.pid);
      if (!h) continue;
      auto created = p::GetProcessCreationTime(*h);
      auto image = p::QueryFullProcessImageName(*h);
      if (!created || *created != e.createTime || !image || !paths::Same(*image, paths::InstalledApp())) continue;
      auto token = p::OpenProcessToken(*h);
      auto line = p::QueryProcessCommandLine(*h);
      if (!token || !line) continue;
      out.push_back({e.pid, std::move(*h), *line, *token, procinfo::ParentPID(e.pid)});
    }
    return out;
  }
  static std::uint32_t servicePid() {
    auto scm = p::OpenSCManager(p::kScManagerConnect);
    if (!scm) return 0;
    auto svc = p::OpenService(*scm, svcctl::kServiceName, p::kServiceQueryStatus);
    if (!svc) return 0;
    auto st = p::QueryServiceStatus(*svc);
    return st ? st->processId : 0;
  }

  p::ModelAccount alex_;
  std::string appLog_;
  std::vector<p::ProcessHandle> started_;
};

TEST_F(CompanionE2E, InstalledStartedInThePersonsSessionQuitsWhenAskedAndTheAppThatAskedStays) {
  const std::string out = run({VEQ_BINARY, "install", "--yes", "--user", "alex"});
  ASSERT_EQ(svcctl::Status().state, "running") << out << serviceLog();
  // The app built beside veq, checked against the digest the build vouches for, is in place.
  EXPECT_NE(out.find("Installing the VEQ app"), std::string::npos) << out;
  EXPECT_EQ(out.find("doesn't know which app came with it"), std::string::npos) << out;
  ASSERT_TRUE(slurp(Host(paths::InstalledApp())) == slurp(VEQ_ROD_UDA)) << "the app in place isn't the one built\n" << out;

  // The service starts the icon in alex's session, as alex, unelevated.
  const std::uint32_t service = servicePid();
  ASSERT_NE(service, 0u);
  std::optional<AppProcess> found;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (auto& a : apps())
          if (a.commandLine.find("--tray") != std::string::npos) found = std::move(a);
        return found.has_value();
      },
      120s))
      << serviceLog();
  AppProcess icon = std::move(*found);
  EXPECT_EQ(icon.token.session, kSession);
  EXPECT_EQ(icon.token.userSid, alex_.sid);
  EXPECT_FALSE(icon.token.elevated);
  EXPECT_EQ(icon.creator, service) << "the icon was started by the service";
  EXPECT_TRUE(testing::WaitFor([] { return serviceLog().find("tray: VEQ's icon started in session 1") != std::string::npos; }))
      << serviceLog();

  // The icon stays up, holding its session's quit event, until it is asked to quit.
  const std::string quitEvent = root() + "/events/1/VEQ.Tray.Quit";
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(quitEvent); }));
  auto early = p::WaitForProcess(icon.handle, 0ms);
  ASSERT_TRUE(early && !*early);

  // alex asks the app for an uninstall: the app runs it and stays open to show what is left.
  auto launched = session::LaunchApp(paths::InstalledApp(), {"--uninstall"});
  ASSERT_FALSE(launched.Err) << launched.Err->message();
  ASSERT_EQ(launched.Launches.size(), 1u);
  ASSERT_TRUE(launched.Launches[0].Process);
  started_.push_back(std::move(*launched.Launches[0].Process));
  const p::ProcessHandle& asker = started_.back();
  // Until the command ends, or the app that asked for it does.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto gone = p::WaitForProcess(asker, 0ms);
        return appLog().find("uninstall: veq ended with") != std::string::npos || !gone || *gone;
      },
      300s))
      << appLog();
  auto askerEnded = p::WaitForProcess(asker, 0ms);
  ASSERT_TRUE(askerEnded && !*askerEnded) << "the app that asked for the uninstall was closed\n" << appLog();
  EXPECT_NE(appLog().find("uninstall: veq ended with 0"), std::string::npos) << appLog();
  EXPECT_EQ(svcctl::Status().state, "not installed");
  // The icon quit on its own when asked: it let go of its event as it ended (one ended by force
  // leaves it behind). The app that asked was spared.
  auto iconEnded = p::WaitForProcess(icon.handle, 10s);
  EXPECT_TRUE(iconEnded && *iconEnded);
  EXPECT_FALSE(fs::exists(quitEvent)) << "the icon was ended, not asked to quit";
  askerEnded = p::WaitForProcess(asker, 0ms);
  EXPECT_TRUE(askerEnded && !*askerEnded) << "the app that asked for the uninstall was closed\n" << appLog();
}

// The web runtime is in place but draws nothing (it ends at once): the app opened for a person's
// alert cannot show it and ends with 3, and the service puts up the popup in the person's session
// instead.
TEST_F(CompanionE2E, AnAlertTheAppCannotShowComesUpAsThePopupInstead) {
  const std::string runtime = testing::InstallWebRuntime();
  ASSERT_FALSE(runtime.empty());
  ASSERT_TRUE(p::WriteFile(runtime + "\\msedgewebview2.exe", "#!/bin/sh\nexit 1\n"));
  ASSERT_TRUE(testing::HostChmod(Host(runtime + "\\msedgewebview2.exe"), 0755));
  // The desktop model, where the popup the person's helper shows is recorded.
  const std::string desk = root() + "/desktop";
  fs::create_directories(desk);
  fs::permissions(desk, fs::perms::all);
  const std::string out = run({VEQ_BINARY, "install", "--yes", "--user", "alex"});
  ASSERT_EQ(svcctl::Status().state, "running") << out << serviceLog();
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  std::string bait;
  for (const auto& [id, b] : st->Baits)
    for (const auto& f : b.Files)
      if (f.Audit && b.Status != "retired" && bait.empty()) bait = Host(f.Path);
  ASSERT_FALSE(bait.empty()) << out;

  // A program alex downloaded reads a bait.
  const std::string downloads = Host("C:\\Users\\alex\\Downloads");
  fs::create_directories(downloads);
  ASSERT_TRUE(testing::HostChown(downloads, kAlex));
  const std::string tool = downloads + "/tool.exe";
  fs::copy_file(VEQ_PROC_CHILD, tool, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(testing::HostChown(tool, kAlex));
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  ChildProcess reader;
  const std::string uid = "--reuid=" + std::to_string(kAlex), gid = "--regid=" + std::to_string(kAlex);
  ASSERT_TRUE(reader.Start({"/usr/bin/setpriv", uid, gid, "--clear-groups", tool, "opener", bait}));
  ASSERT_TRUE(reader.ReadLine(60s));
  ASSERT_TRUE(reader.WriteLine("read"));  // it may be frozen inside its open: no answer is awaited
  std::optional<alerts::Alert> got;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& a : alerts::List(20).value_or(std::vector<alerts::Alert>{}))
          if (a.Process && a.Process->PID == reader.pid()) got = a;
        return got.has_value();
      },
      120s))
      << serviceLog();

  // The app was opened for it in alex's session, ended with 3 and said why; the popup came instead.
  const std::string gaveUp =
      "desktop app: didn't show alert " + got->ID + " in session 1 (exit code 3): the popup instead";
  EXPECT_TRUE(testing::WaitFor([&] { return serviceLog().find(gaveUp) != std::string::npos; }, 120s)) << serviceLog();
  EXPECT_NE(serviceLog().find("desktop app: opened for alert " + got->ID + " in session 1"), std::string::npos)
      << serviceLog();
  EXPECT_NE(appLog().find("alert " + got->ID + ": the web runtime drew no picture of the page"), std::string::npos)
      << appLog();
  auto popups = [&] {
    int n = 0;
    std::istringstream lines(slurp(desk + "/boxes.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto j = jsonx::Parse(line);
      n += j && j->value("kind", "") == "box" && j->value("session", 0) == 1 &&
           j->value("title", "") == "VEQ: " + got->Title;
    }
    return n;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return popups() > 0; }, 60s)) << slurp(desk + "/boxes.jsonl") << serviceLog();
  (void)procinfo::KillTree(reader.pid());
}

}  // namespace
}  // namespace veq
