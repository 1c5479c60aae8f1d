// `veq test` end to end: the service installed in the manager's model and running, baits planted
// with instant freeze on, a desktop shell of the person, the phone a loopback ntfy server. Beside
// the self-tests, what they stand for: the DNS filter answering the system's lookups and a miner
// of our own sent to the fake pool, in a network namespace of the test's own.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "install/sync.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/dnsclient.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/netns.h"
#include "platform/testing/open_folder.h"
#include "platform/window.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"
#include "razariraz/catalog.h"
#include "razariraz/store.h"
#include "razariraz/testing/dns.h"
#include "service/service.h"
#include "ui/testing/tmux.h"
#include "ui/text.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

class SelfTestE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "fanotify, the object-access source and other accounts need root";
    auto ns = testing::NetNamespace::Enter();
    ASSERT_THAT(ns, IsOk());
    ns_ = std::move(*ns);
  }
  void TearDown() override {
    if (shell_) (void)platform::TerminateProcess(shell_->process, 0);
    if (svc_) {
      auto st = platform::QueryServiceStatus(*svc_);
      if (st && st->currentState != platform::kServiceStopped && st->processId != 0)
        (void)procinfo::KillTree(st->processId);
    }
    if (ns_) (void)netguard::Guard().RemoveAll();
    ns_.reset();
    MachineRootFixture::TearDown();
  }

  // The person alex with the default baits (instant freeze on) and a desktop shell of theirs.
  void setUpMachine() {
    std::filesystem::permissions(root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    alex_ = AddPerson("alex", 1000);
    auto who = people::Lookup(alex_.sid.str());
    ASSERT_THAT(who, IsOk());
    config::Config cfg = install::RecommendedSettings(*who);
    cfg.InstantFreeze = true;
    ASSERT_TRUE(config::SaveConfig(cfg));
    auto said = install::SyncBaits(cfg);
    ASSERT_THAT(said, IsOk());
    ASSERT_TRUE(winsec::EnsureFileSystemAudit());

    auto token = platform::WTSQueryUserToken(alex_.session);
    ASSERT_THAT(token, IsOk());
    auto shell = platform::CreateProcessAsUser(&*token, platform::WinPathOf(VEQ_PROC_CHILD), "shell sleep", false,
                                               platform::kCreateNoWindow, std::nullopt, "", {});
    ASSERT_THAT(shell, IsOk());
    shell_ = std::move(*shell);
    platform::WindowModel w;
    w.session = alex_.session;
    w.pid = shell_->pid;
    w.shell = true;
    ASSERT_TRUE(platform::SetWindows({w}));
  }

  // Installs the service in the manager's model and starts it; true once it watches the baits.
  bool startService() {
    std::error_code ec;
    std::filesystem::create_hard_link(VEQ_BINARY, box_.host() + "/veq-service", ec);
    if (ec) std::filesystem::copy_file(VEQ_BINARY, box_.host() + "/veq-service", ec);
    if (ec) return false;
    (void)box_.Program("veq.exe", "cat > /dev/null");  // the popup helper beside the service
    auto scm = platform::OpenSCManager(platform::kScManagerAllAccess);
    if (!scm) return false;
    platform::ServiceConfig cfg;
    cfg.binaryPathName = "\"" + platform::WinPathOf(box_.host() + "/veq-service") + "\" service run";
    auto created = platform::CreateService(*scm, service::kServiceName, cfg, platform::kServiceAllAccess);
    if (!created) return false;
    svc_ = std::move(*created);
    if (!platform::StartService(*svc_)) return false;
    return WaitFor(
        [&] {
          auto st = platform::QueryServiceStatus(*svc_);
          return logged("watching Security log for bait access") && st && st->currentState == platform::kServiceRunning;
        },
        60s);
  }

  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  bool logged(const std::string& part) { return logText().find(part) != std::string::npos; }

  // Runs `veq --json test` to its end: its result line, read as JSON. The command copies its own
  // program before its first line; a sanitizer build of it is some 650 MB, which a loaded disk
  // takes minutes to write and read back, hence the long wait for each line.
  jsonx::Json runVeqTest(const std::vector<std::string>& command = {"test"}) {
    ChildProcess veq;
    std::vector<std::string> argv{VEQ_BINARY, "--json"};
    argv.insert(argv.end(), command.begin(), command.end());
    EXPECT_TRUE(veq.Start(argv));
    std::string last;
    for (auto line = veq.ReadLine(240s); line; line = veq.ReadLine(240s)) last = *line;
    EXPECT_TRUE(veq.Wait(60s).has_value());
    auto j = jsonx::Parse(last);
    EXPECT_TRUE(j && j->is_object()) << last;
    return j && j->is_object() ? *j : jsonx::Json::object();
  }

  std::vector<std::string> copiesLeft() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Host(R"(C:\Windows\Temp)"), ec))
      if (e.path().filename().string().starts_with("veq-test-")) out.push_back(e.path().filename().string());
    return out;
  }

  // The miner trap on, with a pool list of test names only.
  void minerTrapOn() {
    auto cfg = config::LoadConfig();
    ASSERT_TRUE(cfg);
    cfg->MinerTrap = true;
    ASSERT_TRUE(config::SaveConfig(*cfg));
    ASSERT_TRUE(writeMaking(paths::MinerPoolsFile(), "minerpool.test\nother-pool.test\n"));
  }
  static bool writeMaking(const std::string& path, std::string_view data) {
    return platform::MkdirAll(path.substr(0, path.rfind('\\'))) && platform::WriteFile(path, data);
  }

  platform::ModelAccount alex_;

 private:
  std::unique_ptr<testing::NetNamespace> ns_;
  std::optional<platform::ProcessInformation> shell_;
  std::optional<platform::ScHandle> svc_;
  testing::OpenFolder box_;
};

