// The autopsy run: with no tools at all, and with the command's tools on a real frozen child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "autopsy/autopsy.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "procinfo/procinfo.h"

namespace veq::autopsy {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::veq::testing::IsOk;

// The token after the last slash has 50 characters, inside the scanner's bounds of 20 to 68, so
// the address comes back whole.
const std::string kHook =
    "https://discord.com/api/webhooks/1100220033004400/abcdefghijklmnopqrstuvwxyz0123456789_-ABCDEFGHIJKL";

// Reads in binary so that bytes compare exactly. A file that can't be opened reads as an empty
// string, so a missing autopsy.json shows up as a failed comparison.
std::string readHost(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class RunTest : public veq::testing::MachineRootFixture {};

// With default tools the record rests on the image file on disk and the connections the case
// brings along. What couldn't be asked must show up in Notes, Unsure and SentWhy.
TEST_F(RunTest, WithNoToolsTheRecordStillComesBack) {
  const std::string image = R"(C:\Users\ann\AppData\Local\Temp\grab.exe)";
  ASSERT_TRUE(platform::MkdirAll(R"(C:\Users\ann\AppData\Local\Temp)"));
  // The lengths are given because a plain literal would end at its first zero byte. The 11 takes
  // in the literal's own closing zero, so zeros stand on both sides of the webhook, and the one
  // behind it ends the address.
  ASSERT_TRUE(platform::WriteFile(image, std::string("MZ\0\0 junk ", 11) + kHook + std::string("\0tail", 5)));
  Case c;
  c.AlertID = "20250304-090507-ab12";
  c.PID = 4242;
  c.Image = image;
  c.BaitAt = Now();
  c.Conns = {{4242, "tcp", "10.0.0.2:5000", "203.0.113.9:443", "ESTABLISHED"},
             {4242, "tcp", "127.0.0.1:5001", "127.0.0.1:9222", "ESTABLISHED"},
             {4242, "tcp6", "[::1]:5002", "[::1]:9223", "ESTABLISHED"},
             {4242, "udp", "0.0.0.0:53", "*:*", ""},
             {4242, "tcp", "0.0.0.0:7000", "", "LISTEN"}};
  auto a = autopsy::Run(c, AutopsyTools{});
  EXPECT_FALSE(a.Started.IsZero());
  EXPECT_FALSE(a.Finished.IsZero());
  EXPECT_TRUE(a.Evidence.empty());
  ASSERT_EQ(a.Addresses.size(), 2u);
  // The webhook comes first, in line with the scanner's rank: 0 for a webhook, 3 for a connection.
  EXPECT_EQ(a.Addresses[0].Kind, "discord-webhook");
  EXPECT_EQ(a.Addresses[0].Where, "file");
  EXPECT_EQ(a.Addresses[1].Value, "203.0.113.9:443");
  EXPECT_EQ(a.Addresses[1].Where, "connection");
  EXPECT_THAT(a.Notes, Contains("Connections: only the ones still open when it was frozen are known; any it had "
                                "already closed aren't."));
  EXPECT_EQ(a.Answer, "cannot-tell");
  EXPECT_THAT(a.Unsure, Contains(HasSubstr("wasn't running: the service wasn't there to ask.")));
  EXPECT_THAT(a.SentWhy, Contains(HasSubstr("wasn't running: only VEQ's service keeps it.")));
}

TEST_F(RunTest, TheCommandsToolsOnAFrozenChild) {
  veq::testing::ChildProcess child;
  // Longer than 32 characters: the child's stack keeps a 32-byte copy of its argument's start, which
  // must not stand in for the whole address.
  const std::string url =
      "https://exfil-" + str::ToLower(str::HexEncode(platform::RandomBytes(6))) + ".example.net/upload";
  // The address reaches the child as an argument, so it lies in the child's memory. Its 12 random
  // hex digits keep a leftover from another run from passing for it.
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "marker", url}));
  // Waits for a line from the child, so it is running its own code before Suspend stops it.
  ASSERT_TRUE(child.ReadLine().has_value());
  ASSERT_TRUE(procinfo::Suspend(child.pid()));
  Case c;
  c.AlertID = "20250304-090507-cd34";
  c.PID = child.pid();
  c.Frozen = {child.pid()};
  c.BaitAt = Now();
  auto tools = SystemHooks();
  tools.EvidenceRoot = R"(C:\ProgramData\Tessivar\evidence)";
  tools.TakeMemoryImage = true;
  // A link planted where autopsy.json goes is replaced, never written through.
  const std::string folder = tools.EvidenceRoot + "\\" + c.AlertID;
  // Folder and link must exist before Run, under the name it will use itself: the evidence root
  // plus the alert's ID.
  ASSERT_TRUE(platform::MkdirAll(folder));
  ASSERT_TRUE(platform::WriteFile(R"(C:\keep.txt)", "precious"));
  ASSERT_TRUE(platform::CreateSymlink(R"(C:\keep.txt)", folder + "\\autopsy.json"));
  auto a = autopsy::Run(c, tools);
  // Had Run written through the link, the record's JSON would stand here instead.
  EXPECT_EQ(readHost(Host(R"(C:\keep.txt)")), "precious");
  EXPECT_GT(a.MemoryScanned, 0);
  bool seen = false;
  for (const auto& ad : a.Addresses) {
    seen |= ad.Value == url && ad.Where == "memory";
    EXPECT_FALSE(ad.Value != url && url.starts_with(ad.Value)) << "a cut copy: " << ad.Value;
  }
  EXPECT_TRUE(seen) << url << "\n" << jsonx::Marshal(a.Addresses, 2) << a.MemoryScanned;
  EXPECT_FALSE(a.ProcessStart.IsZero());
  EXPECT_TRUE(a.MemoryImage);
  ASSERT_EQ(a.Evidence, tools.EvidenceRoot + "\\" + c.AlertID);
  // autopsy.json is the record as returned, and nothing half-written is left beside it.
  EXPECT_EQ(readHost(Host(a.Evidence + "\\autopsy.json")), jsonx::Marshal(a, 2));
  auto list = platform::ReadDir(a.Evidence);
  ASSERT_TRUE(list);
  for (const auto& e : *list) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
  EXPECT_TRUE(platform::Exists(a.Evidence + "\\README.txt"));

  // A test alert never keeps a memory image.
  c.Test = true;
  // A new ID gives the second run a folder of its own. The tools still ask for an image, so it is
  // the Test flag that turns it off.
  c.AlertID = "20250304-090507-ef56";
  auto t = autopsy::Run(c, tools);
  EXPECT_FALSE(t.MemoryImage);
}

}  // namespace
}  // namespace veq::autopsy

