// The setup commands through the built veq: phone settings piped on standard input are saved and
// shown masked, `phone test` reaches a loopback ntfy server with no service running, `canary on`
// reaches the canary service by its own name, RazAriraz switched on reaches the installed service,
// and the RazAriraz status lines up its rows on a real terminal, narrow and wide.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "canary/canary.h"
#include "config/config.h"
#include "config/secrets.h"
#include "paths/paths.h"
#include "platform/httpserver.h"
#include "platform/linux/model.h"
#include "platform/testing/child_process.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/fs.h"
#include "platform/testing/matchers.h"
#include "procinfo/procinfo.h"
#include "razariraz/engage.h"
#include "razariraz/stats.h"
#include "razariraz/store.h"
#include "svcctl/svcctl.h"
#include "ui/testing/tmux.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

class SetupE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the setup commands need administrator rights (root)";
    ASSERT_TRUE(config::SaveConfig(config::Default()));
  }
  void TearDown() override {
    (void)svcctl::Delete();
    MachineRootFixture::TearDown();
  }
  static std::string serviceLog() { return "\nservice.log:\n" + platform::ReadFile(paths::LogFile()).value_or("(none)"); }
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

// The program says the version it was built as: a release's tag (dev here), which the updater
// compares releases with, never the project's own number.
TEST_F(SetupE2E, TheProgramSaysTheVersionItWasBuiltAs) {
  ChildProcess p;
  ASSERT_TRUE(p.Start({VEQ_BINARY, "--version"}));
  // The version the build was told to be (its release tag, or dev), not one read back from the program.
  EXPECT_EQ(p.ReadLine(60s).value_or("(nothing)"), std::string("Vequell ") + VEQ_BUILT_AS);
  (void)p.Wait(60s);
}

// The install's ntfy topic comes on standard input and is saved; it never shows in what the
// install prints, and a topic on the command line is refused before anything changes.
TEST_F(SetupE2E, TheInstallTakesTheNtfyTopicFromStandardInputOnly) {
  AddPerson("alex", 1000);
  std::string all;
  auto r = veq({"install", "--yes", "--user", "alex", "--ntfy-topic", "veq-e2e-on-the-line"}, "", &all);
  EXPECT_EQ(r["ok"], false) << all;
  EXPECT_NE(all.find("--ntfy-topic takes no value"), std::string::npos) << all;
  EXPECT_FALSE(svcctl::Status().state == "running");

  r = veq({"install", "--yes", "--user", "alex", "--ntfy-topic"}, "veq-e2e-topic-7f3a", &all);
  ASSERT_EQ(r["ok"], true) << all;
  EXPECT_EQ(all.find("veq-e2e-topic-7f3a"), std::string::npos) << all;
  auto sec = config::LoadSecrets();
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->Phone.Kind, "ntfy");
  EXPECT_EQ(sec->Phone.Ntfy.Topic, "veq-e2e-topic-7f3a");
}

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
  ASSERT_THAT(srv, IsOk());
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

