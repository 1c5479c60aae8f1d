// The admin-prompt trap in a real `veq service run --console` process: a program plants the
// ms-settings command in a signed-in person's hive through the registry layer, and the service
// takes it out and raises the catch; a person signing in later is armed by the service's loop;
// in the service as installed, the health pass a settings signal runs puts back registry auditing
// and the look-alike folder and reports its items; a
// Defender exclusion names the program that added it; a look-alike folder someone else made is
// left alone; a scheduled task made at the highest run level by a program an auto-elevating
// Windows program started is recorded, and the program the task then starts is caught for it.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "config/config.h"
#include "config/state.h"
#include "elevtrap/elevtrap.h"
#include "install/sync.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/signing.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/open_folder.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"
#include "svcctl/testing/running.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

class TrapsE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the service's audit sources need root";
    sid = AddPerson("alex", 1000).sid.str();
    auto who = people::Lookup(sid);
    ASSERT_THAT(who, IsOk());
    config::Config cfg = install::RecommendedSettings(*who);
    ASSERT_TRUE(config::SaveConfig(cfg));
    ASSERT_TRUE(install::SyncBaits(cfg));
  }
  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  bool startService(ChildProcess& service) {
    if (!service.Start({VEQ_BINARY, "service", "run", "--console"})) return false;
    for (auto line = service.ReadLine(60s); line; line = service.ReadLine(60s))
      if (line->find("watching Security log for bait access") != std::string::npos) return true;
    return false;
  }
  std::string sid;

  // A program of the person's: this test's copy of a helper, in the person's Downloads folder and
  // signed by no one.
  std::string downloaded(const std::string& helper, const std::string& name) {
    const std::string dir = Host("C:\\Users\\alex\\Downloads");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    std::filesystem::copy_file(helper, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return path;
  }

  // A copy of a helper at a Windows path of this machine, runnable by anyone; its host path.
  std::string placed(const std::string& helper, const std::string& winPath) {
    const std::string path = Host(winPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(helper, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return path;
  }

  // The newest of the last twenty stored alerts that matches, once one is stored (two minutes at most).
  std::optional<alerts::Alert> waitForAlert(const std::function<bool(const alerts::Alert&)>& match,
                                             std::chrono::milliseconds wait) {
    std::optional<alerts::Alert> got;
    (void)WaitFor(
        [&] {
          for (const auto& a : alerts::List(20).value_or(std::vector<alerts::Alert>{}))
            if (match(a)) got = a;
          return got.has_value();
        },
        wait);
    return got;
  }
};

TEST_F(TrapsE2E, TheMsSettingsHijackIsTakenOutAndCaught) {
  ChildProcess service;
  ASSERT_TRUE(startService(service)) << logText();
  // The start-up health check arms the person's hives.
  const std::string store = paths::DataDir() + "\\elevation.json";
  ASSERT_TRUE(WaitFor([&] { return !elevtrap::Store::Open(store)->Read().Keys.empty(); }, 60s)) << logText();

  const std::string key = "HKU\\" + sid + "\\Software\\Classes\\ms-settings\\Shell\\Open\\command";
  const std::string planted = "C:\\Users\\alex\\Downloads\\evil.exe";
  ChildProcess writer;
  ASSERT_TRUE(writer.Start({VEQ_REG_WRITER, key, "", planted}));
  ASSERT_EQ(writer.ReadLine(), "ok");
  const auto pid = writer.pid();
  EXPECT_TRUE(WaitFor([&] { return !platform::RegGetValue(key, ""); }, 60s)) << logText();
  std::optional<alerts::Alert> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto list = alerts::List(10);
        if (list)
          for (const auto& a : *list)
            if (a.Kind == "elevate") got = a;
        return got.has_value();
      },
      60s))
      << logText();
  ASSERT_TRUE(got->Process);
  EXPECT_EQ(got->Process->PID, pid);
  EXPECT_NE(logText().find("wrote \"C:\\\\Users\\\\alex\\\\Downloads\\\\evil.exe\" into"), std::string::npos);
}

// A second person signing in while the service runs: the trap's loop arms the new hive too.
TEST_F(TrapsE2E, APersonSigningInLaterIsArmed) {
  ChildProcess service;
  ASSERT_TRUE(startService(service)) << logText();
  const std::string store = paths::DataDir() + "\\elevation.json";
  auto armedFor = [&](const std::string& who) {
    auto st = elevtrap::Store::Open(store);
    if (!st) return false;
    for (const auto& [key, sub] : st->Read().Keys)
      if (key.starts_with(who + "\\")) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return armedFor(sid); }, 60s)) << logText();
  const std::string second = AddPerson("bea", 1001).sid.str();
  EXPECT_TRUE(WaitFor([&] { return armedFor(second); }, 120s)) << logText();
}