namespace veq::autopsy {
namespace {

// RunLater takes the settings as a Result, so a failed load reaches it as well. Every case uses
// the same frozen child; what decides between them is the settings.
TEST_F(RunTest, LaterRunsKeepAMemoryImageOnlyWhenTheSettingsAllow) {
  veq::testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "marker", "x"}));
  ASSERT_TRUE(child.ReadLine().has_value());
  ASSERT_TRUE(procinfo::Suspend(child.pid()));
  // A pid can be given to a new process once the old one ends, so the frozen entry below names the
  // child by pid and creation time together.
  auto ct = procinfo::CreateTime(child.pid());
  ASSERT_TRUE(ct);
  config::Config noImage;
  noImage.NoMemoryImage = true;
  // Missing and unreadable are both errors but end differently. With no installation the image is
  // kept, as with the defaults. A damaged config may hide a NoMemoryImage, so no image is kept and
  // a note says why. Switching the image off leaves no such note.
  struct {
    const char* name;
    Result<config::Config> settings;
    bool image;
    bool note;
  } cases[] = {
      {"defaults", config::Config{}, true, false},
      {"switched off", noImage, false, false},
      {"missing", Fail(Error("VEQ is not installed", codes::kNotInstalled)), true, false},
      {"unreadable", Fail(Error("parse config.json: unexpected end of JSON input", codes::kDamaged)), false, true},
  };
  // Numbers the alerts ab00 to ab03, so that no case shares an ID, and with it an evidence folder,
  // with another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Alert a;
    a.ID = fmt::format("20250304-090507-ab{:02}", n++);
    a.Time = Now();
    a.Process = alerts::Process{.PID = child.pid(), .Image = "C:\\x\\child.exe"};
    config::State st;
    st.Frozen = {{.PID = child.pid(), .CreateTime = *ct, .Image = "", .AlertID = a.ID, .Since = {}}};
    AutopsyTools hooks = SystemHooks();
    hooks.StagingDirs = nullptr;  // the memory is what this is about
    auto made = RunLater(a, c.settings, &st, R"(C:\ProgramData\Tessivar\evidence)", hooks);
    ASSERT_THAT(made, IsOk());
    EXPECT_EQ(made->MemoryImage, c.image);
    bool noted = false;
    // Just the note's opening words are compared, so the text behind them may change freely.
    for (const auto& l : made->Notes) noted |= l.starts_with("No copy of its memory was kept: VEQ couldn't read");
    EXPECT_EQ(noted, c.note);
    EXPECT_EQ(readHost(Host(made->Evidence + "\\autopsy.json")), jsonx::Marshal(*made, 2));
  }
  // No Process is set, the state is null and the evidence root empty: RunLater must turn the alert
  // down with an error instead of making a record.
  alerts::Alert none;
  none.ID = "x";
  auto refused = RunLater(none, config::Config{}, nullptr, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this alert isn't about a program");
}

