#include "platform/shell.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;

class ShellOpenTest : public veq::testing::MachineRootFixture {
 protected:
  std::vector<nlohmann::json> opened() {
    std::ifstream in(MachineRoot() + "/desktop/opened.jsonl");
    std::vector<nlohmann::json> got;
    for (std::string line; std::getline(in, line);) got.push_back(nlohmann::json::parse(line));
    return got;
  }
};

// The desktop model keeps each open with how, and the address without its path: every account
// reads that record, and a one-time page's path is its secret.
TEST_F(ShellOpenTest, EachOpenIsRecordedWithHowAndWithoutThePath) {
  ASSERT_TRUE(ShellOpen("http://127.0.0.1:1/a?b=c"));
  ASSERT_TRUE(OpenWithExplorer("http://127.0.0.1:1/d"));
  auto got = opened();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["url"], "http://127.0.0.1:1/");
  EXPECT_EQ(got[0]["how"], "open");
  EXPECT_EQ(got[1]["url"], "http://127.0.0.1:1/");
  EXPECT_EQ(got[1]["how"], "explorer");
}

// Opened from the system account (an elevated `veq report`), the browser runs as the person
// signed in at the desktop, and the address reaches it on its standard input only: never on a
// command line that any account can read.
TEST_F(ShellOpenTest, TheBrowserRunsAsThePersonAndGetsTheAddressOnlyOnItsInput) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as the person needs root";
  AddPerson("alex", 1000);
  const char* sudo = std::getenv("SUDO_UID");
  const std::string sudoWas = sudo ? sudo : "";
  ::unsetenv("SUDO_UID");  // the active session's person, whoever runs the test
  char tmpl[] = "/tmp/veq-browser-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = tmpl;
  std::filesystem::permissions(out, std::filesystem::perms::all);
  std::filesystem::create_directories(MachineRoot() + "/desktop");
  std::ofstream(MachineRoot() + "/desktop/browser")
      << "/bin/sh\n-c\n{ id -u; echo \"args:$0 $*\"; cat; } > " << out << "/got.tmp && mv " << out << "/got.tmp "
      << out << "/got\nbrowser\n";
  const std::string url = "http://127.0.0.1:1/0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(OpenWithExplorer(url));
  std::string got;
  EXPECT_TRUE(testing::WaitFor([&] {
    std::ifstream in(out + "/got");
    std::stringstream s;
    s << in.rdbuf();
    got = s.str();
    return !got.empty();
  }, 60s));
  EXPECT_EQ(got, "1000\nargs:browser \n" + url + "\n");
  if (!sudoWas.empty()) ::setenv("SUDO_UID", sudoWas.c_str(), 1);
  std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace veq::platform