TEST_F(SelfTestE2E, TheCopyIsCaughtFrozenAlertedAndGone) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  testing::HttpsServer ntfy("ntfy.test");
  ASSERT_TRUE(ntfy.ok()) << ntfy.error();
  ASSERT_TRUE(platform::AddTrustedRootForTests(ntfy.CAPem()));
  ntfy.Handle("POST", "/veq-selftest", [](const testing::HttpsServer::Request&) {
    return testing::HttpsServer::Answer(200, "{}");
  });
  config::Secrets secrets;
  secrets.Phone.Kind = "ntfy";
  secrets.Phone.Ntfy.Server = "https://127.0.0.1:" + std::to_string(ntfy.port());
  secrets.Phone.Ntfy.Topic = "veq-selftest";
  ASSERT_TRUE(config::SaveSecrets(secrets));
  ASSERT_TRUE(startService()) << logText();

  auto j = runVeqTest();
  const std::string last = j.dump();
  ASSERT_TRUE(j.value("ok", false)) << last << "\n" << logText();
  const auto& d = j["details"];
  ASSERT_TRUE(d.is_object()) << last;
  EXPECT_TRUE(d.value("instant", false)) << "frozen inside its open: " << last;
  EXPECT_EQ(d.value("phone", ""), "sent") << last;
  EXPECT_TRUE(d.contains("latencyMs")) << last;

  auto list = alerts::List(5);
  ASSERT_TRUE(list);
  std::optional<alerts::Alert> a;
  for (const auto& x : *list)
    if (x.ID == d.value("alertId", "")) a = x;
  ASSERT_TRUE(a) << last;
  EXPECT_TRUE(a->Test);
  ASSERT_TRUE(a->Process);
  EXPECT_TRUE(a->Process->Image.find("veq-test-") != std::string::npos) << a->Process->Image;
  EXPECT_FALSE(procinfo::Alive(a->Process->PID, 0)) << "the copy was killed";
  EXPECT_TRUE(WaitFor([] { return !platform::Exists(paths::TestFile()); }, 60s)) << "the service cleared the request";
  EXPECT_TRUE(copiesLeft().empty());
}

