// The update road end to end on a fresh machine root: the installed service (veq, saying it is
// v1.0.0) makes its first check soon after it starts, finds a signed v9.9.9 on the loopback update
// host and hands over to it, and that program swaps itself in through `update apply` while every
// setting stays as it was; a v9.9.9 whose service ends at once leaves v1.0.0 running.
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"
#include "ui/testing/tmux.h"
#include "update/testing/release_site.h"
#include "update/update.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class UpdateE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "installing needs administrator rights (root)";
  }
  void TearDown() override {
    (void)svcctl::Delete();  // a failed run leaves no service process behind
    MachineRootFixture::TearDown();
  }
  // Runs a program to its end; its whole output.
  static std::string run(const std::vector<std::string>& args) {
    ChildProcess p;
    if (!p.Start(args)) return "(not started)";
    std::string text;
    for (auto line = p.ReadLine(180s); line; line = p.ReadLine(180s)) text += *line + "\n";
    (void)p.Wait(60s);
    return text;
  }
  // Waits until the state's last update result says how the check, or the install it started,
  // ended.
  static std::string settledResult() {
    std::string last;
    (void)testing::WaitFor(
        [&] {
          auto st = config::LoadState();
          last = st && st->Update ? st->Update->LastResult : "";
          return !last.empty() && !last.starts_with("installing");
        },
        180s);
    return last;
  }
  // A file of the test's own folders, outside the machine root.
  static std::string hostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Publishes v9.9.9 with the given program, signed by a release key this build trusts, and
  // installs veq for a person as v1.0.0 of a build whose update host is the loopback site; with
  // `firstCheck`, the service makes its first check that many seconds after its start. The
  // settings are kept as they were written.
  void publishAndInstall(const std::string& program, const std::string& firstCheck = "") {
    AddPerson("alex", 1000);
    ASSERT_TRUE(site_.ok()) << site_.server().error();
    const std::string bytes = hostFile(program);
    ASSERT_GT(bytes.size(), 1000u) << program;
    site_.Publish("stable", "v9.9.9", {{update::AssetName("v9.9.9"), bytes}}, keys_.Trusted[0]);
    update::testing::WriteSettings(root(), keys_);  // a build with an update site: updates go on
    update::testing::WriteReachable(root(), site_);
    std::map<std::string, std::string> build = {{"version", "v1.0.0"}};
    if (!firstCheck.empty()) build["updateFirstCheck"] = firstCheck;
    update::testing::WriteBuildKeys(root(), build);
    const std::string out = run({VEQ_BINARY, "install", "--yes", "--user", "alex", "--json"});
    ASSERT_EQ(svcctl::Status().state, "running") << out;
    settings_ = platform::ReadFile(paths::ConfigFile()).value_or("");
    secrets_ = platform::ReadFile(paths::SecretsFile()).value_or("");
    ASSERT_FALSE(settings_.empty());
  }
  // Both installed programs' `--version`.
  std::string versions() {
    std::string out;
    for (const auto& program : {paths::InstalledCLI(), paths::InstalledService()}) out += run({Host(program), "--version"});
    return out;
  }

  update::testing::Keys keys_;
  update::testing::Site site_;
  std::string settings_, secrets_;
};

TEST_F(UpdateE2E, TheServicesFirstCheckDownloadsHandsOverAndTheNewVersionRuns) {
  ASSERT_NO_FATAL_FAILURE(publishAndInstall(VEQ_RELEASE_GOOD, "1"));
  EXPECT_EQ(settledResult(), "updated from v1.0.0 to v9.9.9");
  EXPECT_EQ(svcctl::Status().state, "running");
  EXPECT_EQ(versions(), "Vequell v9.9.9\nVequell v9.9.9\n");
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or(""), settings_);
  EXPECT_EQ(platform::ReadFile(paths::SecretsFile()).value_or(""), secrets_);
  const std::string log = platform::ReadFile(paths::LogFile()).value_or("");
  EXPECT_NE(log.find("update: v9.9.9 verified (signature + checksum); handing over to it"), std::string::npos) << log;
}

