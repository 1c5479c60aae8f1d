// The update road end to end on a fresh machine root: the installed service, a check that finds a
// signed v9.9.9 on the loopback update host and hands over to it, and that program swapping itself
// in through `update apply` while every setting stays as it was.
#include <chrono>
#include <fstream>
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
#include "service/updates.h"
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
  // Waits until the state's last update result no longer says an install is under way: a failed
  // start alone takes the service's 20 s start limit before the restore begins.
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
  // Installs veq for a person and keeps the settings as they were written.
  void install(const std::string& binary = VEQ_BINARY) {
    AddPerson("alex", 1000);
    update::testing::WriteSettings(root(), keys_);  // a build with an update site: updates go on
    const std::string out = run({binary, "install", "--yes", "--user", "alex", "--json"});
    ASSERT_EQ(svcctl::Status().state, "running") << out;
    settings_ = platform::ReadFile(paths::ConfigFile()).value_or("");
    secrets_ = platform::ReadFile(paths::SecretsFile()).value_or("");
    ASSERT_FALSE(settings_.empty());
  }
  // Publishes v9.9.9, signed by a release key this build trusts. The sanitized build is too big
  // for a release, so the release's program is a launcher of it: the bytes the update moves stay
  // small, and what runs after the swap is veq v9.9.9. `before` runs first in the launcher.
  void publish(const std::string& before = "") {
    update::testing::WriteSettings(root(), keys_);
    ASSERT_TRUE(site_.ok()) << site_.server().error();
    const std::string program = "#!/bin/sh\n" + before + "exec '" VEQ_NEW_BINARY "' \"$@\"\n";
    site_.Publish("stable", "v9.9.9", {{update::AssetName("v9.9.9"), program}}, keys_.Trusted[0]);
  }
  // One check as the service makes it, with the service's own download and hand-over.
  static void check(const std::string& running) {
    service::UpdateJobs j;
    j.running = running;
    j.settings = []() -> std::optional<config::Config> {
      auto c = config::LoadConfig();
      if (!c) return std::nullopt;
      return *c;
    };
    service::FillUpdateJobs(j);
    service::checkForUpdate(j, {});
  }

  update::testing::Keys keys_;
  update::testing::Site site_;
  std::string settings_, secrets_;
};

TEST_F(UpdateE2E, TheFirstCheckDownloadsHandsOverAndTheNewVersionRuns) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(publish());
  check("v1.0.0");
  EXPECT_EQ(settledResult(), "updated from v1.0.0 to v9.9.9");
  EXPECT_EQ(svcctl::Status().state, "running");
  for (const auto& program : {paths::InstalledCLI(), paths::InstalledService()}) {
    const std::string out = run({Host(program), "--version"});
    EXPECT_NE(out.find("Vequell v9.9.9"), std::string::npos) << program << ": " << out;
  }
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or(""), settings_);
  EXPECT_EQ(platform::ReadFile(paths::SecretsFile()).value_or(""), secrets_);
}

TEST_F(UpdateE2E, AReleaseWhoseServiceExitsAtOnceLeavesThePreviousVersionRunning) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string before = run({VEQ_BINARY, "--version"});
  // As the service it ends at once; `update apply` still runs as v9.9.9.
  ASSERT_NO_FATAL_FAILURE(publish("[ \"$1\" = service ] && exit 1\n"));
  check("v1.0.0");
  const std::string result = settledResult();
  EXPECT_TRUE(result.starts_with("update to v9.9.9 failed: ")) << result;
  EXPECT_NE(result.find("so the previous one was restored"), std::string::npos) << result;
  EXPECT_EQ(svcctl::Status().state, "running");
  for (const auto& program : {paths::InstalledCLI(), paths::InstalledService()})
    EXPECT_EQ(run({Host(program), "--version"}), before) << program;
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or(""), settings_);
}

// A program that reports v1.0.0, on a real terminal: the check names the newer tag and changes
// nothing; the update asks, shows its steps with the download's progress, and swaps in v9.9.9.
TEST_F(UpdateE2E, OnATerminalTheCheckChangesNothingAndTheUpdateAsksAndShowsItsSteps) {
  if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_NO_FATAL_FAILURE(install(VEQ_OLD_BINARY));
  ASSERT_NO_FATAL_FAILURE(publish());
  update::testing::WriteReachable(root(), site_);
  auto versions = [&] {
    std::string out;
    for (const auto& program : {paths::InstalledCLI(), paths::InstalledService()}) out += run({Host(program), "--version"});
    return out;
  };
  const std::string before = versions();
  ASSERT_NE(before.find("v1.0.0"), std::string::npos) << before;

  ui::testing::Tmux t(120, 40);
  ASSERT_TRUE(t.Started());
  const std::string veq = fmt::format("VEQ_MACHINE_ROOT={} {}", root(), VEQ_OLD_BINARY);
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
