// The evidence folder on a stand-in machine: its files and their modes, the copies and their
// caps, the memory image (capped through a counting sink, and for real from a frozen child), and
// pruning of the evidence root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "autopsy/internal.h"
#include "base/strings.h"
#include "config/state.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "procinfo/procinfo.h"

namespace veq::autopsy::detail {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::veq::testing::IsOk;

// A 64-bit type keeps sums such as 3 * 1024 * kMiB (3221225472) from overflowing a 32-bit int.
constexpr std::int64_t kMiB = 1 << 20;
const std::string kRoot = "C:\\ProgramData\\Tessivar\\evidence";

// Takes a host path, so Windows paths go through Host() first. Binary mode leaves line ends as
// they are, and a file that can't be opened reads as an empty string, which then fails a
// comparison with real content.
std::string readHost(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Tests name files by Windows paths and look at the result through Host(). What the code under
// test logs through tools() ends up in `logged`, so a test can also check that nothing was said.
class EvidenceTest : public veq::testing::MachineRootFixture {
 protected:
  // A file of that many bytes that takes no room.
  void sparse(const std::string& winPath, std::int64_t size) {
    // Makes the parent folder, everything before the last backslash. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(platform::MkdirAll(winPath.substr(0, winPath.rfind('\\'))));
    ASSERT_TRUE(platform::WriteFile(winPath, ""));
    // Growing an empty file leaves a hole that reads as zeros, so files of hundreds of MiB cost
    // almost no disk where the host's file system supports holes.
    fs::resize_file(Host(winPath), static_cast<std::uintmax_t>(size));
  }
  std::uint32_t mode(const std::string& winPath) { return veq::testing::HostMode(Host(winPath)) & 0777; }
  AutopsyTools tools() {
    AutopsyTools t;
    t.EvidenceRoot = kRoot;
    // The lambda holds the fixture's address, so the tools must not outlive the test.
    t.Logf = [this](const std::string& line) { logged.push_back(line); };
    return t;
  }
  std::vector<std::string> logged;
};

TEST(Readme, ByteForByte) {
  const std::string want = readHost(std::string(VEQ_PACKAGE_DIR) + "/testdata/README.txt");
  const std::string got = readmeText("2026-03-04-090507-1a2b");
  EXPECT_EQ(got, want);
  auto lines = str::Split(got, "\n");
  ASSERT_EQ(lines.size(), 23u);  // 22 lines, each ended by a line feed
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(got.find('\r'), std::string::npos);
  EXPECT_EQ(lines[1], std::string(42, '='));
  // Entry lines have text at index 2 and again at index 19; the lines between them are blank up to
  // index 19, so the descriptions share one column.
  for (int i : {6, 8, 10, 12}) EXPECT_EQ(lines[static_cast<std::size_t>(i)].find_first_not_of(' ', 2), 2u) << i;
  for (int i : {6, 8, 10, 12}) EXPECT_NE(lines[static_cast<std::size_t>(i)][19], ' ') << i;  // column 20
  for (int i : {7, 9, 11, 13, 14, 15}) EXPECT_EQ(lines[static_cast<std::size_t>(i)].find_first_not_of(' '), 19u) << i;
}

TEST_F(EvidenceTest, FolderFilesCopiesAndModes) {
  ASSERT_TRUE(platform::MkdirAll("C:\\Temp"));
  ASSERT_TRUE(platform::MkdirAll("C:\\Prog"));
  ASSERT_TRUE(platform::WriteFile("C:\\Prog\\stealer.exe", std::string(3000, 'P')));
  sparse("C:\\Temp\\a.zip", 60 * kMiB);
  sparse("C:\\Temp\\b.db", 50 * kMiB);
  sparse("C:\\Temp\\c.db", 30 * kMiB);
  ASSERT_TRUE(platform::WriteFile("C:\\Temp\\d.txt", "small"));
  alerts::Autopsy a;
  // The sizes repeat those of the files made above. The first three carry different marks (an
  // archive kind, held open, the same bytes as a real file); the last has only a familiar name.
  a.Staged = {
      {.Path = "C:\\Temp\\a.zip", .Size = 60 * kMiB, .Archive = "zip"},
      {.Path = "C:\\Temp\\b.db", .Size = 50 * kMiB, .HeldOpen = true},
      {.Path = "C:\\Temp\\c.db", .Size = 30 * kMiB, .What = "your Chrome passwords: the same bytes as your real file x"},
      {.Path = "C:\\Temp\\d.txt", .Size = 5, .What = "named like a file of your Chrome passwords"},
  };
  Case c;
  c.AlertID = "2026-03-04-090507-1a2b";
  c.Image = "C:\\Prog\\stealer.exe";
  evidenceHold hold(c.AlertID);
  auto s = saveEvidence(a, nullptr, c, tools(), hold);
  ASSERT_THAT(s, IsOk());
  const std::string folder = kRoot + "\\" + c.AlertID;
  EXPECT_EQ(a.Evidence, folder);
  EXPECT_FALSE(a.MemoryImage);
  EXPECT_EQ(readHost(Host(folder + "\\README.txt")), readmeText(c.AlertID));
  EXPECT_EQ(readHost(Host(folder + "\\program\\stealer.exe.sample")), std::string(3000, 'P'));
  EXPECT_EQ(a.Staged[0].Saved, folder + "\\staged\\00-a.zip");
  EXPECT_EQ(a.Staged[1].Saved, "");  // 60 + 50 is more than 100 MiB
  // The skipped b.db uses up none of the cap: 60 + 30 = 90 MiB still fits. The prefix 02 is the
  // file's index in Staged, not the number of copies made so far.
  EXPECT_EQ(a.Staged[2].Saved, folder + "\\staged\\02-c.db");
  // Its 5 bytes would fit in the 10 MiB left, so the cap is not what keeps it out.
  EXPECT_EQ(a.Staged[3].Saved, "");  // not worth a copy
  // Staged files are copied whole or not at all; the cap doesn't cut one short here.
  EXPECT_EQ(fs::file_size(Host(a.Staged[0].Saved)), static_cast<std::uintmax_t>(60 * kMiB));
  EXPECT_EQ(fs::file_size(Host(a.Staged[2].Saved)), static_cast<std::uintmax_t>(30 * kMiB));
  // Owner only: folders need the execute bit to be entered, files don't.
  for (const auto& d : {folder, folder + "\\program", folder + "\\staged"}) EXPECT_EQ(mode(d), 0700u) << d;
  for (const auto& f : {folder + "\\README.txt", folder + "\\program\\stealer.exe.sample", a.Staged[0].Saved})
    EXPECT_EQ(mode(f), 0600u) << f;
  EXPECT_THAT(logged, IsEmpty());
  EXPECT_TRUE(hold.held());  // until the run has written autopsy.json

  // A test alert gets no program copy; a missing program is a problem, not a stop.
  alerts::Autopsy t;
  c.AlertID = "2026-03-04-090508-0000";
  // The image path still names an existing program, so a missing program folder can only come from
  // this flag.
  c.Test = true;
  evidenceHold h2(c.AlertID);
  ASSERT_TRUE(saveEvidence(t, nullptr, c, tools(), h2));
  EXPECT_FALSE(fs::exists(Host(kRoot + "\\" + c.AlertID + "\\program")));
  // The same record, folder and hold serve a second save, so this also covers writing into a
  // folder that exists already.
  c.Test = false;
  c.Image = "C:\\Prog\\gone.exe";
  auto missing = saveEvidence(t, nullptr, c, tools(), h2);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("program: "));
}

TEST_F(EvidenceTest, CopiesAreCutAtTheCapAndTheFolderMustBeMade) {
  ASSERT_TRUE(platform::MkdirAll("C:\\Temp"));
  ASSERT_TRUE(platform::WriteFile("C:\\Temp\\big.bin", std::string(3000, 'b')));
  // The folder C:\Out\new doesn't exist yet, so the copy has to make it. Being cut to 1000 of 3000
  // bytes still counts as success.
  ASSERT_TRUE(copyCapped("C:\\Temp\\big.bin", "C:\\Out\\new\\big.bin", 1000));
  EXPECT_EQ(readHost(Host("C:\\Out\\new\\big.bin")), std::string(1000, 'b'));
  EXPECT_FALSE(copyCapped("C:\\Temp\\none.bin", "C:\\Out\\none.bin", 1000));

  // A program padded with zeros keeps its holes in the copy.
  ASSERT_TRUE(platform::WriteFile("C:\\Temp\\padded.exe", "MZ-code"));
  // 100 MiB is below kProgramCap (200 MiB), so the copy must keep the full length while leaving
  // the zeros unallocated.
  fs::resize_file(Host("C:\\Temp\\padded.exe"), 100 * kMiB);
  ASSERT_TRUE(copyCapped("C:\\Temp\\padded.exe", "C:\\Out\\new\\padded.exe", kProgramCap));
  const std::string padded = Host("C:\\Out\\new\\padded.exe");
  EXPECT_EQ(fs::file_size(padded), static_cast<std::uintmax_t>(100 * kMiB));
  EXPECT_LT(veq::testing::HostAllocated(padded), static_cast<std::uint64_t>(8 * kMiB));  // its first piece, whole
  std::ifstream head(padded, std::ios::binary);
  // Filled with '?' so that the eighth byte can only become zero by being read from the file:
  // "MZ-code" is seven bytes and the hole begins right after it.
  std::string code(8, '?');
  head.read(code.data(), 8);
  EXPECT_EQ(code, std::string("MZ-code\0", 8));

  // Something other than a folder where the evidence root should be.
  ASSERT_TRUE(platform::MkdirAll("C:\\ProgramData\\Tessivar"));
  // A plain file at the root's own path makes it impossible to create the alert's folder below it.
  ASSERT_TRUE(platform::WriteFile(kRoot, "not a folder"));
  alerts::Autopsy a;
  Case c;
  c.AlertID = "2026-03-04-090507-1a2b";
  evidenceHold hold(c.AlertID);
  EXPECT_FALSE(saveEvidence(a, nullptr, c, tools(), hold));
  EXPECT_EQ(a.Evidence, "");
}

// Takes the lines and counts the bytes of an image.
struct countingSink : imageSink {
  // Both pointers must be set before the image first writes, and what they point to must outlive
  // the sink.
  std::vector<std::string>* lines;
  std::int64_t* bytes;
  Status openImage() override { return {}; }
  Status openIndex() override { return {}; }
  Status write(std::span<const std::uint8_t> b) override {
    *bytes += static_cast<std::int64_t>(b.size());
    return {};
  }
  Status index(std::string_view line) override {
    lines->emplace_back(line);
    return {};
  }
  void close() override {}
};

TEST_F(EvidenceTest, ImageCapEdges) {
  const std::vector<std::uint8_t> piece(3 * kMiB, 0xab);
  // Members are destroyed in reverse order, so the image and its sink go before the counters they
  // point to. A run must stay where it is after make(), since the sink keeps the addresses of its
  // members.
  struct run {
    std::vector<std::string> lines;
    std::int64_t bytes = 0;
    std::unique_ptr<memImage> image;
  };
  auto make = [](run& r) {
    auto sink = std::make_unique<countingSink>();
    sink->lines = &r.lines;
    sink->bytes = &r.bytes;
    // The sink replaces the disk, so the folder is never created, and no hold is passed. The pid 7
    // shows up only in the index header.
    r.image = std::make_unique<memImage>("C:\\unused", 7, nullptr, std::move(sink));
  };

  // Pieces of 1 MiB: the 512th brings it to exactly 512 MiB and is whole; the next is cut to 0.
  run exact;
  make(exact);
  for (int i = 0; i < 512; ++i) exact.image->write(0x10000 + static_cast<std::uint64_t>(i) * kMiB, std::span(piece).first(kMiB));
  // Reaching the cap exactly is not yet full; it takes a further piece that has to be cut, even to
  // nothing.
  EXPECT_FALSE(exact.image->full());
  exact.image->write(0xfff000, std::span(piece).first(kMiB));
  exact.image->write(0xffff000, std::span(piece).first(kMiB));  // dropped: no line
  EXPECT_TRUE(exact.image->full());
  EXPECT_EQ(exact.bytes, kImageCap);
  // The header, 512 whole pieces and the one cut to 0. The piece after that adds neither bytes nor
  // a line.
  ASSERT_EQ(exact.lines.size(), 1u + 513u);
  EXPECT_EQ(exact.lines[0], "# address size offset-in-pid-7.bin\n");
  EXPECT_EQ(exact.lines[1], "0x10000 1048576 0\n");
  EXPECT_EQ(exact.lines.back(), "0xfff000 0 536870912\n");

  // Pieces of 3 MiB: the 171st would pass the cap and is cut to the 2 MiB that still fit.
  run cut;
  make(cut);
  // 170 pieces make 510 MiB, the 171st gives 2 MiB, and the last four are dropped without an index
  // line.
  for (int i = 0; i < 175; ++i) cut.image->write(static_cast<std::uint64_t>(i) * 3 * kMiB, piece);
  EXPECT_EQ(cut.bytes, kImageCap);
  ASSERT_EQ(cut.lines.size(), 1u + 171u);
  // Addresses start at 0 without gaps, so address and offset are the same number, once in hex and
  // once in decimal: "0x1fe00000 2097152 534773760".
  EXPECT_EQ(cut.lines.back(), fmt::format("{:#x} {} {}\n", std::uint64_t{170} * 3 * kMiB, 2 * kMiB, 510 * kMiB));

  // Saving says where it stopped.
  alerts::Autopsy a;
  Case c;
  c.AlertID = "2026-03-04-090507-1a2b";
  evidenceHold hold(c.AlertID);
  ASSERT_TRUE(saveEvidence(a, cut.image.get(), c, tools(), hold));
  EXPECT_TRUE(a.MemoryImage);
  EXPECT_THAT(a.Notes, ElementsAre("The copy of its memory stops at 512 MB."));

  // No piece at all: no image, nothing to say.
  run none;
  make(none);
  alerts::Autopsy b;
  // The image object exists but was never written to, so MemoryImage follows the bytes written and
  // not the pointer.
  ASSERT_TRUE(saveEvidence(b, none.image.get(), c, tools(), hold));
  EXPECT_FALSE(b.MemoryImage);
  EXPECT_THAT(b.Notes, IsEmpty());
}

TEST_F(EvidenceTest, ImageOfAFrozenChildHoldsItsBytesWhereTheIndexSays) {
  veq::testing::ChildProcess child;
  // Random, so that finding it in the image can't be a match with some fixed text.
  const std::string marker = "VEQ-IMAGE-" + str::HexEncode(platform::RandomBytes(8));
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "marker", marker}));
  // Waits for the child's first line, so that it isn't frozen before it has got that far.
  ASSERT_TRUE(child.ReadLine().has_value());
  // Frozen, its memory can't change between one piece and the next.
  ASSERT_TRUE(procinfo::Suspend(child.pid()));
  const std::string id = "2026-03-04-090507-1a2b";
  const std::string dir = kRoot + "\\" + id + "\\memory";
  evidenceHold hold(id);
  memImage image(dir, child.pid(), &hold);
  std::map<std::uint64_t, std::string> seen;
  auto n = procinfo::ReadMemory(child.pid(), kImageCap, [&](std::uint64_t at, std::span<const std::uint8_t> b) {
    // Copies the bytes, because the span may not be valid after the callback returns.
    seen[at] = std::string(reinterpret_cast<const char*>(b.data()), b.size());
    image.write(at, b);
    return true;
  });
  ASSERT_THAT(n, IsOk());
  // While the image is written, the alert's folder is spoken for.
  auto other = platform::OpenNamedMutex(evidenceMutexName(id), config::kLockSDDL);
  ASSERT_TRUE(other);
  // A failed wait is turned into Acquired, so an error fails the check instead of passing for a
  // held mutex.
  EXPECT_EQ((*other)->Wait(std::chrono::milliseconds(0)).value_or(platform::WaitResult::Acquired),
            platform::WaitResult::Timeout);
  // Must come before the files are read back, as the last bytes may still be in the image's
  // buffer.
  ASSERT_TRUE(image.close());
  hold.release();

  const std::string bin = readHost(Host(dir + fmt::format("\\pid-{}.bin", child.pid())));
  std::istringstream index(readHost(Host(dir + fmt::format("\\pid-{}.regions.txt", child.pid()))));
  std::string header;
  std::getline(index, header);
  EXPECT_EQ(header, fmt::format("# address size offset-in-pid-{}.bin", child.pid()));
  std::size_t lines = 0;
  for (std::string line; std::getline(index, line); ++lines) {
    std::istringstream fields(line);
    std::string address;
    std::size_t size = 0, offset = 0;
    ASSERT_TRUE(fields >> address >> size >> offset) << line;
    ASSERT_TRUE(address.starts_with("0x")) << line;
    std::uint64_t at = std::stoull(address, nullptr, 16);
    // Checked before seen[at] is used below, which would otherwise add an empty entry and spoil
    // the count compared after the loop.
    ASSERT_TRUE(seen.count(at)) << line;
    EXPECT_EQ(bin.substr(offset, size), seen[at]) << line;
  }
  EXPECT_EQ(lines, seen.size());
  EXPECT_NE(bin.find(marker), std::string::npos);
  // The read has the same cap as the image, so nothing is cut and the two totals must agree.
  EXPECT_EQ(static_cast<std::int64_t>(bin.size()), *n);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir + fmt::format("\\pid-{}.bin", child.pid())), 0600u);
}

