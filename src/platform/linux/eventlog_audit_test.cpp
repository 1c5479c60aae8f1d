// The Security channel's object-access source as its subscriber sees it: one that can't start
// fails the subscription, one that stops working wakes it and fails its next pull, and the next
// subscription starts a fresh one.
#include "platform/linux/eventlog_audit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "platform/eventlog.h"
#include "platform/eventobject.h"
#include "platform/linux/model.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::IsOk;

// Drives the object-access source through real subscriptions to the Security channel, so its
// failures are checked where a subscriber meets them: the result of subscribing, the signal event
// and the next pull. Each case subscribes once more after the failure, because recovery is part of
// what is tested. Without root the cases are skipped.
class AuditSourceTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
  }
  void TearDown() override {
    // An assertion that fails midway leaves the test body early, so the injected errno is cleared
    // here too; left set, it would fail the subscriptions of later tests.
    FailFanotifyGroupsForTests(0);
    MachineRootFixture::TearDown();
  }
  Result<EvtHandle> subscribe(const EventObject& signal) {
    return EvtSubscribe(signal, "Security", "*", nullptr, kEvtSubscribeToFutureEvents);
  }
};

TEST_F(AuditSourceTest, ASourceThatCannotStartFailsTheSubscription) {
  auto signal = EventObject::Create(true, false);
  ASSERT_TRUE(signal);
  FailFanotifyGroupsForTests(EMFILE);
  auto blind = subscribe(*signal);
  ASSERT_FALSE(blind) << "a subscription that sees no access";
  EXPECT_NE(blind.error().message().find("watch the audited files"), std::string::npos) << blind.error().message();
  FailFanotifyGroupsForTests(0);
  auto seeing = subscribe(*signal);
  ASSERT_THAT(seeing, IsOk());
}

TEST_F(AuditSourceTest, ASourceThatStopsWorkingFailsTheNextPullAndTheNextSubscriptionStartsAnew) {
  auto signal = EventObject::Create(true, false);
  ASSERT_TRUE(signal);
  auto sub = subscribe(*signal);
  ASSERT_THAT(sub, IsOk());
  // Cleared after subscribing, so that the wake awaited below can't be a signal left over from
  // before the stop.
  signal->Reset();
  linux_impl::StopObjectAccessSourceForTests();
  auto woke = WaitForAny({&*signal}, 10s);
  ASSERT_TRUE(woke && *woke == 0) << "the subscriber was not woken";
  auto pull = EvtNext(*sub, 8, 0);
  ASSERT_FALSE(pull);
  EXPECT_NE(pull.error().message().find("the object-access source stopped: stopped by a test"), std::string::npos)
      << pull.error().message();

  // The failed subscription `sub` is still held here, so a new source has to start even though the
  // old one has not lost its holder.
  auto again = subscribe(*signal);
  ASSERT_THAT(again, IsOk());
  auto fresh = EvtNext(*again, 8, 0);
  // An empty queue is as good as a handle here; another error would mean that the new subscription
  // is tied to a stopped source.
  EXPECT_TRUE(fresh || Is(fresh.error(), codes::kNoMoreItems)) << fresh.error().message();
}

}  // namespace
}  // namespace veq::platform
