// The reload signal and the phone test, as a setup command meets them.
#include "install/options.h"

#include <gtest/gtest.h>

#include "config/state.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::install {
namespace {

using ::veq::testing::IsOk;

class Signals : public testing::MachineRootFixture {};

TEST_F(Signals, ReloadFailsWithoutAService) {
  auto st = Reload();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
}

// The name leads nowhere on this machine: only the addresses the service remembered reach it.
TEST_F(Signals, ThePhoneTestGoesOutThroughTheRememberedAddresses) {
  testing::HttpsServer server("ntfy.test");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(platform::AddTrustedRootForTests(server.CAPem()));
  server.Handle("POST", "/veq-abcdefghij", [](const testing::HttpsServer::Request&) {
    return testing::HttpsServer::Answer(200, "{}");
  });
  config::PhoneConfig phone;
  phone.Kind = "ntfy";
  phone.Ntfy.Server = "https://ntfy.test:" + std::to_string(server.port());
  phone.Ntfy.Topic = "veq-abcdefghij";
  ASSERT_FALSE(SendTest(phone));
  ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
    s.DialCache["ntfy.test"] = {"127.0.0.1"};
    return {};
  }));
  auto sent = SendTest(phone);
  ASSERT_THAT(sent, IsOk());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Title"), "Vequell is set up");
  EXPECT_EQ(seen[0].Header("Priority"), "3");
  EXPECT_EQ(seen[0].Body, "Phone alerts work: if something takes the bait on your PC, you'll hear about it here.");
}

}  // namespace
}  // namespace veq::install