class PruneTest : public EvidenceTest {
 protected:
  void SetUp() override {
    EvidenceTest::SetUp();
    // Three older alerts of 1 GiB each, a folder another part of VEQ keeps here, and this alert.
    for (const auto& id : old) {
      sparse(kRoot + "\\" + id + "\\memory\\pid-1.bin", 800 * kMiB);
      sparse(kRoot + "\\" + id + "\\staged\\00-x", 100 * kMiB);
      sparse(kRoot + "\\" + id + "\\program\\x.exe.sample", 100 * kMiB);
      ASSERT_TRUE(platform::WriteFile(kRoot + "\\" + id + "\\autopsy.json", "{}"));
    }
    sparse(kRoot + "\\moved\\big", 500 * kMiB);
    // The current alert has an image of its own, so the tests can show that pruning leaves it
    // alone.
    sparse(kRoot + "\\" + current + "\\memory\\pid-2.bin", 10 * kMiB);
  }
  // Oldest first, the order in which they should lose evidence; the ids begin with the date, so
  // they also sort that way as text.
  const std::vector<std::string> old = {"2026-01-01-000000-aaaa", "2026-01-02-000000-bbbb", "2026-01-03-000000-cccc"};
  const std::string current = "2026-02-01-000000-dddd";
  const Time now = FromFiletime(ToFiletime(Now()));
};

