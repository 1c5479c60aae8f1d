/*
 * Checks which toasts, dialogs and elevated commands the helper produces, using a simulated
 * desktop kept in files under the fixture's root. A test writes the person's answers first, calls
 * the code, then reads the JSON lines it left: started.jsonl for toasts, boxes.jsonl for dialogs
 * and runas.jsonl for elevated commands. Records pile up during a test, so loops that compare row
 * by row delete the file before each row. The remaining tests check text building and the
 * envelope's JSON without a desktop.
 */
#include "notify/helper.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/config.h"
#include "notify/popup.h"
#include "notify/toast.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace veq::notify {
namespace {

using nlohmann::json;

class Desk : public testing::MachineRootFixture {
 protected:
  std::string dir() const { return root() + "/desktop"; }
  // The buttons the person presses, in order.
  void answer(std::initializer_list<int> buttons) {
    // Answers are filed by session id, so they have to carry the session this process runs in.
    auto session = platform::ProcessIdToSessionId(platform::CurrentProcessId());
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(session.has_value());
    std::filesystem::create_directories(dir() + "/answers");
    // Opening the file truncates it, so each call replaces any answers left from the one before.
    std::ofstream out(dir() + "/answers/" + std::to_string(*session));
    for (int b : buttons) out << b << "\n";
  }
  std::vector<json> records(const std::string& file) const {
    std::vector<json> out;
    std::ifstream in(dir() + "/" + file);
    // A file that was never written gives no lines and so an empty list, which is how the tests
    // see that nothing happened.
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(json::parse(l));
    return out;
  }
  // The toasts started, as {title, body, sound, app id}.
  std::vector<std::vector<std::string>> toasts() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records("started.jsonl")) {
      // The script is the last argument. Title and body are read from the environment instead,
      // because the script doesn't contain them.
      const std::string script = r["args"].back();
      // Cuts out the text between two marks. A missing first mark gives "?", so the comparison in
      // the test fails with a readable value instead of an exception.
      auto between = [&](std::string_view from, std::string_view to) {
        auto i = script.find(from);
        if (i == std::string::npos) return std::string("?");
        i += from.size();
        return script.substr(i, script.find(to, i) - i);
      };
      out.push_back({r["env"]["VEQ_TOAST_TITLE"], r["env"]["VEQ_TOAST_BODY"], between("src='", "'"),
                     between("CreateToastNotifier('", "'")});
    }
    return out;
  }
};

// A critical alert with a known process, one freeze action and no autopsy. Tests copy it and
// change the one trait they are about.
alerts::Alert frozenAlert() {
  alerts::Alert a;
  a.ID = "20260101-120000-ab12";
  a.Kind = "read";
  a.Tier = std::string(config::TierCritical);
  a.Title = "Possible stealer: x.exe read your bait";
  a.Summary = "it read a bait";
  alerts::Process p;
  p.PID = 7;
  p.Image = "C:\\Users\\p\\Downloads\\x.exe";
  a.Process = p;
  a.AddAction(config::ActFreeze, std::nullopt, "1 process(es) frozen");
  return a;
}

