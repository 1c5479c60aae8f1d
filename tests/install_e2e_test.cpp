// The install road end to end with the built veq on a fresh machine root: a scripted install, a
// repair that keeps every setting, and an uninstall that puts the machine back; on a console (tmux),
// the wizard left with ctrl+c and the status dashboard of the installed service.
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "base/strings.h"
#include "base/timex.h"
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
#include "ui/testing/tmux.h"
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


// The console tests below drive the built veq inside tmux.
class OnAConsole : public InstallE2E {
 protected:
  void SetUp() override {
    InstallE2E::SetUp();
    if (IsSkipped()) return;
    if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
  }
  // The command line that runs veq on this machine root, in true colour.
  std::string veqLine(std::string_view args) const {
    return fmt::format("env TERM=xterm-256color COLORTERM=truecolor VEQ_MACHINE_ROOT={} {} {}", root(), VEQ_BINARY,
                       args);
  }
};

// The screen's lines, each cut into its characters (every one a column wide here).
std::vector<std::vector<std::string>> cells(const std::string& screen) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : str::Split(screen, "\n")) {
    std::vector<std::string> row;
    for (std::size_t i = 0; i < line.size(); i++) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80 && !row.empty()) row.back() += line[i];
      else row.emplace_back(1, line[i]);
    }
    while (!row.empty() && row.back() == " ") row.pop_back();
    out.push_back(std::move(row));
  }
  return out;
}

// Every frame on the screen closed and straight: below each top edge the sides stand in the
// corners' columns down to that frame's bottom edge. Gives the number of frames side by side on
// the first top edge (0: none) and what is wrong.
int frames(const std::string& screen, std::vector<std::string>& faults) {
  const auto g = cells(screen);
  auto at = [&](std::size_t r, std::size_t c) { return c < g[r].size() ? g[r][c] : std::string(" "); };
  int first = 0;
  for (std::size_t r = 0; r < g.size(); r++) {
    std::vector<std::size_t> left, right;
    for (std::size_t c = 0; c < g[r].size(); c++) {
      if (g[r][c] == "╭") left.push_back(c);
      if (g[r][c] == "╮") right.push_back(c);
    }
    if (left.empty() && right.empty()) continue;
    if (first == 0) first = static_cast<int>(left.size());
    if (left.size() != right.size()) {
      faults.push_back(fmt::format("row {}: a top corner without its pair", r));
      continue;
    }
    for (std::size_t i = 0; i < left.size(); i++) {
      std::size_t b = r + 1;
      while (b < g.size() && at(b, left[i]) == "│" && at(b, right[i]) == "│") ++b;
      if (b == g.size() || at(b, left[i]) != "╰" || at(b, right[i]) != "╯")
        faults.push_back(fmt::format("the frame at row {} column {} is not closed at row {}", r, left[i], b));
    }
  }
  return first;
}

int framesSideBySide(const std::string& screen) {
  std::vector<std::string> faults;
  const int n = frames(screen, faults);
  return faults.empty() ? n : -1;
}

std::size_t widest(const std::string& screen) {
  std::size_t w = 0;
  for (const auto& row : cells(screen)) w = std::max(w, row.size());
  return w;
}

TEST_F(OnAConsole, CtrlCInTheWizardChangesNothing) {
  AddPerson("alex", 1000);
  const auto before = files();
  ui::testing::Tmux t(100, 40);
  ASSERT_TRUE(t.Started());
  t.Run(veqLine("install --user alex") + "; echo \"ex\"\"it=$?\"");  // the line typed doesn't hold "exit="
  ASSERT_TRUE(t.WaitFor("Let's set up your tripwires", 120s)) << t.Screen();
  t.Keys({"C-c"});
  ASSERT_TRUE(t.WaitFor("exit=", 60s)) << t.Screen();
  const std::string s = t.Screen();
  EXPECT_NE(s.find("Cancelled. Nothing was changed.\n"), std::string::npos) << s;
  EXPECT_NE(s.find("exit=0"), std::string::npos) << s;
  // The machine root as it was, but for the model's own records.
  const auto after = files();
  for (const auto& [f, bytes] : after)
    if (!leftover(f) && (!before.contains(f) || before.at(f) != bytes)) ADD_FAILURE() << "changed: " << f;
  for (const auto& [f, bytes] : before)
    if (!after.contains(f)) ADD_FAILURE() << "gone: " << f;
}

