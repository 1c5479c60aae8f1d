// The companion app started with the person's elevated token, as the service starts it for an
// alert, while the person (unelevated) has planted links and pipes at the names it writes in
// their profile: the app writes nothing through them, and its web runtime runs without the
// elevated rights.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/wts.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/web_runtime.h"
#include "session/session.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace p = veq::platform;

constexpr std::uint32_t kSam = 4243;

std::string slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppWrites : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!testing::RunningAsRoot()) GTEST_SKIP() << "the person's elevated token and their planting need root";
    auto sam = AddPerson("sam", kSam, true);
    ASSERT_TRUE(testing::HostChmod(root(), 0755));
    ASSERT_TRUE(p::SetSessions({{1, sam.sid, p::WtsConnectState::Active, 0, 0, true}}));
    // The web runtime stands in for itself: it tells, in the picture it draws, what rights it had.
    const std::string rt = testing::InstallWebRuntime();
    ASSERT_FALSE(rt.empty());
    ASSERT_TRUE(p::WriteFile(rt + "\\msedgewebview2.exe",
                             "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --screenshot=*) shot=\"${a#--screenshot=}\";; "
                             "esac; done\ngrep '^Cap' /proc/self/status > \"$shot\"\necho '<html>drawn</html>'\n"));
    ASSERT_TRUE(testing::HostChmod(Host(rt + "\\msedgewebview2.exe"), 0755));
    ASSERT_TRUE(p::MkdirAll(paths::InstallDir()));
    const std::string app = Host(paths::InstalledApp());
    fs::copy_file(VEQ_ROD_UDA, app, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(testing::HostChmod(app, 0755));
    // sam's own profile, with the app's usual folders.
    profile_ = Host("C:\\Users\\sam");
    local_ = profile_ + "/AppData/Local";
    fs::create_directories(local_);
    for (const auto& e : fs::recursive_directory_iterator(profile_)) ASSERT_TRUE(testing::HostChown(e.path(), kSam));
    ASSERT_TRUE(testing::HostChown(profile_, kSam));
    // What only root may touch.
    vault_ = root() + "/vault";
    victim_ = vault_ + "/victim";
    ASSERT_TRUE(fs::create_directory(vault_));
    ASSERT_TRUE(testing::HostChmod(vault_, 0700));
    std::ofstream(victim_) << "root only";
    ASSERT_TRUE(testing::HostChmod(victim_, 0600));
  }

  // Runs a function as sam without elevation.
  void asSam(const std::function<void()>& fn) {
    auto child = testing::ForkedChild::Fork([&](testing::ForkedChild&) {
      if (!testing::ForkedChild::BecomeAccount(kSam)) return 1;
      fn();
      return 0;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Wait(), 0);
  }

  // The app as the service starts it for a person with a split token; true once it ended.
  bool runApp() {
    auto launched = session::LaunchApp(paths::InstalledApp(), {"--elevate"});
    EXPECT_FALSE(launched.Err) << launched.Err->message();
    if (launched.Launches.size() != 1) return false;
    EXPECT_EQ(launched.Launches[0].Pick, session::TokenPick::Linked);
    if (!launched.Launches[0].Process) return false;
    auto ended = p::WaitForProcess(*launched.Launches[0].Process, 120s);
    if (ended && *ended) return true;
    (void)p::TerminateProcess(*launched.Launches[0].Process, 1);  // stuck, on a pipe say: it goes with the test
    return false;
  }

  void expectUntouched() {
    EXPECT_EQ(testing::HostMode(victim_) & 07777, 0600u);
    EXPECT_EQ(testing::HostOwner(victim_), 0u);
    EXPECT_EQ(slurp(victim_), "root only");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"victim"}) << "nothing new in the root-only folder";
  }

  std::string profile_, local_, vault_, victim_;
};

TEST_F(AppWrites, ThePersonsLinksAndPipesLeadTheElevatedAppNowhere) {
  struct Case {
    const char* name;
    std::function<void()> plant;  // run as sam
    bool drawn;                   // the app still draws its window
  };
  const std::string veq = local_ + "/VEQ", webview = veq + "/webview";
  std::error_code ec;  // a name already planted is fine
  auto link = [&ec](const std::string& target, const std::string& at) { fs::create_symlink(target, at, ec); };
  auto folder = [&ec](const std::string& at) { fs::create_directory(at, ec); };
  const std::vector<Case> cases = {
      {"nothing planted", [] {}, true},
      {"the app's folder is a link to a root-only folder",
       [&] { link(vault_, veq); },
       false},
      {"its log and its browser folder are links",
       [&] {
         folder(veq);
         link(victim_, veq + "/rod-uda.log");
         link(vault_, webview);
       },
       false},
      {"a pipe at the log, which the failing app writes to",
       [&] {
         folder(veq);
         (void)testing::HostMkfifo(veq + "/rod-uda.log", 0666);
         link(vault_, webview);
       },
       false},
      {"pipes at the page and the log, a link at the picture",
       [&] {
         folder(veq);
         folder(webview);
         (void)testing::HostMkfifo(veq + "/rod-uda.log", 0666);
         (void)testing::HostMkfifo(webview + "/window-1.html", 0666);
         link(vault_, webview + "/window-1.png");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(veq);
    ASSERT_NO_FATAL_FAILURE(asSam(c.plant));
    ASSERT_TRUE(runApp());
    ASSERT_NO_FATAL_FAILURE(expectUntouched());
    if (!c.drawn) continue;
    const std::string log = veq + "/rod-uda.log";
    const std::string said = fs::is_regular_file(fs::symlink_status(log)) ? slurp(log) : "";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(webview + "/window-1.html"))) << said;
    EXPECT_EQ(slurp(webview + "/window-1.html"), "<html>drawn</html>\n");
    // The runtime had none of the elevated rights: no capability at all.
    const std::string caps = slurp(webview + "/window-1.png");
    for (const char* line : {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000", "CapEff:\t0000000000000000",
                             "CapAmb:\t0000000000000000"})
      EXPECT_NE(caps.find(line), std::string::npos) << caps;
  }
}

}  // namespace
}  // namespace veq
