// The admin-prompt trap in a real `veq service run --console` process: a program plants the
// ms-settings command in a signed-in person's hive through the registry layer, and the service
// takes it out and raises the catch.
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "config/config.h"
#include "elevtrap/elevtrap.h"
#include "install/sync.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;

class TrapsE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the service's audit sources need root";
    sid = AddPerson("alex", 1000).sid.str();
    auto who = people::Lookup(sid);
    ASSERT_TRUE(who) << who.error().message();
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

}  // namespace
}  // namespace veq