// Registry auditing switched off and the look-alike folder deleted while the service runs: the
// health check that the next settings signal runs turns auditing back on with one "audit-disabled"
// alert (none at start-up) and makes the folder again; the status page carries the three items.
TEST_F(TrapsE2E, TheHealthCheckPutsBackAuditingAndTheLookAlikeFolder) {
  svcctl::testing::RunningService service;  // as installed: the service manager's signals reach it
  ASSERT_TRUE(service.Start(VEQ_BINARY, "watching Security log for bait access")) << logText();
  auto status = [] { return platform::ReadFile(paths::PublicStatusFile()).value_or(""); };
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = status();
        return s.find("\"Admin prompt traps\"") != std::string::npos &&
               s.find("\"Look-alike Windows folder\"") != std::string::npos &&
               s.find("\"Defender watch\"") != std::string::npos;
      },
      120s))
      << status();
  const std::string store = paths::DataDir() + "\\elevation.json";
  std::string mock;
  ASSERT_TRUE(WaitFor([&] { return !(mock = elevtrap::Store::Open(store)->Read().Mock).empty(); }, 60s)) << logText();
  auto auditAlerts = [] {
    int n = 0;
    for (const auto& a : alerts::List(100).value_or(std::vector<alerts::Alert>{})) n += a.Kind == "audit-disabled";
    return n;
  };
  EXPECT_EQ(auditAlerts(), 0) << "none at start-up";

  ASSERT_TRUE(platform::RemoveAll(mock));
  ASSERT_TRUE(winsec::SetSubcategoryAudit(0, winsec::kRegistrySubcategory));
  // A settings signal runs a health check at once (the regular one comes every five minutes).
  ASSERT_TRUE(svcctl::Send(svcctl::kReload));
  auto auditOn = [] { return winsec::SubcategoryAudit(winsec::kRegistrySubcategory).value_or(0) != 0; };
  EXPECT_TRUE(WaitFor([&] { return auditAlerts() > 0 && auditOn() && platform::Exists(mock + "\\System32"); }, 120s))
      << logText();
  EXPECT_EQ(auditAlerts(), 1);
}

// A program from Downloads adds a Defender exclusion through the preference class: its call reaches
// the engine as a tampering by that very process (its creation stamp known), and the alert names it
// as still running.
TEST_F(TrapsE2E, ADefenderExclusionReachesTheEngineNamingItsMaker) {
  ChildProcess service;
  ASSERT_TRUE(startService(service)) << logText();
  ChildProcess maker;
  ASSERT_TRUE(maker.Start({downloaded(VEQ_MP_CALLER, "tool.exe"), "Add", "ExclusionPath", "C:\\Tools", "stay"}));
  ASSERT_EQ(maker.ReadLine(60s), "ok");
  // The service's trace session may not yet listen when the first call is made: the program calls
  // again, once a minute, until the watch names it (the watch takes each exclusion off again).
  std::optional<alerts::Alert> got;
  for (int tries = 0; tries < 4 && !got; ++tries) {
    if (tries > 0) {
      ASSERT_TRUE(maker.WriteLine("again"));
      ASSERT_EQ(maker.ReadLine(60s), "ok");
    }
    got = waitForAlert([&](const alerts::Alert& a) { return a.Kind == "defender" && a.Process && a.Process->PID == maker.pid(); },
                       60s);
  }
  ASSERT_TRUE(got) << logText();
  EXPECT_FALSE(got->Process->Exited);
  EXPECT_EQ(got->Process->Image, "C:\\Users\\alex\\Downloads\\tool.exe");
  ASSERT_FALSE(got->Baits.empty());
}

// A look-alike folder someone else made before the service started: the health item reports it and
// the folder is left as it was.
TEST_F(TrapsE2E, ALookAlikeFolderMadeByAnotherAccountIsReportedAndLeftAlone) {
  const std::string folder = Host("C:\\Windows ");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(platform::WriteFile("C:\\Windows \\note.txt", "theirs"));
  ChildProcess service;
  ASSERT_TRUE(startService(service)) << logText();
  auto status = [] { return platform::ReadFile(paths::PublicStatusFile()).value_or(""); };
  EXPECT_TRUE(WaitFor([&] { return status().find("something other than VEQ has made or changed C:") != std::string::npos; },
                      120s))
      << status();
  EXPECT_EQ(platform::ReadFile("C:\\Windows \\note.txt").value_or(""), "theirs");
  EXPECT_FALSE(std::filesystem::exists(folder + "/System32"));
  auto store = elevtrap::Store::Open(paths::DataDir() + "\\elevation.json");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Read().Mock.empty());
}