TEST_F(UpdateE2E, AReleaseWhoseServiceExitsAtOnceIsRolledBackToThePreviousVersion) {
  ASSERT_NO_FATAL_FAILURE(publishAndInstall(VEQ_RELEASE_BROKEN, "1"));
  const std::string result = settledResult();
  EXPECT_TRUE(result.starts_with("update to v9.9.9 failed: ")) << result;
  EXPECT_NE(result.find("so the previous one was restored"), std::string::npos) << result;
  EXPECT_EQ(svcctl::Status().state, "running");
  EXPECT_EQ(versions(), "Vequell v1.0.0\nVequell v1.0.0\n");
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or(""), settings_);
}

// On a real terminal: the check names the newer tag and changes nothing; the update asks, shows its
// steps with the download's progress, and swaps in v9.9.9.
TEST_F(UpdateE2E, OnATerminalTheCheckChangesNothingAndTheUpdateAsksAndShowsItsSteps) {
  if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_NO_FATAL_FAILURE(publishAndInstall(VEQ_RELEASE_GOOD));
  const std::string before = versions();
  ASSERT_NE(before.find("v1.0.0"), std::string::npos) << before;

  ui::testing::Tmux t(120, 40);
  ASSERT_TRUE(t.Started());
  const std::string veq = fmt::format("VEQ_MACHINE_ROOT={} {}", root(), VEQ_BINARY);
  const std::string json = t.Dir() + "/check.json";
  t.Run(fmt::format("{} update --check --json | tee {}; echo CHECKED-$((40+2))", veq, json));
  ASSERT_TRUE(t.WaitFor("CHECKED-42", 180s)) << t.Screen();
  auto j = nlohmann::json::parse(hostFile(json), nullptr, false);
  ASSERT_TRUE(j.is_object()) << t.Screen();
  EXPECT_EQ(j["details"]["latest"], "v9.9.9") << j.dump();
  EXPECT_EQ(j["details"]["current"], "v1.0.0") << j.dump();
  EXPECT_EQ(j["details"]["available"], true) << j.dump();
  EXPECT_EQ(versions(), before);
  auto downloaded = platform::ReadDir(update::Dir());
  EXPECT_TRUE(!downloaded || downloaded->empty()) << "the check downloaded something";

  // script(1) keeps every byte the terminal got: the progress line is overwritten on the screen.
  const std::string typescript = t.Dir() + "/update.typescript";
  t.Run("clear");
  t.Run(fmt::format("script -q -c '{} update' {}; echo UPDATED-$((40+2))", veq, typescript));
  ASSERT_TRUE(t.WaitFor("Install v9.9.9 now?", 180s)) << t.Screen();
  EXPECT_TRUE(t.WaitFor("[y/N]")) << t.Screen();
  t.Type("y");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("UPDATED-42", 300s)) << t.Screen();
  const std::string screen = t.Screen();
  for (std::string_view line : {"Updating Vequell", "✓ Downloading v9.9.9  signature and checksum verified",
                                "✓ Installing and restarting the service", "✓ Updated to v9.9.9."})
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  const std::string typed = hostFile(typescript);
  const std::size_t progress = typed.find("\r  Downloading v9.9.9 ");
  ASSERT_NE(progress, std::string::npos) << typed;
  EXPECT_NE(typed.substr(progress, 60).find(" MB"), std::string::npos) << typed.substr(progress, 60);

  EXPECT_EQ(svcctl::Status().state, "running");
  const std::string after = versions();
  EXPECT_EQ(after.find("v1.0.0"), std::string::npos) << after;
  EXPECT_NE(after.find("Vequell v9.9.9"), std::string::npos) << after;
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or(""), settings_);
  EXPECT_EQ(platform::ReadFile(paths::SecretsFile()).value_or(""), secrets_);
}

}  // namespace
}  // namespace veq