TEST_F(OnAConsole, TheDashboardAndAnAlertAt80120And200Columns) {
  AddPerson("alex", 1000);
  std::string out;
  auto r = veq({"install", "--yes", "--user", "alex", "--json"}, &out);
  ASSERT_TRUE(r.is_object() && r["ok"] == true) << out << serviceLog();
  alerts::Alert a;
  a.ID = alerts::NewID(Now());
  a.Time = Now();
  a.Kind = "read";
  a.Tier = "critical";
  a.Title = "Possible stealer read your browser passwords";
  a.Summary = "FreeRobux.exe opened a decoy Chrome profile.";
  a.Status = "open";
  a.Baits.push_back({.ID = "chrome-profile",
                     .Name = "Chrome passwords",
                     .Path = R"(C:\Users\alex\AppData\Local\Google\Chrome\User Data\Default\Login Data)",
                     .Access = "read",
                     .Time = Now()});
  a.Process = alerts::Process{.PID = 4242, .Image = R"(C:\Users\alex\Downloads\FreeRobux.exe)",
                              .CommandLine = R"("C:\Users\alex\Downloads\FreeRobux.exe" --silent)"};
  ASSERT_TRUE(alerts::Save(a));

  for (int cols : {80, 120, 200}) {
    SCOPED_TRACE(cols);
    ui::testing::Tmux t(cols, 60);
    ASSERT_TRUE(t.Started());
    t.Run("echo before-the-page-$((1+1))");
    ASSERT_TRUE(t.WaitFor("before-the-page-2")) << t.Screen();
    t.Run(veqLine(""));
    ASSERT_TRUE(t.WaitFor("Recent alerts", 120s)) << t.Screen();
    ASSERT_TRUE(t.WaitFor("FreeRobux.exe", 30s)) << t.Screen();
    std::string s = t.Screen();
    EXPECT_EQ(t.Format("#{alternate_on}"), "1");
    EXPECT_NE(s.find("● Protected"), std::string::npos) << s;
    std::vector<std::string> faults;
    EXPECT_EQ(frames(s, faults), 2) << "the two cards side by side\n" << s;
    EXPECT_TRUE(faults.empty()) << str::Join(faults, "\n") << "\n" << s;
    EXPECT_LE(widest(s), static_cast<std::size_t>(cols)) << "the page takes the console's width, no more\n" << s;
    const std::string coloured = t.Screen(true);
    EXPECT_NE(coloured.find("38;2;123;216;143m"), std::string::npos) << "the OK colour";
    EXPECT_NE(coloured.find("38;2;59;66;82m╭"), std::string::npos) << "the cards' frame colour";

    // Narrower than 70 columns the cards stack, each frame still closed.
    t.Resize(60, 60);
    ASSERT_TRUE(veq::testing::WaitFor([&] { return framesSideBySide(t.Screen()) == 1; }, 60s)) << t.Screen();
    EXPECT_LE(widest(t.Screen()), 60u) << t.Screen();
    t.Resize(cols, 60);
    ASSERT_TRUE(veq::testing::WaitFor([&] { return framesSideBySide(t.Screen()) == 2; }, 60s)) << t.Screen();

    t.Keys({"r"});
    t.Keys({"q"});
    ASSERT_TRUE(t.WaitForShell()) << t.Screen();
    s = t.Screen();
    EXPECT_EQ(t.Format("#{alternate_on}"), "0");
    EXPECT_NE(s.find("before-the-page-2"), std::string::npos) << "the screen and its scroll-back are back\n" << s;
    EXPECT_EQ(s.find("Recent alerts"), std::string::npos) << s;

    if (cols == 120) continue;
    t.Run("clear; " + veqLine("alerts show " + a.ID.substr(a.ID.size() - 4)));
    ASSERT_TRUE(t.WaitForShell()) << t.Screen();
    ASSERT_TRUE(t.WaitFor("FreeRobux.exe")) << t.Screen();
    s = t.Screen();
    EXPECT_NE(s.find("Possible stealer read your browser passwords"), std::string::npos) << s;
    EXPECT_LE(widest(s), static_cast<std::size_t>(std::min(cols, 100))) << s;
    faults.clear();
    (void)frames(s, faults);
    EXPECT_TRUE(faults.empty()) << str::Join(faults, "\n") << "\n" << s;
  }
}


