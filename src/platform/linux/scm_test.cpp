/*
 * Exercises the Linux service manager end to end: a test program is registered as a service,
 * started, controlled and killed. It is observed from two sides, the state the manager reports and
 * the log the program writes. Both change in another process, so tests poll them with WaitFor
 * unless the timing itself is under test. The access test switches the current token between the
 * default one and a plain person's. The last test needs no service and feeds text straight to the
 * parser and line splitter behind the control FIFO.
 */
#include "platform/scm.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/account.h"
#include "platform/linux/scm_internal.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/services.h"

namespace veq::platform {
namespace {

using veq::testing::WaitFor;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class ScmTest : public veq::testing::MachineRootFixture {
 protected:
  // Service processes go first, while the machine root they were started from still stands; the
  // base class then tears that down.
  void TearDown() override {
    veq::testing::KillServiceProcesses();
    MachineRootFixture::TearDown();
  }

  // Registers the test service program as `name` in the given mode; its log is returned.
  std::string Install(const std::string& name, const std::string& mode) {
    std::string log = root() + "/" + name + ".log";
    auto scm = OpenSCManager(kScManagerAllAccess);
    EXPECT_THAT(scm, IsOk());
    ServiceConfig c;
    // Program and log path are quoted separately, giving "program" mode "log", so a space in
    // either path does not split it into two arguments.
    c.binaryPathName = "\"" + WinPathOf(VEQ_SCM_SERVICE) + "\" " + mode + " \"" + WinPathOf(log) + "\"";
    c.startType = kServiceAutoStart;
    auto svc = CreateService(*scm, name, c, kServiceAllAccess);
    EXPECT_THAT(svc, IsOk());
    return log;
  }

  // Returns 0 when the service can't be opened or queried, so a WaitFor on a real state simply
  // keeps polling.
  std::uint32_t State(const std::string& name) {
    auto scm = OpenSCManager(kScManagerConnect);
    auto svc = OpenService(*scm, name, kServiceQueryStatus);
    if (!svc) return 0;
    auto st = QueryServiceStatus(*svc);
    return st ? st->currentState : 0;
  }

  // A log that does not exist yet reads as empty text, which lets callers poll before the program
  // has written anything.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ScmTest, StartControlStopRunsTheRealProcess) {
  std::string log = Install("Tessivar", "run");
  auto scm = OpenSCManager(kScManagerAllAccess);
  auto svc = OpenService(*scm, "tessivar", kServiceAllAccess);  // names ignore case
  ASSERT_THAT(svc, IsOk());
  ASSERT_TRUE(StartService(*svc, {"a", "b"}));
  ASSERT_TRUE(WaitFor([&] { return State("Tessivar") == kServiceRunning; }));
  // The log is polled separately from the state, since the running state alone does not show that
  // this line has been written.
  EXPECT_TRUE(WaitFor([&] { return Read(log).find("running 2") != std::string::npos; })) << Read(log);

  auto again = StartService(*svc);
  ASSERT_THAT(again, HasCode(kErrorServiceAlreadyRunning));

  // The order matters: the log must later show 6, 128, 129 and 4 as one unbroken run. Interrogate
  // goes last, so its "control 4" line marks the end of the run.
  for (std::uint32_t code : {kServiceControlParamChange, 128u, 129u, kServiceControlInterrogate})
    ASSERT_TRUE(ControlService(*svc, code)) << code;
  auto paused = ControlService(*svc, kServiceControlPause);  // not accepted by this service
  ASSERT_THAT(paused, HasCode(kErrorInvalidServiceControl));
  ASSERT_TRUE(WaitFor([&] { return Read(log).find("control 4") != std::string::npos; }));
  EXPECT_NE(Read(log).find("control 6\ncontrol 128\ncontrol 129\ncontrol 4\n"), std::string::npos) << Read(log);

  ASSERT_TRUE(ControlService(*svc, kServiceControlStop));
  ASSERT_TRUE(WaitFor([&] { return State("Tessivar") == kServiceStopped; }));
  auto st = QueryServiceStatus(*svc);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->win32ExitCode, 0u);
  // Even a user-defined code that was accepted while running is refused once the service has
  // stopped.
  auto late = ControlService(*svc, 128);
  ASSERT_THAT(late, HasCode(kErrorServiceNotActive));
}

TEST_F(ScmTest, AProcessThatDiesShowsAsStoppedWithAnAbortedProcess) {
  Install("Tessivar", "run");
  auto scm = OpenSCManager(kScManagerAllAccess);
  auto svc = OpenService(*scm, "Tessivar", kServiceAllAccess);
  ASSERT_TRUE(StartService(*svc));
  ASSERT_TRUE(WaitFor([&] { return State("Tessivar") == kServiceRunning; }));
  // No stop control is sent, so the manager has to notice the loss of the process itself and
  // report an error instead of the exit code 0 of an orderly stop.
  veq::testing::KillServiceProcesses();
  ASSERT_TRUE(WaitFor([&] { return State("Tessivar") == kServiceStopped; }));
  EXPECT_EQ(QueryServiceStatus(*svc)->win32ExitCode, kErrorProcessAborted);
}

TEST_F(ScmTest, AStartReturnsOnceTheProcessReachesItsDispatcherOrEnds) {
  auto late = Install("Tessivar", "late");
  auto scm = OpenSCManager(kScManagerAllAccess);
  auto svc = OpenService(*scm, "Tessivar", kServiceAllAccess);
  ASSERT_TRUE(StartService(*svc));
  // Read once, without WaitFor: polling here would hide a start that returned too early.
  EXPECT_NE(Read(late).find("dispatching"), std::string::npos) << "the start returned before the process dispatched";
  ASSERT_TRUE(WaitFor([&] { return State("Tessivar") == kServiceRunning; }));

  // A program that ends before its dispatcher does not hold the start for the manager's whole wait.
  Install("Other", "quit");
  auto other = OpenService(*scm, "Other", kServiceAllAccess);
  // The start still succeeds although the program quits early; the failure shows only in the state
  // that follows.
  ASSERT_TRUE(StartService(*other));
  EXPECT_TRUE(WaitFor([&] { return State("Other") == kServiceStopped; }));
}

TEST_F(ScmTest, ConfigurationDescriptionAndRecoveryAreKept) {
  Install("Tessivar", "run");
  auto scm = OpenSCManager(kScManagerAllAccess);
  auto svc = OpenService(*scm, "Tessivar", kServiceAllAccess);
  // The two delays differ, so a lost or swapped action makes the comparison below fail.
  FailureActions fa{3600, {{kScActionRestart, 2000}, {kScActionRestart, 5000}}};
  ASSERT_TRUE(ChangeServiceFailureActions(*svc, fa));
  ASSERT_TRUE(ChangeServiceDescription(*svc, "watches"));
  EXPECT_EQ(*QueryServiceFailureActions(*svc), fa);
  EXPECT_EQ(*QueryServiceDescription(*svc), "watches");
  // Install sets no display name, so the service name takes its place.
  EXPECT_EQ(QueryServiceConfig(*svc)->displayName, "Tessivar");
  auto dup = CreateService(*scm, "TESSIVAR", {}, kServiceAllAccess);
  ASSERT_THAT(dup, HasCode(kErrorServiceExists));
  ASSERT_TRUE(DeleteService(*svc));
  // The handle svc is still open here, yet the name must already be gone for a new open.
  auto gone = OpenService(*scm, "Tessivar", kServiceQueryStatus);
  ASSERT_THAT(gone, HasCode(kErrorServiceDoesNotExist));
}

TEST_F(ScmTest, APersonMayQueryButNotControl) {
  Install("Tessivar", "run");
  ModelAccount alex = AddPerson("alex", 1000, false);
  struct Case {
    std::string name;
    std::string sddl;  // "" keeps the default rules
    bool manager;      // full manager access rather than connect
    std::uint32_t access;
    bool allowed;
  };
  // Interactive users (IU) get CC, LC, SW, LO and RC. Query config (CC) therefore passes, while
  // start (RP), user-defined control (CR) and changing the rules (WD) are refused.
  const std::string strict =
      "D:(A;;CCDCLCSWRPWPDTLOCRRCWD;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORC;;;IU)(A;;CCLCSWLORC;;;SU)";
  const Case cases[] = {
      {"full manager access", "", true, kServiceQueryStatus, false},
      {"query status", "", false, kServiceQueryStatus, true},
      {"query config", strict, false, kServiceQueryConfig, true},
      {"stop", "", false, kServiceStop, false},
      {"start", strict, false, kServiceStart, false},
      {"user control by default rules", "", false, kServiceUserDefinedControl, true},
      {"user control by strict rules", strict, false, kServiceUserDefinedControl, false},
      {"change rules", strict, false, kServiceWriteDac, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round ended with alex's token in force; the rules below have to be set under
    // the default one.
    OverrideCurrentTokenForTests(std::nullopt);
    {
      auto scm = OpenSCManager(kScManagerAllAccess);
      auto svc = OpenService(*scm, "Tessivar", kServiceAllAccess);
      ASSERT_TRUE(svc);
      // The default rules are written out explicitly because one service serves all cases: "stop"
      // would otherwise run under the strict rules left by "query config".
      auto sd = ParseSddl(c.sddl.empty() ? std::string(kDefaultServiceSddl) : c.sddl);
      ASSERT_TRUE(sd);
      ASSERT_TRUE(SetServiceObjectSecurity(*svc, kDaclSecurityInformation, *sd));
    }
    OverrideCurrentTokenForTests(TokenOfUid(alex.uid));
    auto scm = OpenSCManager(c.manager ? kScManagerAllAccess : kScManagerConnect);
    // The full manager access case ends here, refused before any service is opened; the others
    // connect and are decided by the service's own rules.
    if (!scm) {
      EXPECT_FALSE(c.allowed);
      EXPECT_THAT(scm, HasCode(codes::kAccessDenied));
      continue;
    }
    auto svc = OpenService(*scm, "Tessivar", c.access);
    EXPECT_EQ(svc.has_value(), c.allowed);
    if (!svc) {
      EXPECT_THAT(svc, HasCode(codes::kAccessDenied));
    }
  }
  // The last round leaves alex's token in place, so it is cleared once more after the loop.
  OverrideCurrentTokenForTests(std::nullopt);
}

TEST_F(ScmTest, ADispatcherOutsideTheManagerCannotConnect) {
  // The test process calls this directly without having been started by the manager, so the
  // connection must fail.
  auto r = StartServiceCtrlDispatcher({{"Tessivar", [](std::vector<std::string>) {}}});
  ASSERT_THAT(r, HasCode(kErrorFailedServiceControllerConnect));
}

TEST_F(ScmTest, AMissingProgramFailsTheStart) {
  auto scm = OpenSCManager(kScManagerAllAccess);
  ServiceConfig c;
  c.binaryPathName = "\"C:\\Program Files\\Tessivar\\tevsvc.exe\" service run";
  // Creating the service succeeds although the program is missing; only the start looks for it.
  auto svc = CreateService(*scm, "Tessivar", c, kServiceAllAccess);
  ASSERT_TRUE(svc);
  auto r = StartService(*svc);
  ASSERT_THAT(r, HasCode(codes::kFileNotFound));
  EXPECT_EQ(QueryServiceStatus(*svc)->currentState, kServiceStopped);
}

// The service's side of the control FIFO: lines are bounded, values range-checked, and nothing
// but what the manager writes is a control (a value beyond 32 bits is never cut down to one).
TEST(ControlLine, LinesAreBoundedAndValuesChecked) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  // 4294967297 is 2^32 + 1 and would become control 1 if cut to 32 bits; 4294967296 would likewise
  // become event 0. A missing event counts as 0, and controls 0 and 256 fall just outside the
  // accepted range.
  const Case cases[] = {
      {"1 0", std::pair<std::uint32_t, std::uint32_t>{1, 0}},
      {"129", std::pair<std::uint32_t, std::uint32_t>{129, 0}},
      {" 6  4294967295 ", std::pair<std::uint32_t, std::uint32_t>{6, 4294967295u}},
      {"4294967297 0", std::nullopt},
      {"1 4294967296", std::nullopt},
      {"256 0", std::nullopt},
      {"0 0", std::nullopt},
      {"-1 0", std::nullopt},
      {"+1 0", std::nullopt},
      {"1x 0", std::nullopt},
      {"1 0 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = scm_impl::ParseControlLine(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::pair(got->control, got->event), *c.want);
    }
  }

  scm_impl::ControlLines lines;
  std::vector<std::string> seen;
  // Each line is copied into a string, so seen does not depend on the splitter's buffer after the
  // call.
  auto keep = [&](std::string_view l) { seen.emplace_back(l); };
  // The first feed completes "6 0" and holds back "12"; the next one joins it with "9 0" into "129
  // 0".
  lines.Feed("6 0\n12", keep);
  lines.Feed("9 0\n", keep);
  for (int i = 0; i < 100000; ++i) lines.Feed("1111111111", keep);  // a line without an end
  // The first line end here closes the million-digit line, which is dropped whole; "4 0" after it
  // must still arrive.
  lines.Feed(" 0\n4 0\n", keep);
  EXPECT_EQ(seen, (std::vector<std::string>{"6 0", "129 0", "4 0"}));
}

}  // namespace
}  // namespace veq::platform
