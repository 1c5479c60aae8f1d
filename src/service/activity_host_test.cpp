// The activity log and the weekly summary as the service record runs them: its clock, its phone
// sender against a loopback ntfy server, and the state it records the tries in.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activity/activity.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "notify/phone.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/testing/child_process.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "service/service.h"
#include "weekly/weekly.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using veq::testing::HttpsServer;
using veq::testing::WaitFor;
using ::veq::testing::IsOk;

// Prepares a config whose weekly summary is due at the test clock, and a loopback HTTPS server
// that answers as ntfy. `failing` picks the server's answer and `waits` collects the pauses the
// sender asks for; `mu` guards both while requests and phone tasks are running.
class WeeklyTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(ntfy.ok()) << ntfy.error();
    // The sender checks certificates, so the loopback server's own CA has to be trusted first.
    ASSERT_TRUE(platform::AddTrustedRootForTests(ntfy.CAPem()));
    ntfy.Handle("POST", "/weekly", [this](const HttpsServer::Request&) {
      std::lock_guard lock(mu);
      return HttpsServer::Answer(failing ? 503 : 200, "{}");
    });
    // Sunday 18:05 on the local clock, whatever the zone.
    clock = weekly::Slot(Now()).Add(5min);
    auto cfg = config::Default();
    cfg.WeeklySummary = true;
    // The summary was turned on thirty days back, well before the slot that the clock has just
    // passed.
    cfg.WeeklySince = clock.Add(-24h * 30);
    ASSERT_TRUE(config::SaveConfig(cfg));
    config::Secrets sec;
    sec.Phone.Kind = "ntfy";
    sec.Phone.Ntfy.Server = "https://127.0.0.1:" + std::to_string(ntfy.port());
    sec.Phone.Ntfy.Topic = "weekly";
    ASSERT_TRUE(config::SaveSecrets(sec));
  }
  // A log that can't be read yet counts as empty, so WaitFor goes on polling.
  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  Options options() {
    Options o;
    o.now = [this] { return clock; };
    // Notes the pause and returns at once, so the test doesn't sit through it. True means no stop
    // came, and the sender goes on to its next send.
    o.phoneWait = [this](std::stop_token, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return true;
    };
    return o;
  }

  HttpsServer ntfy{"127.0.0.1"};
  std::mutex mu;
  bool failing = false;
  std::vector<std::chrono::seconds> waits;
  Time clock;
};

TEST_F(WeeklyTest, SentOnceInTheWindow) {
  {
    Server srv(false, options());
    ASSERT_TRUE(srv.reload());
    srv.roles().activity.weeklyCheck();
    ASSERT_TRUE(WaitFor([&] { return logText().find("weekly summary sent") != std::string::npos; }, 60s))
        << logText();
    srv.roles().activity.weeklyCheck();  // sent this week: nothing more
  }
  // The service is destroyed before the requests, the state and the pauses are read.
  auto seen = ntfy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Priority"), "2");
  std::string pc = notify::MachineName();
  EXPECT_EQ(seen[0].Header("Title"), pc.empty() ? "VEQ weekly summary" : "VEQ weekly summary (" + pc + ")");
  EXPECT_EQ(seen[0].Body, "This week: no baits planted, 0 catches.");
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Weekly.Sent.Equal(clock));
  // The try is recorded before the send, so a summary that went out the first time still counts as
  // one.
  EXPECT_EQ(st->Weekly.Tries, 1);
  EXPECT_TRUE(waits.empty());
}

TEST_F(WeeklyTest, FailingServerIsTriedThreeTimesThenAgainInAnHour) {
  failing = true;
  {
    Server srv(false, options());
    ASSERT_TRUE(srv.reload());
    srv.roles().activity.weeklyCheck();
    ASSERT_TRUE(WaitFor([&] { return logText().find("(tried again in an hour)") != std::string::npos; }, 60s))
        << logText();
  }
  EXPECT_EQ(ntfy.Requests().size(), 3u);
  // The sender pauses after each failed send, the last included, so three sends give three pauses.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s}));
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Weekly.Sent.IsZero());
  // The state counts checks, not requests: three sends within one check are a single try.
  EXPECT_EQ(st->Weekly.Tries, 1);
  EXPECT_TRUE(st->Weekly.Tried.Equal(clock));
  // The hour runs from the recorded try: not due after 59 minutes, due again after 60.
  EXPECT_FALSE(weekly::Due(clock.Add(59min), clock.Add(-24h * 30), st->Weekly.Sent, st->Weekly.Tried, st->Weekly.Tries));
  EXPECT_TRUE(weekly::Due(clock.Add(60min), clock.Add(-24h * 30), st->Weekly.Sent, st->Weekly.Tried, st->Weekly.Tries));
}

// The log counts what the engine's hook reports and is written when the service saves it.
TEST_F(WeeklyTest, ActivityLogCountsTouches) {
  {
    Server srv(false, options());
    ASSERT_TRUE(srv.reload());
    srv.roles().activity.start();
    ASSERT_TRUE(srv.roles().engine.Touched);
    srv.roles().engine.Touched(clock, false);
    // The second argument sorts the touch: false adds to Alerts, true to Quiet, so each ends at
    // one.
    srv.roles().engine.Touched(clock, true);
    srv.roles().activity.save();
  }
  // Read back from the file, so the counts also show that save() wrote them out.
  auto log = activity::Load(activity::File());
  ASSERT_THAT(log, IsOk());
  auto today = log->Last(1, clock.Local());
  ASSERT_EQ(today.size(), 1u);
  EXPECT_EQ(today[0].Alerts, 1);
  EXPECT_EQ(today[0].Quiet, 1);
}

}  // namespace
}  // namespace veq::service
