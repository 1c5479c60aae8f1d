/*
 * Checks how the engine picks out programs that hold handles to the browser in use, and which
 * processes stay running when such a program is frozen. The fixture builds a fake host with one
 * browser instance, processes 500 and 501, and keeps the plan made for it. The tests then add
 * holder records or further processes and ask for findings against that plan.
 */
#include <gtest/gtest.h>

#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;
using testing::kChromeExe;

constexpr std::uint32_t kMain = 500;
const std::string kDropped = R"(C:\Users\alex\Downloads\inj.exe)";
const std::string kTool = R"(C:\Users\alex\AppData\Local\Tool\tool.exe)";
const std::string kInstalled = R"(C:\Program Files\Vendor\agent.exe)";
const std::string kWinSigned = R"(C:\Windows\System32\mgmt.exe)";
const std::string kWinUnsigned = R"(C:\Windows\System32\svchelp.exe)";
const std::string kScriptHost = R"(C:\Windows\System32\wscript.exe)";
constexpr std::uint32_t kHandleRights = 0x2A;

class Injectors : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    cat = testing::BrowserCatalog();
    eng->PartsForTesting().setup.UseCatalogForTesting(&cat);
    cfg.User = testing::Person();
    configure();
    host.Add({.pid = 100, .created = 10, .image = R"(C:\Windows\explorer.exe)"});
    host.Add({.pid = kMain, .created = 1000, .image = kChromeExe, .parent = 100});
    host.Add({.pid = 501, .created = 1100, .image = kChromeExe, .parent = kMain});
    host.Sign(kChromeExe, "Google LLC").Sign(kTool, "Tool Co").Sign(kInstalled, "Vendor Inc");
    host.Sign(kWinSigned, "Mgmt Co").Sign(kScriptHost, "Microsoft Windows");
    procinfo::BrowserInstance b;
    b.Main = kMain;
    b.MainCreate = 1000;
    b.Image = kChromeExe;
    b.PIDs = {kMain, 501};
    host.Browsers[kMain] = b;
    // The plan is asked for by the main pid, which is why the instance above is stored under that
    // key. A fatal failure here keeps the test body from running with an empty plan.
    plan = eng->PartsForTesting().browsers.PlanFor(*eng->PartsForTesting().setup.Judge(), kMain, kChromeExe, false);
    ASSERT_TRUE(plan.inst);
  }
  void hold(std::uint32_t pid, std::uint32_t target = kMain) { host.Holders.push_back({pid, target, kHandleRights}); }

  std::vector<baits::Spec> cat;
  instancePlan plan;
};

// Twelve handle records shrink to four findings. Left out are the browser's own processes (500,
// 501), signed programs in the installed and Windows folders (602, 603), a signed program outside
// the session (605), an image without a folder (607) and a pid the host doesn't know (9999). The
// two records of 600 become one finding.
TEST_F(Injectors, Table) {
  host.Add({.pid = 600, .created = 2000, .image = kDropped, .parent = 100});
  host.Add({.pid = 601, .created = 2000, .image = kTool, .parent = 100});
  host.Add({.pid = 602, .created = 2000, .image = kInstalled, .parent = 100});
  host.Add({.pid = 603, .created = 2000, .image = kWinSigned, .session = false});
  host.Add({.pid = 604, .created = 2000, .image = kWinUnsigned, .session = false});
  host.Add({.pid = 605, .created = 2000, .image = kTool, .session = false});
  host.Add({.pid = 700, .created = 1900, .image = kScriptHost, .parent = 100});
  host.Add({.pid = 606, .created = 2000, .image = kChromeExe, .parent = 700});
  host.Add({.pid = 607, .created = 2000, .image = "agent.exe"});
  procinfo::BrowserInstance copy;
  copy.Main = 606;
  copy.MainCreate = 2000;
  copy.Image = kChromeExe;
  copy.PIDs = {606};
  copy.CreatedSuspended = true;
  // The starter holds no handle itself, so it shows up in the reason given for 606 and not as a
  // finding.
  copy.Starter = 700;
  copy.StarterImage = kScriptHost;
  copy.StarterCreate = 1900;
  host.Browsers[606] = copy;
  for (std::uint32_t pid : {501u, 600u, 601u, 602u, 603u, 604u, 605u, 606u, 607u, 9999u}) hold(pid);
  hold(600, 501);  // a second handle of the same holder
  hold(kMain);     // the browser itself

  struct Want {
    std::uint32_t pid;
    bool stop;
    std::string why;  // prefix
    bool copy;
  };
  const Want want[] = {
      {600, true, "unsigned program running from a user-writable folder", false},
      {601, false, "signed by Tool Co", false},
      {604, true, "unsigned program inside the Windows folder", false},
      {606, true, "a second copy of Chrome, not part of the one you're using, started suspended by wscript.exe", true},
  };
  auto got = eng->PartsForTesting().browsers.Injectors(*eng->PartsForTesting().setup.Judge(), kMain, plan);
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(want[i].pid);
    EXPECT_EQ(got[i].pid, want[i].pid);
    EXPECT_EQ(got[i].stop, want[i].stop);
    EXPECT_EQ(got[i].ct, 2000);
    EXPECT_TRUE(got[i].why.starts_with(want[i].why)) << got[i].why;
    EXPECT_EQ(static_cast<bool>(got[i].copy), want[i].copy);
  }
  EXPECT_TRUE(got[2].why.ends_with("; it runs outside your session (a service or scheduled task)")) << got[2].why;
  ASSERT_TRUE(got[3].copy && got[3].copy->inst);
  EXPECT_TRUE(got[3].copy->stop) << "the copy has a plan of its own";
  EXPECT_EQ(host.Count("VisibleWindow"), 0) << "no window check for a copy";
}

TEST_F(Injectors, NoHolders) {
  // The pid passed here is a child, 501, so the query must name the main process as well.
  EXPECT_TRUE(eng->PartsForTesting().browsers.Injectors(*eng->PartsForTesting().setup.Judge(), 501, plan).empty());
  EXPECT_EQ(host.Args("HandleHolders"), std::vector<std::string>{"501 500"}) << "the reader and the main process";
}

TEST_F(Injectors, SpareRule) {
  host.Add({.pid = 600, .created = 2000, .image = kDropped, .parent = 100});
  host.Add({.pid = 601, .created = 2000, .image = kTool, .parent = 600});
  host.Add({.pid = 602, .created = 2000, .image = kChromeExe, .parent = 600});
  std::vector<std::uint32_t> suspended;
  // The rule is made while the list is empty, yet 601, added later, must be spared: it has to read
  // the caller's vector, not a copy, so the vector must outlive the rule.
  auto spare = eng->PartsForTesting().browsers.SpareForInjector(501, suspended, plan);
  suspended.push_back(601);  // frozen for an earlier injector, after the rule was made
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::string image;
    bool spared;
  };
  // Pid 600 appears twice to show that an empty image alone spares it. Pid 602 runs the browser's
  // image but isn't among the plan's processes, so it isn't spared.
  const Case cases[] = {
      {"the reader", 501, kChromeExe, true},
      {"the browser's main process", kMain, kChromeExe, true},
      {"already suspended", 601, kTool, true},
      {"no image", 600, "", true},
      {"the engine itself", 7, kDropped, true},
      {"the injector", 600, kDropped, false},
      {"a browser copy the injector started", 602, kChromeExe, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spare(c.pid, c.image), c.spared);
  }
}

}  // namespace
}  // namespace veq::engine
