// The person's desktop and phone as the service reaches them: the window check, the desktop
// notification and the phone message.
#include <algorithm>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/jsonx.h"
#include "config/config.h"
#include "config/secrets.h"
#include "paths/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/wts.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/open_folder.h"
#include "platform/testing/small_disk.h"
#include "service/service.h"

namespace veq::service {
namespace {

namespace p = veq::platform;
using veq::testing::WaitFor;
using namespace std::chrono_literals;

// Shared helpers for tests that run a real Server against shell scripts standing in for the VEQ
// program. A script leaves what it was given as files in an open folder, and the tests read those
// files and the service's log.
class DeskTest : public veq::testing::MachineRootFixture {
 protected:
  // A log that can't be read counts as empty, so a test can take its length before the first line
  // is written.
  std::string logText() {
    auto t = p::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  // Searches the whole log, earlier lines included; tests that need only the new part cut it off
  // at a length taken before.
  bool logged(const std::string& line) { return logText().find(line) != std::string::npos; }

  // alex in session 1 and sam in session 2; the `notify` helper that keeps what each start got in
  // the box as got-<uid>-<pid>.
  std::string twoSessions(veq::testing::OpenFolder& box) {
    AddPerson("alex", 4242, false);
    AddPerson("sam", 4243, false);
    // The shell expands the uid and its own pid, so each start gets a file of its own, such as
    // got-4242-917. The file exists as soon as the shell opens it, before cat has written
    // anything.
    return box.Program("veq.exe", "cat > " + box.host() + "/got-$(id -u)-$$");
  }
  static alerts::Alert caught(const std::string& id) {
    alerts::Alert a;
    a.ID = id;
    a.Title = "A program read your passwords";
    a.Summary = "stealer.exe read a bait";
    // Present though empty, so the envelopes can be told apart: the popup is expected to carry a
    // process and the toast none.
    a.Process = alerts::Process{};
    a.Status = "open";
    return a;
  }
  // Once n helpers have written what they got: uid and envelope of each.
  std::vector<std::pair<std::string, jsonx::Json>> shown(veq::testing::OpenFolder& box, std::size_t n) {
    std::vector<std::pair<std::string, jsonx::Json>> out;
    // Waits for exactly n files that all have content. The check for content is needed because a
    // file appears before its helper has finished writing; one file too many also keeps this from
    // coming true.
    bool all = WaitFor([&] {
      auto files = box.Files("got-");
      if (files.size() != n) return false;
      for (const auto& f : files)
        if (box.Read(f).empty()) return false;
      return true;
    });
    // A failed wait doesn't end the helper, so the caller still gets what did arrive and can show
    // the difference.
    EXPECT_TRUE(all) << box.Files("got-").size() << " of " << n;
    for (const auto& f : box.Files("got-")) {
      auto j = jsonx::Parse(box.Read(f));
      EXPECT_TRUE(j) << box.Read(f);
      // Skips "got-" and takes the next four characters, so got-4242-917 gives 4242. This holds
      // only for uids of four digits.
      if (j) out.emplace_back(f.substr(4, 4), *j);
    }
    return out;
  }
};

// A program of the person in session 1, for the window check to ask about.
struct PersonProcess {
  // Stays empty when the session has no token or the start fails, so a test must check it before
  // use.
  std::optional<p::ProcessInformation> pi;
  explicit PersonProcess(std::uint32_t session) {
    auto tok = p::WTSQueryUserToken(session);
    if (!tok) return;
    auto r = p::CreateProcessAsUser(&*tok, "Z:\\bin\\sleep", "sleep 60", false, 0, std::nullopt, "", {});
    if (r) pi = std::move(*r);
  }
  ~PersonProcess() {
    if (pi) (void)p::TerminateProcess(pi->process, 1);  // a test that failed may leave it running
  }
};

// Each case writes a helper script, runs one window check and compares the answer, the new log
// text and the arguments the helper got. Cases without a log line must not start a helper at all.
TEST_F(DeskTest, WindowCheck) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting the helper as the system account needs root";
  AddPerson("alex", 4242, false);
  PersonProcess person(1);
  ASSERT_TRUE(person.pi);
  const std::uint32_t pid = person.pi->pid;
  veq::testing::OpenFolder box;
  // Runs before the case's own script body, so even a helper that never answers leaves its pid and
  // arguments. The pid stays right for "exec sleep 60" too, because exec replaces the shell within
  // the same process.
  const std::string record = "echo $$ > " + box.host() + "/got-pid; echo \"$@\" > " + box.host() + "/got-args; ";
  struct Case {
    std::string name;
    std::vector<std::uint32_t> pids;
    std::string helper;  // script body after the record of its start
    // Visible comes first, then Answered: {false, true} is a real count of none, while {false,
    // false} means that nothing is known.
    WindowAnswer want;
    std::string line;  // in the log; empty: no helper starts and nothing is logged
    bool stopping = false;  // the engine's stop is asked for once the helper runs
  };
  // The log line lists the pids as they were passed, including 77, which the test never started.
  const std::string onScreen = fmt::format("window check in session 1: 2 window(s) on screen for pids [{} 77]", pid);
  const Case cases[] = {
      {"no pids", {}, "", {false, false}, ""},
      {"first pid in session 0", {p::CurrentProcessId(), pid}, "", {false, false}, ""},
      {"first pid gone", {4'194'305, pid}, "", {false, false}, ""},
      {"windows on screen", {pid, 77}, "echo '{\"visible\": true, \"windows\": 2}'; cat >/dev/null", {true, true}, onScreen},
      {"none on screen", {pid}, "echo '{\"visible\": false, \"windows\": 0}'", {false, true},
       fmt::format("window check in session 1: 0 window(s) on screen for pids [{}]", pid)},
      {"the helper could not count", {pid}, "echo '{\"error\": \"no desktop here\"}'", {false, false},
       "window check in session 1: no answer (no desktop here)"},
      {"a line that is not an answer", {pid}, "echo 'hello'", {false, false}, "window check in session 1: no answer ()"},
      {"no answer in time", {pid}, "exec sleep 60", {false, false}, "window check in session 1: no answer within 300ms"},
      {"the service stops before an answer", {pid},
       "while [ ! -e " + box.host() + "/go ]; do sleep 0.05; done; echo '{\"visible\": true, \"windows\": 1}'",
       {false, false},
       "window check in session 1: no answer (the service is stopping)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // The index in the array gives each case its own program name, veq-0, veq-1 and so on, so no
    // case overwrites another's script.
    o.CliExe = box.Program("veq-" + std::to_string(&c - cases), record + c.helper);
    // Only the helper that never answers meets the short wait; the others answer whatever the load.
    o.WindowCheckWait = c.helper.starts_with("exec sleep") ? 300ms : 60s;
    (void)p::RemoveFile(p::WinPathOf(box.host() + "/got-pid"));  // none yet in the first cases
    (void)p::RemoveFile(p::WinPathOf(box.host() + "/got-args"));  // likewise
    (void)p::RemoveFile(p::WinPathOf(box.host() + "/go"));  // likewise
    // Taken before the server is built, so anything it logs while starting counts as added too.
    std::string before = logText();
    Server srv(false, o);
    std::stop_source stop;
    // Tells the stopper thread that the check has come back, so it needn't release the helper.
    std::atomic<bool> returned{false};
    // Declared after the server, the stop source and the flag: the thread uses the latter two by
    // reference, and being destroyed first it is joined while they still exist.
    std::jthread stopper;
    // The prefix writes got-args last, so once that file has content the helper is running and its
    // pid is recorded. Only then is the stop asked for, which makes it arrive during the wait for
    // an answer.
    if (c.stopping) stopper = std::jthread([&] {
      (void)WaitFor([&] { return !box.Read("got-args").empty(); }, 60s);  // a helper never started: stop anyway
      stop.request_stop();
      // A check that missed the stop gets its answer now, and so shows it.
      if (!WaitFor([&] { return returned.load(); })) (void)p::WriteFile(p::WinPathOf(box.host() + "/go"), "x");
    });
    // The first pid decides whether there is anything to ask: with one in session 0 or one that is
    // gone, no helper starts, even though a good pid follows it.
    auto got = srv.roles().host.insight.VisibleWindow(c.pids, stop.get_token());
    returned = true;
    EXPECT_EQ(got.Visible, c.want.Visible);
    EXPECT_EQ(got.Answered, c.want.Answered);
    std::string added = logText().substr(before.size());
    if (c.line.empty()) {
      EXPECT_EQ(added, "");
      EXPECT_TRUE(box.Read("got-pid").empty()) << "a helper was started";
      // No helper ran, so there are no arguments and no pid to check below.
      continue;
    }
    EXPECT_NE(added.find(c.line), std::string::npos) << added;
    // The helper gets the command word and then the pids in the order given, for example
    // "window-check 917 77".
    std::string args = "window-check";
    for (auto x : c.pids) args += " " + std::to_string(x);
    EXPECT_EQ(box.Read("got-args"), args + "\n");
    // The helper is gone once the check returns.
    std::string helperPid = box.Read("got-pid");
    // Must hold before stoul below, which throws on an empty string.
    ASSERT_FALSE(helperPid.empty());
    EXPECT_TRUE(WaitFor([&] { return !veq::testing::ProcessRunning(static_cast<std::uint32_t>(std::stoul(helperPid))); }));
  }
}

// The companion app as a test sees it: which alerts it was offered and in which sessions it
// "did not show" them.
class FakeApp : public CompanionApp {
 public:
  // False stands for an app that can't be started; the fallback is then left to the caller.
  bool starts = false;
  std::vector<std::uint32_t> missed;  // sessions whose fallback runs
  std::vector<std::string> offered;
  // Each offer is noted, even one that is refused. When the app starts, the fallback runs for each
  // missed session before this returns, so the caller's popup is started within the same call.
  bool OpenApp(const alerts::Alert& a, const std::function<void(std::uint32_t)>& fallback) override {
    offered.push_back(a.ID);
    if (!starts) return false;
    for (auto s : missed) fallback(s);
    return true;
  }
};

// What one helper was given, cut down to the parts that tell a popup from a toast.
struct Shown {
  std::string uid;
  bool toastOnly = false;
  std::string title;
  bool hasProcess = false;
  // Used only to bring two lists into the same order, so hasProcess can be left out here;
  // operator== still compares it. False sorts before true, so a person's popup comes before the
  // toast.
  bool operator<(const Shown& o) const { return std::tie(uid, toastOnly, title) < std::tie(o.uid, o.toastOnly, o.title); }
  bool operator==(const Shown& o) const = default;
};
// GoogleTest finds this by its argument's type, so it must stay in the same namespace as Shown. It
// makes a failed comparison readable.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{uid " << s.uid << (s.toastOnly ? ", toast" : ", popup") << ", \"" << s.title << "\""
      << (s.hasProcess ? ", with process" : "") << "}";
}

// Runs one alert per case through NotifyDesktop with both people signed in, and compares what each
// session's helper got. Tier, the test flag and the app's behaviour decide between popup, toast
// and both.
TEST_F(DeskTest, DesktopNotificationRoutes) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting helpers as the session's person needs root";
  veq::testing::OpenFolder box;
  std::string notify = twoSessions(box);
  alerts::Alert base = caught("a1");
  struct Case {
    std::string name;
    std::string tier;
    bool test;
    bool appStarts;
    std::vector<std::uint32_t> appMissed;
    // Whether the alert must be offered to the app at all; an offer the app refuses counts too.
    bool appAsked;
    std::vector<Shown> shown;
  };
  // The popup carries the alert's own title, the toast the same title with "VEQ: " in front.
  const std::string full = base.Title, toast = "VEQ: " + base.Title;
  const Case cases[] = {
      {"info goes to every session, no toast", "info", false, true, {}, false,
       {{"4242", false, full, true}, {"4243", false, full, true}}},
      {"a test info alert goes to the app", "info", true, true, {}, true,
       {{"4242", true, toast, false}, {"4243", true, toast, false}}},
      {"warn without the app goes as info", "warn", false, false, {}, true,
       {{"4242", false, full, true}, {"4243", false, full, true}}},
      {"critical: the app, a toast everywhere, the popup where the app missed", "critical", false, true, {2}, true,
       {{"4242", true, toast, false}, {"4243", false, full, true}, {"4243", true, toast, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left from the case before would be counted by shown(), which waits for an exact
    // number.
    for (const auto& f : box.Files("got-")) (void)p::RemoveFile(p::WinPathOf(box.host() + "/" + f));
    auto app = std::make_shared<FakeApp>();
    app->starts = c.appStarts;
    // Session 2 is sam's, so {2} in the critical case gives uid 4243 a popup besides the toast,
    // while alex gets the toast alone.
    app->missed = c.appMissed;
    Options o;
    o.CliExe = notify;
    o.app = app;
    Server srv(false, o);
    alerts::Alert a = base;
    a.Tier = c.tier;
    a.Test = c.test;
    srv.roles().host.telling.NotifyDesktop(a);
    EXPECT_EQ(app->offered.size(), c.appAsked ? 1u : 0u);
    std::vector<Shown> seen;
    // Missing fields fall back to false or an empty text, so an envelope without them shows up as
    // a difference and not as an exception.
    for (auto& [uid, j] : shown(box, c.shown.size()))
      seen.push_back({uid, j.value("toastOnly", false), j["alert"].value("title", ""), j["alert"].contains("process")});
    // The two sessions' helpers finish in no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    auto want = c.shown;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
}

// A popup that can't start because the disk is full waits with the unsaved work: each session's
// person is told once, when there is room again.
TEST_F(DeskTest, APopupAFullDiskKeptFromStartingStartsOnceThereIsRoom) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "a disk of its own and the session's person need root";
  // 16 MiB, small enough to be filled within the test.
  veq::testing::SmallDisk disk(16ull << 20);
  if (disk.host().empty()) GTEST_SKIP() << disk.why();
  // The root is switched first, then the cache is reset and the machine set up, and the two people
  // are added last. In another order they could end up on the machine that was in use before.
  ASSERT_TRUE(p::SetEnvironmentVariable("VEQ_MACHINE_ROOT", disk.host()));
  p::ResetMachineCache();
  ASSERT_TRUE(p::EnsureMachine());
  veq::testing::OpenFolder box;
  Options o;
  o.CliExe = twoSessions(box);
  Server srv(false, o);
  // Filled only after the server is built, so that its own start still has room and the popup is
  // the first thing to fail.
  const std::string filler = disk.Fill();
  srv.roles().host.telling.NotifyDesktop(caught("a9"));
  EXPECT_TRUE(box.Files("got-").empty()) << "started on a full disk";
  EXPECT_TRUE(srv.roles().unsaved.Pending());
  // A retry without room must keep the popup waiting and not drop it.
  srv.roles().unsaved.Retry();
  EXPECT_TRUE(srv.roles().unsaved.Pending()) << "still no room";

  // Deleting the filler is what gives the disk room again; the next retry is expected to start
  // both popups.
  std::filesystem::remove(filler);
  srv.roles().unsaved.Retry();
  EXPECT_FALSE(srv.roles().unsaved.Pending());
  // One more retry after the success must start nothing: a second round would leave more than the
  // two files expected below.
  srv.roles().unsaved.Retry();
  auto seen = shown(box, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "4242");
  EXPECT_EQ(seen[1].first, "4243");
  for (const auto& [uid, j] : seen) EXPECT_EQ(j["alert"].value("id", ""), "a9") << uid;
  EXPECT_TRUE(logged(": alert a9 shown after all")) << logText();
}

TEST_F(DeskTest, DesktopNotificationWithNobodySignedIn) {
  // Leaves session 0 as the only session, so there is no signed-in person to start a helper for.
  ASSERT_TRUE(p::SetSessions({{0, std::nullopt, p::WtsConnectState::Active, 0, 0, true}}));
  Options o;
  o.CliExe = "C:\\Windows\\veq.exe";
  Server srv(false, o);
  alerts::Alert a;
  a.ID = "a7";
  a.Tier = "info";
  std::string before = logText();
  srv.roles().host.telling.NotifyDesktop(a);
  std::string added = logText().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;  // one line and nothing else
  // Only the end of the line is compared, so whatever the log puts in front of the message doesn't
  // matter.
  EXPECT_TRUE(added.ends_with(" desktop notify: nobody logged in; alert a7 kept in history\n")) << added;
}

// A phone channel that fails a given number of times, then delivers; or throws, if asked to.
class FakePhone : public Phone {
 public:
  // The number of first tries that fail. With 1, the first try returns "channel down (try 1)" and
  // the second delivers.
  int failures = 0;
  bool throws = false;
  // Send runs on the service's phone task, not on the test's thread.
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> sent;  // the titles
  PhoneMessage FromAlert(const alerts::Alert& a) override { return {a.Title, a.Summary, 3}; }
  // A title of its own lets a test see which of the two message builders was used.
  PhoneMessage FromAutopsy(const alerts::Alert& a) override { return {"autopsy of " + a.ID, "", 5}; }
  Status Send(const config::PhoneConfig&, const PhoneMessage& m, std::chrono::nanoseconds limit, std::stop_token) override {
    std::lock_guard lock(mu);
    // Each single try must be given 30 seconds, whichever kind of alert it carries.
    EXPECT_EQ(limit, std::chrono::seconds(30));
    ++calls;
    // Noted before the throw and the failure below, so sent lists every try and not just the
    // deliveries.
    sent.push_back(m.Title);
    if (throws) throw std::runtime_error("bad channel");
    if (calls <= failures) return Fail(fmt::format("channel down (try {})", calls));
    return {};
  }
};

// Runs one alert per case through NotifyPhone with a wait that returns at once. It checks the
// number of tries, the pauses asked for, the stored test record during each pause and at the end,
// and the closing log line.
TEST_F(DeskTest, PhoneRetriesAndTheTestRecord) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  struct Case {
    std::string name;
    bool channel;
    bool test;
    int failures;
    std::vector<std::chrono::seconds> waits;
    // One entry for each pause; an empty one means that no record existed at that moment, as for
    // an alert that isn't a test.
    std::vector<std::optional<config::TestPhone>> seenDuringWaits;
    std::optional<config::TestPhone> final;
    std::string line;  // empty: the phone is never asked
  };
  // The record expected during each pause: not delivered, the first try's error, and more tries to
  // come. It stays the same through all pauses, and only the final result replaces it.
  const config::TestPhone retrying{"t1", false, "channel down (try 1)", true};
  const Case cases[] = {
      {"no channel", false, true, 0, {}, {}, std::nullopt, ""},
      {"delivered at once", true, true, 0, {}, {}, config::TestPhone{"t1", true, "", false}, "phone alert sent for t1"},
      {"delivered on the second try", true, true, 1, {2s}, {retrying}, config::TestPhone{"t1", true, "", false},
       "phone alert sent for t1"},
      {"failing every time", true, true, 3, {2s, 4s, 8s}, {retrying, retrying, retrying},
       config::TestPhone{"t1", false, "channel down (try 3)", false}, "phone alert failed for t1: channel down (try 3)"},
      {"not a test: nothing recorded", true, false, 3, {2s, 4s, 8s}, {std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, "phone alert failed for t1: channel down (try 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)p::RemoveFile(paths::DataDir() + "\\test-phone.json");  // from the case before
    config::Secrets sec;
    // A kind is what makes a phone channel exist; without one the phone must never be asked.
    if (c.channel) sec.Phone.Kind = "ntfy";
    ASSERT_TRUE(config::SaveSecrets(sec));
    auto phone = std::make_shared<FakePhone>();
    phone->failures = c.failures;
    std::mutex mu;
    std::vector<std::chrono::seconds> waits;
    std::vector<std::optional<config::TestPhone>> seen;
    Options o;
    o.phone = phone;
    // Stands in for the real pause, so the 2, 4 and 8 seconds are noted but not spent. It runs on
    // the phone task, hence the lock; returning true lets the tries go on.
    o.phoneWait = [&](std::stop_token, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      // Read in the middle of the pause, because the final result overwrites this state.
      seen.push_back(config::LoadTestPhone("t1"));
      return true;
    };
    std::string before = logText();
    {
      Server srv(false, o);
      // Makes the server take up the configuration and secrets saved above; the phone kind comes
      // from there.
      ASSERT_TRUE(srv.reload());
      alerts::Alert a;
      a.ID = "t1";
      a.Test = c.test;
      a.Tier = "critical";
      srv.roles().host.telling.NotifyPhone(a);
      // Without a channel there is no line to wait for; the end of the block then makes sure that
      // no task is left before the counts are read.
      if (!c.line.empty()) {
        EXPECT_TRUE(WaitFor([&] { return logText().substr(before.size()).find(c.line) != std::string::npos; }))
            << logText().substr(before.size());
      }
    }  // the record's tasks have ended
    // One try more than the failures, but three at most: 0 failures give 1 call, 1 gives 2, and 3
    // give 3.
    EXPECT_EQ(phone->calls, c.line.empty() ? 0 : std::min(c.failures + 1, 3));
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(seen, c.seenDuringWaits);
    EXPECT_EQ(config::LoadTestPhone("t1"), c.final);
  }
}

// The phone task runs guarded: a sender that throws is logged, and the service goes on.
TEST_F(DeskTest, APhoneSenderThatThrowsIsLogged) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  config::Secrets sec;
  sec.Phone.Kind = "ntfy";
  ASSERT_TRUE(config::SaveSecrets(sec));
  auto phone = std::make_shared<FakePhone>();
  // Send now throws where it would otherwise return a failed Status, which takes the guard's path
  // and not the retry path.
  phone->throws = true;
  Options o;
  o.phone = phone;
  std::string before = logText();
  Server srv(false, o);
  ASSERT_TRUE(srv.reload());
  alerts::Alert a;
  a.ID = "t2";
  a.Tier = "critical";
  srv.roles().host.telling.NotifyPhone(a);
  // The task runs on its own, so the line may come after NotifyPhone has returned. It must name
  // the job and carry the exception's text.
  EXPECT_TRUE(WaitFor([&] {
    return logText().substr(before.size()).find("PANIC in phone alert: bad channel") != std::string::npos;
  })) << logText().substr(before.size());
}

// A finished autopsy that found real data read: the full report where the app does not show it,
// else the app plus a toast naming the program; the phone once, even below the person's tier.
TEST_F(DeskTest, AutopsyNotice) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "starting helpers as the session's person needs root";
  veq::testing::OpenFolder box;
  std::string notify = twoSessions(box);
  alerts::Alert base = caught("a9");
  // The toast is expected to name only the last part of this path, stealer.exe.
  base.Process->Image = "C:\\Users\\alex\\AppData\\Local\\Temp\\stealer.exe";
  base.Tier = "warn";
  struct Seen {
    std::string uid;
    bool toastOnly = false, autopsy = false;
    std::string title, summary;
    // Orders by uid, kind and title alone; the autopsy flag and the summary are still compared by
    // operator==.
    bool operator<(const Seen& o) const { return std::tie(uid, toastOnly, title) < std::tie(o.uid, o.toastOnly, o.title); }
    bool operator==(const Seen& o) const = default;
  };
  // The toast's title depends on whether anything was sent: this one for "sent", the next for
  // "nothing". Both share the summary that points to the app.
  const std::string opened = "VEQ: what stealer.exe had already opened";
  const std::string quiet = "VEQ: stealer.exe was stopped before it sent anything";
  const std::string inApp = "The full report is open in VEQ.";
  struct Case {
    std::string name;
    std::string sent;
    bool appStarts;
    // Only sessions listed here get the full report besides the toast, and only when the app
    // starts.
    std::vector<std::uint32_t> appMissed;
    bool phone;
    std::vector<Seen> shown;
  };
  const Case cases[] = {
      {"no app: the full report everywhere, and the phone", "sent", false, {}, true,
       {{"4242", false, true, base.Title, base.Summary}, {"4243", false, true, base.Title, base.Summary}}},
      {"the app: a toast everywhere, the full report where it missed", "sent", true, {2}, false,
       {{"4242", true, false, opened, inApp},
        {"4243", true, false, opened, inApp},
        {"4243", false, true, base.Title, base.Summary}}},
      {"nothing sent: the toast says it was stopped", "nothing", true, {}, true,
       {{"4242", true, false, quiet, inApp}, {"4243", true, false, quiet, inApp}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : box.Files("got-")) (void)p::RemoveFile(p::WinPathOf(box.host() + "/" + f));
    config::Config cfg = config::Default();
    // Above the alert's "warn", so an ordinary phone alert would be held back by the tier; the
    // autopsy message must go out all the same.
    cfg.PhoneMinTier = "critical";
    ASSERT_TRUE(config::SaveConfig(cfg));
    config::Secrets sec;
    if (c.phone) sec.Phone.Kind = "ntfy";
    ASSERT_TRUE(config::SaveSecrets(sec));
    auto app = std::make_shared<FakeApp>();
    app->starts = c.appStarts;
    app->missed = c.appMissed;
    auto phone = std::make_shared<FakePhone>();
    // One failure is enough to tell the two ways apart: an ordinary alert would be tried again and
    // delivered, an autopsy message must stop after the first try.
    phone->failures = c.phone ? 1 : 0;
    Options o;
    o.CliExe = notify;
    o.app = app;
    o.phone = phone;
    std::string before = logText();
    std::vector<Seen> seen;
    {
      Server srv(false, o);
      ASSERT_TRUE(srv.reload());
      alerts::Alert a = base;
      a.Autopsy = alerts::Autopsy{};
      // Together with Sent this describes an autopsy that found data read, the case in which a
      // notice is due.
      a.Autopsy->Answer = "read";
      a.Autopsy->Sent = c.sent;
      srv.roles().host.telling.NotifyAutopsy(a);
      // The app is offered the alert exactly once in each case, also when it can't start and the
      // full report goes to every session instead.
      EXPECT_EQ(app->offered, std::vector<std::string>{"a9"});
      for (auto& [uid, j] : shown(box, c.shown.size()))
        seen.push_back({uid, j.value("toastOnly", false), j.value("autopsy", false), j["alert"].value("title", ""),
                        j["alert"].value("summary", "")});
      if (c.phone) {
        EXPECT_TRUE(WaitFor([&] { return logged("phone alert (autopsy) failed for a9: channel down (try 1)"); }))
            << logText().substr(before.size());
      }
    }  // the phone task has ended
    // Helpers of different sessions finish in any order, and sam may have two files, so both lists
    // are sorted first.
    std::sort(seen.begin(), seen.end());
    auto want = c.shown;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    // One try, no retries.
    EXPECT_EQ(phone->sent, c.phone ? std::vector<std::string>{"autopsy of a9"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace veq::service
