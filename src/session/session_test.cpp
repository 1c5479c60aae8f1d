/*
 * Checks that programs are started in the right sessions, with the right token, input and folder,
 * and that on-screen windows are counted correctly. The cases fill the platform layer's tables of
 * people, sessions, signers and windows, call the session functions, and compare what comes back.
 * Programs to start are small shell scripts that report their user, folder or input through a file
 * in the outbox or through their output pipe. A start returns before its script has done its work,
 * so results left in files are polled for with WaitFor instead of being read at once.
 */
#include "session/session.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "appsec/appsec.h"
#include "base/codec.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/signing.h"
#include "platform/testing/matchers.h"
#include "platform/window.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/open_folder.h"

namespace veq::session {
namespace {

namespace p = veq::platform;
using veq::testing::WaitFor;
using namespace std::chrono_literals;
using ::veq::testing::IsOk;

using Outbox = veq::testing::OpenFolder;

// Starting a program as another person means switching to that person's user id, which needs root,
// so these tests are skipped for an ordinary user.
class SessionTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    // The base is set up before the skip, because gtest still runs TearDown after a skipped SetUp.
    MachineRootFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting programs in a person's session needs root";
  }
};

// Checks the exact quoted text, then reads the line back. Backslashes count as escapes only in
// front of a quote: in the sixth case two of them before a quote become four, and a fifth escapes
// the quote itself. A trailing backslash is doubled only when the argument is wrapped, since it
// would otherwise swallow the closing quote.
TEST(CommandLine, QuotesByTheWindowsRules) {
  struct Case {
    std::string name, arg, quoted;
  };
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"plain", "notify", "notify"},
      {"blank", "C:\\Program Files\\veq.exe", "\"C:\\Program Files\\veq.exe\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslashes before a quote", "a\\\\\"b", "a\\\\\\\\\\\"b"},
      {"trailing backslash, not wrapped", "C:\\dir\\", "C:\\dir\\"},
      {"trailing backslash, wrapped", "C:\\a dir\\", "\"C:\\a dir\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::QuoteCommandArg(c.arg), c.quoted);
    // What a program reads back is the argument itself.
    auto back = codec::SplitCommandLine(CommandLine("C:\\x.exe", {c.arg}));
    // Two parts are the program and the one argument. The empty argument must survive as a part of
    // its own, and the next line may not index past the end.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], c.arg);
  }
  EXPECT_EQ(CommandLine("C:\\Program Files\\Tessivar\\veq.exe", {"window-check", "12", "34"}),
            "\"C:\\Program Files\\Tessivar\\veq.exe\" window-check 12 34");
}

// Goes through the elevation types: a limited token must lead to an elevated linked one or to an
// error, while full and default tokens are judged by their own Administrators group.
TEST(TokenChoice, PicksTheBestTokenThePersonHas) {
  using T = p::TokenElevationType;
  const p::TokenGroup adminOn{p::kAdministratorsSid, p::kSeGroupEnabled};
  // The group is marked enabled and deny-only at once, so a choice that looked at the enabled flag
  // alone would take this person for an administrator.
  const p::TokenGroup adminDenyOnly{p::kAdministratorsSid, p::kSeGroupEnabled | p::kSeGroupUseForDenyOnly};
  struct Case {
    std::string name;
    T type;
    std::vector<p::TokenGroup> groups;
    bool linkedElevated;
    std::optional<TokenPick> pick;  // none: the error
    std::string error;
  };
  const Case cases[] = {
      {"split administrator", T::Limited, {adminDenyOnly}, true, TokenPick::Linked, ""},
      {"limited token, linked not elevated", T::Limited, {adminDenyOnly}, false, std::nullopt,
       "linked token is not elevated"},
      {"full token", T::Full, {adminOn}, true, TokenPick::OwnFullAdmin, ""},
      {"built-in administrator", T::Default, {adminOn}, true, TokenPick::OwnFullAdmin, ""},
      {"administrators group deny-only", T::Default, {adminDenyOnly}, true, TokenPick::OwnStandard, ""},
      {"standard user", T::Default, {}, true, TokenPick::OwnStandard, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p::UserToken t;
    t.elevationType = c.type;
    t.groups = c.groups;
    t.linkedElevated = c.linkedElevated;
    auto got = detail::chooseToken(t);
    ASSERT_EQ(got.has_value(), c.pick.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message(), c.error);
      // A refused choice holds no token, so the checks below would read an empty result.
      continue;
    }
    EXPECT_EQ(got->Pick, *c.pick);
    // For OwnStandard both halves must be false, so a returned token that is itself elevated fails
    // the case.
    EXPECT_EQ(got->Token.token.elevated || Elevated(got->Pick), Elevated(*c.pick));
  }
  EXPECT_EQ(String(TokenPick::Linked), "linked (elevated) token");
  EXPECT_EQ(String(TokenPick::OwnFullAdmin), "own token (already full admin)");
  EXPECT_EQ(String(TokenPick::OwnStandard), "own token (standard user: locked view)");
  EXPECT_FALSE(Elevated(TokenPick::OwnStandard));
}

