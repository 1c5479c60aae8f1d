// Bait addresses from the seed: hashes and addresses against published vectors, the fixed
// derivation, seeds that give no keys, the record file and looking addresses up in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"

namespace veq::clipbait {
namespace {

using ::testing::HasSubstr;

// Byte i is (7i + 3) mod 256, so the text begins 3, 10, 17. As 7 is odd, no value returns within
// 256 bytes, and a dropped or swapped byte in the inputs of 135 to 137 bytes would change the
// digest.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// The number goes in the last of 32 bytes because a private key is read as a big-endian integer.
// The cast keeps eight bits, so last has to stay below 256.
std::string key(unsigned last) {
  std::string k(32, '\0');
  k[31] = static_cast<char>(last);
  return k;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 64 hex digits, the bytes 0x00 to 0x1f in order, which makes a 32-byte seed.
const std::string kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(Hashes, PublishedVectors) {
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"keccak empty", keccak256(""), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      // Around the 136-byte rate: both padding bytes in one, a whole padding block, one past.
      {"keccak 135", keccak256(pattern(135)), "00ef96af9cf4b24c7f269d922294444a197d0a33638c2e56634c57e892103a8f"},
      {"keccak 136", keccak256(pattern(136)), "742061bcad767ed4c4f5883b1dcb1aad11afdcc140dc469d953759b127b9f9ed"},
      {"keccak 137", keccak256(pattern(137)), "e3371f61e770abf254c34239c3b0099ad90594507415bc81dd0a10b9692bbf2a"},
      {"ripemd empty", ripemd160(""), "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"ripemd abc", ripemd160("abc"), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"ripemd digest", ripemd160("message digest"), "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"ripemd 80 digits", ripemd160(repeat("1234567890", 8)),
       "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
  };
  // The hashes return raw bytes, so they are turned into hex before being compared with the
  // vectors.
  for (const auto& c : cases) EXPECT_EQ(str::HexEncode(c.got), c.want) << c.name;
}

// An empty want means the coin gets no address from a key. That is so for bitcoin-script, though
// its addresses are still recognised when seen.
TEST(Addresses, KnownKeysGiveThePublishedForms) {
  struct Case {
    unsigned k;
    Coin coin;
    std::string want;
  } cases[] = {
      // Key 1: its public key is the base point; 31 leading zero bytes.
      {1, "bitcoin", "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},
      {1, "bitcoin-segwit", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"},
      {1, "ethereum", "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
      {2, "ethereum", "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF"},
      {1, "bitcoin-script", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::addressOf(c.coin, key(c.k)), c.want) << c.coin << " " << c.k;
  // Tron: version 0x41 over the same 20 bytes as Ethereum's, with a valid check.
  const std::string tron = detail::addressOf("tron", key(1));
  // 25 bytes are one version byte, 20 bytes of hash and 4 check bytes. The size is asserted
  // because the next check dereferences the result and cuts it up.
  auto bytes = detail::base58Decode(tron);
  ASSERT_TRUE(bytes && bytes->size() == 25) << tron;
  // Compares the version and hash, which are 41 followed by the Ethereum address of key 1 in lower
  // case. The four check bytes are left to base58CheckValid below.
  EXPECT_EQ(str::HexEncode(bytes->substr(0, 21)), "417e5f4552091a69125d5dfcb7b8c2659029395bdf");
  EXPECT_TRUE(detail::base58CheckValid(tron));
  EXPECT_EQ(tron[0], 'T');
}

TEST(Keys, TheDerivationIsFixedForGood) {
  // Records written by earlier versions must keep giving these keys.
  auto k = KeysFromSeed(kSeed, "C:\\nowhere", nullptr);
  // These values are a contract: change how keys are derived and baits already recorded can no
  // longer be matched to their keys. Bitcoin's private text is in wallet import format, where a
  // leading K goes with a compressed public key; Tron's is 64 plain hex digits.
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Address("ethereum", 7), "0x448e4f02AF0818437cacc0b194258e5A950DeaD0");
  EXPECT_EQ(k->Address("bitcoin", 7), "1B8hCqCww2DnYdRH7zA82LPqpn78WHNtVP");
  EXPECT_EQ(k->PrivateText("bitcoin", 7), "KxRk9Vc5jF8bNbjfP9EpLw1pr7P8dgP8QLKPV9DmhJgiAN9M2BBW");
  EXPECT_EQ(k->PrivateText("tron", 7), "4ac97499d5b2ba7b188108077d908d2be5c9a043209ce2121ccbe60fc258ec4c");
}

// A seed has to be whole hex bytes and at least 16 of them: 32 digits pass, while 30 digits are
// one byte short. An odd digit count, a character outside hex and an empty seed give no keys
// rather than a shortened one.
TEST(Keys, SeedsThatGiveNone) {
  struct Case {
    std::string seed;
    bool keys;
  } cases[] = {
      {std::string(30, 'a'), false},  // 15 bytes
      {std::string(32, 'a'), true},   // 16 bytes
      {std::string(33, 'a'), false},  // odd
      {std::string(31, 'a') + "g", false},
      {"", false},
      {kSeed, true},
  };
  for (const auto& c : cases) EXPECT_EQ(KeysFromSeed(c.seed, "C:\\nowhere", nullptr).has_value(), c.keys) << c.seed;
}

TEST(Keys, CoinsAndIndexesGiveTheirOwnKeys) {
  auto k = KeysFromSeed(kSeed, "C:\\nowhere", nullptr);
  ASSERT_TRUE(k);
  // The index is the same on both sides, so these fail if the coin's name ever drops out of the
  // derivation.
  EXPECT_NE(k->Private("ethereum", 5), k->Private("tron", 5));
  EXPECT_NE(k->Private("bitcoin", 5), k->Private("bitcoin-segwit", 5));
  EXPECT_NE(k->Private("bitcoin", 5), k->Private("bitcoin", 6));
  // The folder takes no part in the keys: the same seed with another folder gives the same key.
  EXPECT_EQ(k->Private("bitcoin", 5), KeysFromSeed(kSeed, "C:\\elsewhere", nullptr)->Private("bitcoin", 5));
  // A key that begins with zero bytes keeps all 32 in every form.
  for (std::uint64_t i = 0; i < 5000; ++i) {
    // About one key in 256 begins with a zero byte, so 5000 indexes should hold around 20. The
    // seed is fixed, so each run stops at the same index.
    if (k->Private("tron", i)[0] != 0) continue;
    // 64 digits are the full 32 bytes; a form that dropped the leading zero would have 62.
    EXPECT_EQ(k->PrivateText("tron", i).size(), 64u);
    EXPECT_TRUE(k->PrivateText("tron", i).starts_with("00"));
    EXPECT_EQ(detail::addressOf("tron", k->Private("tron", i)), k->Address("tron", i));
    return;
  }
  // Reached only when no such key turned up. Without it the test would pass having checked
  // nothing.
  ADD_FAILURE() << "no key with a leading zero byte among 5000";
}

class RecordTest : public testing::MachineRootFixture {
 protected:
  std::string dir() { return paths::DataDir(); }
  // A missing file gives no lines, just as an empty one does. The empty piece after the last
  // newline is dropped, so the size of the result is the number of records.
  std::vector<std::string> lines() {
    auto t = platform::ReadFile(RecordFile(dir()));
    std::vector<std::string> out;
    if (!t) return out;
    for (auto l : str::Split(*t, "\n"))
      if (!l.empty()) out.emplace_back(l);
    return out;
  }
};

TEST_F(RecordTest, BaitsAreRecordedAndFoundAgain) {
  ASSERT_TRUE(platform::MkdirAll(dir()));
  auto k = KeysFromSeed(kSeed, dir(), nullptr);
  ASSERT_TRUE(k);
  // A coin that gives no address must also leave no record, or the file would gain a line with
  // nothing to look up.
  EXPECT_EQ(k->Bait("bitcoin-script"), "");
  EXPECT_TRUE(lines().empty());
  // Two baits for one coin must differ, and each gets its own line.
  const std::string a = k->Bait("ethereum"), b = k->Bait("ethereum");
  EXPECT_NE(a, b);
  ASSERT_EQ(lines().size(), 2u);
  // Only the owner may read or write the record; the mode is taken from the host's file behind the
  // path.
  EXPECT_EQ(testing::HostMode(Host(RecordFile(dir()))) & 0777, 0600u);
  for (const auto& addr : {a, b}) {
    // The query is in lower case with a space after it, so a match shows that lookup ignores both
    // case and surrounding blanks.
    const Recorded r = Lookup(dir(), str::ToLower(addr) + " ");
    ASSERT_TRUE(r.Found) << addr;
    EXPECT_EQ(r.Coin, "ethereum");
    EXPECT_EQ(r.Address, addr);  // as recorded, in its mixed case
    // Below 2^63 the index also fits a signed 64-bit integer.
    EXPECT_LT(r.Index, 1ull << 63);
    // The way back: coin and index from the record are enough, with the seed, to make the same
    // address again.
    EXPECT_EQ(k->Address(r.Coin, r.Index), addr);
    EXPECT_LT(std::abs(r.Time.Unix() - Now().Unix()), 600);
  }
}

// Where a bad line comes first, the good line after it has another index, so the index found tells
// which line was taken. In "five fields" the bad line says 1 and the good one 2, and 2 is
// expected. A time that can't be read doesn't rule a line out: "bad time" still gives 6.
TEST_F(RecordTest, LookupPassesOverBadLines) {
  ASSERT_TRUE(platform::MkdirAll(dir()));
  const std::string addr = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
  const std::string t = "2026-01-02T03:04:05Z";
  struct Case {
    std::string name, file;
    bool found;
    std::uint64_t index;
  } cases[] = {
      {"missing", "", false, 0},
      {"five fields", t + " ethereum 1 " + addr + " x\n" + t + " ethereum 2 " + addr + "\n", true, 2},
      {"bad index", t + " ethereum 1x " + addr + "\n" + t + " ethereum 3 " + addr + "\n", true, 3},
      {"long line", std::string(70000, 'x') + "\n" + t + " ethereum 4 " + addr + "\n", true, 4},
      {"other address", t + " ethereum 5 0x00\n", false, 0},
      {"bad time", "yesterday ethereum 6 " + addr + "\n", true, 6},
  };
  for (const auto& c : cases) {
    (void)platform::RemoveFile(RecordFile(dir()));
    // An empty text stands for no file at all. The file of the case before was removed just above,
    // so nothing carries over.
    if (!c.file.empty()) {
      ASSERT_TRUE(platform::WriteFile(RecordFile(dir()), c.file));
    }
    const Recorded r = Lookup(dir(), str::ToLower(addr));
    EXPECT_EQ(r.Found, c.found) << c.name;
    // A failed lookup has no index worth comparing.
    if (c.found) {
      EXPECT_EQ(r.Index, c.index) << c.name;
    }
  }
}

TEST_F(RecordTest, ProcessesAppendingAtOnceWriteWholeLines) {
  ASSERT_TRUE(platform::MkdirAll(dir()));
  constexpr int kEach = 100;
  std::vector<testing::ForkedChild> kids;
  for (int i = 0; i < 4; ++i)
    kids.push_back(testing::ForkedChild::Fork([&](testing::ForkedChild&) {
      // Each child makes its own keys after the fork, so the four share the record file but no
      // object in memory.
      auto k = KeysFromSeed(kSeed, dir(), nullptr);
      for (int j = 0; j < kEach; ++j) (void)k->Bait("bitcoin");
      return 0;
    }));
  for (auto& c : kids) EXPECT_EQ(c.Wait(), 0);
  const auto got = lines();
  // Four children with 100 baits each must leave 400 lines; a lost record or two run together
  // would lower the count.
  ASSERT_EQ(got.size(), 4u * kEach);
  // A whole record has four fields: time, coin, index and address. A torn or merged line would
  // show another number.
  for (const auto& l : got) EXPECT_EQ(str::Fields(l).size(), 4u) << l;
}

TEST_F(RecordTest, AFailedRecordIsLoggedAndTheBaitStillMade) {
  // The data folder is a file: the record can't be opened.
  ASSERT_TRUE(platform::WriteFile(dir() + "x", "not a folder"));
  std::vector<std::string> logged;
  // The callback holds a reference to logged, which is therefore declared before the keys and
  // outlives them.
  auto k = KeysFromSeed(kSeed, dir() + "x", [&](std::string_view m) { logged.emplace_back(m); });
  const std::string a = k->Bait("tron");
  EXPECT_FALSE(a.empty());
  // One failed record gives one message, naming the bait so that it can still be traced from the
  // log.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("clipboard bait: recording " + a + ": "));
}

}  // namespace
}  // namespace veq::clipbait
