// Finding the clipper without the clipboard's word: the candidate list, the memory check on a
// made-up address space and on a real child, and taking the clipboard from frozen programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "base/utf.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "platform/clipboard.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::clipbait {
namespace {

namespace p = platform;
using ::testing::ElementsAre;
using ::veq::testing::IsOk;

// 34 characters, so 68 bytes in UTF-16.
constexpr std::string_view kAddress = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";
// Equal to the search's step, which the boundary cases rely on: with another step their addresses
// would no longer lie across two windows.
constexpr std::uint64_t kMiB = 1024 * 1024;

// An address space of regions whose bytes are zero except for what the test places.
class FakeSpace : public p::AddressSpace {
 public:
  // The defaults describe memory that is searched, so a case spells out only what sets its region
  // apart.
  struct Region {
    std::uint64_t base, size;
    std::uint32_t state = p::kMemCommit, type = p::kMemPrivate, protect = p::kPageReadWrite;
  };
  std::vector<Region> regions;
  // Keyed by absolute address, not by offset in a region.
  std::map<std::uint64_t, std::string> placed;
  std::uint64_t read = 0;

  // Gives the first region whose last byte is at or above the address, so the regions must be
  // listed in rising order. A query at 0 gets the region at 0x10000, as a gap is skipped.
  std::optional<p::MemoryBasicInformation> Query(std::uint64_t address) override {
    for (const auto& r : regions)
      if (address <= r.base + r.size - 1)
        return p::MemoryBasicInformation{r.base, r.base, r.size, r.state, r.protect, r.type};
    return std::nullopt;
  }
  // Copies only the part of the placed bytes that falls inside the window. A window that begins or
  // ends in the middle of an address therefore sees just a piece of it, which is what the overlap
  // cases need.
  std::size_t Read(std::uint64_t address, std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), 0);
    for (const auto& [at, bytes] : placed)
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (at + i >= address && at + i < address + out.size()) out[at + i - address] = static_cast<std::uint8_t>(bytes[i]);
    // Counts every byte asked for, overlaps included, so that a test can tell how far a search
    // went.
    read += out.size();
    return out.size();
  }
  // The search uses only Query and Read; these are here because the interface asks for them.
  Result<std::uint64_t> ImageBase() override { return Fail("none"); }
  Result<std::vector<p::ModuleInfo>> Modules() override { return Fail("none"); }
  Result<std::string> MappedFileName(std::uint64_t) override { return Fail("none"); }
};

// The first case starts 10 bytes before the second step: 10 characters lie in the first step and
// 24 beyond it. The first window reads 68 bytes past the boundary and so holds all of it. The
// cases not found each change one thing: the kind of memory, its state, its protection or the
// length of the text.
TEST(Holds, WhereTheAddressLies) {
  const std::string utf16 = utf::ToUtf16LE(kAddress);
  struct Case {
    std::string name;
    std::vector<FakeSpace::Region> regions;
    // An absolute address, so each case adds the region's base of 0x10000.
    std::uint64_t at;
    std::string bytes;
    bool found;
  } cases[] = {
      {"across a step boundary", {{0x10000, 4 * kMiB}}, 0x10000 + kMiB - 10, std::string(kAddress), true},
      {"as UTF-16 across it", {{0x10000, 4 * kMiB}}, 0x10000 + 2 * kMiB - 10, utf16, true},
      {"at the region's end", {{0x10000, 3 * kMiB}}, 0x10000 + 3 * kMiB - kAddress.size(), std::string(kAddress), true},
      {"in the second region", {{0x10000, kMiB}, {0x10000 + kMiB, kMiB}}, 0x10000 + kMiB + 5, std::string(kAddress), true},
      {"only in a mapped file", {{0x10000, 2 * kMiB, p::kMemCommit, p::kMemMapped}}, 0x10000 + 100, std::string(kAddress), false},
      {"only in an image", {{0x10000, 2 * kMiB, p::kMemCommit, p::kMemImage}}, 0x10000 + 100, std::string(kAddress), false},
      {"reserved only", {{0x10000, kMiB, 0x2000}}, 0x10000 + 100, std::string(kAddress), false},
      {"guard page", {{0x10000, kMiB, p::kMemCommit, p::kMemPrivate, p::kPageReadWrite | p::kPageGuard}}, 0x10000 + 100,
       std::string(kAddress), false},
      {"no access", {{0x10000, kMiB, p::kMemCommit, p::kMemPrivate, p::kPageNoAccess}}, 0x10000 + 100,
       std::string(kAddress), false},
      {"half an address", {{0x10000, kMiB}}, 0x10000 + 100, std::string(kAddress.substr(0, 20)), false},
  };
  for (const auto& c : cases) {
    FakeSpace s;
    s.regions = c.regions;
    s.placed[c.at] = c.bytes;
    // The empty second text must be ignored; taken as a pattern it would match at once and turn
    // the cases not found into finds.
    EXPECT_EQ(detail::holdsIn(s, {std::string(kAddress), ""}), c.found) << c.name;
  }
  // The address is there, but with only empty texts no pattern is left and the search must say no.
  FakeSpace none;
  none.regions = {{0x10000, kMiB}};
  none.placed[0x10000] = std::string(kAddress);
  EXPECT_FALSE(detail::holdsIn(none, {"", ""})) << "no texts, nothing to find";
}