// What a person reads on a terminal of 80×24 and of 200×50: the root's help and a whole `veq test`,
// every line the program printed within the terminal's width (the terminal wrapped none of them),
// and the help's words the same at both widths (its wrapping cut none). Then what a program reads:
// the commands that show data give it as fields in JSON mode.
TEST_F(SelfTestE2E, OnEightyColumnsEveryLineFitsAndJsonModeGivesTheData) {
  if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  ASSERT_TRUE(startService()) << logText();
  std::vector<std::string> helpWords;  // at the first size
  for (const auto& [cols, rows] : {std::pair{80, 24}, std::pair{200, 50}}) {
    SCOPED_TRACE(fmt::format("{}x{}", cols, rows));
    ui::testing::Tmux t(cols, rows);
    ASSERT_TRUE(t.Started()) << t.Screen();
    t.Run(fmt::format("clear; export TERM=xterm-256color VEQ_MACHINE_ROOT={}; {} --help; echo HELP-$((1+1)); {} test; "
                      "echo DONE-$((1+1))",
                      root(), VEQ_BINARY, VEQ_BINARY));
    ASSERT_TRUE(t.WaitFor("DONE-2", 480s)) << t.Screen();
    const std::string all = t.Joined();
    for (const char* want : {"veq kill <alert-id>", "When something trips", "veq <command> --help", "✓ Frozen", "✓ Cleaned up"})
      EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all << logText();
    for (const auto& line : ui::SplitLines(all))
      if (!line.starts_with("$ ")) {
        EXPECT_LE(ui::StringWidth(line), cols) << line;
      }
    const auto from = all.find(" VEQ · "), to = all.find("HELP-2", from);
    ASSERT_NE(to, std::string::npos) << all;
    const auto words = str::Fields(std::string_view(all).substr(from, to - from));
    if (helpWords.empty()) helpWords = words;
    else EXPECT_EQ(words, helpWords);
  }

  auto json = [](std::vector<std::string> args) {
    ChildProcess p;
    args.insert(args.begin(), {VEQ_BINARY, "--json"});
    EXPECT_TRUE(p.Start(args));
    std::string last;
    for (auto line = p.ReadLine(120s); line; line = p.ReadLine(120s)) last = *line;
    (void)p.Wait(60s);
    auto j = jsonx::Parse(last);
    return j && j->is_object() ? *j : jsonx::Json::object();
  };
  auto alerts = json({"alerts"});
  ASSERT_TRUE(alerts.value("ok", false)) << alerts.dump();
  ASSERT_FALSE(alerts["details"]["alerts"].empty()) << alerts.dump();
  const std::string id = alerts["details"]["alerts"][0].value("id", "");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fields;  // in the details
  };
  const Case cases[] = {
      {{"status"}, {"verdict", "service", "preset", "baits", "response", "alerts"}},
      {{}, {"verdict", "service", "baits"}},
      {{"bait", "list"}, {"baits"}},
      {{"preset"}, {"preset", "response", "presets"}},
      {{"phone"}, {"on", "kind", "tier", "weekly"}},
      {{"machine"}, {"machineRoot", "people"}},
      {{"autopsy", id}, {"alertId", "autopsy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(str::Join(c.args, " "));
    auto j = json(c.args);
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    for (const auto& f : c.fields) EXPECT_TRUE(j["details"].contains(f)) << f << ": " << j.dump();
    EXPECT_EQ(j.value("message", "").find("─"), std::string::npos) << "no frames: " << j.dump();
  }
  auto status = json({"status"});
  EXPECT_EQ(status["details"].value("service", ""), "running") << status.dump();
  EXPECT_GT(status["details"]["baits"].value("armed", 0), 0) << status.dump();
}

// The failure's mark is red only where colours go: a console, without NO_COLOR, not TERM=dumb.
TEST(FailureMark, FollowsTheColourConventions) {
  if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
  struct Case {
    std::string name, line;
    bool red;
  };
  const Case cases[] = {
      {"a console", "TERM=xterm-256color {} kil", true},
      {"NO_COLOR", "TERM=xterm-256color NO_COLOR=1 {} kil", false},
      {"TERM=dumb", "TERM=dumb {} kil", false},
      {"a pipe", "TERM=xterm-256color {} kil 2>&1 | cat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::testing::Tmux t(100, 10);
    ASSERT_TRUE(t.Started()) << t.Screen();
    // A machine root of the test's own, though a mistyped command reaches none.
    t.Run("clear; export VEQ_MACHINE_ROOT=" + t.Dir() + "/m; " + fmt::format(fmt::runtime(c.line), VEQ_BINARY) +
          "; echo DONE-$((1+1))");
    ASSERT_TRUE(t.WaitFor("DONE-2", 120s)) << t.Screen();
    EXPECT_NE(t.Screen().find("did you mean veq kill?"), std::string::npos) << t.Screen();
    const std::string coloured = t.Screen(true);
    const auto mark = coloured.find("✗");
    ASSERT_NE(mark, std::string::npos) << coloured;
    // tmux shows the colour as an SGR sequence just before the mark.
    const bool red = coloured.rfind("\x1b[", mark) != std::string::npos &&
                     coloured.substr(0, mark).find_last_of('\n') < coloured.rfind("\x1b[", mark);
    EXPECT_EQ(red, c.red) << coloured;
  }
}

// A dumb terminal moves no cursor and has no alternate screen: it gets the page once, and the
// command ends by itself instead of waiting for q.
TEST(Dashboard, ADumbTerminalGetsThePageOnce) {
  if (!ui::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
  ui::testing::Tmux t(80, 24);
  ASSERT_TRUE(t.Started()) << t.Screen();
  t.Run(fmt::format("clear; TERM=dumb VEQ_MACHINE_ROOT={}/m {} status; echo DONE-$((1+1))", t.Dir(), VEQ_BINARY));
  ASSERT_TRUE(t.WaitFor("DONE-2", 120s)) << t.Screen();
  EXPECT_EQ(t.Format("#{alternate_on}"), "0");
}

TEST_F(SelfTestE2E, WithTheServiceStoppedNothingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  auto j = runVeqTest();
  EXPECT_FALSE(j.value("ok", true));
  EXPECT_NE(j.dump().find("the service isn't running (not installed); try `veq doctor --fix`"), std::string::npos)
      << j.dump();
  EXPECT_FALSE(platform::Exists(paths::TestFile()));
  EXPECT_TRUE(copiesLeft().empty());
}

// The demo's service, run in a console with no service in the manager's model: `veq test`,
// `veq status` and `veq doctor` find it running, and the test's copy is caught by it.
TEST_F(SelfTestE2E, AServiceRunInAConsoleIsTheRunningService) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  ChildProcess console;
  ASSERT_TRUE(console.Start({VEQ_BINARY, "service", "run", "--console"}));
  ASSERT_TRUE(WaitFor([&] { return logged("watching Security log for bait access"); }, 60s)) << logText();

  auto status = runVeqTest({"status"});
  EXPECT_EQ(status["details"].value("service", ""), "running") << status.dump();
  auto doctor = runVeqTest({"doctor"});
  std::string service;
  for (const auto& c : doctor["details"]["checks"])
    if (c.value("name", "") == "Service") service = c.value("level", "") + ": " + c.value("detail", "");
  EXPECT_EQ(service, "ok: running in a console") << doctor.dump(1);
  auto test = runVeqTest();
  ASSERT_TRUE(test.value("ok", false)) << test.dump() << "\n" << logText();
  EXPECT_TRUE(test["details"].value("instant", false)) << test.dump();
}

TEST_F(SelfTestE2E, TheFakeMinerIsSentToTheFakePoolAndCaught) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  ASSERT_NO_FATAL_FAILURE(minerTrapOn());
  ASSERT_TRUE(startService()) << logText();
  ASSERT_TRUE(WaitFor([&] { return logged("pool names now lead to the fake pool"); }, 60s)) << logText();

  auto j = runVeqTest({"miners", "test"});
  const std::string last = j.dump();
  ASSERT_TRUE(j.value("ok", false)) << last << "\n" << logText();
  // The copy's lookup went through the name-resolution rules to the trap's own DNS.
  EXPECT_TRUE(logged("miner trap: pool.minerpool.test was looked up (sent to the fake pool)")) << logText();
  const auto& d = j["details"];
  ASSERT_TRUE(d.is_object()) << last;
  auto list = alerts::List(5);
  ASSERT_TRUE(list);
  std::optional<alerts::Alert> a;
  for (const auto& x : *list)
    if (x.ID == d.value("alertId", "")) a = x;
  ASSERT_TRUE(a) << last;
  EXPECT_TRUE(a->Test);
  ASSERT_TRUE(a->Process);
  EXPECT_TRUE(a->Process->Image.find("veq-test-") != std::string::npos) << a->Process->Image;
  EXPECT_FALSE(procinfo::Alive(a->Process->PID, 0)) << "the copy was ended";
  EXPECT_TRUE(WaitFor([] { return !platform::Exists(paths::TestFile()); }, 60s)) << "the service cleared the request";
  EXPECT_TRUE(copiesLeft().empty());
}

// A miner of our own, not the self-test's copy, run by the person: its lookup of a pool's name
// through the system leads to the fake pool, its login there is pinned on it, and it is frozen (on
// the host, not only in the record) and alerted as a miner of theirs.
TEST_F(SelfTestE2E, AScriptedMinerIsSentToTheFakePoolFrozenAndAlerted) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  ASSERT_NO_FATAL_FAILURE(minerTrapOn());
  ASSERT_TRUE(startService()) << logText();
  ASSERT_TRUE(WaitFor([&] { return logged("pool names now lead to the fake pool"); }, 60s)) << logText();

  const std::string dir = Host(R"(C:\Users\alex\Downloads)");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(VEQ_MINER_CLIENT, dir + "/xmrig.exe", std::filesystem::copy_options::overwrite_existing);
  ChildProcess miner;
  ASSERT_TRUE(miner.Start(testing::AsAccount(alex_.uid, {dir + "/xmrig.exe", "eu.minerpool.test", "3333"})));
  ASSERT_EQ(miner.ReadLine(60s), "logged in 127.118.101.113") << logText();
  EXPECT_TRUE(logged("miner trap: eu.minerpool.test was looked up (sent to the fake pool)")) << logText();

  std::optional<alerts::Alert> a;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& x : alerts::List(5).value_or(std::vector<alerts::Alert>{}))
          if (x.Process && x.Process->PID == miner.pid()) a = x;
        return a.has_value();
      },
      60s))
      << logText();
  EXPECT_EQ(a->Kind, "miner");
  EXPECT_FALSE(a->Test);
  EXPECT_EQ(a->Process->Image, R"(C:\Users\alex\Downloads\xmrig.exe)");
  ASSERT_TRUE(a->Mine);
  EXPECT_EQ(a->Mine->Pool, "eu.minerpool.test");
  EXPECT_TRUE(a->Mine->Wallet.starts_with("44AFFq5kSiGB")) << a->Mine->Wallet;
  EXPECT_TRUE(a->Mine->Agent.starts_with("XMRig/6.21.0")) << a->Mine->Agent;
  std::string actions;
  bool frozen = false;
  for (const auto& r : a->Actions) {
    actions += r.Action + (r.OK ? " ok; " : " failed; ");
    frozen = frozen || (r.Action == config::ActFreeze && r.OK);
  }
  EXPECT_TRUE(frozen) << actions;
  EXPECT_TRUE(WaitFor([&] { return testing::ProcessStopped(miner.pid()); }, 10s)) << "the miner itself is stopped";
}

