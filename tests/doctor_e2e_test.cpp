// `veq doctor` end to end with the built veq on a fresh machine root: a broken install repaired by
// `--fix` and then found clean, and the rows as a person sees them on a real terminal.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/config.h"
#include "minertrap/pools.h"
#include "minertrap/redirect.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "procinfo/procinfo.h"
#include "razariraz/engage.h"
#include "svcctl/svcctl.h"
#include "ui/testing/tmux.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

class DoctorE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the doctor needs administrator rights (root)";
  }
  void TearDown() override {
    (void)svcctl::Delete();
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
  static std::string serviceLog() { return "\nservice.log:\n" + platform::ReadFile(paths::LogFile()).value_or("(none)"); }
  static bool minerComplete() {
    auto have = minertrap::Installed();
    return have && *have == minertrap::Expected();
  }
};

TEST_F(DoctorE2E, FixRepairsABrokenInstallAndThenNothingIsWrong) {
  AddPerson("alex", 1000);
  // The fresh model has the policies key every Windows has, which the Defender watch audits.
  // The pool list comes from beside the program, as the build ships it: over 25 pools, two rules.
  std::string out;
  auto r = veq({"install", "--yes", "--user", "alex", "--miners", "--json"}, &out);
  ASSERT_TRUE(r.is_object() && r["ok"] == true) << out << serviceLog();
  auto pools = minertrap::LoadPools();
  ASSERT_THAT(pools, IsOk()) << serviceLog();
  ASSERT_EQ(minertrap::Expected(), 2u);
  ASSERT_TRUE(WaitFor(minerComplete, 120s)) << serviceLog();

  // The service stopped and set to run another program, a miner rule gone, and RazAriraz (off)
  // with its rule left behind.
  ASSERT_TRUE(svcctl::Stop());
  {
    auto scm = platform::OpenSCManager(platform::kScManagerAllAccess);
    ASSERT_TRUE(scm);
    auto svc = platform::OpenService(*scm, svcctl::kServiceName, platform::kServiceAllAccess);
    ASSERT_TRUE(svc);
    auto c = platform::QueryServiceConfig(*svc);
    ASSERT_TRUE(c);
    c->binaryPathName = "\"C:\\Windows\\System32\\svchost.exe\" -k other";
    ASSERT_TRUE(platform::ChangeServiceConfig(*svc, *c));
  }
  ASSERT_EQ(svcctl::Program().value_or(""), "C:\\Windows\\System32\\svchost.exe");
  ASSERT_TRUE(platform::RegDeleteTree(std::string(razariraz::kLocalRules) + "\\" + minertrap::RuleKeyName(1)));
  ASSERT_FALSE(minerComplete());
  auto engaged = razariraz::SystemDNS().Engage({*platform::IpAddr::Parse("192.0.2.53")});
  ASSERT_FALSE(engaged.err) << engaged.err->message();
  ASSERT_TRUE(razariraz::SystemDNS().Engaged().present);

  auto before = veq({"doctor", "--json"}, &out);
  // Protection is off: the doctor says so in its outcome, not only in its rows.
  ASSERT_TRUE(before.is_object() && before["ok"] == false) << out;
  EXPECT_TRUE(before.value("message", "").ends_with("2 problem(s): VEQ isn't fully protecting this PC")) << out;
  std::map<std::string, std::string> levels;
  for (const auto& c : before["details"]["checks"]) levels[c["name"]] = c["level"];
  EXPECT_EQ(levels["Service program"], "problem") << before.dump(1);
  EXPECT_EQ(levels["Service"], "problem");
  EXPECT_EQ(levels["Miner trap"], "warning");
  EXPECT_EQ(levels["RazAriraz"], "warning");

  auto fixed = veq({"doctor", "--fix", "--json"}, &out);
  ASSERT_TRUE(fixed.is_object() && fixed["ok"] == true) << out;
  const auto lines = fixed["details"]["fixed"].get<std::vector<std::string>>();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("file auditing is on")) << fixed.dump(1);
  EXPECT_TRUE(has("put the miner trap's redirect back")) << fixed.dump(1);
  EXPECT_TRUE(has("took out the DNS setting RazAriraz left")) << fixed.dump(1);
  EXPECT_TRUE(has("set the service back to " + paths::InstalledService() + " (it ran C:\\Windows\\System32\\svchost.exe)"))
      << fixed.dump(1);
  EXPECT_EQ(lines.back(), "service started") << fixed.dump(1);
  EXPECT_EQ(svcctl::Status().state, "running") << serviceLog();
  EXPECT_TRUE(paths::Same(svcctl::Program().value_or(""), paths::InstalledService()));
  EXPECT_FALSE(razariraz::SystemDNS().Engaged().present);
  EXPECT_TRUE(minerComplete());

  auto after = veq({"doctor", "--json"}, &out);
  ASSERT_TRUE(after.is_object() && after["ok"] == true) << out;
  EXPECT_FALSE(after["details"].contains("fixed"));
  for (const auto& c : after["details"]["checks"]) {
    EXPECT_TRUE(c["level"] == "ok" || c["level"] == "note") << c.dump() << serviceLog();
    // A note keeps its fix in the details (the screen shows no hint for it).
    if (c["name"] == "Phone alerts") {
      EXPECT_EQ(c.value("fix", ""), "veq configure") << c.dump();
    }
    if (c["name"] == "Installed") {
      EXPECT_FALSE(c.contains("fix")) << c.dump();
    }
  }
}

