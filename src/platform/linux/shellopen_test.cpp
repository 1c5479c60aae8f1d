#include "platform/shell.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/testing/machine_root.h"

namespace veq::platform {
namespace {

class ShellOpenTest : public veq::testing::MachineRootFixture {};

// The desktop model keeps each address the shell or Explorer was asked to open, with how.
TEST_F(ShellOpenTest, EachOpenIsRecordedWithHow) {
  ASSERT_TRUE(ShellOpen("http://127.0.0.1:1/a?b=c"));
  ASSERT_TRUE(OpenWithExplorer("http://127.0.0.1:1/d"));
  std::ifstream in(MachineRoot() + "/desktop/opened.jsonl");
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(in, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["url"], "http://127.0.0.1:1/a?b=c");
  EXPECT_EQ(got[0]["how"], "open");
  EXPECT_EQ(got[1]["url"], "http://127.0.0.1:1/d");
  EXPECT_EQ(got[1]["how"], "explorer");
}

}  // namespace
}  // namespace veq::platform