TEST_F(PruneTest, MemoryImagesGoFirstOldestFirstUntilTheRootFits) {
  // The alerts hold 3 * 1000 + 10 = 3010 MiB against a limit of 2048. Without the first image 2210
  // remain, without the second 1410, so the third stays.
  auto removed = pruneEvidence(kRoot, kRoot + "\\" + current, kEvidenceLimit, now);
  EXPECT_THAT(removed, ElementsAre(kRoot + "\\" + old[0] + "\\memory", kRoot + "\\" + old[1] + "\\memory"));
  const std::string line = FormatLogStamp(now).substr(0, 16) +
                           ": VEQ removed memory/ from this folder to make room for newer evidence.\n";
  EXPECT_EQ(readHost(Host(kRoot + "\\" + old[0] + "\\removed.txt")), line);
  EXPECT_EQ(mode(kRoot + "\\" + old[0] + "\\removed.txt"), 0600u);
  EXPECT_TRUE(fs::exists(Host(kRoot + "\\" + old[2] + "\\memory")));
  EXPECT_TRUE(fs::exists(Host(kRoot + "\\moved\\big")));  // never counted, never reduced
  EXPECT_TRUE(fs::exists(Host(kRoot + "\\" + old[0] + "\\autopsy.json")));

  // Within the limit now: nothing more goes.
  EXPECT_THAT(pruneEvidence(kRoot, kRoot + "\\" + current, kEvidenceLimit, now), IsEmpty());
}

