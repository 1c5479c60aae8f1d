// The guard on the machine model's clipboard with real processes: the test clipper caught and
// held, a program that only wipes let go, rounds that put no bait, and a guard that died with a
// process paused; the keeper that saves and puts back the clipboard as the person.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "paths/paths.h"
#include "platform/clipboard.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/open_folder.h"
#include "procinfo/procinfo.h"

namespace veq::clipbait {
namespace {

namespace p = platform;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::ProcessStopped;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr std::string_view kAddress = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";

class GuardTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    static const bool registered = p::RegisterWindowClass("GuardTestPerson", p::DefWindowProc).has_value();
    ASSERT_TRUE(registered);
  }
  void TearDown() override {
    p::FailClipboardSetsForTests(0);
    MachineRootFixture::TearDown();
  }

  // The person copies: the formats go on the clipboard from a window that is gone afterwards.
  static void Copy(const std::vector<std::pair<std::uint32_t, std::string>>& formats) {
    auto w = p::CreateMessageWindow("GuardTestPerson");
    ASSERT_TRUE(w);
    ASSERT_TRUE(detail::openClipFor(*w, std::chrono::seconds(5)));
    ASSERT_TRUE(p::EmptyClipboard());
    for (const auto& [id, data] : formats) ASSERT_TRUE(p::SetClipboardData(id, data));
    ASSERT_TRUE(p::CloseClipboard());
    ASSERT_TRUE(p::DestroyWindow(*w));
  }
  static void CopyText(std::string_view text) { Copy({{p::kCfUnicodeText, detail::utf16z(text)}}); }
  static std::string Pasted() {
    auto w = p::CreateMessageWindow("GuardTestPerson");
    EXPECT_TRUE(w);
    if (!w || !detail::openClipFor(*w, std::chrono::seconds(5))) return "(busy)";
    std::string text = detail::readText();
    detail::closeClip();
    (void)p::DestroyWindow(*w);
    return text;
  }

  // The test clipper, once it swaps what is copied.
  void StartClipper(ChildProcess& clipper) {
    ASSERT_TRUE(clipper.Start({VEQ_CLIP_ACTOR, "clipper", "60000"}));
    bool swapping = WaitFor([&] {
      CopyText(kAddress);
      return WaitFor([] { return Pasted() != kAddress; }, std::chrono::milliseconds(500));
    }, std::chrono::seconds(20));
    ASSERT_TRUE(swapping) << "the test clipper never swapped an address";
  }

  Guard& Started(Guard& g) {
    g.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu);
      logged.emplace_back(m);
    };
    auto s = g.Start();
    EXPECT_THAT(s, IsOk());
    return g;
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }
  static bool Noted() {
    auto names = p::ReadDir(paths::DataDir());
    if (!names) return false;
    for (const auto& e : *names)
      if (e.name.starts_with("clipboard-paused-")) return true;
    return false;
  }

  std::mutex mu;
  std::vector<std::string> logged;
};

TEST_F(GuardTest, TheTestClipperIsCaughtHeldAndLetGo) {
  ChildProcess clipper;
  StartClipper(clipper);
  CopyText("hello, world");
  Guard g;
  Started(g);
  auto r = g.Cycle("bitcoin");
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  const Finding& f = **r;
  EXPECT_EQ(f.PID, clipper.pid());
  EXPECT_TRUE(f.Held);
  EXPECT_EQ(f.How, "it took over the clipboard to swap the address");
  EXPECT_THAT(f.Suspects, Contains(clipper.pid()));
  EXPECT_EQ(f.Coin, "bitcoin");
  EXPECT_TRUE(detail::matchesCoin("bitcoin", f.Bait));
  EXPECT_TRUE(detail::matchesCoin("bitcoin", f.Replacement));
  EXPECT_NE(f.Replacement, f.Bait);
  EXPECT_GT(f.Latency, 0);
  EXPECT_FALSE(f.Interrupted || f.Keyed);
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(clipper.pid()); }));  // the freeze completes on its own time
  EXPECT_TRUE(Noted());

  g.Finish();
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(clipper.pid()); }));
  EXPECT_FALSE(Noted());
  EXPECT_EQ(Pasted(), "hello, world");
  g.Stop();
}