// The two filters work in turn: the scrub drops the WebView2 names whatever their case, then
// environmentBlock drops the entry with a zero in it. In a Windows environment block a zero ends
// an entry, so the rest of BAD would become an entry of its own. The length 7 is given because a
// plain literal would end at that zero.
TEST(AppEnvironment, DropsWebView2AndZeroCharacters) {
  std::vector<std::string> env = {"A=1", "webview2_additional_browser_arguments=--x", "WEBVIEW2_USER_DATA_FOLDER=C:\\x",
                                  std::string("BAD=a\0b", 7), "B=2"};
  EXPECT_EQ(detail::environmentBlock(appsec::ScrubWebView2Env(env).kept), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(SignInRecord, OnlyAWholeRecordGivesALogonTime) {
  std::string rec(p::kWtsInfoSize, '\0');
  // The time is stored low byte first, so setting its first byte to 0x10 and leaving the others
  // zero reads as 16.
  rec[p::kWtsInfoLogonTimeOffset] = 0x10;
  EXPECT_EQ(detail::logonTicks(rec), 0x10);
  EXPECT_EQ(detail::logonTicks(rec.substr(0, p::kWtsInfoSize - 1)), 0);
}

// Session 0 is active but left out, and session 4 is disconnected, which leaves 1, 2 and 3.
// Session 2 fails, so two starts are counted and the error names session 2, while session 3 after
// it is still served.
TEST_F(SessionTest, LaunchWithInputReachesEveryActiveSessionButZero) {
  auto alex = AddPerson("alex", 4242, false);
  auto sam = AddPerson("sam", 4243, true);
  Outbox box;
  // The file name proves the user id and the argument, and the content proves the input.
  std::string prog = box.Program("notify.sh", "cat > " + box.host() + "/got-$(id -u)-\"$1\"");
  // Session 2 is held by an account this PC no longer knows: its start fails.
  ASSERT_TRUE(p::SetSessions({{0, alex.sid, p::WtsConnectState::Active, 1, 0, true},
                              {1, alex.sid, p::WtsConnectState::Active, 1, 0, true},
                              {2, p::Sid::Parse(p::MachineSid().str() + "-9999").value(), p::WtsConnectState::Active, 1, 0, true},
                              {3, sam.sid, p::WtsConnectState::Active, 1, 0, true},
                              {4, sam.sid, p::WtsConnectState::Disconnected, 1, 0, true}}));
  // Session 2 is still listed, since the state alone decides here; its unknown account matters
  // first when a program is started.
  EXPECT_EQ(*ActiveSessions(), (std::vector<std::uint32_t>{1, 2, 3}));
  auto got = LaunchWithInput(prog, std::string("{\"alert\":{}}"), {"notify"});
  EXPECT_EQ(got.Started, 2);
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->message().starts_with("session 2: ")) << got.Err->message();
  // The shell creates the file before cat has written to it, so a file that exists may still be
  // empty. That is why content is waited for as well as the number of files.
  ASSERT_TRUE(WaitFor([&] { return box.Files("got-").size() == 2 && !box.Read("got-4243-notify").empty(); }));
  EXPECT_EQ(box.Files("got-"), (std::vector<std::string>{"got-4242-notify", "got-4243-notify"}));
  EXPECT_TRUE(WaitFor([&] { return box.Read("got-4242-notify") == "{\"alert\":{}}"; }));
}

// With session 0 alone there is nowhere to start anything, and that is a success with a count of
// zero, not an error.
TEST_F(SessionTest, NobodySignedIn) {
  ASSERT_TRUE(p::SetSessions({{0, std::nullopt, p::WtsConnectState::Active, 0, 0, true}}));
  auto n = LaunchWithInput("C:\\Windows\\veq.exe", std::nullopt, {"notify"});
  EXPECT_EQ(n.Started, 0);
  EXPECT_FALSE(n.Err);
  auto apps = LaunchApp(paths::InstalledApp(), {});
  EXPECT_TRUE(apps.Launches.empty());
  EXPECT_FALSE(apps.Err) << apps.Err->message();
}

// Somebody is signed in and both program files exist, so an empty result comes from the refusal
// and not from a missing session or file. The climbing path begins with the install folder's own
// text but leads to its parent, which a plain comparison of prefixes would let through.
TEST_F(SessionTest, AnAppFromElsewhereOrWronglySignedIsRefused) {
  AddPerson("alex", 4242, false);
  const std::string app = paths::InstalledApp();
  ASSERT_TRUE(p::MkdirAll(paths::InstallDir()));
  ASSERT_TRUE(p::WriteFile(app, "#!/bin/sh\n"));
  ASSERT_TRUE(p::WriteFile("C:\\Windows\\app.exe", "#!/bin/sh\n"));
  struct Case {
    std::string name;
    std::string program;
    bool badSignature;
    std::string error;
  };
  const Case cases[] = {
      {"relative", "app.exe", false, "app path must be absolute: app.exe"},
      {"outside the install folder", "C:\\Windows\\app.exe", false,
       "app C:\\Windows\\app.exe is not in VEQ's install folder " + paths::InstallDir()},
      {"beside it by a climb", paths::InstallDir() + "\\..\\app.exe", false, "is not in VEQ's install folder"},
      {"known with a broken signature", app, true, "does not carry a valid signature (0x80096010)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.badSignature) {
      // This program is in the right folder, so the path checks pass and the invalid entry in the
      // signer table is what decides.
      p::SignerEntry e;
      e.Path = app;
      e.Signer = "Vequell";
      e.Valid = false;
      ASSERT_TRUE(p::AddSigner(e));
    }
    auto got = LaunchApp(c.program, {});
    EXPECT_TRUE(got.Launches.empty());
    ASSERT_TRUE(got.Err);
    EXPECT_NE(got.Err->message().find(c.error), std::string::npos) << got.Err->message();
  }
}

// A standard user, an administrator whose linked token is not elevated and a proper split
// administrator sit in sessions 1, 2 and 3. The failure in the middle must show up as an error and
// leave no launch behind, so the second launch is the one of session 3.
TEST_F(SessionTest, TheAppGetsEachPersonsBestTokenAndOneFailureStopsNoOther) {
  auto alex = AddPerson("alex", 4242, false);
  auto sam = AddPerson("sam", 4243, true);
  auto kim = AddPerson("kim", 4244, true);
  Outbox box;
  // The app lives in the install folder, which the people may read and run from.
  const std::string prog = paths::InstalledApp();
  ASSERT_TRUE(p::MkdirAll(paths::InstallDir()));
  // The exec makes the sleep take over the shell's process, so Terminate ends the very process
  // that was started and leaves no child running.
  ASSERT_TRUE(p::WriteFile(prog, "#!/bin/sh\npwd > " + box.host() + "/got-$(id -u); exec sleep 60\n"));
  // The app runs under the people's own user ids, which must be able to read the script and pass
  // through the root folder above it.
  ASSERT_TRUE(veq::testing::HostChmod(Host(prog), 0755));
  ASSERT_TRUE(veq::testing::HostChmod(root(), 0755));
  ASSERT_TRUE(p::SetSessions({{1, alex.sid, p::WtsConnectState::Active, 1, 0, true},
                              {2, kim.sid, p::WtsConnectState::Active, 1, 3, false},
                              {3, sam.sid, p::WtsConnectState::Active, 1, 0, true}}));
  auto got = LaunchApp(prog, {"--alert", "a1", "--from-service"});
  ASSERT_EQ(got.Launches.size(), 2u);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->message(), "session 2: linked token is not elevated");
  EXPECT_EQ(got.Launches[0].Session, 1u);
  EXPECT_EQ(got.Launches[0].Pick, TokenPick::OwnStandard);
  EXPECT_EQ(got.Launches[1].Session, 3u);
  EXPECT_EQ(got.Launches[1].Pick, TokenPick::Linked);
  // Asks the running process for its token, so the check covers what the app really got and not
  // just what the launch reports.
  auto tok = p::OpenProcessToken(*got.Launches[1].Process);
  ASSERT_TRUE(tok);
  EXPECT_TRUE(tok->elevated);
  EXPECT_EQ(tok->session, 3u);
  // It starts in the program's own folder.
  ASSERT_TRUE(WaitFor([&] { return !box.Read("got-4243").empty(); }));
  EXPECT_EQ(box.Read("got-4243"), Host(paths::InstallDir()) + "\n");
  for (auto& a : got.Launches) {
    EXPECT_FALSE(a.Exited().Ended);
    a.Terminate();
    EXPECT_TRUE(WaitFor([&] { return a.Exited().Ended; }));
    EXPECT_EQ(a.Exited().Code, 1u);
    a.Close();
    EXPECT_FALSE(a.Exited().Ended);  // no handle any more
  }
}