// A program started by an auto-elevating Windows program (fodhelper.exe, the ms-settings route)
// makes a scheduled task that runs at the highest level at sign-in: the trap records the task with
// what its maker is judged for. When the task scheduler's host (svchost.exe) starts the task's
// program, a signed, installed one that would pass on its own, and it reads a bait, it is caught
// as critical for the task's maker.
TEST_F(TrapsE2E, TheProgramOfAHighestLevelTaskMadeThroughABypassIsCaughtForItsMaker) {
  ASSERT_TRUE(winsec::EnsureFileSystemAudit());
  const std::string fodhelper = placed(VEQ_TASK_ACTOR, "C:\\Windows\\System32\\fodhelper.exe");
  const std::string svchost = placed(VEQ_TASK_ACTOR, "C:\\Windows\\System32\\svchost.exe");
  const std::string tool = placed(VEQ_TASK_ACTOR, "C:\\Users\\alex\\Downloads\\tool.exe");
  const std::string helperWin = "C:\\Program Files\\Tool Maker\\helper.exe";
  const std::string helper = placed(VEQ_PROC_CHILD, helperWin);
  auto signedBy = [](const std::string& path, const std::string& signer) {
    platform::SignerEntry e;
    e.Path = path;
    e.Signer = signer;
    e.MicrosoftRoot = signer.starts_with("Microsoft");
    return platform::AddSigner(e);
  };
  for (const auto& windows : {"C:\\Windows\\System32\\fodhelper.exe", "C:\\Windows\\System32\\svchost.exe"})
    ASSERT_TRUE(signedBy(windows, "Microsoft Windows"));
  ASSERT_TRUE(signedBy(helperWin, "Tool Maker Ltd"));
  testing::OpenFolder box;
  const std::string xml = box.host() + "/task.xml";
  std::ofstream(xml, std::ios::binary)
      << R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)"
         "<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>"
         "<Principals><Principal id=\"Author\"><RunLevel>HighestAvailable</RunLevel></Principal></Principals>"
         "<Actions Context=\"Author\"><Exec><Command>\""
      << helperWin << "\"</Command><Arguments>opener</Arguments></Exec></Actions></Task>";
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  std::string bait;
  for (const auto& [id, b] : st->Baits)
    for (const auto& f : b.Files)
      if (f.Audit && b.Status != "retired" && bait.empty()) bait = Host(f.Path);
  ASSERT_FALSE(bait.empty());

  ChildProcess service;
  ASSERT_TRUE(startService(service)) << logText();
  const std::string store = paths::DataDir() + "\\elevation.json";
  ASSERT_TRUE(WaitFor([&] { return !elevtrap::Store::Open(store)->Read().Keys.empty(); }, 60s)) << logText();

  // The maker lives on until the task is recorded: what it was is judged while it runs.
  ChildProcess maker;
  ASSERT_TRUE(maker.Start({fodhelper, "start", tool, "register", "\\Tool Maker Sync", xml}));
  ASSERT_EQ(maker.ReadLine(60s), "ok");
  const std::string why =
      "was made by tool.exe while it ran as administrator without the prompt (through fodhelper.exe)";
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = elevtrap::Store::Open(store);
        for (const auto& t : s ? s->Read().Tasks : std::vector<elevtrap::Born>{})
          if (t.Task == "\\Tool Maker Sync" && t.Command == helperWin && t.Why == why) return true;
        return false;
      },
      60s))
      << logText();
  const std::string recorded = "task record: \\Tool Maker Sync " + why + " (logon=true highest=true)";
  EXPECT_TRUE(WaitFor([&] { return logText().find(recorded) != std::string::npos; }, 60s)) << logText();
  maker.CloseInput();
  (void)maker.Wait(60s);

  // The task runs: its host starts the program, which reads a bait.
  ChildProcess task;
  ASSERT_TRUE(task.Start({svchost, "start", helper, "opener", bait}));
  ASSERT_TRUE(task.ReadLine(60s));
  ASSERT_TRUE(task.WriteLine("read"));  // it may be frozen inside its open: no answer is awaited
  auto got = waitForAlert(
      [&](const alerts::Alert& a) { return a.Process && a.Process->Image == helperWin; }, 120s);
  ASSERT_TRUE(got) << logText();
  EXPECT_EQ(got->Tier, config::TierCritical) << got->Title << "\n" << got->Summary;
  EXPECT_NE((got->Title + "\n" + got->Summary).find("helper.exe was started by a scheduled task that " + why),
            std::string::npos)
      << got->Title << "\n" << got->Summary;
  (void)procinfo::KillTree(task.pid());
}

}  // namespace
}  // namespace veq
