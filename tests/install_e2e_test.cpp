// The install road end to end with the built veq on a fresh machine root: a scripted install, a
// repair that keeps every setting, and an uninstall that puts the machine back.
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "install/app_entry.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;

class InstallE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "installing needs administrator rights (root)";
  }
  void TearDown() override {
    (void)svcctl::Delete();  // a failed run leaves no service process behind
    MachineRootFixture::TearDown();
  }
  nlohmann::json veq(std::vector<std::string> args, std::string* all = nullptr) {
    args.insert(args.begin(), VEQ_BINARY);
    ChildProcess p;
    if (!p.Start(args)) return nullptr;
    std::string last, text;
    for (auto line = p.ReadLine(180s); line; line = p.ReadLine(180s)) {
      text += *line + "\n";
      if (!line->empty()) last = *line;
    }
    (void)p.Wait(60s);
    if (all) *all = text;
    return nlohmann::json::parse(last, nullptr, false);
  }
  // The service's log, for a failure's message.
  static std::string serviceLog() { return "\nservice.log:\n" + platform::ReadFile(paths::LogFile()).value_or("(none)"); }
  // Every file of the machine root with its bytes, but for the records of running processes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root()).string();
      if (rel == "processes" || rel == "locks" || rel == "scm") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) {
        std::ifstream in(it->path(), std::ios::binary);
        out[rel] = std::string((std::istreambuf_iterator<char>(in)), {});
      }
      else if (it->is_directory()) out[rel + "/"] = "";
    }
    return out;
  }
};

// What stays after an uninstall: the machine model's own records, and folders every Windows has that
// the fresh model makes on first use.
bool leftover(const std::string& f) {
  static const char* const kModel[] = {"boot", "broadcasts.log", "etw/", "eventlog/", "keys/", "mutex/",
                                       "oplocks/", "shares/", "wfp/", "auditpolicy.writes",
                                       "drive_c/ProgramData/Microsoft/", "drive_c/Windows/System32/Tasks/"};
  for (const char* m : kModel)
    if (f.starts_with(m)) return true;
  return false;
}

// Every key (as "") and value of a registry hive by its path; write times left out.
void flatten(const nlohmann::json& key, const std::string& at, std::map<std::string, std::string>& out) {
  if (!key.is_object()) return;
  for (const auto& v : key.value("values", nlohmann::json::array()))
    out[at + ":" + v.value("name", "")] = v.value("data", nlohmann::json()).dump();
  for (const auto& k : key.value("keys", nlohmann::json::array())) {
    const std::string path = at + "\\" + k.value("name", "");
    out[path] = "";
    flatten(k, path, out);
  }
}

// Keys every Windows has, which the fresh model makes on first use.
bool standardKey(const std::string& path) {
  return path.ends_with("\\SOFTWARE\\Classes") || path.ends_with("\\SOFTWARE\\Classes\\AppUserModelId") ||
         path.ends_with("\\CurrentVersion\\Uninstall");
}

TEST_F(InstallE2E, InstallRepairAndUninstallOnAFreshMachine) {
  AddPerson("alex", 1000);
  ASSERT_TRUE(winsec::SetFileSystemAudit(0));
  const auto before = files();

  std::string out;
  auto r = veq({"install", "--yes", "--user", "alex", "--json"}, &out);
  ASSERT_TRUE(r.is_object() && r["ok"] == true) << out << serviceLog();
  auto cfg = config::LoadConfig();
  ASSERT_TRUE(cfg);
  const std::string settingsBytes = platform::ReadFile(paths::ConfigFile()).value_or("");
  EXPECT_EQ(cfg->Version, 7);
  EXPECT_TRUE(config::LoadSecrets());
  EXPECT_EQ(winsec::FileSystemAudit().value_or(0) & 1u, 1u);
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->AuditOriginal, 0u);
  EXPECT_GE(st->Baits.size(), 5u);
  EXPECT_EQ(svcctl::Status().state, "running");
  EXPECT_TRUE(platform::Exists(paths::InstalledCLI()));
  EXPECT_TRUE(platform::Exists(paths::InstalledService()));
  auto path = platform::RegGetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "Path");
  ASSERT_TRUE(path);
  EXPECT_NE(path->find(paths::InstallDir()), std::string::npos);
  EXPECT_TRUE(platform::RegGetString("HKLM\\" + std::string(install::kUninstallKey), "DisplayName"));

  // A repair keeps every setting as it was.
  r = veq({"install", "--yes", "--keep-settings", "--user", "alex", "--json"}, &out);
  ASSERT_TRUE(r.is_object() && r["ok"] == true) << out << serviceLog();
  EXPECT_EQ(platform::ReadFile(paths::ConfigFile()).value_or(""), settingsBytes);

  r = veq({"uninstall", "--yes", "--purge", "--json"}, &out);
  ASSERT_TRUE(r.is_object() && r["ok"] == true) << out << serviceLog();
  EXPECT_EQ(svcctl::Status().state, "not installed");
  EXPECT_FALSE(platform::Exists(paths::DataDir()));
  EXPECT_FALSE(platform::Exists(paths::InstallDir()));
  EXPECT_EQ(winsec::FileSystemAudit().value_or(9), 0u);
  const auto after = files();
  for (const auto& [f, bytes] : after)
    if (!before.contains(f) && !leftover(f)) ADD_FAILURE() << "left behind: " << f;
  for (const auto& [f, bytes] : before) {
    auto it = after.find(f);
    if (it == after.end()) {
      ADD_FAILURE() << "gone: " << f;
    } else if (f.starts_with("registry/")) {
      std::map<std::string, std::string> was, is;
      flatten(nlohmann::json::parse(bytes, nullptr, false), "", was);
      flatten(nlohmann::json::parse(it->second, nullptr, false), "", is);
      for (const auto& [k, v] : is)
        if ((!was.contains(k) && !standardKey(k)) || (was.contains(k) && was[k] != v))
          ADD_FAILURE() << f << ": left " << k << " = " << v;
      for (const auto& [k, v] : was)
        if (!is.contains(k)) ADD_FAILURE() << f << ": gone " << k;
    } else if (f == "auditpolicy.json") {
      // Every subcategory has a setting: one the file does not name is "no auditing", so a
      // setting put back to 0 is the one the machine had.
      auto was = nlohmann::json::parse(bytes, nullptr, false), is = nlohmann::json::parse(it->second, nullptr, false);
      ASSERT_TRUE(was.is_object() && is.is_object()) << it->second;
      for (const auto* side : {&was, &is})
        for (const auto& [k, v] : side->items())
          if (was.value(k, 0u) != is.value(k, 0u)) ADD_FAILURE() << f << ": " << k << " was " << was.value(k, 0u);
    } else if (it->second != bytes && !leftover(f)) {
      ADD_FAILURE() << "changed: " << f;
    }
  }
}

}  // namespace
}  // namespace veq
