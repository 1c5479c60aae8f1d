// The update commands' own parts: which channel, the auto and channel words, and the hidden
// apply's outcome recorded in the state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/testing/captured.h"
#include "config/config.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "update/testing/release_site.h"

namespace veq::cli {
namespace {

using ::testing::HasSubstr;
using ::veq::testing::IsOk;

// Feeds channelFrom made-up settings and public status to cover each way it can decide. In
// "settings empty" and "not installed" the public status says beta and must be ignored; the two
// cases without a usable public channel must end in the error.
TEST(UpdateChannel, ChannelFrom) {
  const std::string noRights =
      "can't tell which update channel this computer is on (stable or beta) without administrator rights: run it as "
      "administrator";
  auto cfgWith = [](std::string ch) {
    // The inner lambda keeps its own copy of ch, because it is called long after cfgWith has
    // returned.
    return [ch]() -> Result<config::Config> {
      config::Config c;
      c.UpdateChannel = ch;
      return c;
    };
  };
  // The code matters here, not the text: kNotInstalled leads to stable, while kAccessDenied sends
  // the lookup on to the public status.
  auto cfgErr = [](ErrorCode code) { return [code]() -> Result<config::Config> { return Fail("no", code); }; };
  auto pubWith = [](std::string ch) {
    return [ch]() -> Result<config::Public> {
      config::Public p;
      p.UpdateChannel = ch;
      return p;
    };
  };
  auto pubErr = []() -> Result<config::Public> { return Fail("no public status"); };
  struct Case {
    std::string name;
    std::function<Result<config::Config>()> cfg;
    std::function<Result<config::Public>()> pub;
    std::string want;  // or the error after "!"
  } cases[] = {
      {"settings beta", cfgWith("BETA "), pubWith("stable"), "beta"},
      {"settings empty", cfgWith(""), pubWith("beta"), "stable"},
      {"not installed", cfgErr(codes::kNotInstalled), pubWith("beta"), "stable"},
      {"no rights, public beta", cfgErr(codes::kAccessDenied), pubWith("beta"), "beta"},
      {"no rights, public empty", cfgErr(codes::kAccessDenied), pubWith(""), "!" + noRights},
      {"no rights, no public", cfgErr(codes::kAccessDenied), pubErr, "!" + noRights},
  };
  for (const auto& c : cases) {
    auto got = detail::channelFrom(c.cfg, c.pub);
    // A leading "!" marks a row that expects an error; the rest of the string is the exact
    // message.
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Runs update commands on a machine root with a default config: no channel chosen and automatic
// updates off. The process counts as elevated, so the administrator check passes, and as having no
// terminal, so no question is asked.
class UpdateCommands : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(config::SaveConfig(config::Config{}));
    opts.Version = "v1.0.0";
    opts.Elevated = [] { return true; };
    opts.Terminal = [] { return false; };
    // Always succeeds and counts its calls, so a test can tell whether the service was told.
    opts.ReloadService = [this]() -> Status {
      ++reloads;
      return {};
    };
  }
  testing::Ran veq(std::vector<std::string> args) {
    args.insert(args.begin(), "veq");
    return testing::runCaptured(args, opts);
  }
  Options opts;
  int reloads = 0;
};

// Each row is one command on a fresh config, with the exit code, the number of reloads and both
// settings expected afterwards. "ON" and "BETA" pass because case is ignored, while " on" fails
// because auto doesn't trim. Choosing stable on a fresh config is no change, hence 0 reloads,
// whereas "auto off" reloads even though it was off already.
TEST_F(UpdateCommands, AutoAndChannelWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    int reloads;
    bool autoOn;
    std::string channel;
  } cases[] = {
      {{"update", "auto", "ON"}, 0, "✓ Automatic updates on", 1, true, ""},
      {{"update", "auto", " on"}, 1, "use `veq update auto on` or `veq update auto off`", 0, false, ""},
      {{"update", "auto", "off"}, 0, "✓ Automatic updates off", 1, false, ""},
      {{"update", "channel", "BETA"}, 0, "✓ This PC gets betas now", 1, false, "beta"},
      {{"update", "channel", "stable"}, 0, "✓ Releases only.", 0, false, ""},
      {{"update", "channel", "nightly"}, 1, "use `veq update channel stable` or `veq update channel beta`", 0, false,
       ""},
      {{"update", "channel"}, 0, "Update channel: stable (releases only).", 0, false, ""},
  };
  // An update host makes this a build with an update site. Without the file the first row, turning
  // automatic updates on, would be refused, as the end of this test shows.
  std::filesystem::create_directories(root() + "/test");
  std::ofstream(root() + "/test/build-settings.json") << R"({"updateHost":"updates.example"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Starts each row from the defaults again, so that a row can't pass or fail because of what an
    // earlier one saved.
    ASSERT_TRUE(config::SaveConfig(config::Config{}));
    reloads = 0;
    auto r = veq(c.args);
    EXPECT_EQ(r.code, c.code);
    // The text is compared for the rows that succeed; the failing ones are judged by exit code,
    // reloads and untouched settings.
    if (c.code == 0) {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
    EXPECT_EQ(reloads, c.reloads);
    auto cfg = config::LoadConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->AutoUpdate, c.autoOn);
    EXPECT_EQ(cfg->UpdateChannel, c.channel);
  }
  // A change of channel forgets the newest tag seen on the old one.
  ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
    s.Update = config::UpdateStatus{};
    s.Update->Latest = "v1.2.0";
    return {};
  }));
  ASSERT_EQ(veq({"update", "channel", "beta"}).code, 0);
  EXPECT_EQ(config::LoadState()->Update->Latest, "");

  // A build without an update site can't have automatic updates.
  std::filesystem::remove(root() + "/test/build-settings.json");
  // With --json the error message is part of the captured output, where the check below looks for
  // it.
  auto r = veq({"--json", "update", "auto", "on"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("this build has no update site, so automatic updates can't be turned on"));
  EXPECT_FALSE(config::LoadConfig()->AutoUpdate);
}

