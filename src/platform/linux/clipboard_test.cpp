#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "platform/clipboard.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"

namespace veq::platform {
namespace {

struct Seen {
  std::uint32_t message = 0;
  Hwnd opener;  // who had the clipboard open when the window heard it
};

class ClipboardTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    static std::vector<Seen>* seen = nullptr;
    seen = &heard;
    // Classes live as long as the process: registered once, reporting to the running test.
    static const bool registered = RegisterWindowClass("ClipboardTest", [](Hwnd, std::uint32_t m, std::uint64_t,
                                                                            std::int64_t) -> std::int64_t {
      seen->push_back({m, GetOpenClipboardWindow()});
      return 0;
    }).has_value();
    ASSERT_TRUE(registered);
  }
  void Pump() {
    Msg m;
    while (PeekMessage(m)) DispatchMessage(m);
  }
  static std::string Utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += {c, '\0'};
    return out + std::string(2, '\0');
  }
  std::vector<Seen> heard;
};

TEST_F(ClipboardTest, FormatsOwnerOpenerSequenceAndUpdates) {
  auto w = CreateMessageWindow("ClipboardTest");
  auto other = CreateMessageWindow("ClipboardTest");
  ASSERT_TRUE(w && other);
  EXPECT_TRUE(Is(CreateMessageWindow("Nope").error(), kErrorCannotFindWndClass));
  ASSERT_TRUE(AddClipboardFormatListener(*other));
  const std::uint32_t html = RegisterClipboardFormat("HTML Format");
  EXPECT_GE(html, kFirstRegisteredFormat);
  EXPECT_EQ(RegisterClipboardFormat("html format"), html);
  EXPECT_EQ(GetClipboardFormatName(html), "HTML Format");
  EXPECT_EQ(GetClipboardFormatName(kCfUnicodeText), "");

  const std::uint32_t seq0 = GetClipboardSequenceNumber();
  ASSERT_TRUE(OpenClipboard(*w));
  EXPECT_EQ(GetOpenClipboardWindow().value, w->value);
  EXPECT_TRUE(Is(OpenClipboard(*other).error(), codes::kAccessDenied));  // one opener at a time
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_TRUE(SetClipboardData(kCfUnicodeText, Utf16("hi")));
  ASSERT_TRUE(SetClipboardData(html, "<b>hi</b>"));
  ASSERT_TRUE(SetClipboardData(kCfLocale, ""));
  EXPECT_EQ(*GetClipboardData(html), "<b>hi</b>");
  EXPECT_EQ(*GetClipboardData(kCfLocale), std::string(1, '\0'));
  EXPECT_EQ(EnumClipboardFormats(0), kCfUnicodeText);
  EXPECT_EQ(EnumClipboardFormats(kCfUnicodeText), html);
  EXPECT_EQ(EnumClipboardFormats(kCfLocale), 0u);
  EXPECT_TRUE(Is(GetClipboardData(kCfBitmap).error(), codes::kFileNotFound));
  Pump();
  EXPECT_TRUE(heard.empty());  // nothing until it is closed
  ASSERT_TRUE(CloseClipboard());

  EXPECT_GT(GetClipboardSequenceNumber(), seq0);
  EXPECT_EQ(CountClipboardFormats(), 3);
  EXPECT_TRUE(IsClipboardFormatAvailable(html));
  EXPECT_EQ(GetClipboardOwner().value, w->value);
  EXPECT_EQ(GetOpenClipboardWindow().value, 0u);
  EXPECT_EQ(*GetWindowThreadProcessId(*w), static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(Is(GetClipboardData(html).error(), kErrorClipboardNotOpen));
  Pump();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message, kWmClipboardUpdate);

  // Emptying it again: the owner, a window of this thread, hears it at once, the opener known.
  heard.clear();
  ASSERT_TRUE(OpenClipboard(*other));
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message, kWmDestroyClipboard);
  EXPECT_EQ(heard[0].opener.value, other->value);
  FailClipboardSetsForTests(1);
  EXPECT_TRUE(Is(SetClipboardData(kCfUnicodeText, Utf16("x")).error(), codes::kNotEnoughMemory));
  EXPECT_TRUE(SetClipboardData(kCfUnicodeText, Utf16("x")));
  ASSERT_TRUE(CloseClipboard());
  EXPECT_TRUE(Is(CloseClipboard().error(), kErrorClipboardNotOpen));

  ASSERT_TRUE(DestroyWindow(*other));
  EXPECT_EQ(GetClipboardOwner().value, 0u);
  EXPECT_FALSE(GetWindowThreadProcessId(*other));
  ASSERT_TRUE(DestroyWindow(*w));
}

TEST_F(ClipboardTest, AnotherProgramEmptyingItWaitsForTheOwnerToHearIt) {
  auto child = testing::ForkedChild::Fork([](testing::ForkedChild& me) {
    if (!me.WaitGo(std::chrono::seconds(10))) return 1;
    auto c = CreateMessageWindow("ClipboardTest");
    if (!c || !OpenClipboard(*c)) return 2;
    (void)EmptyClipboard();
    (void)SetClipboardData(kCfUnicodeText, std::string("1\0\0\0", 4));
    (void)CloseClipboard();
    me.Signal();
    return 0;
  });
  ASSERT_TRUE(child.Started());
  auto w = CreateMessageWindow("ClipboardTest");
  ASSERT_TRUE(w);
  ASSERT_TRUE(OpenClipboard(*w));
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_TRUE(CloseClipboard());
  child.Go();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(MsgWaitForMultipleObjects(nullptr, std::chrono::milliseconds(100)));
    Pump();
  }
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message, kWmDestroyClipboard);
  // The child still had it open while this window heard it.
  auto pid = GetWindowThreadProcessId(heard[0].opener);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, static_cast<std::uint32_t>(child.Pid()));
  ASSERT_TRUE(child.WaitSignal(std::chrono::seconds(10)));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(GetClipboardOwner().value, w->value);
  ASSERT_TRUE(DestroyWindow(*w));
}

TEST_F(ClipboardTest, WaitsAndInput) {
  auto ev = EventObject::Create(false, false);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*MsgWaitForMultipleObjects(&*ev, std::chrono::milliseconds(0)), Woken::Timeout);
  ev->Set();
  EXPECT_EQ(*MsgWaitForMultipleObjects(&*ev, std::chrono::milliseconds(0)), Woken::Event);
  EXPECT_EQ(*MsgWaitForMultipleObjects(&*ev, std::chrono::milliseconds(0)), Woken::Timeout);  // it reset itself

  EXPECT_EQ(*GetLastInputInfo(), 0u);
  const std::uint32_t now = GetTickCount();
  ASSERT_TRUE(SetLastInputTickForTests(now));
  EXPECT_EQ(*GetLastInputInfo(), now);
}

}  // namespace
}  // namespace veq::platform