// The first script ends when Stop closes its input, well inside the 10 s limit. The second takes
// its input from elsewhere and ignores TERM, so after 200 ms it has to be ended by force.
TEST_F(SessionTest, SystemHelperTalksOverItsPipesAndStops) {
  AddPerson("alex", 4242, false);
  Outbox box;
  struct Case {
    std::string name;
    std::string body;
    std::chrono::milliseconds wait;
    bool killed;
  };
  const Case cases[] = {
      {"ends when its input closes", "echo session-helper $(id -u); cat >/dev/null", 10s, false},
      {"keeps running", "echo session-helper $(id -u); trap '' TERM; exec sleep 60 </dev/null", 200ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = StartSystem(1, box.Program("helper.sh", c.body), {"window-check", "1"});
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->Session, 1u);
    // The session is asked from the system too, because the helper's own field could be right
    // while the process sits elsewhere.
    EXPECT_EQ(*p::ProcessIdToSessionId(h->PID), 1u);
    auto line = h->Out.Read(64);
    ASSERT_TRUE(line);
    // User id 0 stands for the system account here, although the session belongs to alex.
    EXPECT_EQ(*line, "session-helper 0\n");
    EXPECT_FALSE(h->Exited());
    // Stop closes the process handle, so afterwards the process can be looked up by its number
    // alone.
    auto pid = h->PID;
    h->Stop(c.wait);
    EXPECT_FALSE(h->In.valid());
    EXPECT_FALSE(h->Out.valid());
    EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(pid); }));
  }
}

