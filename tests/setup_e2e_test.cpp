// The setup commands through the built veq: phone settings piped on standard input are saved and
// shown masked, `phone test` reaches a loopback ntfy server with no service running, and the
// RazAriraz status lines up its rows on a real terminal, narrow and wide.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/config.h"
#include "config/secrets.h"
#include "platform/httpserver.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/fs.h"
#include "procinfo/procinfo.h"
#include "razariraz/stats.h"
#include "razariraz/store.h"
#include "ui/testing/tmux.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class SetupE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the setup commands need administrator rights (root)";
    ASSERT_TRUE(config::SaveConfig(config::Default()));
  }
  // The command's JSON result, with `input` on its standard input; all it printed in *all.
  nlohmann::json veq(std::vector<std::string> args, std::string_view input, std::string* all = nullptr) {
    args.insert(args.begin(), {VEQ_BINARY, "--json"});
    ChildProcess p;
    if (!p.Start(args)) return nullptr;
    if (!input.empty()) p.WriteLine(input);
    p.CloseInput();
    std::string last, text;
    for (auto line = p.ReadLine(120s); line; line = p.ReadLine(120s)) {
      text += *line + "\n";
      if (!line->empty()) last = *line;
    }
    (void)p.Wait(60s);
    if (all) *all = text;
    return nlohmann::json::parse(last, nullptr, false);
  }
};

TEST_F(SetupE2E, PipedSettingsThenATestToALoopbackServer) {
  std::string all;
  auto r = veq({"phone", "set", "--no-test"}, R"({"kind":"ntfy","ntfy":{"topic":"topic-e2e-secret"}})", &all);
  ASSERT_EQ(r["ok"], true) << all;
  EXPECT_EQ(r["details"]["tested"], false);
  EXPECT_EQ(all.find("topic-e2e-secret"), std::string::npos) << all;
  auto sec = config::LoadSecrets();
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->Phone.Ntfy.Topic, "topic-e2e-secret");
  EXPECT_EQ(sec->Phone.Ntfy.Server, config::DefaultNtfyServer);

  // A key the settings don't have: refused, nothing changed.
  r = veq({"phone", "set", "--no-test"}, R"({"kind":"ntfy","ntfy":{"topic":"t2","priority":5}})");
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["message"].get<std::string>().find("unknown field \"priority\""), std::string::npos);
  EXPECT_EQ(config::LoadSecrets()->Phone.Ntfy.Topic, "topic-e2e-secret");

  std::mutex mu;
  std::vector<std::string> seen;
  auto srv = platform::RequestServer::Start(
      [&](const platform::ServedRequest& req) {
        std::lock_guard lock(mu);
        seen.push_back(req.Method + " " + req.Path);
        platform::HttpAnswer a;
        a.ContentType = "application/json";
        a.Body = "{}";
        return a;
      },
      10s);
  ASSERT_TRUE(srv) << srv.error().message();
  r = veq({"phone", "set", "--no-test"},
          R"({"kind":"ntfy","ntfy":{"server":"http://)" + (*srv)->Address() + R"(/","topic":"t2"}})", &all);
  ASSERT_EQ(r["ok"], true) << all;
  r = veq({"phone", "test"}, "", &all);
  ASSERT_EQ(r["ok"], true) << all;
  EXPECT_NE(r["message"].get<std::string>().find("Sent via ntfy (http://" + (*srv)->Address()), std::string::npos);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "POST /t2");
}

TEST_F(SetupE2E, RazarirazStatusRowsLineUpOnATerminal) {
  if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  auto cfg = config::LoadConfig();
  ASSERT_TRUE(cfg);
  cfg->RazAriraz.On = true;
  cfg->RazAriraz.Categories = {"malware", "ads"};
  cfg->RazAriraz.Allow = {"example.com", "example.org"};
  ASSERT_TRUE(config::SaveConfig(*cfg));
  razariraz::StatsView v;
  v.Day = razariraz::LocalDate(Now());
  v.Blocked = {{"ads", 2}};
  v.BlockedTotal = 2;
  v.Answered = 10;
  v.UpstreamAvgMs = 3;
  razariraz::Block b;
  b.Time = Now();
  b.Name = "ads.example.net";
  b.Category = "ads";
  b.Count = 1;
  v.Recent.push_back(b);
  razariraz::Store store;
  ASSERT_TRUE(platform::MkdirAll(store.Dir()));
  ASSERT_TRUE(platform::WriteFile(store.StatsFile(), razariraz::MarshalStats(v)));

  const std::vector<std::string> keys = {"Blocking", "Lookups", "Blocked today", "Your DNS", "Unblocked"};
  for (int cols : {80, 200}) {
    SCOPED_TRACE(cols);
    ui::testing::Tmux t(cols, 40);
    ASSERT_TRUE(t.Started());
    t.Run(fmt::format("VEQ_MACHINE_ROOT={} {} razariraz status; echo STATUS-$((40+2))", root(), VEQ_BINARY));
    ASSERT_TRUE(t.WaitFor("STATUS-42", 120s)) << t.Screen();
    const std::string screen = t.Screen();
    EXPECT_NE(screen.find("RazAriraz is on."), std::string::npos) << screen;
    EXPECT_NE(screen.find("ads.example.net"), std::string::npos) << screen;
    // Every row's value starts in the same column: after the widest key and two blanks.
    for (const auto& key : keys) {
      const std::size_t at = screen.find("\n" + key + " ");
      ASSERT_NE(at, std::string::npos) << key << "\n" << screen;
      const std::string row = screen.substr(at + 1, screen.find('\n', at + 1) - at - 1);
      ASSERT_GT(row.size(), 15u) << row;
      EXPECT_EQ(row.substr(0, 15), key + std::string(15 - key.size(), ' ')) << row;
      EXPECT_NE(row[15], ' ') << row;
    }
  }
}

}  // namespace
}  // namespace veq