TEST_F(GuardTest, StoppingLetsTheHeldClipperGo) {
  ChildProcess clipper;
  StartClipper(clipper);
  CopyText("hello");
  Guard g;
  Started(g);
  auto r = g.Cycle("ethereum");
  ASSERT_TRUE(r && *r && (*r)->Held);
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(clipper.pid()); }));  // the freeze completes on its own time
  g.Stop();
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(clipper.pid()); }));
  EXPECT_FALSE(Noted());
}

TEST_F(GuardTest, PuttingBackLeavesWhatThePersonCopiedSince) {
  auto w = p::CreateMessageWindow("GuardTestPerson");
  ASSERT_TRUE(w);
  const std::vector<Guard::ClipFormat> saved = {{p::kCfUnicodeText, "", detail::utf16z("saved")}};
  auto isBait = [](std::string_view t) { return t == "the bait"; };
  struct Case {
    std::string now;  // on the clipboard before putting back; "" for nothing
    std::string after;
  } cases[] = {{"copied since", "copied since"}, {"the bait", "saved"}, {std::string(kAddress), "saved"}, {"", "saved"}};
  for (const auto& c : cases) {
    if (c.now.empty()) Copy({});
    else CopyText(c.now);
    ASSERT_TRUE(detail::writeClipboard(*w, saved, isBait));
    EXPECT_EQ(Pasted(), c.after) << c.now;
  }
  // Nothing saved and the bait still there: it is emptied, with no markers added.
  CopyText("the bait");
  ASSERT_TRUE(detail::writeClipboard(*w, {}, isBait));
  EXPECT_EQ(p::CountClipboardFormats(), 0);
  ASSERT_TRUE(p::DestroyWindow(*w));
}

TEST_F(GuardTest, AProgramThatOnlyWipesIsPausedThenLetGo) {
  CopyText("hello");
  ChildProcess wiper;
  ASSERT_TRUE(wiper.Start({VEQ_CLIP_ACTOR, "wipe-once"}));
  ASSERT_EQ(wiper.ReadLine(), "ready");
  Guard g;
  Started(g);
  auto r = g.Cycle("ethereum");
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(*r);
  EXPECT_THAT(Logged(), Contains(fmt::format("clipboard bait: pid {} let go, and the bait wasn't swapped", wiper.pid())));
  EXPECT_THAT(Logged(), Contains(HasSubstr("the bait was wiped right after it went out")));
  EXPECT_FALSE(ProcessStopped(wiper.pid()));
  EXPECT_FALSE(Noted());
  EXPECT_EQ(Pasted(), "hello");
}

// The swapping goes on while the suspect is paused, so the suspect is not the clipper: it is let go
// and nobody is accused. The swapper is a thread of this process, which the guard never suspects;
// the innocent program holds the swapper's address, which makes it the one candidate.
TEST_F(GuardTest, APauseThatDoesntStopTheSwappingAccusesNobody) {
  const std::string ours = Lookalike("bitcoin");
  std::atomic<bool> listening = false;
  std::jthread swapper([&](std::stop_token st) {
    auto w = p::CreateMessageWindow("GuardTestPerson");
    if (!w || !p::AddClipboardFormatListener(*w)) return;
    listening = true;
    while (!st.stop_requested()) {
      // A message or the 20 ms: either way the queue is looked at and the stop checked.
      (void)p::MsgWaitForMultipleObjects(nullptr, std::chrono::milliseconds(20));
      p::Msg m;
      while (p::PeekMessage(m)) {
        if (m.message == p::kWmClipboardUpdate)
          for (int i = 0; i < 20 && !detail::fakeSwap(*w, {{"bitcoin", ours}}, {ours}); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p::DispatchMessage(m);
      }
    }
    (void)p::DestroyWindow(*w);  // the swapper's own window, at the test's end: nothing waits on it
  });
  ASSERT_TRUE(WaitFor([&] { return listening.load(); }));
  ChildProcess innocent;
  ASSERT_TRUE(innocent.Start({VEQ_MEM_HOLDER, str::HexEncode(ours)}));
  ASSERT_EQ(innocent.ReadLine(std::chrono::seconds(60)), "ready");
  CopyText("hello");
  Guard g;
  g.Candidates = [&] { return std::vector<std::uint32_t>{innocent.pid()}; };
  Started(g);
  auto r = g.Cycle("bitcoin");
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->Replacement, ours);
  EXPECT_EQ((*r)->PID, 0u);
  EXPECT_FALSE((*r)->Held);
  EXPECT_THAT(Logged(), Contains(fmt::format("clipboard bait: pid {} paused, yet the bait was swapped", innocent.pid())));
  EXPECT_FALSE(ProcessStopped(innocent.pid()));
  EXPECT_FALSE(Noted());
  g.Stop();
  innocent.CloseInput();
  innocent.Wait();
}