// The recommended road with the keys a person presses, at each width: Not now for the phone, no
// block lists (the test machine has no internet), the live steps, the done card with its frame
// closed and within the screen, Not now for the safe test. A real uninstall clears the machine for
// the next width; the last one ends with an uninstall that asks with No first.
TEST_F(OnAConsole, TheWizardsRecommendedRoadToTheDoneCard) {
  AddPerson("alex", 1000);
  const int widths[] = {80, 200, 120};
  for (int cols : widths) {
    SCOPED_TRACE(cols);
    ui::testing::Tmux t(cols, 70);
    ASSERT_TRUE(t.Started());
    t.Run(veqLine("install --user alex") + "; echo \"ex\"\"it=$?\"");
    struct Page {
      std::string shows;
      std::vector<std::string> keys;
    } const pages[] = {
        {"┃  › Recommended", {"Enter"}},
        {"┃  › Not now", {"Enter"}},
        {"┃  Detect clippers?", {"Enter"}},
        {"┃  Detect hidden crypto miners?", {"Enter"}},
        {"┃  › ✓ Malware, phishing & scams", {"Space", "Down", "Space"}},
        {"┃  › · Ads & trackers", {"Enter"}},
        {"┃  Keep Vequell up to date automatically?", {"Enter"}},
        {"┃  Install Vequell?", {"Enter"}},
    };
    for (const auto& p : pages) {
      ASSERT_TRUE(t.WaitFor(p.shows, 120s)) << p.shows << "\n" << t.Screen();
      t.Keys(p.keys);
    }
    ASSERT_TRUE(t.WaitFor("Want to see it catch something?", 300s)) << t.Screen() << serviceLog();
    std::string s = t.Screen();
    EXPECT_NE(s.find("You're protected."), std::string::npos) << s;
    EXPECT_NE(s.find("✓ Planting baits"), std::string::npos) << s;
    EXPECT_NE(s.find("✓ Starting the background service"), std::string::npos) << s;
    std::vector<std::string> faults;
    EXPECT_EQ(frames(s, faults), 1) << "the done card's frame\n" << s;
    EXPECT_TRUE(faults.empty()) << str::Join(faults, "\n") << "\n" << s;
    EXPECT_LE(widest(s), static_cast<std::size_t>(cols)) << s;
    EXPECT_EQ(svcctl::Status().state, "running");
    t.Keys({"n"});
    ASSERT_TRUE(t.WaitFor("exit=", 60s)) << t.Screen();
    s = t.Screen();
    EXPECT_NE(s.find("Any time: veq test"), std::string::npos) << s;
    EXPECT_NE(s.find("exit=0"), std::string::npos) << s;
    auto cfg = config::LoadConfig();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->RazAriraz.Categories.empty());

    if (cols != widths[std::size(widths) - 1]) {
      std::string out;
      auto r = veq({"uninstall", "--yes", "--purge", "--json"}, &out);
      ASSERT_TRUE(r.is_object() && r["ok"] == true) << out << serviceLog();
      continue;
    }
    // Uninstalling asks first, and a plain Enter is "No".
    t.Run("clear; " + veqLine("uninstall") + "; echo \"ex\"\"it=$?\"");
    ASSERT_TRUE(t.WaitFor("Uninstall? [y/N]", 60s)) << t.Screen();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor("exit=", 60s)) << t.Screen();
    s = t.Screen();
    EXPECT_NE(s.find("Cancelled. Nothing was changed."), std::string::npos) << s;
    EXPECT_NE(s.find("exit=0"), std::string::npos) << s;
    EXPECT_EQ(svcctl::Status().state, "running");
    EXPECT_TRUE(platform::Exists(paths::InstalledCLI()));
  }
}

}  // namespace
}  // namespace veq
