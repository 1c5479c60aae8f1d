/*
 * Tests the clipboard model through its public calls: formats, ownership, window messages, waits,
 * and use by other processes and accounts. The fixture's window class writes what its windows
 * receive into one vector, so a test acts on the clipboard, pumps the queue where messages are
 * posted, and compares what arrived. Where a second process or account is needed, a forked child
 * plays it and reports through its exit code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/clipboard.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/wts.h"

namespace veq::platform {
namespace {

using ::veq::testing::HasCode;

// One message as the window procedure got it. The opener is read inside the procedure, because the
// clipboard may be closed again by the time a test looks at the record.
struct Seen {
  std::uint32_t message = 0;
  Hwnd opener;  // who had the clipboard open when the window heard it
};

class ClipboardTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // The procedure is registered once and outlives each fixture, so it finds the vector through
    // this pointer. Without setting it anew for each test, a second test's messages would go to a
    // vector that is gone.
    static std::vector<Seen>* seen = nullptr;
    seen = &heard;
    // Classes live as long as the process: registered once, reporting to the running test.
    static const bool registered = RegisterWindowClass("ClipboardTest", [](Hwnd, std::uint32_t m, std::uint64_t,
                                                                            std::int64_t) -> std::int64_t {
      seen->push_back({m, GetOpenClipboardWindow()});
      return 0;
    }).has_value();
    // The flag is static, so a failed registration is not tried again and fails the later tests of
    // the process too.
    ASSERT_TRUE(registered);
  }
  // Stops as soon as the queue is empty and does not wait, so a message that arrives later needs
  // another call.
  void Pump() {
    Msg m;
    while (PeekMessage(m)) DispatchMessage(m);
  }
  // Little-endian UTF-16 with a two-byte terminator: "hi" becomes 68 00 69 00 00 00. Only ASCII
  // comes out right, since the high byte is fixed at zero.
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
  EXPECT_THAT(CreateMessageWindow("Nope"), HasCode(kErrorCannotFindWndClass));
  // Only this window listens, so the single update counted further down is its own; the other
  // window gets none for its own changes.
  ASSERT_TRUE(AddClipboardFormatListener(*other));
  const std::uint32_t html = RegisterClipboardFormat("HTML Format");
  EXPECT_GE(html, kFirstRegisteredFormat);
  // Names are matched without regard to case, and registering one again gives the same number.
  EXPECT_EQ(RegisterClipboardFormat("html format"), html);
  EXPECT_EQ(GetClipboardFormatName(html), "HTML Format");
  EXPECT_EQ(GetClipboardFormatName(kCfUnicodeText), "");

  // Taken before the clipboard is opened; the later check asks only that the number grew, not by
  // how much.
  const std::uint32_t seq0 = GetClipboardSequenceNumber();
  ASSERT_TRUE(OpenClipboard(*w));
  EXPECT_EQ(GetOpenClipboardWindow().value, w->value);
  EXPECT_THAT(OpenClipboard(*other), HasCode(codes::kAccessDenied));  // one opener at a time
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_TRUE(SetClipboardData(kCfUnicodeText, Utf16("hi")));
  ASSERT_TRUE(SetClipboardData(html, "<b>hi</b>"));
  ASSERT_TRUE(SetClipboardData(kCfLocale, ""));
  EXPECT_EQ(*GetClipboardData(html), "<b>hi</b>");
  EXPECT_EQ(*GetClipboardData(kCfLocale), std::string(1, '\0'));
  // Passing 0 starts the walk and passing a format gives the one set after it. The locale was set
  // last, so 0 follows it.
  EXPECT_EQ(EnumClipboardFormats(0), kCfUnicodeText);
  EXPECT_EQ(EnumClipboardFormats(kCfUnicodeText), html);
  EXPECT_EQ(EnumClipboardFormats(kCfLocale), 0u);
  EXPECT_THAT(GetClipboardData(kCfBitmap), HasCode(codes::kFileNotFound));
  Pump();
  EXPECT_TRUE(heard.empty());  // nothing until it is closed
  ASSERT_TRUE(CloseClipboard());

  EXPECT_GT(GetClipboardSequenceNumber(), seq0);
  // Counting, asking for a format and naming the owner work on a closed clipboard, while reading
  // the data is refused. The owner is the window that emptied it, and closing does not change
  // that.
  EXPECT_EQ(CountClipboardFormats(), 3);
  EXPECT_TRUE(IsClipboardFormatAvailable(html));
  EXPECT_EQ(GetClipboardOwner().value, w->value);
  EXPECT_EQ(GetOpenClipboardWindow().value, 0u);
  EXPECT_EQ(*GetWindowThreadProcessId(*w), static_cast<std::uint32_t>(getpid()));
  EXPECT_THAT(GetClipboardData(html), HasCode(kErrorClipboardNotOpen));
  Pump();
  // One emptying and three sets between open and close add up to a single update.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message, kWmClipboardUpdate);

  // Emptying it again: the owner, a window of this thread, hears it at once, the opener known.
  heard.clear();
  ASSERT_TRUE(OpenClipboard(*other));
  ASSERT_TRUE(EmptyClipboard());
  // Pump has not run since the clear, so this entry came from within EmptyClipboard itself.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message, kWmDestroyClipboard);
  EXPECT_EQ(heard[0].opener.value, other->value);
  // The count of 1 is used up by the next set, so the same call then succeeds. The failure leaves
  // the clipboard open.
  FailClipboardSetsForTests(1);
  EXPECT_THAT(SetClipboardData(kCfUnicodeText, Utf16("x")), HasCode(codes::kNotEnoughMemory));
  EXPECT_TRUE(SetClipboardData(kCfUnicodeText, Utf16("x")));
  ASSERT_TRUE(CloseClipboard());
  EXPECT_THAT(CloseClipboard(), HasCode(kErrorClipboardNotOpen));

  // This window emptied the clipboard last and so owns it; once it is destroyed there is no owner,
  // and its process can no longer be looked up.
  ASSERT_TRUE(DestroyWindow(*other));
  EXPECT_EQ(GetClipboardOwner().value, 0u);
  EXPECT_FALSE(GetWindowThreadProcessId(*other));
  ASSERT_TRUE(DestroyWindow(*w));
}

// The child empties a clipboard owned by this process's window, so the destroy message has to
// cross processes and is handled here by Pump.
TEST_F(ClipboardTest, AnotherProgramEmptyingItWaitsForTheOwnerToHearIt) {
  // Forked before this process takes the clipboard, the child holds until Go. It exits with 1 if
  // never released and 2 if it could not get a window or open the clipboard.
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
  // Waiting in slices of 100 ms up to ten seconds makes a child that never empties the clipboard
  // fail the size check below instead of hanging the test.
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
  // The child has exited by now, so the test asks only that ownership has left this window, not
  // who holds it.
  EXPECT_NE(GetClipboardOwner().value, w->value);
  ASSERT_TRUE(DestroyWindow(*w));
}

TEST_F(ClipboardTest, WaitsAndInput) {
  auto ev = EventObject::Create(false, false);
  ASSERT_TRUE(ev);
  // A zero timeout only polls. The event starts unset, and a wait that finds it set uses that up,
  // hence Timeout, Event, Timeout.
  EXPECT_EQ(*MsgWaitForMultipleObjects(&*ev, std::chrono::milliseconds(0)), Woken::Timeout);
  ev->Set();
  EXPECT_EQ(*MsgWaitForMultipleObjects(&*ev, std::chrono::milliseconds(0)), Woken::Event);
  EXPECT_EQ(*MsgWaitForMultipleObjects(&*ev, std::chrono::milliseconds(0)), Woken::Timeout);  // it reset itself

  // With no input recorded yet the tick reads 0.
  EXPECT_EQ(*GetLastInputInfo(), 0u);
  const std::uint32_t now = GetTickCount();
  ASSERT_TRUE(SetLastInputTickForTests(now));
  EXPECT_EQ(*GetLastInputInfo(), now);
}


// Root's programs work on the person's clipboard in the person's session. Another account plants
// links (to a root-only file and folder) and pipes at every name written there, in each layout it
// could meet; whatever root then does on the clipboard, the file and folder are as they were.
TEST_F(ClipboardTest, AnotherAccountsLinksAndPipesAreNeverFollowed) {
  if (!testing::ForkedChild::Root()) GTEST_SKIP() << "other accounts need root";
  // Neither root's uid nor alex's 4242, so the planter is a stranger to the session.
  constexpr unsigned kOther = 4343;
  const auto alex = AddPerson("alex", 4242);
  namespace fs = std::filesystem;
  ASSERT_EQ(::chmod(root().c_str(), 0711), 0);  // people pass through the machine root, never list it
  const std::string vault = root() + "/vault", victim = vault + "/victim";
  // A link can be made to a path its maker may not open, so these modes do not stop the planting;
  // they make any change show that root followed a link.
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  {
    int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "root only", 9), 9);
    ::close(fd);
  }
  const std::string clip = root() + "/clipboard", session = clip + "/" + std::to_string(alex.session);
  // Every name root writes, and what the earlier model named its temporary files.
  const std::vector<std::string> files = {"state.json", "formats.json", "lastinput", "f-13", "f-1"};
  // Opening a pipe for reading or writing alone blocks until the other end is opened, so a lock
  // opened that way would hang.
  const std::vector<std::string> locks = {"state.lock", "open.lock", "formats.lock"};
  auto plant = [&] {
    auto child = testing::ForkedChild::Fork([&](testing::ForkedChild&) {
      if (!testing::ForkedChild::BecomeAccount(kOther)) return 1;
      // The parent's pid is the test's own, and the thread id survives the fork, so the name is
      // the one the test's thread would have used.
      const std::string oldTmp =
          fmt::format(".{}.{}.tmp", ::getppid(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
      // Results are dropped because the layout decides how far this gets: a name already taken or
      // a closed folder refuses the link.
      for (const auto& dir : {clip, session}) {
        for (const auto& f : files) {
          (void)::symlink(victim.c_str(), (dir + "/" + f).c_str());
          (void)::symlink(victim.c_str(), (dir + "/" + f + oldTmp).c_str());
        }
        for (const auto& l : locks) (void)::mkfifo((dir + "/" + l).c_str(), 0666);
      }
      (void)::symlink(vault.c_str(), (session + "/w").c_str());
      return 0;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Wait(), 0);
  };
  // Looks for three kinds of harm: a changed mode, changed text, and a new entry. A window file
  // made through the planted folder link would raise the count from 1 to 2.
  auto untouched = [&] {
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Larger than the nine bytes expected, so appended text would show as well.
    std::string text(64, '\0');
    int fd = ::open(victim.c_str(), O_RDONLY);
    text.resize(static_cast<std::size_t>(::read(fd, text.data(), text.size())));
    ::close(fd);
    EXPECT_EQ(text, "root only");
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(vault)) ++n;
    EXPECT_EQ(n, 1u) << "nothing new in the root-only folder";
  };
  // Root's whole round on the clipboard: what it read back, or the first failure.
  auto round = [&]() -> std::string {
    std::string got;
    // Smaller failures are collected in front of the text read back, so only a clean round gives
    // exactly "hi"; one without the input tick gives "no last input;hi".
    if (RegisterClipboardFormat("HTML Format") == 0) got = "no format;";
    if (!SetLastInputTickForTests(7)) got += "no last input;";
    auto w = CreateMessageWindow("ClipboardTest");
    if (!w) return got + "no window: " + w.error().message();
    // The person's programs may send to root's window.
    if (testing::HostMode(fmt::format("{}/w/{:016x}", session, w->value)) != 0666) got += "window closed to the person;";
    if (auto s = AddClipboardFormatListener(*w); !s) got += "no listener: " + s.error().message() + ";";
    if (auto s = OpenClipboard(*w); !s) {
      (void)DestroyWindow(*w);
      return got + "not opened: " + s.error().message();
    }
    (void)EmptyClipboard();
    (void)SetClipboardData(kCfUnicodeText, Utf16("hi"));
    auto data = GetClipboardData(kCfUnicodeText);
    got += data ? (*data == Utf16("hi") ? "hi" : "other") : "nothing";
    (void)CloseClipboard();
    (void)DestroyWindow(*w);
    Pump();
    return got;
  };
  // Root's token with alex's session number points the calls at alex's session folder. The
  // override must be taken off again, or later calls would still run under it.
  auto asRootInTheSession = [&](const std::function<std::string()>& fn) {
    auto me = TokenOfUid(0);
    me.session = alex.session;
    OverrideCurrentTokenForTests(me);
    std::string got = fn();
    OverrideCurrentTokenForTests(std::nullopt);
    return got;
  };
  // The person still reads what root put there.
  auto personReads = [&] {
    // Runs in a child so that the test itself stays root. Exit codes: 1 the account was not taken
    // on, 2 not opened, 3 the text is missing or differs.
    auto child = testing::ForkedChild::Fork([&](testing::ForkedChild&) {
      if (!testing::ForkedChild::BecomeAccount(alex.uid)) return 1;
      if (!OpenClipboard(Hwnd{})) return 2;
      auto data = GetClipboardData(kCfUnicodeText);
      (void)CloseClipboard();
      return data && *data == Utf16("hi") ? 0 : 3;
    });
    return child.Wait();
  };

  struct Case {
    const char* name;
    std::function<void()> layout;  // as root, before the other account comes
    bool works;                    // the clipboard still works for root and the person
  };
  const std::vector<Case> cases = {
      {"folders as this model makes them", [&] { EXPECT_EQ(asRootInTheSession(round), "hi"); }, true},
      {"folders left open to all by an earlier version",
       [&] {
         ASSERT_EQ(::mkdir(clip.c_str(), 01777), 0);
         // mkdir's mode is cut by the umask, 01777 under 022 giving 01755, so chmod sets it in
         // full.
         ASSERT_EQ(::chmod(clip.c_str(), 01777), 0);
         ASSERT_EQ(::mkdir(session.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(session.c_str(), 0777), 0);
       },
       true},
      {"the session's folder made by the other account",
       [&] {
         ASSERT_EQ(::mkdir(clip.c_str(), 01777), 0);
         ASSERT_EQ(::chmod(clip.c_str(), 01777), 0);
         ASSERT_EQ(::mkdir(session.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(session.c_str(), 0777), 0);
         // The owner is the only difference from the layout before, and it turns the expected
         // result: an owner can change a folder's mode and entries at will.
         ASSERT_EQ(::chown(session.c_str(), kOther, kOther), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes planted links without following them, so the vault lasts from case to case.
    fs::remove_all(clip);
    // An ASSERT inside a lambda leaves only that lambda; the wrapper is what ends the test.
    ASSERT_NO_FATAL_FAILURE(c.layout());
    ASSERT_NO_FATAL_FAILURE(plant());
    const std::string got = asRootInTheSession(round);
    ASSERT_NO_FATAL_FAILURE(untouched());
    if (c.works) {
      EXPECT_EQ(got, "hi");
      // The session's folder is the person's, and nobody else may even look in.
      EXPECT_EQ(testing::HostOwner(session), alex.uid);
      EXPECT_EQ(testing::HostMode(session) & 077, 0u);
      EXPECT_EQ(personReads(), 0);
    } else {
      // The round must fail for this reason, not just for any.
      EXPECT_NE(got.find("may be changed by another account"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace veq::platform