TEST_F(GuardTest, InputDuringTheWindowEndsTheRound) {
  CopyText("hello");
  const std::uint32_t before = p::GetClipboardSequenceNumber();
  Guard g;
  Started(g);
  std::jthread person([&] {
    if (WaitFor([&] { return p::GetClipboardSequenceNumber() != before; }))
      (void)p::SetLastInputTickForTests(p::GetTickCount() | 1);
  });
  auto r = g.Cycle("tron");
  ASSERT_FALSE(r);
  EXPECT_TRUE(clipbait::IsSkipped(r.error()));
  EXPECT_EQ(SkipReason(r.error()), "someone started using the PC");
  EXPECT_EQ(r.error().message(), "no bait this time: someone started using the PC");
  EXPECT_EQ(Pasted(), "hello");
}

TEST_F(GuardTest, RoundsThatPutNoBait) {
  Guard g;
  Started(g);
  // A picture is not the guard's to save: the round is skipped and the picture left.
  Copy({{p::kCfBitmap, "BM...."}});
  auto r = g.Cycle("bitcoin");
  ASSERT_FALSE(r);
  EXPECT_EQ(SkipReason(r.error()), "the clipboard holds more than text (format 2)");
  EXPECT_TRUE(p::IsClipboardFormatAvailable(p::kCfBitmap));

  // The bait can't be put on after the clipboard was emptied: what was copied goes back.
  const std::uint32_t html = p::RegisterClipboardFormat("HTML Format");
  Copy({{p::kCfUnicodeText, detail::utf16z("hello")}, {html, "<b>hello</b>"}});
  p::FailClipboardSetsForTests(1);
  r = g.Cycle("bitcoin");
  ASSERT_FALSE(r);
  EXPECT_FALSE(clipbait::IsSkipped(r.error()));
  EXPECT_EQ(r.error().message(), "clipbait: could not put the bait on the clipboard");
  EXPECT_EQ(Pasted(), "hello");
  EXPECT_TRUE(p::IsClipboardFormatAvailable(html));

  // One guard per process.
  Guard second;
  auto s = second.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "clipbait: a guard is already running in this process");
  g.Stop();
  auto after = g.Cycle("bitcoin");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(second.Start());
}

TEST_F(GuardTest, AGuardThatDiedHoldingAClipperLeavesItToTheNextStart) {
  ChildProcess clipper;
  StartClipper(clipper);
  CopyText("hello");
  ChildProcess dying;
  ASSERT_TRUE(dying.Start({VEQ_CLIP_ACTOR, "guard"}));
  auto said = dying.ReadLine(std::chrono::seconds(30));
  ASSERT_EQ(said, fmt::format("finding {}", clipper.pid()));
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(clipper.pid()); }));  // the freeze completes on its own time
  dying.KillGroup();
  EXPECT_TRUE(ProcessStopped(clipper.pid()));
  EXPECT_TRUE(Noted());

  Guard g;
  Started(g);
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(clipper.pid()); }));
  EXPECT_FALSE(Noted());
  g.Stop();
}

