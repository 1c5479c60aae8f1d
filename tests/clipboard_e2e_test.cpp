// `veq clipboard test` end to end: the service installed in the manager's model and running with
// the clipboard bait on, its guard helper in the person's session, the person's keeper and the
// harmless fake clipper as real processes on the session's clipboard.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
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
#include "platform/testing/open_folder.h"
#include "platform/window.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"
#include "service/service.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;

class ClipboardE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the service, the person's processes and fanotify need root";
  }
  void TearDown() override {
    platform::OverrideCurrentTokenForTests(std::nullopt);
    if (shell_) (void)platform::TerminateProcess(shell_->process, 0);
    if (svc_) {
      auto st = platform::QueryServiceStatus(*svc_);
      if (st && st->currentState != platform::kServiceStopped && st->processId != 0)
        (void)procinfo::KillTree(st->processId);  // best effort at the end: one gone already is fine
    }
    MachineRootFixture::TearDown();
  }

  // The person alex with the default baits, the clipboard bait on and a desktop shell of theirs;
  // this process works on alex's clipboard from here on.
  void setUpMachine() {
    std::filesystem::permissions(root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    alex_ = AddPerson("alex", 1000);
    auto who = people::Lookup(alex_.sid.str());
    ASSERT_TRUE(who) << who.error().message();
    config::Config cfg = install::RecommendedSettings(*who);
    cfg.ClipboardBait = true;
    ASSERT_TRUE(config::SaveConfig(cfg));
    auto said = install::SyncBaits(cfg);
    ASSERT_TRUE(said) << said.error().message();
    ASSERT_TRUE(winsec::EnsureFileSystemAudit());

    auto token = platform::WTSQueryUserToken(alex_.session);
    ASSERT_TRUE(token) << token.error().message();
    auto shell = platform::CreateProcessAsUser(&*token, platform::WinPathOf(VEQ_PROC_CHILD), "shell sleep", false,
                                               platform::kCreateNoWindow, std::nullopt, "", {});
    ASSERT_TRUE(shell) << shell.error().message();
    shell_ = std::move(*shell);
    platform::WindowModel w;
    w.session = alex_.session;
    w.pid = shell_->pid;
    w.shell = true;
    ASSERT_TRUE(platform::SetWindows({w}));
    auto me = platform::TokenOfUid(0);
    me.session = alex_.session;
    platform::OverrideCurrentTokenForTests(me);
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
                 logged(fmt::format("clipboard bait: guarding session {}", alex_.session));
        },
        120s);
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

  std::vector<std::string> copiesLeft() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Host(R"(C:\Windows\Temp)"), ec))
      if (e.path().filename().string().starts_with("veq-test-")) out.push_back(e.path().filename().string());
    return out;
  }

  platform::ModelAccount alex_;

 private:
  std::optional<platform::ProcessInformation> shell_;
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

}  // namespace
}  // namespace veq
