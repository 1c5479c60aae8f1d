// Wallet addresses: what looks like one on the clipboard, and look-alikes that have the right
// shape and alphabet but a wrong checksum, so that no wallet sends anything to them.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/sha256.h"
#include "base/strings.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "platform/random.h"

namespace veq::clipbait {

// Has no bitcoin-script, though that coin is recognised and Lookalike can make one.
const std::vector<Coin> BaitCoins = {"bitcoin", "ethereum", "tron", "bitcoin-segwit"};

namespace detail {
namespace {

// A character's place is its digit's value, so '1' is 0 and 'z' is 57. The order must not change,
// as both encoding and decoding count on it.
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBech32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

struct Patterns {
  std::vector<std::pair<Coin, std::unique_ptr<RE2>>> coins;
  // Wider than the bitcoin-segwit pattern, which takes only bc1q addresses of 42 characters. It is
  // used by Looks alone, so longer and later kinds count as addresses without belonging to a coin.
  std::unique_ptr<RE2> anyBech32;
};

// Compiled once, at the first call, and kept for the life of the program, so callers may hold the
// reference.
const Patterns& patterns() {
  static const Patterns p = [] {
    Patterns x;
    for (const auto& [coin, re] : std::initializer_list<std::pair<const char*, const char*>>{
             {"bitcoin", "^1[1-9A-HJ-NP-Za-km-z]{25,34}$"},
             {"bitcoin-segwit", "^bc1q[02-9ac-hj-np-z]{38}$"},
             {"bitcoin-script", "^3[1-9A-HJ-NP-Za-km-z]{25,34}$"},
             {"ethereum", "^0x[0-9a-fA-F]{40}$"},
             {"tron", "^T[1-9A-HJ-NP-Za-km-z]{33}$"},
         })
      x.coins.emplace_back(coin, std::make_unique<RE2>(re));
    x.anyBech32 = std::make_unique<RE2>("^(bc1|BC1)[02-9ac-hj-np-zAC-HJ-NP-Z]{25,87}$");
    return x;
  }();
  return p;
}

// Base58Check of a version byte and 20 random bytes, with the check bytes' last bit flipped.
std::string base58Bad(std::uint8_t version) {
  std::string payload(1, static_cast<char>(version));
  payload += platform::RandomBytes(20);
  std::string check = checksum(payload);
  // The result differs from the right check in exactly one bit, so it is wrong for certain and not
  // just very likely.
  check[3] = static_cast<char>(check[3] ^ 1);
  return base58Encode(payload + check);
}

bool letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An EIP-55 address with one letter's case turned, which breaks its checksum.
std::string ethBad() {
  std::string mixed = eip55(str::HexEncode(platform::RandomBytes(20)));
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < mixed.size(); ++i)
    if (letter(mixed[i])) letters.push_back(i);
  // Both cases must be present in the end, which takes at least two letters. The empty result
  // makes Lookalike try again.
  if (letters.size() < 2) return {};
  char& c = mixed[letters[platform::RandomBelow(letters.size())]];
  // In ASCII, upper and lower case of a letter are 32 apart.
  c = static_cast<char>(c >= 'a' ? c - 32 : c + 32);
  // An address all in one case carries no EIP-55 checksum and may be accepted as it is, so such a
  // result is thrown away.
  const bool upper = std::any_of(mixed.begin(), mixed.end(), [](char x) { return x >= 'A' && x <= 'F'; });
  const bool lower = std::any_of(mixed.begin(), mixed.end(), [](char x) { return x >= 'a' && x <= 'f'; });
  return upper && lower ? "0x" + mixed : std::string();
}

std::string segwitBad() {
  std::string a = bech32Segwit("bc", 0, platform::RandomBytes(20));
  if (a.empty()) return a;
  // Moves the last character to the next in the alphabet, with the last one wrapping: 'l' is at
  // 31, and 32 mod 32 gives 'q'. Bech32 detects any single changed character, so the checksum
  // fails.
  a.back() = kBech32[(kBech32.find(a.back()) + 1) % kBech32.size()];
  return a;
}

}  // namespace

// Tells the shape only; the checksum isn't looked at. An unknown coin matches nothing.
bool matchesCoin(const Coin& coin, std::string_view text) {
  for (const auto& [c, re] : patterns().coins)
    if (c == coin) return RE2::FullMatch(text, *re);
  return false;
}

const std::vector<Coin>& allCoins() {
  static const std::vector<Coin> coins = [] {
    std::vector<Coin> out;
    for (const auto& [c, _] : patterns().coins) out.push_back(c);
    return out;
  }();
  return coins;
}

// The first four raw bytes of a double SHA-256, as Base58Check uses.
std::string checksum(std::string_view bytes) { return Sha256Sum(Sha256Sum(bytes)).substr(0, 4); }

// Leading zero bytes add nothing to the number, so each is written as a '1' in front. The bytes 00
// 00 3A leave 58, which gives the remainders 0 and 1, so the digits "21" and the text "1121".
std::string base58Encode(std::string_view bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> num(bytes.begin() + static_cast<std::ptrdiff_t>(zeros), bytes.end());
  std::string digits;
  // Divide the big-endian number by 58 until nothing is left; the remainders are the digits.
  while (!num.empty()) {
    unsigned rem = 0;
    std::vector<std::uint8_t> quotient;
    for (std::uint8_t b : num) {
      unsigned cur = rem * 256 + b;
      // Leading zeros of the quotient are left out, so it shrinks to nothing and the loop ends.
      if (!quotient.empty() || cur / 58) quotient.push_back(static_cast<std::uint8_t>(cur / 58));
      rem = cur % 58;
    }
    digits += kBase58[rem];
    num = std::move(quotient);
  }
  // The remainders came out lowest digit first.
  std::reverse(digits.begin(), digits.end());
  return std::string(zeros, '1') + digits;
}

// Undoes base58Encode: for each character the number is multiplied by 58 and the digit added, so
// "1121" gives 00 00 3A again. A character outside the alphabet gives nullopt, while an empty text
// gives empty bytes.
std::optional<std::string> base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> num;  // big-endian
  for (char c : text.substr(ones)) {
    auto d = kBase58.find(c);
    if (d == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(d);
    // From the lowest byte up, so that each carry goes into the next higher one.
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      carry += *it * 58u;
      *it = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    // What is left of the carry makes the number longer at the front.
    for (; carry; carry >>= 8) num.insert(num.begin(), static_cast<std::uint8_t>(carry & 0xFF));
  }
  return std::string(ones, '\0') + std::string(num.begin(), num.end());
}

bool base58CheckValid(std::string_view text) {
  auto bytes = base58Decode(text);
  // Four check bytes need at least one byte before them; the test also keeps size() - 4 from
  // wrapping below zero.
  if (!bytes || bytes->size() < 5) return false;
  return checksum(std::string_view(*bytes).substr(0, bytes->size() - 4)) == bytes->substr(bytes->size() - 4);
}

// Takes hex in lower case without "0x" and hashes it as text, not as the bytes it stands for.
// Letter i becomes a capital when hex digit i of the hash is 8 or more: an 'a' at 3 with a second
// hash byte of 0x2C gets the low half, 12, and turns into 'A'.
std::string eip55(std::string_view hex40) {
  const std::string hash = keccak256(hex40);
  std::string out(hex40);
  for (std::size_t i = 0; i < out.size() && i / 2 < hash.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(hash[i / 2]);
    const unsigned nibble = i % 2 == 0 ? byte >> 4 : byte & 0xF;
    if (out[i] >= 'a' && out[i] <= 'f' && nibble >= 8) out[i] = static_cast<char>(out[i] - 32);
  }
  return out;
}

bool eip55Valid(std::string_view address) {
  // Ensures "0x" and 40 digits, so that the cut below always has something to cut.
  if (!matchesCoin("ethereum", address)) return false;
  std::string_view hex = address.substr(2);
  return eip55(str::ToLower(hex)) == hex;
}

}  // namespace detail