// A clipper the engine froze is left frozen by the guard, whether the engine froze it after the
// guard proved it or while the guard's own test paused it.
TEST_F(GuardTest, AClipperTheEngineFrozeStaysFrozen) {
  struct Case {
    std::string name;
    int frozenFromAsk;  // the engine's freeze shows from this question of the guard's on
    bool held;
  };
  const Case cases[] = {
      {"frozen after the guard proved it", 2, true},
      {"frozen while the guard's test paused it", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess clipper;
    StartClipper(clipper);
    CopyText("hello");
    Guard g;
    std::vector<std::pair<std::uint32_t, std::int64_t>> asked;
    const auto created = procinfo::CreateTime(clipper.pid());
    ASSERT_TRUE(created);
    g.EngineFroze = [&](std::uint32_t pid, std::int64_t at) {
      asked.emplace_back(pid, at);
      return pid == clipper.pid() && at == *created && static_cast<int>(asked.size()) >= c.frozenFromAsk;
    };
    Started(g);
    auto r = g.Cycle("bitcoin");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Held, c.held);
    EXPECT_TRUE(WaitFor([&] { return ProcessStopped(clipper.pid()); }));  // the freeze completes on its own time
    g.Finish();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), (std::pair{clipper.pid(), *created}));
    EXPECT_TRUE(ProcessStopped(clipper.pid()));  // a resume would have taken effect at once
    EXPECT_FALSE(Noted());                       // nor is it left for the next guard to resume
    EXPECT_EQ(Pasted(), "hello");
    g.Stop();
    EXPECT_TRUE(ProcessStopped(clipper.pid()));
    ASSERT_TRUE(procinfo::Resume(clipper.pid()));
  }
}

// ---- the keeper ----

std::string KeeperSays(std::string_view job, std::string input, std::size_t* asked = nullptr) {
  std::string out;
  auto read = [&](std::size_t most) {
    if (asked) *asked = most;
    return input;
  };
  auto s = RunKeeper(job, read, [&](std::string_view o) { out += o; });
  if (!s) return "error: " + s.error().message();
  return out;
}

TEST_F(GuardTest, TheKeeperSavesOnlyWhatItCanPutBack) {
  const std::uint32_t dataObject = p::RegisterClipboardFormat("DataObject");
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::string>> formats;
    std::string want;  // "{seq}" stands for the clipboard's sequence number
  } cases[] = {
      {"a picture", {{8, "DIB"}}, R"j({"skip":"the clipboard holds more than text (format 8)"})j"},
      {"text, and a data object left out",
       {{dataObject, "ole"}, {p::kCfUnicodeText, detail::utf16z("hi")}},
       R"({"seq":{seq},"formats":[{"id":13,"data":"aABpAAAA"}],"done":true})"},
      {"over 8 MiB",
       {{p::kCfUnicodeText, std::string(detail::kMaxSaved + 2, 'a')}},
       R"({"skip":"what's on the clipboard is very large"})"},
  };
  for (const auto& c : cases) {
    Copy(c.formats);
    std::string want = c.want;
    if (auto at = want.find("{seq}"); at != std::string::npos)
      want.replace(at, 5, std::to_string(p::GetClipboardSequenceNumber()));
    EXPECT_EQ(KeeperSays("save", ""), want + "\n") << c.name;
  }
}

TEST_F(GuardTest, TheKeeperPutsBackOverTheBaitOnly) {
  detail::KeeperMsg ask;
  ask.formats = {{p::kCfUnicodeText, "", detail::utf16z("saved")}};
  ask.baits = {"the bait"};
  const std::string request = detail::encodeKeeper(ask);
  EXPECT_EQ(request, R"({"formats":[{"id":13,"data":"cwBhAHYAZQBkAAAA"}],"baits":["the bait"]})");

  CopyText("the bait");
  EXPECT_EQ(KeeperSays("restore", request), "{\"done\":true}\n");
  EXPECT_EQ(Pasted(), "saved");
  CopyText("copied since");
  EXPECT_EQ(KeeperSays("restore", request), "{\"done\":true}\n");
  EXPECT_EQ(Pasted(), "copied since");

  // Input cut at the limit doesn't decode: nothing is put back.
  CopyText("the bait");
  std::size_t asked = 0;
  std::string cut = R"({"baits":[")" + std::string(detail::kMaxKeeperMessage, 'a');
  cut.resize(detail::kMaxKeeperMessage);
  const std::string said = KeeperSays("restore", cut, &asked);
  EXPECT_EQ(asked, detail::kMaxKeeperMessage);
  EXPECT_THAT(said, ::testing::StartsWith(R"({"error":"reading what to put back: )"));
  EXPECT_EQ(Pasted(), "the bait");

  EXPECT_EQ(KeeperSays("wipe", ""), R"(error: clipbait: no such keeper job "wipe")");
}

