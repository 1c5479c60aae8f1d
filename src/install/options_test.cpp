// The reload signal and the phone test, as a setup command meets them.
#include "install/options.h"

#include <gtest/gtest.h>

#include "platform/testing/machine_root.h"

namespace veq::install {
namespace {

class Signals : public testing::MachineRootFixture {};

TEST_F(Signals, ReloadFailsWithoutAServiceAndThePhoneTestSaysWhyNot) {
  auto st = Reload();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());

  config::PhoneConfig phone;
  phone.Kind = "ntfy";
  phone.Ntfy.Topic = "veq-abcdefghij";
  auto sent = SendTest(phone);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "phone alerts are not built yet");
}

}  // namespace
}  // namespace veq::install