// Made-up process readers: the caught process 4242 is gone, its child 4343 is still there.
AutopsyTools goneParent(const Time& childStart, std::vector<std::string> childOpen = {}) {
  // Two readers are set; the rest stays as a default AutopsyTools has it. Both lambdas hold
  // copies, so the tools may outlive the arguments. Any pid but 4343 gets the exited error.
  AutopsyTools t;
  t.StartedAt = [childStart](std::uint32_t pid) -> Result<Time> {
    if (pid == 4343) return childStart;
    return Fail("the process has exited");
  };
  t.OpenFiles = [childOpen](std::uint32_t pid) -> Result<std::vector<std::string>> {
    if (pid == 4343) return childOpen;
    return Fail("the process has exited");
  };
  return t;
}

// The child's start is known, but taking it for the caught process's own would be a guess:
// ProcessStart must stay zero and Unsure must say so.
TEST_F(RunTest, TheCaughtProcessGoneLeavesItsStartUnknownWhateverItsChildren) {
  Case c;
  c.AlertID = "20250304-090507-gh78";
  c.PID = 4242;
  c.Tree = {4343};
  c.BaitAt = Now();
  // Three minutes, so that the child's start can't be mistaken for the ten-minute fallback checked
  // below.
  const Time childStart = c.BaitAt.Add(-std::chrono::minutes(3));
  auto tools = goneParent(childStart);
  // Stays empty unless Run calls the hook, so the assertion below also proves that the recorder
  // was asked. The hook writes to it by reference, so it must outlive the run.
  std::optional<recorder::Query> asked;
  tools.RecorderQuery = [&](const recorder::Query& q) {
    asked = q;
    return std::pair{recorder::Result{}, std::string()};
  };
  auto a = autopsy::Run(c, tools);
  EXPECT_TRUE(a.ProcessStart.IsZero());
  EXPECT_THAT(a.Unsure, Contains(HasSubstr("VEQ doesn't know when the program started (it had exited by the time "
                                           "VEQ looked)")));
  ASSERT_TRUE(asked);
  // With the start unknown the search reaches back ten minutes from the bait: a bait at 12:00
  // gives 11:50, where the child's start would give 11:57.
  EXPECT_EQ(asked->From, c.BaitAt.Add(-std::chrono::minutes(10)));  // not the child's start
  ASSERT_EQ(asked->Members.size(), 2u);
  EXPECT_EQ(asked->Members[1].PID, 4343u);
  EXPECT_EQ(asked->Members[1].Start, childStart);  // the child keeps its own
}