TEST_F(SessionTest, StartAsUserRunsAsThePersonOfTheCallersSession) {
  auto alex = AddPerson("alex", 4242, false);
  Outbox box;
  // The caller is root placed in alex's session: the helper must follow the session, giving 4242,
  // and not the caller's own user id.
  p::OverrideCurrentTokenForTests([&] {
    auto t = p::TokenOfUid(0);
    t.session = alex.session;  // the system account moved into alex's session
    return t;
  }());
  auto h = StartAsUser(box.Program("keeper.sh", "id -u"), {});
  // The override is taken back before the first assertion that can leave the test, so that it
  // cannot reach later tests.
  p::OverrideCurrentTokenForTests(std::nullopt);
  ASSERT_THAT(h, IsOk());
  auto line = h->Out.Read(64);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "4242\n");
  h->Stop();
}

// One session of four is left: session 0 never counts, session 2 has no time and session 3 has
// nobody signed in.
TEST_F(SessionTest, SignInsLeaveOutSessionsWithoutATime) {
  auto alex = AddPerson("alex", 4242, false);
  std::int64_t t = ToFiletime(Time::FromUnix(1'700'000'000));
  ASSERT_TRUE(p::SetSessions({{0, alex.sid, p::WtsConnectState::Active, t, 0, true},
                              {1, alex.sid, p::WtsConnectState::Active, t, 0, true},
                              {2, alex.sid, p::WtsConnectState::Active, 0, 0, true},
                              {3, std::nullopt, p::WtsConnectState::Active, t, 0, true}}));
  auto got = SignIns();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Session, 1u);
  EXPECT_EQ((*got)[0].At.Unix(), 1'700'000'000);
}

// Counting windows starts no program, so this fixture goes without the root check.
class WindowsTest : public veq::testing::MachineRootFixture {};

TEST_F(WindowsTest, CountsOnlyWhatIsOnScreen) {
  struct Case {
    std::string name;
    // The values are, in order, session, pid, visible, minimised, rectangle and whether the
    // rectangle can be read.
    p::WindowModel window;
    bool counted;
  };
  const p::Rect on{10, 10, 200, 200};
  // The minimised window counts despite its empty rectangle, so that state has to be looked at
  // before the rectangle. The empty case has left and right both at 10, hence no width; the one at
  // 5000 lies beyond the 1920 by 1080 monitor.
  const Case cases[] = {
      {"shown", {0, 7001, true, false, on, true}, true},
      {"minimised", {0, 7001, true, true, {0, 0, 0, 0}, true}, true},
      {"invisible", {0, 7001, false, false, on, true}, false},
      {"empty rectangle", {0, 7001, true, false, {10, 10, 10, 200}, true}, false},
      {"off every monitor", {0, 7001, true, false, {5000, 5000, 5100, 5100}, true}, false},
      {"rectangle unreadable", {0, 7001, true, false, on, false}, false},
      {"another process", {0, 7002, true, false, on, true}, false},
      {"another session's desktop", {1, 7001, true, false, on, true}, false},
      {"its process gone", {0, 0, true, false, on, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to replace the windows of the one before, or the shown window of the first
    // case would be counted in the later ones.
    ASSERT_TRUE(p::SetWindows({c.window}, {{0, 0, 1920, 1080}}));
    auto got = VisibleWindows({7001});
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.Count, c.counted ? 1 : 0);
  }
}

// Window 7003 is invisible, so three pids give two windows. In the second case 4294967297 is one
// more than 32 bits can count, and -7001 and 7001x must be skipped whole: read as 7001 they would
// find a shown window.
TEST_F(WindowsTest, TheHelpersAnswerLine) {
  ASSERT_TRUE(p::SetWindows({{0, 7001, true, false, {10, 10, 200, 200}, true},
                             {0, 7002, true, true, {0, 0, 0, 0}, true},
                             {0, 7003, false, false, {10, 10, 200, 200}, true}}));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"two on screen", {"7001", "7002", "7003"}, "{\"visible\":true,\"windows\":2}"},
      {"words and numbers too big are no pids", {"x", "7003", "4294967297", "-7001", "7001x"},
       "{\"visible\":false,\"windows\":0}"},
      {"no pids at all", {}, "{\"visible\":false,\"windows\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowCheckAnswer(c.args), c.line);
  }
}

}  // namespace
}  // namespace veq::session
