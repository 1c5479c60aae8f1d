// The recorders in a real `veq service run`: their health lines as the running service writes them
// into the public status, and a live program of the person's (neither root nor signed) that opens
// the person's real saved passwords before it reads a bait: the catch's autopsy says the flight
// recorder saw it.
#include <filesystem>
#include <map>
#include <fstream>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "config/config.h"
#include "config/secrets.h"
#include "install/sync.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/open_folder.h"
#include "procinfo/procinfo.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr std::uint32_t kPersonUid = 1000;
constexpr std::string_view kProfile = R"(C:\Users\alex\AppData\Local)";
const std::string kLoginData = std::string(kProfile) + R"(\Google\Chrome\User Data\Default\Login Data)";

class RecordersE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the service and the person's processes need root";
  }

  // The person alex with the default baits and a Chrome profile of theirs; the host paths of the
  // audited baits.
  std::vector<std::string> plant(bool recorders) {
    std::filesystem::permissions(root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    auto a = AddPerson("alex", kPersonUid);
    const std::string chrome = Host(R"(C:\Program Files\Google\Chrome\Application\chrome.exe)");
    std::filesystem::create_directories(std::filesystem::path(chrome).parent_path());
    std::ofstream(chrome, std::ios::binary) << "MZ";
    own(std::string(kProfile) + R"(\Google\Chrome\User Data\Local State)", R"({"profile":{"info_cache":{"Default":{}}}})");
    own(kLoginData, std::string("SQLite format 3\0", 16) + "logins: alex@example.org hunter2");
    auto who = people::Lookup(a.sid.str());
    EXPECT_THAT(who, IsOk());
    config::Config cfg = install::RecommendedSettings(*who);
    cfg.NoRecorder = !recorders;
    EXPECT_TRUE(config::SaveConfig(cfg));
    auto said = install::SyncBaits(cfg);
    EXPECT_THAT(said, IsOk());
    EXPECT_TRUE(winsec::EnsureFileSystemAudit());
    std::vector<std::string> files;
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files)
        if (f.Audit && b.Status != "retired") files.push_back(Host(f.Path));
    return files;
  }
  // The person's own file: every folder from the profile down, and the file.
  void own(const std::string& winPath, const std::string& content) {
    const std::string host = Host(winPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << content;
    for (auto p = std::filesystem::path(host); p.string().size() >= Host(std::string(kProfile)).size(); p = p.parent_path())
      (void)testing::HostChown(p.string(), kPersonUid);
  }

  bool startListening(ChildProcess& service) {
    if (!service.Start({VEQ_BINARY, "service", "run", "--console"})) return false;
    for (auto line = service.ReadLine(60s); line; line = service.ReadLine(60s))
      if (line->find("watching Security log for bait access") != std::string::npos) return true;
    return false;
  }

  // The recorders' lines of the public status once both the flight recorder's and (when it is on)
  // the network record's are there.
  std::map<std::string, config::HealthItem> healthLines(bool recorders) {
    std::map<std::string, config::HealthItem> got;
    (void)WaitFor(
        [&] {
          got.clear();
          auto pub = config::LoadPublic();
          if (pub)
            for (const auto& h : pub->Health)
              if (h.Name == "Flight recorder" || h.Name == "Network record") got[h.Name] = h;
          return got.contains("Flight recorder") && (!recorders || got.contains("Network record"));
        },
        120s);
    return got;
  }

  std::string logText() { return platform::ReadFile(paths::LogFile()).value_or(""); }

  testing::OpenFolder programs_;
};

TEST_F(RecordersE2E, HealthLinesInTheStatusAndAPersonsOpenOfTheRealStoreInTheAutopsy) {
  auto baits = plant(true);
  ASSERT_FALSE(baits.empty());
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();

  auto lines = healthLines(true);
  ASSERT_TRUE(lines.contains("Flight recorder")) << logText();
  ASSERT_TRUE(lines.contains("Network record")) << logText();
  const auto& flight = lines["Flight recorder"];
  EXPECT_TRUE(flight.OK) << flight.Detail;
  EXPECT_TRUE(flight.Detail.starts_with("on, watching ")) << flight.Detail;
  EXPECT_EQ(flight.Detail.find("watching 0 "), std::string::npos) << flight.Detail;
  EXPECT_NE(flight.Detail.find("(it never alerts on its own)"), std::string::npos) << flight.Detail;
  const auto& net = lines["Network record"];
  EXPECT_TRUE(net.OK) << net.Detail;
  EXPECT_TRUE(net.Detail.starts_with("on since ")) << net.Detail;

  // The person's live program, neither root nor signed: their saved passwords, then a bait.
  const std::string reader = programs_.host() + "/reader";
  std::filesystem::copy_file(VEQ_PROC_CHILD, reader);
  std::filesystem::permissions(reader, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  ChildProcess opener;
  ASSERT_TRUE(opener.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", reader, "opener",
                            Host(kLoginData)}));
  ASSERT_TRUE(opener.ReadLine(30s).has_value());
  std::ifstream status("/proc/" + std::to_string(opener.pid()) + "/status");
  std::string uidLine;
  for (std::string l; std::getline(status, l);)
    if (l.starts_with("Uid:")) uidLine = l;
  EXPECT_EQ(uidLine, "Uid:\t1000\t1000\t1000\t1000") << "the live program is the person's, not root's";
  ASSERT_TRUE(opener.WriteLine("readboth " + baits.front()));
  ASSERT_TRUE(opener.WriteLine("go"));

  std::optional<alerts::Alert> caught;
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& a : alerts::List(10).value_or(std::vector<alerts::Alert>{}))
          if (a.Process && a.Process->PID == opener.pid() && a.Autopsy && !a.Autopsy->Finished.IsZero()) caught = a;
        return caught.has_value();
      },
      180s));
  ASSERT_TRUE(caught) << logText();
  bool seen = false;
  for (const auto& r : caught->Autopsy->Reads)
    seen = seen || (r.Path == kLoginData && r.How == "the flight recorder saw it open it");
  EXPECT_TRUE(seen) << jsonx::Marshal(caught->Autopsy->Reads, 2);
}

// Switched off, the flight recorder's line says so and how to turn it on, and the network record
// has no line of its own.
TEST_F(RecordersE2E, OffTheStatusSaysSoAndHowToTurnThemOn) {
  ASSERT_FALSE(plant(false).empty());
  ChildProcess service;
  ASSERT_TRUE(startListening(service)) << logText();
  auto lines = healthLines(false);
  ASSERT_TRUE(lines.contains("Flight recorder")) << logText();
  EXPECT_TRUE(lines["Flight recorder"].Detail.starts_with("off (turn it on ")) << lines["Flight recorder"].Detail;
  EXPECT_FALSE(lines.contains("Network record"));
}

}  // namespace
}  // namespace veq
