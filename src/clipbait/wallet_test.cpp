// Wallet addresses: recognition, look-alikes that fail their checksums, and the encodings against
// published vectors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"

namespace veq::clipbait {
namespace {

using namespace detail;

// Reads two hex digits at a time into one raw byte, so "5df6e0e2" gives four bytes. The loop needs
// a full pair: a last odd digit is dropped, and an empty text gives an empty string.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Looks judges the form alone, without the checksum, which is why the look-alikes of the next test
// pass it too. Blanks and line ends around an address are allowed, other words are not, and a
// bech32 address must keep to one case.
TEST(Looks, Cases) {
  struct Case {
    std::string text;
    bool looks;
  } cases[] = {
      {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", true},
      {"  3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy\r\n", true},
      {"bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", true},
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", true},  // any bech32, in upper case
      {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y", true},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true},
      {"TJCnKsPa7y5okkXvQAidZBzqx3QyQ6sxMW", true},
      {"pay 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", false},
      {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfN0", false},  // 0 is not Base58
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe", false},
      {"bc1qshort", false},
      {"Bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", false},
      {"hello", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Looks(c.text), c.looks) << c.text;
}

TEST(Lookalike, EveryOneHasTheShapeButNotTheChecksum) {
  struct Case {
    Coin coin;
    std::function<bool(const std::string&)> checks;  // whether the coin's checksum holds
  } cases[] = {
      {"bitcoin", [](const std::string& a) { return base58CheckValid(a); }},
      {"bitcoin-script", [](const std::string& a) { return base58CheckValid(a); }},
      {"tron", [](const std::string& a) { return base58CheckValid(a); }},
      {"bitcoin-segwit", [](const std::string& a) { return bech32Decode(a).has_value(); }},
      {"ethereum", [](const std::string& a) { return eip55Valid(a); }},
  };
  for (const auto& c : cases) {
    // One set for each coin, so that addresses of one coin can't make up for repeats of another.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      const std::string a = Lookalike(c.coin);
      // ASSERT and not EXPECT: the checks below take the shape for granted, and substr(2) would
      // throw on a text shorter than two characters.
      ASSERT_TRUE(matchesCoin(c.coin, a)) << c.coin << " " << a;
      EXPECT_TRUE(Looks(a)) << a;
      EXPECT_FALSE(c.checks(a)) << c.coin << " " << a;
      // EIP-55 keeps its checksum in the case of the letters, so an address all in one case
      // carries none. The look-alike has to mix cases to be wrong and not merely unchecked. The
      // upper-case comparison leaves out "0x", whose x would make the two differ every time.
      if (c.coin == "ethereum") {
        EXPECT_NE(str::ToLower(a), a) << a;
        EXPECT_NE(str::ToUpper(a.substr(2)), a.substr(2)) << a;
        EXPECT_TRUE(eip55Valid("0x" + eip55(str::ToLower(a.substr(2)))));  // one letter away from valid
      }
      seen.insert(a);
    }
    // At least 191 different addresses in 200 draws, which leaves room for nine repeats.
    EXPECT_GT(seen.size(), 190u) << c.coin;
  }
  // A coin it doesn't know gives an empty string, not an error.
  EXPECT_EQ(Lookalike("dogecoin"), "");
}

TEST(Checksums, TheCheckersAcceptRealAddresses) {
  EXPECT_TRUE(base58CheckValid("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"));
  EXPECT_TRUE(base58CheckValid("3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy"));
  // The first address above with its last letter changed from a to b: the form holds and the
  // checksum doesn't.
  EXPECT_FALSE(base58CheckValid("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb"));
  EXPECT_FALSE(base58CheckValid("1l"));
  // Base58 writes each leading zero byte as "1" and the value one as "2", hence "112". The length
  // 3 must be given, or the string would end at its first zero byte.
  EXPECT_EQ(base58Encode(std::string("\0\0\x01", 3)), "112");
  EXPECT_EQ(*base58Decode("112"), std::string("\0\0\x01", 3));
  EXPECT_EQ(checksum(""), unhex("5df6e0e2"));
}

// Ethereum's hash is the first Keccak, whose padding differs from that of the later SHA3-256
// standard. An implementation of the standard fails these vectors.
TEST(Keccak, PublishedVectorsAndEip55) {
  EXPECT_EQ(str::HexEncode(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(str::HexEncode(keccak256("The quick brown fox jumps over the lazy dog")),
            "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15");
  for (const char* addr : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    const std::string a(addr);
    // eip55 takes the digits in lower case without "0x" and returns them with their case set, so
    // the prefix is cut off and put back.
    EXPECT_EQ("0x" + eip55(str::ToLower(a.substr(2))), a);
    EXPECT_TRUE(eip55Valid(a));
    EXPECT_FALSE(eip55Valid("0x" + str::ToLower(a.substr(2))));
  }
}

TEST(Bech32, Bip173Vectors) {
  struct Case {
    std::string hrp;
    int version;
    std::string program, address;
  } cases[] = {
      {"bc", 0, "751e76e8199196d454941c45d1b3a323f1433bd6", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"},
      {"tb", 0, "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262",
       "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7"},
      {"bc", 1, "751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6",
       "bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y"},
  };
  for (const auto& c : cases) {
    // Version 0 and version 1 addresses end in checksums made with different constants (Bech32 and
    // Bech32m), so the rows cover both.
    EXPECT_EQ(bech32Segwit(c.hrp, c.version, unhex(c.program)), c.address);
    // Decoded from upper case, yet the prefix must come back in lower case to equal the row's.
    auto d = bech32Decode(str::ToUpper(c.address));
    ASSERT_TRUE(d) << c.address;
    EXPECT_EQ(d->hrp, c.hrp);
    EXPECT_EQ(d->version, c.version);
    EXPECT_EQ(str::HexEncode(d->program), c.program);
  }
  // Among these are a changed last character, a single lower-case letter in an upper-case address,
  // and one character too many.
  for (const char* bad : {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", "BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7kV8F3T4",
                          "bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", "bc1gmk9yu", "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4x",
                          ""})
    EXPECT_FALSE(bech32Decode(bad)) << bad;
}

}  // namespace
}  // namespace veq::clipbait
