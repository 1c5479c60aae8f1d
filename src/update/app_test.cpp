/*
 * Tests the app keeper and the backup pair against a local release site, with file work done under
 * a test machine root. The fixture replaces the shared Operations with lambdas that count
 * questions and record installs, and puts the saved ones back afterwards. Run drives KeepApp
 * through a wait function that returns at once, so hours of back-off are checked as a list of
 * texts. Publish decides what the site lists and which bytes it really serves.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fmtx.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "update/internal.h"
#include "update/testing/release_site.h"

namespace veq::update {
namespace {

using namespace update::testing;
using ::veq::testing::IsOk;

const std::string kDir = "C:\\veq\\updates";
const std::string kApp = "C:\\veq\\rod-uda.exe";

// A failed read becomes a visible marker, so one comparison covers both content and absence.
std::string Read(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : "<absent>";
}

// The keeper over the loopback update host, with a clock that only records the waits asked for.
class Keeper : public ::veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    WriteSettings(root(), keys_);
    site_ = std::make_unique<Site>();
    ASSERT_TRUE(site_->ok()) << site_->server().error();
    saved_ = Operations();
    auto& ops = Operations();
    ops.UpdatesDir = [] { return kDir; };
    ops.InstalledApp = [] { return kApp; };
    // The hook runs before the answer is given, so a test can change the disk between the two
    // times ensureApp asks.
    ops.AppWanted = [this] {
      ++wantedAsked_;
      if (onWanted_) onWanted_(wantedAsked_);
      return wanted_;
    };
    ops.InstallAppFile = [this](std::string_view file) -> Status {
      installs_.emplace_back(file);
      return platform::CopyFile(file, kApp);
    };
    ASSERT_TRUE(platform::MkdirAll("C:\\veq"));
  }
  // The replaced operations capture this fixture, so they have to be put back before it goes away.
  void TearDown() override {
    Operations() = saved_;
    site_.reset();
    MachineRootFixture::TearDown();
  }
  // Runs the keeper until `passes` waits were asked for; `beforeWait` sees each wait's index.
  void Run(std::string_view version, std::size_t passes, const std::function<void(std::size_t)>& beforeWait = {}) {
    KeepApp(
        {}, version, [this](std::string_view l) { logged_.emplace_back(l); }, [this] { ++after_; },
        [&](std::stop_token, std::chrono::nanoseconds d) {
          waits_.push_back(FormatDuration(d));
          if (beforeWait) beforeWait(waits_.size());
          return waits_.size() <= passes;
        });
  }
  // The release is published with the standard bytes first. Other bytes then replace just the
  // served file, so the listed checksum no longer matches and the download must be rejected.
  void Publish(bool withApp, std::string appBytes = "app v1.0.0") {
    std::map<std::string, std::string> files{{AssetName("v1.0.0"), "program"}};
    if (withApp) files[AppAssetName("v1.0.0")] = "app v1.0.0";
    site_->PublishFiles("v1.0.0", files, keys_.Trusted[0]);
    if (appBytes != "app v1.0.0") site_->Serve("/releases/v1.0.0/" + AppAssetName("v1.0.0"), appBytes);
  }

  Keys keys_;
  std::unique_ptr<Site> site_;
  Ops saved_;
  bool wanted_ = true;
  int wantedAsked_ = 0;
  std::function<void(int)> onWanted_;
  std::vector<std::string> waits_, logged_, installs_;
  int after_ = 0;
};

TEST_F(Keeper, BacksOffOneToTwentyFourHoursAndResetsOnSuccess) {
  Publish(true, "app v1.0.1");  // not the signed bytes
  // Seven failures, then the right bytes are served before the eighth pass.
  Run("v1.0.0", 9, [&](std::size_t i) {
    // Wait 8 comes before pass 8, so the passes 1 to 7 fail and this one is the first to get
    // matching bytes.
    if (i == 8) site_->Serve("/releases/v1.0.0/" + AppAssetName("v1.0.0"), "app v1.0.0");
  });
  // The first entry is the opening delay. Seven failures give 1, 2, 4, 8, 16, 24 and 24 hours,
  // then the success on pass 8 and the idle pass 9 give 1 hour each: ten waits for nine passes.
  EXPECT_EQ(waits_, (std::vector<std::string>{"2m0s", "1h0m0s", "2h0m0s", "4h0m0s", "8h0m0s", "16h0m0s", "24h0m0s",
                                              "24h0m0s", "1h0m0s", "1h0m0s"}));
  // Seven failures and one install make eight lines; the ninth pass finds the app in place and
  // logs nothing.
  ASSERT_EQ(logged_.size(), 8u);
  EXPECT_EQ(logged_[0], "app: fetching the VEQ app of v1.0.0: " + AppAssetName("v1.0.0") +
                            ": checksum mismatch, not installing (next try in 1h0m0s)");
  EXPECT_EQ(logged_[7], "app: installed the VEQ app of v1.0.0 (signature and checksum verified)");
  EXPECT_EQ(Read(kApp), "app v1.0.0");
  EXPECT_EQ(after_, 1);
  // Installed: the later passes leave it alone, and the waiting file is gone.
  EXPECT_EQ(installs_, (std::vector<std::string>{kDir + "\\veq-v1.0.0.app.exe"}));
  EXPECT_FALSE(platform::Exists(kDir + "\\veq-v1.0.0.app.exe"));
}

// Both idle cases go on waiting an hour at a time, because the setting may change. The release
// without an app records the opening wait alone, since KeepApp returns after that pass.
TEST_F(Keeper, PassesThatDoNothing) {
  struct Case {
    std::string name;
    std::string version;
    bool wanted;
    bool listed;
    std::vector<std::string> waits;  // a keeper that stops for good asks for no more
  } cases[] = {
      {"switched off", "v1.0.0", false, true, {"2m0s", "1h0m0s", "1h0m0s"}},
      {"development build", "dev", true, true, {"2m0s", "1h0m0s", "1h0m0s"}},
      {"release without an app", "v1.0.0", true, false, {"2m0s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run counts passes by the size of waits_, so leftovers from the previous case would end this
    // one early.
    waits_.clear();
    logged_.clear();
    wanted_ = c.wanted;
    Publish(c.listed);
    Run(c.version, 2);
    EXPECT_EQ(waits_, c.waits);
    EXPECT_TRUE(logged_.empty()) << logged_.front();
    EXPECT_TRUE(installs_.empty());
    EXPECT_EQ(Read(kApp), "<absent>");
  }
}

TEST_F(Keeper, AnAppThatAppearedMeanwhileIsLeftAlone) {
  Publish(true);
  // The second look, after the download, finds someone else's app in place.
  onWanted_ = [](int asked) {
    // ensureApp asks once before the download and once after it. The second time it asks before
    // looking for the file, so the app written here is already seen by that look.
    if (asked == 2) {
      ASSERT_TRUE(platform::WriteFile(kApp, "their app"));
    }
  };
  auto got = ensureApp(Context::WithTimeout(std::chrono::seconds(60)), "v1.0.0", kDir);
  ASSERT_THAT(got, IsOk());
  // False rather than an error: finding another app is a normal end, and the download is dropped
  // without calling the installer.
  EXPECT_FALSE(*got);
  EXPECT_EQ(Read(kApp), "their app");
  EXPECT_TRUE(installs_.empty());
  EXPECT_FALSE(platform::Exists(kDir + "\\veq-v1.0.0.app.exe"));
  // AppArrives needs the app to be both wanted and absent; the lines below change one condition at
  // a time.
  EXPECT_FALSE(AppArrives());
  ASSERT_TRUE(platform::RemoveFile(kApp));
  EXPECT_TRUE(AppArrives());
  wanted_ = false;
  EXPECT_FALSE(AppArrives());
}

TEST_F(Keeper, BackupAndRestore) {
  const std::string backup = kDir + "\\rollback-app.exe";
  ASSERT_TRUE(platform::MkdirAll(kDir));
  ASSERT_TRUE(platform::WriteFile(backup, "stale"));
  // The fixture leaves this operation alone, so the test supplies a real copy that backupApp and
  // restoreApp both go through.
  Operations().CopyFile = [](std::string_view from, std::string_view to) { return platform::CopyFile(from, to); };
  // No app: the stale backup goes, and nothing is made.
  auto had = backupApp(backup);
  ASSERT_TRUE(had);
  EXPECT_FALSE(*had);
  // A backup left from an earlier update must not survive a run that found no app, or it could be
  // taken for a current one.
  EXPECT_FALSE(platform::Exists(backup));
  ASSERT_TRUE(platform::WriteFile(kApp, "old app"));
  had = backupApp(backup);
  ASSERT_TRUE(had);
  EXPECT_TRUE(*had);
  ASSERT_TRUE(platform::WriteFile(kApp, "new app"));
  // With hadApp true the backup overwrites the newer app in place.
  ASSERT_TRUE(restoreApp(backup, true));
  EXPECT_EQ(Read(kApp), "old app");
  ASSERT_TRUE(restoreApp(backup, false));  // there was none: the one in place goes aside and away
  EXPECT_EQ(Read(kApp), "<absent>");
  // With no app before and none now, restoring must succeed without trying to rename a file that
  // isn't there.
  ASSERT_TRUE(restoreApp(backup, false));  // none before, none now
}

}  // namespace
}  // namespace veq::update