// Apply gets a file from a folder that updates don't come from. The exit code alone would go
// unseen in an automatic update, so the refusal must also be found in the state as LastResult.
TEST_F(UpdateCommands, HiddenApplyRecordsItsRefusal) {
  ASSERT_TRUE(platform::MkdirAll("C:\\Users\\Public"));
  ASSERT_TRUE(platform::WriteFile("C:\\Users\\Public\\veq-v1.0.0.exe", "not a release"));
  auto r = veq({"update", "apply", "--file", "C:\\Users\\Public\\veq-v1.0.0.exe", "--from", "v0.9.0"});
  EXPECT_EQ(r.code, 1);
  auto st = config::LoadState();
  ASSERT_TRUE(st && st->Update);
  // The text is checked up to "come from ", since the folder after it depends on the machine root.
  EXPECT_THAT(st->Update->LastResult,
              HasSubstr("update to v1.0.0 failed: refusing to install C:\\Users\\Public\\veq-v1.0.0.exe: updates must "
                        "come from "));
}

// An update that brings the first app owes the one-time app news; one onto an installed app does not.
TEST_F(UpdateCommands, HiddenApplyOwesAppNewsWhenTheAppArrives) {
  using namespace update::testing;
  Keys keys;
  // Writes build settings that go with these keys, so a release signed with them below is accepted
  // by the download and by apply.
  WriteSettings(root(), keys);
  // Operations returns a reference to state shared by the whole process. This copy is put back at
  // the end, so later tests get the real operations again.
  const update::Ops saved = update::Operations();
  auto& ops = update::Operations();
  // Stopping and starting the service do nothing here, and installing the app is a plain file
  // copy, so apply runs its full course without a real service.
  ops.StopService = [] { return Status{}; };
  ops.StartService = [] { return Status{}; };
  ops.InstallAppFile = [](std::string_view file) { return platform::CopyFile(file, paths::InstalledApp()); };
  for (bool appBefore : {false, true}) {
    SCOPED_TRACE(appBefore ? "app before" : "first app");
    // Wipes the state between the rounds; otherwise the "owed" left by the first would still be
    // there in the second, which expects it empty.
    ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
      s = config::State{};
      return {};
    }));
    (void)platform::RemoveFile(paths::InstalledApp());  // absent in the first round
    ASSERT_TRUE(platform::MkdirAll(paths::InstallDir()));
    // In the second round an older app is already in place, and this is the only thing that
    // differs between the two.
    if (appBefore) {
      ASSERT_TRUE(platform::WriteFile(paths::InstalledApp(), "old app"));
    }
    Site site;
    ASSERT_TRUE(site.ok()) << site.server().error();
    // The release holds both the program and the app, signed with the first trusted key. Its tag
    // equals opts.Version, because apply is run by the new version.
    site.Publish("stable", "v1.0.0",
                 {{update::AssetName("v1.0.0"), "program"}, {update::AppAssetName("v1.0.0"), "app v1.0.0"}},
                 keys.Trusted[0]);
    auto ctx = update::Context::WithTimeout(std::chrono::seconds(60));
    auto rel = update::Find(ctx, "stable");
    ASSERT_THAT(rel, IsOk());
    // A real download puts the file where updates must come from. A file written by hand elsewhere
    // would be refused, as in the test above.
    auto file = update::Download(ctx, *rel, update::Dir(), "stable", "v0.9.0");
    ASSERT_THAT(file, IsOk());
    auto r = veq({"update", "apply", "--file", *file, "--from", "v0.9.0"});
    EXPECT_EQ(r.code, 0);
    auto st = config::LoadState();
    ASSERT_TRUE(st && st->Update);
    EXPECT_EQ(st->Update->LastResult, "updated from v0.9.0 to v1.0.0");
    // Only the round without an app owes the news, though both end with the new app installed, as
    // the next check shows.
    EXPECT_EQ(st->AppNews, appBefore ? "" : "owed");
    EXPECT_EQ(*platform::ReadFile(paths::InstalledApp()), "app v1.0.0");
  }
  update::Operations() = saved;
}

}  // namespace
}  // namespace veq::cli