TEST_F(Desk, AnswersRunOnlyTheirOwnCommand) {
  struct Row {
    std::string name;
    int button;
    bool test;
    std::string cli;
    json runas;  // the recorded argument lists
  };
  const std::string id = frozenAlert().ID;
  // 6, 7 and 2 are the Windows message box results for Yes, No and Cancel, and 0 is what a box
  // returns when it couldn't be shown. Only Yes and No on a real alert with a command path may
  // start something; the other four rows expect an empty list.
  const std::vector<Row> rows = {
      {"yes kills", 6, false, "C:\\veq.exe", json::array({json::array({"kill", id})})},
      {"no resumes", 7, false, "C:\\veq.exe", json::array({json::array({"resume", id})})},
      {"cancel decides later", 2, false, "C:\\veq.exe", json::array()},
      {"no box shown", 0, false, "C:\\veq.exe", json::array()},
      {"no command path", 6, false, "", json::array()},
      {"a test alert", 6, true, "C:\\veq.exe", json::array()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the command records are cleared here. The box records are kept, so that they can be
    // counted over all rows after the loop.
    std::filesystem::remove(dir() + "/runas.jsonl");
    answer({r.button});
    auto a = frozenAlert();
    a.Test = r.test;
    ShowPopup(a, r.cli);
    json got = json::array();
    for (const auto& rec : records("runas.jsonl")) {
      EXPECT_EQ(rec["program"], r.cli);
      got.push_back(rec["args"]);
    }
    EXPECT_EQ(got, r.runas);
  }
  auto boxes = records("boxes.jsonl");
  // One box per row: even a test alert or a missing command path still asks the question, and only
  // the command is left out.
  ASSERT_EQ(boxes.size(), rows.size());
  EXPECT_EQ(boxes[0]["title"], "VEQ: Possible stealer: x.exe read your bait");
  // In Windows terms: Yes/No/Cancel buttons, the error icon, brought to the foreground and kept
  // topmost.
  EXPECT_EQ(boxes[0]["style"], 0x03 | 0x10 | 0x10000 | 0x40000);
}

TEST_F(Desk, DeclinedPromptIsCancelled) {
  std::filesystem::create_directories(dir());
  std::ofstream(dir() + "/runas-answer") << "decline\n";
  auto s = RunElevated("C:\\veq.exe", {"trust", "--once", "a b"});
  ASSERT_FALSE(s);
  // The code is compared, not just the failure, so a declined prompt can be told from a command
  // that couldn't start.
  EXPECT_EQ(s.error().code(), platform::kErrorCancelled);
  // The request is recorded although it was declined, and "a b" has to arrive as one argument
  // despite its blank.
  EXPECT_EQ(records("runas.jsonl").at(0)["args"], json::array({"trust", "--once", "a b"}));
}

TEST_F(Desk, OneNoticePerEnvelope) {
  const std::string alarm(kAlarmSound), chime(kDefaultSound);
  auto alert = frozenAlert();
  // Each variant differs from the one it is copied from in a single trait (tier, test flag or
  // autopsy), so a changed result points to that trait.
  auto info = alert;
  info.Tier = std::string(config::TierInfo);
  auto testInfo = info;
  testInfo.Test = true;
  auto autopsied = alert;
  // The value "nothing" is what leads to the title "was stopped before it sent anything" in the
  // autopsy row.
  autopsied.Autopsy = alerts::Autopsy{.Headline = "It opened your saved passwords", .Sent = "nothing"};
  struct Row {
    std::string name;
    Envelope e;
    std::vector<std::string> toast;  // title, body, sound
    std::size_t boxes;
    bool waited;
  };
  // Rows that set several members at once pin down the order of the branches in Show. The first
  // sets an alert and both flags and expects only the app notice; the fourth sets ToastOnly next
  // to Autopsy and expects no box.
  const std::vector<Row> rows = {
      {"app arrived beats an alert", {.Alert = alert, .LearningEnded = true, .AppArrived = true},
       {"VEQ has an app now", "Open VEQ from the Start menu to see what's new. Your settings came along.", chime}, 0,
       true},
      {"learning ended, two trusted", {.LearningEnded = true, .Trusted = 2},
       {"VEQ: learning mode is over",
        "From now on suspicious programs get the full response, not just critical ones. 2 program(s) you trusted stay "
        "allowed. Caught something of yours? Click \"It's mine\" on the alert.",
        alarm},
       0, true},
      {"learning ended, none trusted", {.LearningEnded = true},
       {"VEQ: learning mode is over",
        "From now on suspicious programs get the full response, not just critical ones. Caught something of yours? "
        "Click \"It's mine\" on the alert.",
        alarm},
       0, true},
      {"toast only beats the autopsy", {.Alert = autopsied, .Autopsy = true, .ToastOnly = true},
       {alert.Title, alert.Summary, alarm}, 0, true},
      {"autopsy", {.Alert = autopsied, .Autopsy = true},
       {"VEQ: x.exe was stopped before it sent anything", "It opened your saved passwords", alarm}, 1, false},
      {"autopsy flag without an autopsy: the alert", {.Alert = alert, .Autopsy = true},
       {"VEQ: " + alert.Title, alert.Summary, alarm}, 1, false},
      {"info alert: toast only", {.Alert = info}, {"VEQ: " + alert.Title, alert.Summary, alarm}, 0, true},
      {"info test alert: popup", {.Alert = testInfo}, {"VEQ: " + alert.Title, alert.Summary, alarm}, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both files are cleared so that the exact counts below belong to this row alone.
    std::filesystem::remove(dir() + "/started.jsonl");
    std::filesystem::remove(dir() + "/boxes.jsonl");
    bool waited = false;
    // The callback doesn't sleep, it only notes that it was called. Rows that open a box expect no
    // pause, the others exactly one length of three seconds.
    ASSERT_TRUE(Show(r.e, "C:\\veq.exe", [&](std::chrono::nanoseconds d) {
      waited = true;
      EXPECT_EQ(d, std::chrono::seconds(3));
    }));
    auto t = toasts();
    ASSERT_EQ(t.size(), 1u);
    // Only title, body and sound are compared; the fourth value, the app id, has its own test
    // further down.
    EXPECT_EQ(std::vector<std::string>(t[0].begin(), t[0].begin() + 3), r.toast);
    EXPECT_EQ(records("boxes.jsonl").size(), r.boxes);
    EXPECT_EQ(waited, r.waited);
  }
  // A null wait is fine here, because an empty envelope fails before the pause is reached.
  auto none = Show({}, "C:\\veq.exe", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kUsage);
  // No answer was queued in this test, so the boxes that the rows opened must not have started a
  // command.
  EXPECT_TRUE(records("runas.jsonl").empty());
}

TEST_F(Desk, DemoRunsNothing) {
  // Yes is the answer that would run the kill command on a real alert, so an empty command record
  // afterwards shows that the demo ignores even that.
  answer({6});
  Demo(Now());
  auto t = toasts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0][0], "VEQ: Possible stealer: FreeRobux.exe read your bait");
  auto boxes = records("boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0]["text"].get<std::string>().find("FreeRobux.exe was frozen while reading passwords.txt"),
            std::string::npos);
  EXPECT_TRUE(records("runas.jsonl").empty());
}