TEST_F(PruneTest, StagedAndProgramCopiesGoOnlyAfterEveryImage) {
  // Removing the three images leaves 610 MiB, the three staged folders 310, and the first program
  // folder 210, which is under 250.
  auto removed = pruneEvidence(kRoot, kRoot + "\\" + current, 250 * kMiB, now);
  EXPECT_THAT(removed, ElementsAre(kRoot + "\\" + old[0] + "\\memory", kRoot + "\\" + old[1] + "\\memory",
                                   kRoot + "\\" + old[2] + "\\memory", kRoot + "\\" + old[0] + "\\staged",
                                   kRoot + "\\" + old[1] + "\\staged", kRoot + "\\" + old[2] + "\\staged",
                                   kRoot + "\\" + old[0] + "\\program"));
  // This folder lost three parts, so only the words for the last one are looked for, not the whole
  // text.
  EXPECT_THAT(readHost(Host(kRoot + "\\" + old[0] + "\\removed.txt")), HasSubstr("removed program/"));
  EXPECT_TRUE(fs::exists(Host(kRoot + "\\" + current + "\\memory")));
}

// What other parts of VEQ keep here (copies of the chat client's start-up file, moved files) is
// not pruning's to take, so it doesn't make pruning take more of the alerts' evidence either.
TEST_F(PruneTest, WhatItMayNotRemoveDoesNotCount) {
  // These 1800 MiB and the 500 in "moved" would break the limit below if counted; the alerts' 3010
  // MiB stay within its 3082.
  for (const char* d : {"discord-20260301-000000-11111111", "discord-20260302-000000-22222222"})
    sparse(kRoot + "\\" + d + "\\startup-file.txt", 900 * kMiB);
  // The alerts' own evidence fits.
  EXPECT_THAT(pruneEvidence(kRoot, kRoot + "\\" + current, 3 * 1024 * kMiB + 10 * kMiB, now), IsEmpty());
  for (const auto& id : old) EXPECT_TRUE(fs::exists(Host(kRoot + "\\" + id + "\\memory")));
}