TEST_F(GuardTest, ARoundWithTheKeeperRunningAsThePerson) {
  std::filesystem::permissions(root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  auto alex = AddPerson("alex", 4242, false);
  p::OverrideCurrentTokenForTests([&] {
    auto t = p::TokenOfUid(0);
    t.session = alex.session;  // the guard: the system account in alex's session
    return t;
  }());
  testing::OpenFolder box;
  const std::string keeper =
      box.Program("keeper.sh", "id -u >> '" + box.host() + "/uids'\nexec '" VEQ_CLIP_ACTOR "' \"$@\"");
  CopyText("hello, world");
  Guard g;
  g.Window = std::chrono::milliseconds(300);
  g.AsUser = [&](const std::vector<std::string>& args) { return session::StartAsUser(keeper, args); };
  Started(g);
  auto r = g.Cycle("ethereum");
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(*r);
  g.Stop();
  EXPECT_EQ(Pasted(), "hello, world");
  p::OverrideCurrentTokenForTests(std::nullopt);
  EXPECT_EQ(box.Read("uids"), "4242\n4242\n");  // saved and put back, both as alex
  EXPECT_THAT(Logged(), ::testing::Not(Contains(HasSubstr("as the person"))));
}

TEST_F(GuardTest, AKeeperThatFailsLeavesTheJobToTheGuard) {
  testing::OpenFolder box;
  const auto here = p::ProcessIdToSessionId(p::CurrentProcessId());
  ASSERT_TRUE(here);
  struct Case {
    std::string name;
    std::string body;  // the keeper's script
    std::string error;
  } cases[] = {
      {"junk", "cat >/dev/null\nhead -c 300 /dev/zero | tr '\\0' x",
       fmt::format("the keeper said \"{}…\"", std::string(200, 'x'))},
      {"no word", "cat >/dev/null\necho '{}'", "the keeper gave no answer"},
      {"an error", "cat >/dev/null\necho '{\"error\":\"the sky fell\"}'", "the sky fell"},
      {"silence", "exec sleep 600", "the keeper didn't answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keeper = box.Program(c.name.substr(0, 2) + ".sh", c.body);
    CopyText("hello");
    Guard g;
    g.Window = std::chrono::milliseconds(300);
    // Only the silent keeper is waited out; the others answer, on a busy machine late.
    g.KeeperWait = c.name == "silence" ? std::chrono::milliseconds(500) : std::chrono::milliseconds(10'000);
    g.AsUser = [&](const std::vector<std::string>& args) { return session::StartSystem(*here, keeper, args); };
    logged.clear();
    Started(g);
    auto r = g.Cycle("tron");
    ASSERT_THAT(r, IsOk());
    g.Stop();
    EXPECT_THAT(Logged(), Contains(fmt::format("clipboard bait: saving the clipboard as the person: {} (trying as SYSTEM)", c.error)));
    EXPECT_THAT(Logged(), Contains(fmt::format("clipboard bait: putting the clipboard back as the person: {} (trying as SYSTEM)", c.error)));
    EXPECT_EQ(Pasted(), "hello");
  }
  // A skip ends the round without a bait and without the guard's own try.
  const std::string skipper = box.Program("skip.sh", "echo '{\"skip\":\"the clipboard holds more than text (format 8)\"}'");
  Guard g;
  g.AsUser = [&](const std::vector<std::string>& args) { return session::StartSystem(*here, skipper, args); };
  logged.clear();
  Started(g);
  auto r = g.Cycle("tron");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no bait this time: the clipboard holds more than text (format 8)");
  EXPECT_THAT(Logged(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace veq::clipbait
