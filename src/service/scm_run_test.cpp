// The service run under the service control manager, through the manager model: this test
// program registers itself as the service, and the copy the manager starts runs the service's
// entry with a stand-in record.
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/services.h"
#include "service/internal_scm.h"
#include "service/service.h"

namespace veq::service {
namespace {

namespace p = veq::platform;
using veq::testing::WaitFor;
using ::veq::testing::IsOk;

// The test and the started copy are separate processes and meet only in these two files: the test
// writes the mode before the start, and the copy appends to the log as it goes.
const std::string kChildLog = "C:\\service-child.log";
const std::string kChildMode = "C:\\service-child.mode";

void note(const std::string& line) { (void)p::AppendFile(kChildLog, line + "\n"); }

// The service record as the started copy runs it: ready at once unless told to fail.
class StandIn : public Runnable {
 public:
  explicit StandIn(bool fail) : fail(fail) {}
  // In fail mode the error comes back at once; Execute finds it while it polls waitReady, logs it
  // through Logf and returns 1.
  Status run(std::stop_token ctx, SignalQueue*) override {
    note("run");
    if (fail) return Fail("the settings are damaged");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only a stop request on ctx ends this wait; "run ended" in
    // the log therefore shows that the stop reached run.
    cv.wait(lock, ctx, [] { return false; });
    note("run ended");
    return {};
  }
  // Answers without waiting. False keeps Execute from reporting the service as running, and its
  // loop goes round until run's result is in.
  bool waitReady(std::chrono::nanoseconds) override { return !fail; }
  void afterRelease() override { note("afterRelease"); }
  void releaseHolds() override { note("releaseHolds"); }
  void Logf(const std::string& line) override { note(line); }

 private:
  bool fail;
};

// Runs only in the copy that the manager starts.
TEST(ScmRunChild, ServiceMain) {
  if (!std::getenv("VEQ_SCM_SERVICE")) GTEST_SKIP() << "runs only as the service the manager starts";
  auto mode = p::ReadFile(kChildMode);
  bool fail = mode && *mode == "fail";
  Options o;
  o.Version = "v7";
  // The version gets to crash.log through runUnderManager itself, before the dispatcher starts, so
  // the factory can ignore its options.
  auto r = detail::runUnderManager(std::move(o), [fail](Options) { return std::make_unique<StandIn>(fail); });
  // Both texts contain "dispatcher", which the test waits for, so a dispatcher error ends that
  // wait too. A failed start still gives "dispatcher done": its code goes to the manager, not into
  // this result.
  note(r ? "dispatcher done" : "dispatcher: " + r.error().message());
}

class ScmRunTest : public veq::testing::MachineRootFixture {
 protected:
  void TearDown() override {
    // An assertion that fails midway leaves the started copy running, so it is ended before the
    // base fixture cleans up.
    veq::testing::KillServiceProcesses();
    MachineRootFixture::TearDown();
  }
  // Gives 0 when the service is gone or can't be queried, which matches neither the running nor
  // the stopped state.
  std::uint32_t State() {
    auto scm = p::OpenSCManager(p::kScManagerConnect);
    auto svc = p::OpenService(*scm, kServiceName, p::kServiceQueryStatus);
    auto st = svc ? p::QueryServiceStatus(*svc) : Result<p::ServiceStatus>(Fail("gone"));
    return st ? st->currentState : 0;
  }
  std::string childLog() {
    auto t = p::ReadFile(kChildLog);
    return t ? *t : "";
  }
};

TEST_F(ScmRunTest, TheServiceAnswersStopThroughTheManager) {
  auto exe = p::ExecutablePath();
  ASSERT_TRUE(exe);
  struct Case {
    std::string name;
    std::string mode;
    bool stopIt;
    // Execute's return value, which the link's last status hands to the manager.
    std::uint32_t exitCode;
    std::vector<std::string> lines;  // in this order in the child's log
  };
  const Case cases[] = {
      {"stop", "run", true, 0, {"run", "run ended", "releaseHolds", "dispatcher done"}},
      {"a start that fails", "fail", false, 1,
       {"run", "service failed to start: the settings are damaged", "dispatcher done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)p::RemoveFile(kChildLog);  // from the case before
    ASSERT_TRUE(p::WriteFile(kChildMode, c.mode));
    auto scm = p::OpenSCManager(p::kScManagerAllAccess);
    ASSERT_TRUE(scm);
    p::ServiceConfig cfg;
    // The filter has the copy run the child test alone; the quotes keep a path with spaces in one
    // piece.
    cfg.binaryPathName = "\"" + *exe + "\" --gtest_filter=ScmRunChild.ServiceMain";
    auto svc = p::CreateService(*scm, kServiceName, cfg, p::kServiceAllAccess);
    ASSERT_THAT(svc, IsOk());
    ASSERT_TRUE(p::StartService(*svc));
    if (c.stopIt) {
      // Execute accepts no controls until it has reported running, so nothing is sent before that.
      ASSERT_TRUE(WaitFor([&] { return State() == p::kServiceRunning; }, std::chrono::seconds(30))) << childLog();
      auto interrogated = p::ControlService(*svc, p::kServiceControlInterrogate);
      ASSERT_TRUE(interrogated);
      EXPECT_EQ(interrogated->controlsAccepted, static_cast<std::uint32_t>(kAcceptRunning));
      ASSERT_TRUE(p::ControlService(*svc, p::kServiceControlStop));
    }
    // Stopped is reported from inside the service's main function, before the dispatcher returns,
    // so the state alone could come ahead of the log's last line.
    ASSERT_TRUE(WaitFor([&] { return State() == p::kServiceStopped && childLog().find("dispatcher") != std::string::npos; },
                        std::chrono::seconds(30)))
        << childLog();
    auto st = p::QueryServiceStatus(*svc);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->win32ExitCode, c.exitCode);
    std::string log = childLog();
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      // The newline keeps "run" from matching the start of "run ended". Searching from the end of
      // the last match enforces the order, while other lines may stand between.
      auto found = log.find(line + "\n", at);
      ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
      at = found + line.size();
    }
    // The crash report's file got the start line of this run.
    auto crash = p::ReadFile(paths::DataDir() + "\\crash.log");
    ASSERT_TRUE(crash);
    EXPECT_NE(crash->find("--- service v7 started "), std::string::npos) << *crash;
    // The next case creates a service under the same name.
    ASSERT_TRUE(p::DeleteService(*svc));
  }
}

}  // namespace
}  // namespace veq::service