// The DNS filter switched on with the command, its lists already stored and the PC's DNS server a
// loopback stand-in: the system's lookups go through it, a listed name gets 0.0.0.0 and ::, an
// allowed one the server's answer, and the phone alerts' server stays reachable though listed.
TEST_F(SelfTestE2E, TheDnsFilterAnswersTheSystemsLookups) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  razariraz::testing::Upstream upstream({.at = "127.0.0.2:53"});
  ASSERT_TRUE(upstream.ok());
  platform::ModelAdapter nic;
  nic.Name = "{E2E-NIC}";
  nic.Index = 7;
  nic.Ipv4Metric = 25;
  nic.Addresses = {"192.0.2.10"};
  nic.Gateways = {"192.0.2.254"};
  nic.DnsServers = {"127.0.0.2"};
  ASSERT_TRUE(platform::SaveAdapterModel({.Adapters = {nic}}));
  // Every list of the category holds the same two names, fetched just now.
  std::vector<std::uint64_t> hashes{razariraz::Hash("blocked.example"), razariraz::Hash("ntfy.home.test")};
  std::sort(hashes.begin(), hashes.end());
  razariraz::Store store;
  razariraz::Index index;
  for (const auto& c : razariraz::Categories())
    if (c.ID == "malware")
      for (const auto& src : c.Sources) {
        ASSERT_TRUE(store.SaveList(src.ID, hashes));
        auto& st = index[src.ID];
        st.Count = 2;
        st.Fetched = st.LastTry = Now();
        st.From = "mirror.example";
      }
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(store.SaveIndex(index));
  config::Secrets secrets = config::LoadSecrets().value_or(config::Secrets{});
  secrets.Phone.Kind = "ntfy";
  secrets.Phone.Ntfy.Server = "https://ntfy.home.test";
  secrets.Phone.Ntfy.Topic = "e2e-topic";
  ASSERT_TRUE(config::SaveSecrets(secrets));
  ASSERT_TRUE(startService()) << logText();

  auto on = runVeqTest({"razariraz", "on", "--lists", "malware"});
  ASSERT_TRUE(on.value("ok", false)) << on.dump() << logText();
  jsonx::Json status;
  EXPECT_TRUE(WaitFor(
      [&] {
        status = runVeqTest({"razariraz", "status"});
        return status.contains("details") && status["details"].value("filtering", false);
      },
      60s))
      << status.dump() << logText();

  auto lookup = [](std::string_view name) {
    std::vector<std::string> out;
    auto got = platform::LookupHost(name, 10s);
    if (!got) return std::vector<std::string>{got.error().message()};
    for (const auto& a : *got) out.push_back(a.String());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());  // the stand-in answers both questions alike
    return out;
  };
  EXPECT_EQ(lookup("blocked.example"), (std::vector<std::string>{"0.0.0.0", "::"})) << logText();
  EXPECT_EQ(lookup("allowed.example"), std::vector<std::string>{"192.0.2.1"}) << logText();
  EXPECT_EQ(lookup("ntfy.home.test"), std::vector<std::string>{"192.0.2.1"}) << "the phone's server\n" << logText();
}

TEST_F(SelfTestE2E, APoolNameLeadingElsewhereStartsNoCopy) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  ASSERT_NO_FATAL_FAILURE(minerTrapOn());
  // The machine's hosts file comes before every rule.
  ASSERT_TRUE(writeMaking(R"(C:\Windows\System32\drivers\etc\hosts)", "10.1.2.3 pool.minerpool.test\n"));
  ASSERT_TRUE(startService()) << logText();
  ASSERT_TRUE(WaitFor([&] { return logged("pool names now lead to the fake pool"); }, 60s)) << logText();

  auto j = runVeqTest({"miners", "test"});
  EXPECT_FALSE(j.value("ok", true));
  const std::string message = j.value("message", "");
  EXPECT_NE(message.find("pool.minerpool.test doesn't lead to the trap: it leads to 10.1.2.3."), std::string::npos)
      << message;
  EXPECT_NE(message.find("The fake miner wasn't started."), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("test failed")) << message;
  EXPECT_FALSE(platform::Exists(paths::TestFile()));
  EXPECT_TRUE(copiesLeft().empty());
  auto list = alerts::List(5);
  EXPECT_TRUE(!list || list->empty()) << "no copy ran, so nothing was caught";
}

}  // namespace
}  // namespace veq
