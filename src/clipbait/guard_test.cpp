// The guard on the machine model's clipboard with real processes: the test clipper caught and
// held, a program that only wipes let go, rounds that put no bait, and a guard that died with a
// process paused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "paths/paths.h"
#include "platform/clipboard.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace veq::clipbait {
namespace {

namespace p = platform;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::ProcessStopped;
using testing::WaitFor;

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
    EXPECT_TRUE(s) << s.error().message();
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
  ASSERT_TRUE(r) << r.error().message();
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
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_THAT(Logged(), Contains(fmt::format("clipboard bait: pid {} let go, and the bait wasn't swapped", wiper.pid())));
  EXPECT_THAT(Logged(), Contains(HasSubstr("the bait was wiped right after it went out")));
  EXPECT_FALSE(ProcessStopped(wiper.pid()));
  EXPECT_FALSE(Noted());
  EXPECT_EQ(Pasted(), "hello");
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

}  // namespace
}  // namespace veq::clipbait