TEST_F(Desk, ToastCommand) {
  struct Row {
    std::string name, title, body, sound;
    std::vector<std::string> environ;
    std::string wantTitle, wantBody, wantSound;
  };
  const std::string alarm(kAlarmSound), chime(kDefaultSound);
  // In the first row "\r" and "\n" each become a blank of their own, hence two blanks in "a  b".
  // Its body is built with an explicit length of 5, since the string would otherwise end at the
  // NUL: 'c', tab, 'd', NUL, 'e' becomes "c de".
  const std::vector<Row> rows = {
      {"breaks and tabs become blanks, NULs go", "a\r\nb", std::string("c\td\0e", 5), chime, {},
       "a  b", "c de", chime},
      {"empty sound: the alarm", "t", "b", "", {}, "t", "b", alarm},
      {"unknown sound: the alarm", "t", "b", "ms-winsoundevent:Notification.Mail", {}, "t", "b", alarm},
      {"ours win over inherited ones", "t", "b", chime, {"PATH=x", "veq_toast_title=old", "VEQ_TOAST_BODY=old"},
       "t", "b", chime},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = toastCmd(r.title, r.body, r.sound, r.environ);
    EXPECT_EQ(c.program, "powershell.exe");
    ASSERT_EQ(c.args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    EXPECT_NE(c.args[3].find("src='" + r.wantSound + "'"), std::string::npos);
    std::vector<std::string> ours;
    // The prefix is compared without regard to case, because Windows treats variable names that
    // way: a leftover "veq_toast_title=old" would be collected too and make the list too long.
    for (const auto& e : c.env)
      if (str::HasPrefixFold(e, "VEQ_TOAST_")) ours.push_back(e);
    EXPECT_EQ(ours, (std::vector<std::string>{"VEQ_TOAST_TITLE=" + r.wantTitle, "VEQ_TOAST_BODY=" + r.wantBody}));
    // The texts never reach the script itself.
    EXPECT_EQ(c.args[3].find(r.wantTitle == "t" ? "VEQ_TOAST_TITLE=" : r.wantTitle), std::string::npos);
  }
}

TEST_F(Desk, ToastAppIDFromRegistry) {
  const std::string key = "HKLM\\SOFTWARE\\Classes\\AppUserModelId\\VEQ.Vequell";
  // Three states in order: no key, a key with an empty display name, and a key with a name. Only
  // the last one may switch toasts to VEQ's own id.
  EXPECT_EQ(toastAppID(), kPowerShellAppID);
  ASSERT_TRUE(platform::RegSetValue(key, platform::RegValue::String("DisplayName", "")));
  EXPECT_EQ(toastAppID(), kPowerShellAppID);
  ASSERT_TRUE(platform::RegSetValue(key, platform::RegValue::String("DisplayName", "VEQ")));
  EXPECT_EQ(toastAppID(), kToastAppID);
  Toast("t", "b");
  // Checks that a toast really started carries the id, not just that the function returns it.
  EXPECT_EQ(toasts().at(0)[3], kToastAppID);
}

TEST(AutopsyText, StepsAndLeadingBreaks) {
  alerts::Autopsy au;
  // With neither summary nor steps, the text has to begin with its closing sentence, without blank
  // lines in front.
  EXPECT_TRUE(autopsyText(au).starts_with("The full report shows everything"));
  au.Summary = {"It opened 3 stores.", "It sent 2 MB."};
  // The heading for the steps appears only when there are steps to list.
  EXPECT_EQ(autopsyText(au).find("From another device"), std::string::npos);
  au.Steps = {"change passwords", "sign out everywhere", "call the bank"};
  EXPECT_TRUE(autopsyText(au).starts_with("It opened 3 stores.\nIt sent 2 MB.\n\nFrom another device (your phone), "
                                          "now:\n1. change passwords\n2. sign out everywhere\n3. call the bank\n\nThe "
                                          "full report"));
}

TEST_F(Desk, AutopsyAsksInABoxWithoutTaskDialog) {
  auto a = frozenAlert();
  a.Autopsy = alerts::Autopsy{.Headline = "It opened your passwords", .Summary = {"s"}};
  ShowAutopsy(frozenAlert());  // no autopsy: nothing
  EXPECT_TRUE(records("boxes.jsonl").empty());
  ShowAutopsy(a);  // closed: nothing opened
  // This marker file makes the task dialog unavailable, so the second call has to fall back to a
  // plain message box.
  std::ofstream(dir() + "/no-task-dialog") << "";
  answer({7});
  ShowAutopsy(a);
  auto boxes = records("boxes.jsonl");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["kind"], "task");
  EXPECT_EQ(boxes[0]["title"], "VEQ: what x.exe had already opened");
  EXPECT_EQ(boxes[1]["kind"], "box");
  // The same flags as the alert's box, but with Yes and No only.
  EXPECT_EQ(boxes[1]["style"], 0x10 | 0x04 | 0x10000 | 0x40000);
  // A plain box can't label its own buttons, so the text has to spell out what Yes and No do.
  EXPECT_EQ(boxes[1]["text"], "It opened your passwords\n\n" + autopsyText(*a.Autopsy) +
                                  "\n\nShow the full report now?\nYes = Show full report (Opens everything VEQ found "
                                  "in your web browser)\nNo = Close");
  EXPECT_FALSE(std::filesystem::exists(dir() + "/opened.jsonl"));
}

