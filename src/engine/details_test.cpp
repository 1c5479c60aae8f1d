/*
 * Fills process records for a real child process, first while it runs and then after it is killed,
 * and compares what ProcessDetails can tell each time.
 */
#include <gtest/gtest.h>

#include "engine/testing/fixture.h"
#include "platform/testing/child_process.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;

class Details : public EngineFixture {};

TEST_F(Details, LiveProcessThenGone) {
  veq::testing::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sleep", "30"}));
  alerts::Process p;
  p.PID = child.pid();
  p.Image = R"(Z:\bin\sleep)";
  eng->ProcessDetails(child.pid(), p);
  EXPECT_FALSE(p.Exited);
  EXPECT_NE(p.CommandLine.find("sleep"), std::string::npos);
  ASSERT_FALSE(p.TreePIDs.empty());
  EXPECT_EQ(p.TreePIDs.front(), child.pid());
  EXPECT_FALSE(p.Parents.empty()) << "this test program started it";
  EXPECT_FALSE(p.Hosted.has_value()) << "not a script host";

  // The second record starts with only the PID, so whatever it holds afterwards comes from the
  // second call and not from the first.
  child.KillGroup();
  alerts::Process gone;
  gone.PID = p.PID;
  eng->ProcessDetails(p.PID, gone);
  EXPECT_TRUE(gone.Exited);
  EXPECT_TRUE(gone.CommandLine.empty());
  EXPECT_EQ(host.Calls().size(), 0u) << "read straight from the process layer";
}

}  // namespace
}  // namespace veq::engine