TEST_F(PruneTest, AFolderAnotherRunIsWritingIsSpared) {
  evidenceHold busy(old[0]);
  busy.take();
  // take() reports no failure, so the test has to make sure that the mutex is really held.
  ASSERT_TRUE(busy.held());
  auto removed = pruneEvidence(kRoot, kRoot + "\\" + current, kEvidenceLimit, now);
  // The busy folder is spared but still counted: without its 1000 MiB the rest would be 2010,
  // already within 2048, and nothing would go. The next two images go in its place.
  EXPECT_THAT(removed, ElementsAre(kRoot + "\\" + old[1] + "\\memory", kRoot + "\\" + old[2] + "\\memory"));
  EXPECT_TRUE(fs::exists(Host(kRoot + "\\" + old[0] + "\\memory\\pid-1.bin")));
}

TEST_F(PruneTest, SavingPrunesAndLogs) {
  alerts::Autopsy a;
  Case c;
  c.AlertID = current;
  evidenceHold hold(c.AlertID);
  // Saving applies the 2 GiB limit by itself, so the same two images go as when pruning is called
  // directly, with one log line for each.
  ASSERT_TRUE(saveEvidence(a, nullptr, c, tools(), hold));
  EXPECT_THAT(logged, ElementsAre("evidence: removed " + kRoot + "\\" + old[0] + "\\memory to make room for newer evidence",
                                  "evidence: removed " + kRoot + "\\" + old[1] + "\\memory to make room for newer evidence"));
}

}  // namespace
}  // namespace veq::autopsy::detail