// The address lies 1050 MiB into the region, beyond the 1024 MiB limit, so it must stay unfound.
TEST(Holds, StopsAfterAGibibyte) {
  FakeSpace s;
  s.regions = {{0x10000, 1100 * kMiB}};
  s.placed[0x10000 + 1050 * kMiB] = std::string(kAddress);
  EXPECT_FALSE(detail::holdsIn(s, {std::string(kAddress)}));
  // Each window is 1 MiB and 68 bytes, so the limit is passed after 1024 of them, 68 KiB over. The
  // bound leaves room for one window more.
  EXPECT_LE(s.read, 1025 * kMiB + 64);
}

TEST(Holds, ARealChildsHeap) {
  // The child holds the address once as plain bytes and once as UTF-16, and the same search has to
  // find both.
  for (const std::string& bytes : {std::string(kAddress), utf::ToUtf16LE(kAddress)}) {
    testing::ChildProcess child;
    // Passed as hex, so the child's command line doesn't hold the address itself, which the search
    // could otherwise find there.
    ASSERT_TRUE(child.Start({VEQ_MEM_HOLDER, str::HexEncode(bytes)}));
    // Nothing is searched until the child has said it is ready.
    ASSERT_EQ(child.ReadLine(std::chrono::seconds(60)), "ready");
    // One of the texts is enough: the first isn't in the child, the second is.
    EXPECT_TRUE(detail::holds(child.pid(), {"bc1qnothere", std::string(kAddress)})) << bytes.size();
    // An address the child wasn't given must not be found, which shows that the hit above isn't a
    // match on just anything.
    EXPECT_FALSE(detail::holds(child.pid(), {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"}));
    child.CloseInput();
    child.Wait();
  }
  EXPECT_FALSE(detail::holds(0xFFFFFFF0u, {std::string(kAddress)})) << "no such process";
}

// Of all these only 11 and 10 remain. 12 is signed and inside Windows but on the list of programs
// to spare, 13 has another maker, 18 merely shares the first letters of the folder, 19 has no
// path, and 4 is ruled out by its number.
TEST(Suspects, UnsignedFirstThenWindowsOwn) {
  struct Proc {
    std::uint32_t session;
    std::string image;
    bool valid;
    std::string signer;
  };
  const std::map<std::uint32_t, Proc> procs = {
      {10, {1, "C:\\Windows\\System32\\notepad.exe", true, "Microsoft Windows"}},
      {11, {1, "C:\\Users\\a\\AppData\\clip.exe", false, ""}},
      {12, {1, "C:\\Windows\\dwm.exe", true, "Microsoft Windows"}},
      {13, {1, "C:\\Program Files\\Other\\app.exe", true, "Other Maker"}},
      {14, {2, "C:\\Users\\b\\clip.exe", false, ""}},                        // another session
      {15, {1, "C:\\Program Files\\VEQ\\veq.exe", false, ""}},               // this program
      {16, {1, "C:\\Windows\\System32\\csrss.exe", false, ""}},              // critical
      {17, {1, "C:\\Program Files\\Microsoft\\edge.exe", true, "Microsoft Corporation"}},  // outside Windows
      {18, {1, "C:\\WindowsApps\\x.exe", true, "Microsoft Corporation"}},
      {19, {1, "", false, ""}},
      {4, {1, "C:\\Windows\\System32\\ntoskrnl.exe", false, ""}},
  };
  detail::SuspectOps ops;
  // The map gives rising pids, so 10 is seen before 11. The expected order of 11 and then 10 thus
  // comes from the groups, not from the pids.
  for (const auto& [pid, _] : procs) ops.pids.push_back(pid);
  ops.pids.push_back(99);  // gone
  // No listed process has this pid, so 15 can only be left out by its path, which is this
  // program's own.
  ops.self = 20;
  ops.selfSession = 1;
  ops.selfExe = "C:\\Program Files\\VEQ\\veq.exe";
  ops.winDir = "C:\\Windows";
  ops.session = [&](std::uint32_t pid) -> Result<std::uint32_t> {
    if (!procs.contains(pid)) return Fail("gone");
    return procs.at(pid).session;
  };
  ops.image = [&](std::uint32_t pid) -> Result<std::string> {
    if (!procs.contains(pid)) return Fail("gone");
    return procs.at(pid).image;
  };
  ops.protectedName = [](std::string_view n) { return n == "csrss.exe"; };
  ops.signature = [&](const std::string& path) {
    provenance::Result r;
    for (const auto& [_, pr] : procs)
      if (pr.image == path) r.Valid = pr.valid, r.Signed = pr.valid, r.Signer = pr.signer;
    return r;
  };
  EXPECT_THAT(detail::suspects(ops), ElementsAre(11, 10));
  // With no folder nothing counts as inside Windows, so the signed group is empty; the unsigned
  // one doesn't depend on it.
  ops.winDir = "";
  EXPECT_THAT(detail::suspects(ops), ElementsAre(11)) << "no Windows folder admits nothing";
}

// Nothing is really frozen here. A window of the test's own process owns the clipboard, and that
// process's pid is passed as the frozen one.
class FreeTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // Static, because a window class can be registered only once under a name in a process, while
    // SetUp runs for each test.
    static const bool registered = p::RegisterWindowClass("FreeTestOwner", p::DefWindowProc).has_value();
    ASSERT_TRUE(registered);
  }
  // This process copies the formats and keeps owning the clipboard through its window.
  void Own(const std::vector<std::pair<std::uint32_t, std::string>>& formats) {
    auto w = p::CreateMessageWindow("FreeTestOwner");
    ASSERT_TRUE(w);
    // Waits up to five seconds, as another program may have the clipboard open for a moment.
    ASSERT_TRUE(detail::openClipFor(*w, std::chrono::seconds(5)));
    // Emptying comes before setting the data: this is what makes the window the owner.
    ASSERT_TRUE(p::EmptyClipboard());
    for (const auto& [id, data] : formats) ASSERT_TRUE(p::SetClipboardData(id, data));
    ASSERT_TRUE(p::CloseClipboard());
    // The window is kept, since destroying it would leave the clipboard without an owner and give
    // the code under test nothing to do.
    owner = *w;
  }
  void TearDown() override {
    // Empty when a test never called Own.
    if (owner.value) (void)p::DestroyWindow(owner);
    MachineRootFixture::TearDown();
  }
  // Reads the text and the number of formats through a short-lived window. It doesn't empty the
  // clipboard, so what it looks at stays as it was. If the clipboard can't be opened, the -1
  // matches no case.
  static std::pair<std::string, int> Now() {
    auto w = p::CreateMessageWindow("FreeTestOwner");
    if (!w || !detail::openClipFor(*w, std::chrono::seconds(5))) return {"(busy)", -1};
    std::pair<std::string, int> out{detail::readText(), p::CountClipboardFormats()};
    detail::closeClip();
    (void)p::DestroyWindow(*w);
    return out;
  }
  p::Hwnd owner;
};

TEST_F(FreeTest, TakesTheClipboardFromAFrozenOwner) {
  const std::uint32_t self = p::CurrentProcessId();
  // The number of a registered format is known only at run time, so the cases are built after this
  // call.
  const std::uint32_t html = p::RegisterClipboardFormat("HTML Format");
  // "Text is kept, alone" puts in two formats and expects one back, and lists the owner second to
  // show that its place doesn't matter. "Owner not listed" expects an empty line and the address
  // still there.
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::string>> formats;
    std::vector<std::uint32_t> pids;
    std::string line, text;
    int formatsAfter;
  } cases[] = {
      {"an address is wiped", {{p::kCfUnicodeText, detail::utf16z(kAddress)}}, {self},
       fmt::format("took the clipboard from frozen pid {} and wiped the wallet address it held ({})", self, kAddress), "", 0},
      {"text is kept, alone", {{p::kCfUnicodeText, detail::utf16z("hello")}, {html, "<b>hello</b>"}}, {12, self},
       fmt::format("took the clipboard from frozen pid {}, keeping its text", self), "hello", 1},
      {"no text", {{html, "<b>x</b>"}}, {self}, fmt::format("took the clipboard from frozen pid {} (it held no text)", self), "", 0},
      {"owner not listed", {{p::kCfUnicodeText, detail::utf16z(kAddress)}}, {self + 1}, "", std::string(kAddress), 1},
  };
  for (const auto& c : cases) {
    // The owner of the case before goes first, and the handle is cleared so that TearDown can't
    // destroy it again should Own fail.
    if (owner.value) (void)p::DestroyWindow(owner);
    owner = {};
    Own(c.formats);
    auto line = FreeFromFrozen(c.pids);
    // Asserted, because the line is dereferenced next.
    ASSERT_THAT(line, IsOk()) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
    const auto [text, formats] = Now();
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(formats, c.formatsAfter) << c.name;
  }
}

TEST_F(FreeTest, NoOwnerNothingToDoAndPrepareRunsFirst) {
  // This test puts nothing on the clipboard. Having nothing to do is a success with an empty line,
  // not an error.
  auto line = FreeFromFrozen({1, 2});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "");
  // The error shows that prepare ran first: had the clipboard been looked at instead, the result
  // would have been an empty line as above. Its message must come through unchanged.
  auto failed = freeFromFrozen({1}, [] { return Status(Fail("not ready")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not ready");
}

}  // namespace
}  // namespace veq::clipbait