// The person answers "Show full report": their browser fetches the autopsy's own report, laid out
// and escaped, and the dialog's wait ends once it has.
TEST_F(Desk, ShowFullReportServesTheLaidOutReport) {
  AddPerson("alex", 1000);  // whose browser it is, when the test runs as the system account
  // The value is kept so that it can be put back at the end, since the environment belongs to the
  // whole process and later tests share it.
  const auto sudo = platform::GetEnvironmentVariable("SUDO_UID");
  (void)platform::RemoveEnvironmentVariable("SUDO_UID");  // the active session's person
  auto a = frozenAlert();
  a.Autopsy = alerts::Autopsy{.Headline = "It opened your <passwords>", .Summary = {"It sent 2 MB."}};
  a.Autopsy->Answer = "read";
  const std::string tmp = testing::MakeTempMachineRoot();  // a folder the browser's account may write
  std::filesystem::permissions(tmp, std::filesystem::perms::all);
  // The browser script writes page.html.t first and then renames it, so as soon as page.html
  // exists it is complete.
  const std::string out = tmp + "/page.html";
  std::filesystem::create_directories(dir());
  // The browser: reads the address on its input, fetches the page once and keeps it.
  std::ofstream(dir() + "/browser")
      << "/usr/bin/python3\n-c\n"
      << "import os,sys,urllib.request;b=urllib.request.urlopen(sys.stdin.readline().strip()).read();"
         "open(sys.argv[1]+'.t','wb').write(b);os.rename(sys.argv[1]+'.t',sys.argv[1])\n"
      << out << "\n";
  // 100 is the id of the dialog's "Show full report" button.
  answer({100});
  ShowAutopsy(a);  // returns once the page was fetched; the browser keeps it a moment later
  EXPECT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(out); }, std::chrono::seconds(60)));
  std::ifstream in(out);
  std::stringstream page;
  page << in.rdbuf();
  // The headline holds angle brackets on purpose: they have to come out as entities, or the
  // browser would take them for a tag.
  EXPECT_NE(page.str().find("It opened your &lt;passwords&gt;"), std::string::npos) << page.str();
  EXPECT_NE(page.str().find("It sent 2 MB."), std::string::npos) << page.str();
  // The page must be the real layout, not the text shown when laying out failed.
  EXPECT_EQ(page.str().find("couldn't lay out"), std::string::npos) << page.str();
  EXPECT_EQ(records("boxes.jsonl").size(), 1u);  // the dialog, and no "didn't open" box after it
  testing::RemoveTree(tmp);
  // The checks above are EXPECT, not ASSERT, so a failed one doesn't return early and skip this
  // and the clean-up.
  if (sudo) (void)platform::SetEnvironmentVariable("SUDO_UID", *sudo);
}