std::vector<std::string> screenLines(const std::string& screen) { return str::Split(screen, "\n"); }

// The line of the row whose name is `name`, and the lines under it up to the next row.
std::vector<std::string> rowBlock(const std::string& screen, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& l : screenLines(screen)) {
    bool row = false;
    for (std::string_view mark : {" ✓ ", " i ", " ! ", " ✗ "}) row = row || l.starts_with(mark);
    if (!out.empty() && row) break;
    if (out.empty() && row && l.find(fmt::format(" {:<17} ", name)) != std::string::npos) out.push_back(l);
    else if (!out.empty()) out.push_back(l);
  }
  return out;
}

// On the coloured screen, the row's mark comes right after a colour escape.
bool markInColour(const std::string& coloured, std::string_view mark, std::string_view name) {
  for (const auto& l : screenLines(coloured)) {
    auto at = l.find(name);
    if (at == std::string::npos) continue;
    auto m = l.find(std::string(mark));
    return m != std::string::npos && m < at && m > 0 && l[m - 1] == 'm' && l.find("\x1b[") < m;
  }
  return false;
}

class DoctorConsole : public DoctorE2E, public ::testing::WithParamInterface<int> {};

TEST_P(DoctorConsole, MarksNamesAndHints) {
  if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
  // Settings without a service: problems and warnings with their fixes, notes with theirs.
  config::Config c = config::Default();
  c.User.Name = "alex";
  c.InstalledAt = Now();
  c.RazAriraz.On = true;
  ASSERT_TRUE(config::SaveConfig(c));
  ui::testing::Tmux t(GetParam(), 60);
  ASSERT_TRUE(t.Started()) << t.Screen();
  t.Run(fmt::format("clear; env TERM=xterm-256color COLORTERM=truecolor VEQ_MACHINE_ROOT={} {} doctor; echo DONE-$((1+1))",
                    root(), VEQ_BINARY));
  ASSERT_TRUE(t.WaitFor("DONE-2", 120s)) << t.Screen();
  const std::string screen = t.Screen();
  const std::string coloured = t.Screen(true);

  struct Row {
    std::string_view name, mark, start, hint;  // hint "": no hint line under the row
  };
  const Row rows[] = {
      {"Installed", "✓", "since ", ""},
      {"Service", "✗", "not installed: VEQ isn't protecting this PC", "veq install"},
      {"Clipboard bait", "i", "off", ""},
      {"RazAriraz", "!", "on, but VEQ's service isn't running", "veq doctor --fix"},
      {"Phone alerts", "i", "off", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    const auto block = rowBlock(screen, r.name);
    ASSERT_FALSE(block.empty()) << screen;
    // The mark, the name padded to 17, the detail.
    EXPECT_EQ(block[0].rfind(fmt::format(" {} {:<17} {}", r.mark, r.name, r.start), 0), 0u) << block[0];
    const std::string hint = std::string(21, ' ') + "→ " + std::string(r.hint);
    int hints = 0;
    for (const auto& l : block) hints += l.find("→") != std::string::npos;
    EXPECT_EQ(hints, r.hint.empty() ? 0 : 1) << screen;
    if (!r.hint.empty()) {
      EXPECT_EQ(block.back().substr(0, hint.size()), hint) << screen;
    }
    EXPECT_TRUE(markInColour(coloured, r.mark, r.name)) << coloured;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, DoctorConsole, ::testing::Values(80, 200));

}  // namespace
}  // namespace veq
