// The evidence role of the engine's host: an alert's process record read from the live process,
// and the autopsy only while settings are loaded; made on its own, without a service record.
#include <gtest/gtest.h>

#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "service/engine_roles.h"

namespace veq::service {
namespace {

class Forensics : public testing::MachineRootFixture {
 protected:
  std::optional<config::Config> settings = config::Config{};
  int autopsies = 0;
  ProcessForensics forensics{[this] { return settings; },
                             [this](const engine::Case&) -> std::optional<alerts::Autopsy> {
                               ++autopsies;
                               return alerts::Autopsy{};
                             }};
};

TEST_F(Forensics, LiveProcessThenGone) {
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sleep", "30"}));
  alerts::Process p;
  p.PID = child.pid();
  p.Image = R"(Z:\bin\sleep)";
  forensics.Forensics(child.pid(), p);
  EXPECT_FALSE(p.Exited);
  EXPECT_NE(p.CommandLine.find("sleep"), std::string::npos);
  ASSERT_FALSE(p.TreePIDs.empty());
  EXPECT_EQ(p.TreePIDs.front(), child.pid());
  EXPECT_FALSE(p.Parents.empty()) << "this test program started it";
  EXPECT_FALSE(p.Hosted.has_value()) << "not a script host";

  child.KillGroup();
  alerts::Process gone;
  gone.PID = p.PID;
  forensics.Forensics(p.PID, gone);
  EXPECT_TRUE(gone.Exited);
  EXPECT_TRUE(gone.CommandLine.empty());
}

// A freeze's list names the tree; an empty list is one that could not be read, and a list of its
// own is taken instead.
TEST_F(Forensics, TreeFromTheListGivenElseItsOwn) {
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sleep", "30"}));
  const std::uint32_t pid = child.pid();
  const std::int64_t ct = procinfo::CreateTime(pid).value_or(0);
  ASSERT_NE(ct, 0);
  // A made-up child of it that only the list knows (above the kernel's pid limit).
  constexpr std::uint32_t kListed = 4'300'000;
  procinfo::Snap list{{pid, {pid, 1, R"(Z:\bin\sleep)", ct}}, {kListed, {kListed, pid, R"(Z:\bin\cat)", ct + 1}}};
  alerts::Process fromList;
  forensics.ForensicsIn(list, pid, fromList);
  EXPECT_EQ(fromList.TreePIDs, (std::vector<std::uint32_t>{pid, kListed})) << "read from the list given";

  alerts::Process own;
  forensics.ForensicsIn(procinfo::Snap{}, pid, own);
  EXPECT_EQ(own.TreePIDs, std::vector<std::uint32_t>{pid}) << "a list of its own";
  EXPECT_FALSE(own.Parents.empty());
}

TEST_F(Forensics, AutopsyOnlyWithSettings) {
  engine::Case c;
  c.AlertID = "a1";
  EXPECT_TRUE(forensics.Autopsy(c).has_value());
  settings.reset();
  EXPECT_FALSE(forensics.Autopsy(c).has_value()) << "no settings: nothing to judge the autopsy by";
  EXPECT_EQ(autopsies, 1);
}

}  // namespace
}  // namespace veq::service
