/*
 * Runs installApp against a fake machine root and checks both what it answers and what it leaves
 * on disk. The fixture makes a download folder, and knowApp plays the build's part by writing down
 * which digest the app must have. Each test puts a file beside the setup, calls installApp on it,
 * then reads the installed app's path, since a refusal with the right words could still have
 * changed the file.
 */
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "install/app.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::install {
namespace {

namespace p = platform;
using ::veq::testing::IsOk;

// An app as this machine's programs are: an ELF image, hashed whole.
const std::string kApp = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0') + "the app";

class InstallAppTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(p::MkdirAll(setup));
  }
  // Writes the digest the build is to expect, under "amd64:" in a settings file below the test
  // root. An empty digest leaves nothing after the colon, which is how the table gets a build that
  // knows no app.
  void knowApp(const std::string& digest) {
    const std::string dir = root() + "/test";
    ASSERT_TRUE(p::MkdirAll(p::WinPathOf(dir)));
    ASSERT_TRUE(p::WriteFile(p::WinPathOf(dir + "/build-settings.json"), R"({"appDigests":"amd64:)" + digest + R"("})"));
  }
  const std::string setup = "C:\\Users\\ana\\Downloads";
};

TEST_F(InstallAppTest, OnlyTheAppThisBuildKnowsIsInstalled) {
  struct Case {
    const char* name;
    std::string digest;  // of the build; "" : none
    std::string beside;  // the file beside the setup
    bool installedBefore;
    bool ok;
    std::string says;  // a part of the answer or the error
  };
  // The hash is taken from kApp itself, so adding one "x" to the file beside the setup is enough
  // to make it a stranger.
  const std::string good = Sha256Hex(kApp);
  const std::vector<Case> cases = {
      {"the known app", good, kApp, false, true, "in the Start menu"},
      {"a build without a digest installs nothing", "", kApp, false, false, "doesn't know which app came with it"},
      {"another file", good, kApp + "x", false, false, "its hash doesn't match"},
      {"another file with an app installed", good, kApp + "x", true, false, "kept the app already installed"},
      {"128 MiB and one byte", good, std::string((128u << 20) + 1, 'a'), false, false, "too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one machine root: without this, the app installed by the first row would
    // still be there when later rows expect no file.
    ASSERT_TRUE(p::RemoveAll(paths::InstallDir()));
    if (c.installedBefore) {
      ASSERT_TRUE(p::MkdirAll(paths::InstallDir()));
      ASSERT_TRUE(p::WriteFile(paths::InstalledApp(), "installed"));
    }
    knowApp(c.digest);
    ASSERT_TRUE(p::WriteFile(setup + "\\rod-uda.exe", c.beside));
    auto r = installApp(setup + "\\rod-uda.exe", "v1.0.0");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    EXPECT_NE((r ? *r : r.error().message()).find(c.says), std::string::npos) << (r ? *r : r.error().message());
    auto now = p::ReadFile(paths::InstalledApp());
    if (c.ok) {
      EXPECT_EQ(now.value_or(""), kApp);
    } else if (c.installedBefore) {
      // A refused app must leave the earlier one byte for byte as it was.
      EXPECT_EQ(now.value_or(""), "installed");
    } else {
      EXPECT_FALSE(now);
    }
  }
}

TEST_F(InstallAppTest, AnOffSwitchBesideTheSetupLeavesTheAppOut) {
  knowApp(Sha256Hex(kApp));
  ASSERT_TRUE(p::WriteFile(setup + "\\rod-uda.exe", kApp));
  ASSERT_TRUE(p::WriteFile(setup + "\\rod-uda.off", ""));
  auto r = installApp(setup + "\\rod-uda.exe", "v1.0.0");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "left out, as asked");
  EXPECT_FALSE(p::Exists(paths::InstalledApp()));
  EXPECT_TRUE(p::Exists(paths::AppOffFile()));
  // The next setup without the switch beside it still finds the app left out.
  ASSERT_TRUE(p::RemoveFile(setup + "\\rod-uda.exe"));
  // With the switch gone, the record left by the first run is the one thing that can still hold
  // the app back. The app file is gone too, so the answer has to come before any look at it.
  ASSERT_TRUE(p::RemoveFile(setup + "\\rod-uda.off"));
  EXPECT_EQ(*installApp(setup + "\\rod-uda.exe", "v1.0.0"), "left out, as asked earlier");
}

}  // namespace
}  // namespace veq::install
