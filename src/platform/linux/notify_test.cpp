#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/linux/notify_internal.h"
#include "platform/notify.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

constexpr const char* kPolicies = "HKLM\\SOFTWARE\\Policies";

class RegSubtreeNotifyTest : public testing::MachineRootFixture {
 protected:
  std::unique_ptr<RegSubtreeNotify> armed() {
    auto n = RegSubtreeNotify::Open(kPolicies);
    EXPECT_TRUE(n) << n.error().message();
    if (!n) return nullptr;
    EXPECT_THAT((*n)->Arm(), IsOk());
    return std::move(*n);
  }
  // Whether the watch heard a change: at once when it did (a write is queued before it returns),
  // else after a short wait.
  static bool heard(RegSubtreeNotify& n, bool expected) {
    auto got = n.Wait(expected ? 10'000 : 100);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }
};

// An armed watch fires on what changes in its subtree, not on other writes to the registry.
TEST_F(RegSubtreeNotifyTest, FiresOnChangesUnderItsSubtreeOnly) {
  ASSERT_TRUE(RegSetValue("HKLM\\SOFTWARE\\Policies\\Vendor", RegValue::Dword("On", 1)));
  const std::string person = "HKU\\" + AddPerson("ann").sid.str() + "\\Software\\Other";
  struct Case {
    const char* name;
    std::function<Status()> change;
    bool fires;
  };
  const Case cases[] = {
      {"a value set under it", [] { return RegSetValue("HKLM\\SOFTWARE\\Policies\\Vendor", RegValue::Dword("On", 0)); },
       true},
      {"a value added under it", [] { return RegSetValue(kPolicies, RegValue::String("Note", "x")); }, true},
      {"a key made under it", [] { return RegCreateKey("HKLM\\SOFTWARE\\Policies\\Vendor\\Deeper"); }, true},
      {"a value deleted under it", [] { return RegDeleteValue("HKLM\\SOFTWARE\\Policies\\Vendor", "On"); }, true},
      {"a value set beside it in its hive", [] { return RegSetValue("HKLM\\SOFTWARE\\Other", RegValue::Dword("v", 1)); },
       false},
      {"a value set in another hive",
       [&] { return RegSetValue(person, RegValue::Dword("v", 1)); }, false},
      {"nothing", [] { return Status{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = armed();
    ASSERT_TRUE(n);
    ASSERT_THAT(c.change(), IsOk());
    EXPECT_EQ(heard(*n, c.fires), c.fires);
  }
}

// Once it fired, a watch stays quiet until it is armed again, like the event Windows sets once.
TEST_F(RegSubtreeNotifyTest, FiresOncePerArming) {
  auto n = armed();
  ASSERT_TRUE(n);
  ASSERT_TRUE(RegSetValue(kPolicies, RegValue::Dword("a", 1)));
  EXPECT_TRUE(heard(*n, true));
  ASSERT_TRUE(RegSetValue(kPolicies, RegValue::Dword("a", 2)));
  EXPECT_FALSE(heard(*n, false));
  ASSERT_THAT(n->Arm(), IsOk());
  ASSERT_TRUE(RegSetValue(kPolicies, RegValue::Dword("a", 3)));
  EXPECT_TRUE(heard(*n, true));
}

// A watch reads the registry only after a hive was written: the service waits on one all day,
// and a look walks the subtree with a hive read for each key.
TEST_F(RegSubtreeNotifyTest, AWaitWhileTheRegistryRestsReadsNothing) {
  auto n = armed();
  ASSERT_TRUE(n);
  const auto before = linux_impl::RegSubtreeLooks();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(heard(*n, false));
  EXPECT_EQ(linux_impl::RegSubtreeLooks(), before);
  ASSERT_TRUE(RegSetValue("HKLM\\SOFTWARE\\Other", RegValue::Dword("v", 1)));
  EXPECT_FALSE(heard(*n, false));
  EXPECT_GT(linux_impl::RegSubtreeLooks(), before);
}

// A cancel from another thread ends the wait under way, and every later one, at once.
TEST_F(RegSubtreeNotifyTest, ACancelEndsTheWaitUnderWayAndEveryLaterOne) {
  auto n = armed();
  ASSERT_TRUE(n);
  std::jthread canceller([&] { n->Cancel(); });
  EXPECT_THAT(n->Wait(20'000), HasCode(kOperationAborted));
  EXPECT_THAT(n->Wait(20'000), HasCode(kOperationAborted));
}

}  // namespace
}  // namespace veq::platform