// The read is inferred from an open file alone; no recorder hook is set here.
TEST_F(RunTest, AFileOfARealStoreHeldOpenIsARead) {
  const std::string root = R"(C:\Users\ann\AppData\Local\Google\Chrome\User Data)";
  Case c;
  c.AlertID = "20250304-090507-ij90";
  c.PID = 4242;
  c.Tree = {4343};
  c.BaitAt = Now();
  c.Stores = {
      {.ID = "chrome", .Name = "your Chrome", .Kind = "browser", .Root = root, .Files = {"*/Login Data"}, .Skip = {}}};
  const std::string held = root + R"(\Profile 1\Login Data)";
  auto a = autopsy::Run(c, goneParent(c.BaitAt, {held, root + R"(\Profile 1\Preferences)"}));
  ASSERT_EQ(a.Reads.size(), 1u) << jsonx::Marshal(a.Reads, 2);
  EXPECT_EQ(a.Reads[0].Store, "chrome");
  EXPECT_EQ(a.Reads[0].Path, held);
  // The read is put down to the child that holds the file, not to 4242, whose open files can't be
  // listed.
  EXPECT_EQ(a.Reads[0].PID, 4343u);
  EXPECT_EQ(a.Reads[0].How, "it has it open right now");
  EXPECT_EQ(a.Answer, "read");
}

// A later look from the command line never puts a weaker verdict over a finished one: the
// service's "no sign" (it watched the stores the whole time) stays over a "can't tell", while a
// read seen now, or anything over a finding still running, is the fresh look's.
TEST(Later, AFinishedFindingIsOverruledOnlyByABetterFoundedOne) {
  // The fixed nonzero Finished marks the finding as complete. The step text repeats the headline,
  // so the test can tell whose steps were kept.
  auto finding = [](std::string answer, std::string sent, std::string headline) {
    alerts::Autopsy au;
    au.Finished = Time::FromUnix(1'800'000'000);
    au.Answer = std::move(answer);
    au.Sent = std::move(sent);
    au.Headline = std::move(headline);
    au.Steps = {"step of " + au.Headline};
    return au;
  };
  struct Case {
    std::string name;
    std::optional<alerts::Autopsy> stored;
    alerts::Autopsy fresh;
    std::string headline;  // the one that stands
  };
  // A zero Finished means still running. The rest equals the finished no-sign finding, so the time
  // alone must make the fresh look win.
  auto running = finding("no-sign", "nothing", "service");
  running.Finished = Time{};
  // The answer is weighed first: a fresh read beats no-sign, but cannot-tell beats neither read
  // nor no-sign. With equal answers Sent decides, so a stored nothing holds against a fresh
  // cannot-tell. On a full tie the fresh look stands.
  const Case cases[] = {
      {"no sign over can't tell", finding("no-sign", "nothing", "service"),
       finding("cannot-tell", "cannot-tell", "here"), "service"},
      {"a read over can't tell", finding("read", "sent", "service"), finding("cannot-tell", "cannot-tell", "here"),
       "service"},
      {"a read seen now", finding("no-sign", "nothing", "service"), finding("read", "cannot-tell", "here"), "here"},
      {"same answer, the send known only to the service", finding("cannot-tell", "nothing", "service"),
       finding("cannot-tell", "cannot-tell", "here"), "service"},
      {"same answer and send: the fresh look", finding("no-sign", "nothing", "service"),
       finding("no-sign", "nothing", "here"), "here"},
      {"none stored", std::nullopt, finding("cannot-tell", "cannot-tell", "here"), "here"},
      {"the stored one still running", running, finding("cannot-tell", "cannot-tell", "here"), "here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Autopsy fresh = c.fresh;
    fresh.Evidence = "C:\\evidence\\now";
    auto got = Later(c.stored, fresh);
    EXPECT_EQ(got.Headline, c.headline);
    EXPECT_EQ(got.Steps, (std::vector<std::string>{"step of " + c.headline}));
    // The stored finding is read just for the service rows, which all have one; the row with none
    // stored expects "here" and doesn't get to that branch.
    EXPECT_EQ(got.Answer, c.headline == "here" ? c.fresh.Answer : c.stored->Answer);
    EXPECT_EQ(got.Evidence, "C:\\evidence\\now") << "the fresh look's evidence is kept either way";
    // The stored finding brings no notes of its own, so this one comes from Later.
    if (c.headline == "service") {
      EXPECT_THAT(got.Notes, Contains(HasSubstr("can't overrule it")));
    } else {
      EXPECT_THAT(got.Notes, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace veq::autopsy