// The canary service reached by its own name: the machine's hosts file sends the name to loopback
// and the machine trusts the test server's root, so the built veq runs as it would on any PC.
TEST_F(SetupE2E, CanaryOnWithTheAddressPipedReachesTheCanaryService) {
  testing::HttpsServer service{std::string(canary::kHost), 443};
  ASSERT_TRUE(service.ok()) << service.error();
  ASSERT_TRUE(platform::MkdirAll("C:\\Windows\\System32\\drivers\\etc"));
  ASSERT_TRUE(platform::WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts",
                                  "127.0.0.1  " + std::string(canary::kHost) + "\n"));
  ASSERT_TRUE(platform::AddTrustedRootForTests(service.CAPem()));
  const std::string path = std::string(canary::kAPIBase).substr(canary::kSite.size()) + "/generate";
  service.Handle("POST", path, [](const testing::HttpsServer::Request& req) {
    const auto kind = nlohmann::json::parse(req.Body, nullptr, false).value("token_type", "");
    if (kind == "aws_keys")
      return testing::HttpsServer::Answer(200, R"({"token":"tok-aws","auth_token":"auth-aws",)"
                                               R"("aws_access_key_id":"AKIAE2E","aws_secret_access_key":"aws-e2e-secret",)"
                                               R"("region":"us-east-2"})");
    return testing::HttpsServer::Answer(200, R"({"token":"tok-web","auth_token":"auth-web",)"
                                             R"("token_url":"https://canarytokens.org/e2e/tok-web"})");
  });

  // No service is installed here: the tokens are saved and confirmed, then the reload signal's
  // failure is the command's.
  std::string all;
  auto r = veq({"canary", "on"}, R"({"email":" person@example.org "})", &all);
  ASSERT_EQ(r["ok"], false) << all;
  const std::string said = r["message"];
  EXPECT_TRUE(said.starts_with("2 canary token(s), alerts go to person@example.org\nBaits planted from now on")) << said;
  EXPECT_EQ(all.find("aws-e2e-secret"), std::string::npos) << all;
  std::vector<std::string> asked;
  for (const auto& req : service.Requests())
    asked.push_back(req.Method + " " + req.Path + " " +
                    nlohmann::json::parse(req.Body, nullptr, false).value("email", ""));
  EXPECT_EQ(asked, (std::vector<std::string>{"POST " + path + " person@example.org",
                                             "POST " + path + " person@example.org"}));
  auto sec = config::LoadSecrets();
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->Canary.Email, "person@example.org");
  ASSERT_EQ(sec->Canary.Tokens.size(), 2u);
  std::map<std::string, config::CanaryToken> byKind;
  for (const auto& t : sec->Canary.Tokens) byKind[t.Kind] = t;
  EXPECT_EQ(byKind["aws_keys"].Data["secret"], "aws-e2e-secret");
  EXPECT_EQ(byKind["web"].Data["url"], "https://canarytokens.org/e2e/tok-web");
  EXPECT_TRUE(config::LoadConfig()->CanaryEnabled);

  // Another address: recorded, but no kind already stored is asked for again.
  r = veq({"canary", "on"}, R"({"email":"other@example.org"})", &all);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("2 canary token(s), alerts go to other@example.org\nthe"))
      << all;
  EXPECT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(config::LoadSecrets()->Canary.Email, "other@example.org");
}

// The filter switched on through the command while the installed service runs: the service takes
// the new lists at once, and the status reads what it and the settings say.
TEST_F(SetupE2E, RazarirazOnReachesTheRunningServiceAndStatusReportsIt) {
  // The list mirrors lead nowhere: the background download fails at once, off the network.
  std::string hosts;
  for (const char* h : {"cdn.jsdelivr.net", "github.com", "raw.githubusercontent.com"})
    hosts += fmt::format("127.0.0.1  {}\n", h);
  ASSERT_TRUE(platform::MkdirAll("C:\\Windows\\System32\\drivers\\etc"));
  ASSERT_TRUE(platform::WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", hosts));
  AddPerson("alex", 1000);
  std::string all;
  auto r = veq({"install", "--yes", "--user", "alex"}, "", &all);
  ASSERT_TRUE(r.is_object() && r["ok"] == true) << all << serviceLog();
  ASSERT_EQ(svcctl::Status().state, "running") << serviceLog();

  r = veq({"razariraz", "on", "--lists", "malware"}, "", &all);
  ASSERT_EQ(r["ok"], true) << all << serviceLog();
  // The service loads the chosen lists when the reload reaches it (none are downloaded here).
  EXPECT_TRUE(WaitFor([] { return serviceLog().find("names blocked ([malware])") != std::string::npos; }, 120s))
      << serviceLog();

  r = veq({"razariraz", "status"}, "", &all);
  ASSERT_EQ(r["ok"], true) << all;
  const auto& d = r["details"];
  EXPECT_EQ(d["on"], true) << d.dump(1);
  EXPECT_EQ(d["categories"], nlohmann::json::array({"malware"})) << d.dump(1);
  EXPECT_EQ(d["allow"], nlohmann::json::array()) << d.dump(1);
  // No list is downloaded, so the system's lookups are not sent to the filter yet.
  EXPECT_EQ(d["filtering"], false) << d.dump(1);
  EXPECT_FALSE(razariraz::SystemDNS().Engaged().present);
  ASSERT_TRUE(d["today"].is_object()) << d.dump(1);
  EXPECT_TRUE(d["today"]["recent"].is_array()) << d.dump(1);

  r = veq({"razariraz", "off"}, "", &all);
  ASSERT_EQ(r["ok"], true) << all;
  EXPECT_TRUE(WaitFor([] { return serviceLog().find("razariraz: off") != std::string::npos; }, 120s)) << serviceLog();
  r = veq({"razariraz", "status"}, "", &all);
  EXPECT_EQ(r["details"]["on"], false) << all;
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