// Goes by shape alone, so look-alikes with a wrong checksum count too. Blanks around the text are
// ignored, but any other text beside the address rules it out.
bool Looks(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  const auto& p = detail::patterns();
  if (RE2::FullMatch(t, *p.anyBech32)) return true;
  return std::any_of(p.coins.begin(), p.coins.end(), [&](const auto& c) { return RE2::FullMatch(t, *c.second); });
}

// An unknown coin gives an empty string, so the loop below runs only with a maker that can
// succeed.
std::string Lookalike(const Coin& coin) {
  std::function<std::string()> make;
  if (coin == "bitcoin") make = [] { return detail::base58Bad(0x00); };
  else if (coin == "bitcoin-script") make = [] { return detail::base58Bad(0x05); };
  else if (coin == "tron") make = [] { return detail::base58Bad(0x41); };
  else if (coin == "ethereum") make = detail::ethBad;
  else if (coin == "bitcoin-segwit") make = detail::segwitBad;
  else return {};
  // A try can fail: the Ethereum maker gives up when the letters don't allow both cases, and
  // random bytes may encode to a length the pattern refuses. Each round draws new bytes.
  for (;;) {
    std::string a = make();
    if (!a.empty() && detail::matchesCoin(coin, a)) return a;
  }
}

// The kind kSkipped is what IsSkipped tests; the words in front are only for people, and
// SkipReason takes them off again.
Error Skipped(std::string_view reason) { return Error("no bait this time: " + std::string(reason), kSkipped); }

bool IsSkipped(const Error& e) { return Is(e, kSkipped); }

std::string SkipReason(const Error& e) {
  // Has to stay the same as the text in Skipped, or the reason comes back with the words still in
  // front. A message without them is returned whole.
  constexpr std::string_view prefix = "no bait this time: ";
  std::string_view m = e.message();
  return std::string(m.starts_with(prefix) ? m.substr(prefix.size()) : m);
}

}  // namespace veq::clipbait