TEST(Envelope, ToastCopyAndLimit) {
  auto a = frozenAlert();
  a.Test = true;
  a.Status = "open";
  // The source alert has a process and an action, so their absence below shows that the copy left
  // them out.
  auto t = ToastAlert(a, "VEQ: hi");
  EXPECT_TRUE(t.ToastOnly);
  EXPECT_EQ(t.Alert->Title, "VEQ: hi");
  EXPECT_EQ(t.Alert->ID, a.ID);
  EXPECT_TRUE(t.Alert->Test);
  EXPECT_FALSE(t.Alert->Process);
  EXPECT_TRUE(t.Alert->Actions.empty());
  auto back = Decode(*Encode(t));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ToastOnly);
  EXPECT_EQ(back->Alert->Summary, a.Summary);
  // Every member of a default envelope is left out, which leaves an empty object.
  EXPECT_EQ(*Encode({}), "{}");
  // A document of exactly the limit decodes; one byte more is cut there and no longer does.
  const std::string head = R"({"learningEnded":true,"pad":")";
  // The head is 29 characters and the ending 2, so the padding is 4194304 - 31 = 4194273
  // characters. The unknown "pad" key also has to be accepted.
  const std::string fits = head + std::string(kEnvelopeLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kEnvelopeLimit);
  EXPECT_TRUE(Decode(fits));
  // One more "x" pushes the closing brace past the limit, and without it the object is incomplete.
  EXPECT_FALSE(Decode(head + std::string(kEnvelopeLimit - head.size() - 1, 'x') + "\"}"));
}

}  // namespace
}  // namespace veq::notify
