// `veq clipboard test` end to end: the service installed in the manager's model and running with
// the clipboard bait on, its guard helper in the person's session, the person's keeper and the
// harmless fake clipper as real processes on the session's clipboard; with two people signed in,
// the test run in each one's session.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "config/config.h"
#include "config/state.h"
#include "install/sync.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/clipboard.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/open_folder.h"
#include "platform/window.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"
#include "service/service.h"
#include "session/session.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

class ClipboardE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the service, the person's processes and fanotify need root";
  }
  void TearDown() override {
    platform::OverrideCurrentTokenForTests(std::nullopt);
    if (shell_) (void)platform::TerminateProcess(shell_->process, 0);
    if (shell2_) (void)platform::TerminateProcess(shell2_->process, 0);
    if (svc_) {
      auto st = platform::QueryServiceStatus(*svc_);
      if (st && st->currentState != platform::kServiceStopped && st->processId != 0)
        (void)procinfo::KillTree(st->processId);  // best effort at the end: one gone already is fine
    }
    MachineRootFixture::TearDown();
  }

  // The person alex with the default baits, the clipboard bait on and a desktop shell of theirs;
  // this process works on alex's clipboard from here on. With `second`, bea is signed in beside
  // alex, with a desktop of her own.
  void setUpMachine(bool second = false) {
    std::filesystem::permissions(root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    alex_ = AddPerson("alex", 1000);
    auto who = people::Lookup(alex_.sid.str());
    ASSERT_THAT(who, IsOk());
    config::Config cfg = install::RecommendedSettings(*who);
    cfg.ClipboardBait = true;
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
    std::vector<platform::WindowModel> windows{w};
    if (second) {
      bea_ = AddPerson("bea", 1001);
      auto theirs = platform::WTSQueryUserToken(bea_.session);
      ASSERT_THAT(theirs, IsOk());
      auto s2 = platform::CreateProcessAsUser(&*theirs, platform::WinPathOf(VEQ_PROC_CHILD), "shell sleep", false,
                                              platform::kCreateNoWindow, std::nullopt, "", {});
      ASSERT_THAT(s2, IsOk());
      shell2_ = std::move(*s2);
      w.session = bea_.session;
      w.pid = shell2_->pid;
      windows.push_back(w);
    }
    ASSERT_TRUE(platform::SetWindows(windows));
    onClipboardOf(alex_.session);
    static const bool registered = platform::RegisterWindowClass("ClipboardE2E", platform::DefWindowProc).has_value();
    ASSERT_TRUE(registered);
  }

  // Installs the service (the real veq, which also serves as its helpers) and starts it; true once
  // its guard watches alex's session.
  bool startService() {
    std::error_code ec;
    std::filesystem::create_hard_link(VEQ_BINARY, box_.host() + "/veq-service", ec);
    if (ec) std::filesystem::copy_file(VEQ_BINARY, box_.host() + "/veq-service", ec);
    if (ec) return false;
    auto scm = platform::OpenSCManager(platform::kScManagerAllAccess);
    if (!scm) return false;
    platform::ServiceConfig cfg;
    cfg.binaryPathName = "\"" + platform::WinPathOf(box_.host() + "/veq-service") + "\" service run";
    auto created = platform::CreateService(*scm, service::kServiceName, cfg, platform::kServiceAllAccess);
    if (!created) return false;
    svc_ = std::move(*created);
    if (!platform::StartService(*svc_)) return false;
    // Guarding, and reported running to the manager: the command asks the manager before it asks
    // the service, and under load the guard can be up before the report.
    return WaitFor(
        [&] {
          auto st = platform::QueryServiceStatus(*svc_);
          return st && st->currentState == platform::kServiceRunning &&
                 logged(fmt::format("clipboard bait: guarding session {}", alex_.session)) &&
                 (bea_.session == 0 || logged(fmt::format("clipboard bait: guarding session {}", bea_.session)));
        },
        120s);
  }

  // This process works on that session's clipboard from here on.
  static void onClipboardOf(std::uint32_t session) {
    auto me = platform::TokenOfUid(0);
    me.session = session;
    platform::OverrideCurrentTokenForTests(me);
  }

  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  bool logged(const std::string& part) { return logText().find(part) != std::string::npos; }

  static bool copyText(std::string_view text) {
    auto w = platform::CreateMessageWindow("ClipboardE2E");
    if (!w || !platform::OpenClipboard(*w)) return false;
    bool ok = platform::EmptyClipboard().has_value() &&
              platform::SetClipboardData(platform::kCfUnicodeText, utf::ToUtf16LE(text) + std::string(2, '\0')).has_value();
    (void)platform::CloseClipboard();
    (void)platform::DestroyWindow(*w);
    return ok;
  }
  static std::string pasted() {
    auto w = platform::CreateMessageWindow("ClipboardE2E");
    if (!w) return "(no window)";
    std::string text = "(busy)";
    if (platform::OpenClipboard(*w)) {
      auto data = platform::GetClipboardData(platform::kCfUnicodeText);
      text = data ? utf::FromUtf16LE(std::string_view(*data).substr(0, data->size() >= 2 ? data->size() - 2 : 0)) : "";
      (void)platform::CloseClipboard();
    }
    (void)platform::DestroyWindow(*w);
    return text;
  }

  // Runs `veq --json clipboard test` to its end: its result line, read as JSON. The command
  // copies its own program first (a sanitizer build is large), hence the long wait per line.
  jsonx::Json runClipboardTest() {
    ChildProcess veq;
    EXPECT_TRUE(veq.Start({VEQ_BINARY, "--json", "clipboard", "test"}));
    std::string last;
    for (auto line = veq.ReadLine(240s); line; line = veq.ReadLine(240s)) last = *line;
    EXPECT_TRUE(veq.Wait(60s).has_value());
    auto j = jsonx::Parse(last);
    EXPECT_TRUE(j && j->is_object()) << last;
    return j && j->is_object() ? *j : jsonx::Json::object();
  }

  // The same, run as the system account inside a session, as an administrator's window there
  // runs it: the fake clipper goes to that session's desktop.
  jsonx::Json runClipboardTestIn(std::uint32_t session) {
    auto h = session::StartSystem(session, platform::WinPathOf(VEQ_BINARY), {"--json", "clipboard", "test"});
    EXPECT_THAT(h, IsOk());
    if (!h) return jsonx::Json::object();
    h->In.Close();
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = h->Out.ReadWithin(4096, 10s);
      if (!got && Is(got.error(), codes::kWaitTimeout)) continue;
      if (!got || got->empty()) break;  // the end of its output
      out += *got;
    }
    h->Stop(60s);
    auto lines = str::Split(str::TrimSpace(out), "\n");
    auto j = jsonx::Parse(lines.empty() ? "" : lines.back());
    EXPECT_TRUE(j && j->is_object()) << out;
    return j && j->is_object() ? *j : jsonx::Json::object();
  }

  // The alert of that id among the last few, with its freeze.
  static void expectCaughtAndFrozen(const jsonx::Json& result) {
    const std::string id = result.contains("details") ? result["details"].value("alertId", "") : "";
    ASSERT_FALSE(id.empty()) << result.dump();
    std::optional<alerts::Alert> a;
    for (const auto& x : alerts::List(10).value_or(std::vector<alerts::Alert>{}))
      if (x.ID == id) a = x;
    ASSERT_TRUE(a) << result.dump();
    EXPECT_TRUE(a->Test);
    ASSERT_TRUE(a->Process);
    EXPECT_FALSE(procinfo::Alive(a->Process->PID, 0)) << "the fake clipper was killed";
    bool frozen = false;
    for (const auto& r : a->Actions) frozen = frozen || (r.Action == config::ActFreeze && r.OK);
    EXPECT_TRUE(frozen);
  }

  std::vector<std::string> copiesLeft() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Host(R"(C:\Windows\Temp)"), ec))
      if (e.path().filename().string().starts_with("veq-test-")) out.push_back(e.path().filename().string());
    return out;
  }

  platform::ModelAccount alex_, bea_;

 private:
  std::optional<platform::ProcessInformation> shell_, shell2_;
  std::optional<platform::ScHandle> svc_;
  testing::OpenFolder box_;
};

