/*
 * Tests the search for bait shortcuts and their removal on files laid out under a test person's
 * Recent folder. shortcutTo builds minimal shortcut bytes, planted builds the state the index
 * comes from, and the tests compare the returned paths with what is left on disk. They cover
 * look-alike entries, a file held open, a pipe that would block a reader, and missing inputs.
 */
#include "baits/recent.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/testing/person_fixture.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/testing/host_files.h"

namespace veq::baits {
namespace {

namespace p = platform;

// Writes v lowest byte first, as shortcut files store numbers: 76 becomes 4C 00 00 00. The four
// bytes must already exist in b.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A shortcut whose LinkInfo holds only a system-code-page base path.
std::string shortcutTo(const std::string& target) {
  // A 76-byte shell link header followed by a 28-byte LinkInfo header. The path starts right after
  // them, at offset 28 within LinkInfo, which is the offset stored at 76 + 16.
  std::string b(76 + 28, '\0');
  put32(b, 0, 76);
  put32(b, 20, 2);
  put32(b, 76 + 4, 28);
  put32(b, 76 + 8, 1);
  put32(b, 76 + 16, 28);
  b += target + '\0';
  // Written last because the LinkInfo size depends on the path: a 10-character target gives 28 +
  // 10 + 1 = 39, counting the closing zero.
  put32(b, 76, static_cast<std::uint32_t>(b.size() - 76));
  return b;
}

class RecentTest : public testing::PersonFixture {
 protected:
  void SetUp() override {
    // Must run first: alex, used below for the Recent path, belongs to the base fixture.
    PersonFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "the person's files need root (chown)";
    recent = alex.RoamingAppData + "\\Microsoft\\Windows\\Recent";
  }
  // A state with the bait planted and audited.
  config::State planted() const {
    config::State st = config::NewState();
    config::BaitFile f;
    f.Path = bait;
    f.Audit = true;
    st.Baits["documents-passwords"].Status = "ok";
    st.Baits["documents-passwords"].Files = {f};
    return st;
  }
  std::string recent;
  std::string bait = "C:\\Users\\alex\\Documents\\Passwords.txt";
};

TEST_F(RecentTest, FindsAndRemovesShortcutsToBaits) {
  config::State st = planted();
  // A second bait whose entry is retired; its shortcut is expected to be left alone.
  config::BaitFile old;
  old.Path = "C:\\Users\\alex\\Documents\\old.txt";
  old.Audit = true;
  st.Baits["gone"].Status = "retired";
  st.Baits["gone"].Files = {old};
  const auto idx = Index(st);

  Put(recent + "\\a.lnk", shortcutTo("c:\\users\\ALEX\\documents\\passwords.txt"));
  Put(recent + "\\B.LNK", shortcutTo(bait));
  Put(recent + "\\other.lnk", shortcutTo("C:\\Users\\alex\\Documents\\notes.txt"));
  Put(recent + "\\retired.lnk", shortcutTo(old.Path));
  Put(recent + "\\c.lnk.txt", shortcutTo(bait));
  // Starts as a valid shortcut to the bait, but the padding alone equals the 262144-byte limit, so
  // the whole is over it and is refused.
  Put(recent + "\\big.lnk", shortcutTo(bait) + std::string(262144, 'x'));
  Put(recent + "\\folder.lnk\\inner", "x");
  Link(recent + "\\a.lnk", recent + "\\link.lnk");

  std::vector<std::string> want{recent + "\\a.lnk", recent + "\\B.LNK"};
  auto found = RecentToBaits(idx, alex);
  // Both lists are sorted so that the test doesn't depend on the order in which the folder is
  // listed.
  std::sort(found.begin(), found.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
  EXPECT_TRUE(There(recent + "\\a.lnk"));

  // A shortcut another program holds open without delete sharing stays and is not counted.
  auto held = p::CreateFileExisting(recent + "\\B.LNK", p::kFileReadAttributes, p::kFileShareRead, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(CleanRecent(idx, alex), std::vector<std::string>{recent + "\\a.lnk"});
  EXPECT_FALSE(There(recent + "\\a.lnk"));
  EXPECT_TRUE(There(recent + "\\B.LNK"));
  EXPECT_TRUE(There(recent + "\\other.lnk"));
  held->Close();
  EXPECT_EQ(CleanRecent(idx, alex), std::vector<std::string>{recent + "\\B.LNK"});
}

// A pipe named like a shortcut, held open by a writer that never writes, holds nothing up: it is
// never read.
TEST_F(RecentTest, APipeNamedLikeAShortcutIsNeverRead) {
  const auto idx = Index(planted());
  Put(recent + "\\a.lnk", shortcutTo(bait));
  veq::testing::HeldFifo fifo(*p::HostPath(recent + "\\pipe.lnk"));
  ASSERT_TRUE(fifo.ok());
  // Runs on another thread so that a blocked read shows up as a timeout. The future's destructor
  // waits for that thread, so the pipe has to be closed before the assertion can leave the test.
  auto done = std::async(std::launch::async, [&] { return CleanRecent(idx, alex); });
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  fifo.Close();  // lets a read that waits on it end
  ASSERT_TRUE(finished) << "the pass waited on the pipe";
  EXPECT_EQ(done.get(), std::vector<std::string>{recent + "\\a.lnk"});
}

TEST_F(RecentTest, NothingToLookForTouchesNothing) {
  EXPECT_THAT(RecentToBaits({}, alex), ::testing::IsEmpty());
  // With a filled index, the next two calls reach the later exits: first an empty roaming path,
  // then a Recent folder that can't be opened.
  BaitIndex idx{{"c:\\users\\alex\\documents\\passwords.txt", "x"}};
  config::UserInfo noRoaming = alex;
  noRoaming.RoamingAppData.clear();
  EXPECT_THAT(RecentToBaits(idx, noRoaming), ::testing::IsEmpty());
  EXPECT_THAT(RecentToBaits(idx, alex), ::testing::IsEmpty()) << "no Recent folder";
}

}  // namespace
}  // namespace veq::baits