TEST_F(ClipboardE2E, TheFakeClipperIsCaughtAndThePersonsTextIsBack) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  ASSERT_TRUE(copyText("meeting at noon"));
  ASSERT_TRUE(startService()) << logText();

  auto j = runClipboardTest();
  const std::string last = j.dump();
  ASSERT_TRUE(j.value("ok", false)) << last << "\n" << logText();
  const std::string id = j["details"].value("alertId", "");
  ASSERT_FALSE(id.empty()) << last;

  auto list = alerts::List(5);
  ASSERT_TRUE(list);
  std::optional<alerts::Alert> a;
  for (const auto& x : *list)
    if (x.ID == id) a = x;
  ASSERT_TRUE(a) << last;
  EXPECT_TRUE(a->Test);
  ASSERT_TRUE(a->Process);
  EXPECT_FALSE(procinfo::Alive(a->Process->PID, 0)) << "the fake clipper was killed";
  std::string actions;
  bool frozen = false;
  for (const auto& r : a->Actions) {
    actions += r.Action + (r.OK ? " ok; " : " failed; ");
    frozen = frozen || (r.Action == config::ActFreeze && r.OK);
  }
  EXPECT_TRUE(frozen) << actions;
  EXPECT_EQ(a->Process->Image.rfind(R"(C:\Windows\Temp\veq-test-)", 0), 0u) << a->Process->Image;
  EXPECT_TRUE(copiesLeft().empty()) << "the fake clipper's copy was deleted";
  EXPECT_TRUE(WaitFor([] { return pasted() == "meeting at noon"; }, 60s)) << pasted() << "\n" << logText();
  EXPECT_TRUE(logged("clipboard bait:")) << logText();
  EXPECT_FALSE(logged("as the person")) << "the person's keeper saved and put back the clipboard\n" << logText();
}

// Two people signed in, each with a guard: the test run in either one's session is caught there,
// and that person's text is back on their clipboard; the other's is left as it was.
TEST_F(ClipboardE2E, WithTwoPeopleSignedInTheTestPassesInEachSession) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine(true));
  ASSERT_TRUE(copyText("alex's notes"));
  onClipboardOf(bea_.session);
  ASSERT_TRUE(copyText("bea's notes"));
  ASSERT_TRUE(startService()) << logText();

  for (const auto* who : {&alex_, &bea_}) {
    SCOPED_TRACE(who->name);
    auto j = runClipboardTestIn(who->session);
    ASSERT_TRUE(j.value("ok", false)) << j.dump() << "\n" << logText();
    ASSERT_NO_FATAL_FAILURE(expectCaughtAndFrozen(j));
  }
  EXPECT_TRUE(copiesLeft().empty());
  onClipboardOf(alex_.session);
  EXPECT_TRUE(WaitFor([] { return pasted() == "alex's notes"; }, 60s)) << pasted();
  onClipboardOf(bea_.session);
  EXPECT_TRUE(WaitFor([] { return pasted() == "bea's notes"; }, 60s)) << pasted();
}

}  // namespace
}  // namespace veq
