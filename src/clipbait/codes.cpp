// Keccak-256 (Ethereum's, with the original padding) and bech32/bech32m segregated-witness
// addresses.
#include <array>
#include <cstdint>

#include "clipbait/clipbait.h"
#include "clipbait/internal.h"

namespace veq::clipbait {
namespace {

// ---- Keccak-f[1600] ----

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};
// Read in step with kLanes: at step i the carried lane is rotated by kRotations[i] and stored in
// lane kLanes[i], so neither table can be reordered alone.
constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kLanes = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
// The state is 25 lanes of 8 bytes, 200 in all; twice the 32-byte output is kept out of reach of
// the input, and 200 - 64 = 136.
constexpr std::size_t kRate = 136;  // bytes absorbed per permutation for a 256-bit output

// n must be 1 to 63, since 0 would shift by the full 64 bits, which is undefined; the table's
// values keep to that.
std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Lane (x, y) of the 5 by 5 state is st[x + 5y]. Each of the 24 rounds mixes columns, moves and
// rotates lanes, mixes rows, then adds its constant.
void permute(std::array<std::uint64_t, 25>& st) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      // Every lane of a column takes in the parity of the column before and the rotated parity of
      // the one after: column 0 uses columns 4 and 1. The parities are all computed first, from
      // the unchanged state.
      const std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // The moves form one cycle through 24 lanes, starting and ending at lane 1, so a single
    // carried value is enough to do them in place. Lane 0 stays where it is.
    std::uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kLanes[i];
      const std::uint64_t next = st[j];
      st[j] = rotl(t, kRotations[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      // The row is copied first because each new lane needs the old values of the next two.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
    }
    st[0] ^= rc;
  }
}

void absorb(std::array<std::uint64_t, 25>& st, const std::uint8_t* block) {
  for (std::size_t i = 0; i < kRate / 8; ++i) {
    std::uint64_t lane = 0;
    // Lanes are little-endian: starting from byte 7 leaves byte 0 lowest, whatever the machine's
    // own byte order. Only lanes 0 to 16 take input.
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + static_cast<std::size_t>(b)];
    st[i] ^= lane;
  }
  permute(st);
}

// ---- bech32 ----

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// What polymod must give over a whole address, checksum included; the two values tell bech32 and
// bech32m apart.
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;

// Remainder of the bech32 checksum code, kept in 30 bits. Each step shifts in one five-bit value
// and folds the five bits pushed out back in through gen. Starting from 1 makes leading zeros
// count.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// The prefix enters the checksum as the high bits of each character, a zero, then the low five
// bits: "bc" becomes 3 3 0 2 3.
std::vector<std::uint8_t> hrpExpand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Regroups bits; without padding, leftover bits must be fewer than `from` and zero.
std::optional<std::vector<std::uint8_t>> regroup(const std::vector<std::uint8_t>& in, int from, int to, bool pad) {
  // Old bits may run off the top of acc without harm: fewer than `to` are still pending before
  // each new value, and the mask cuts off the rest.
  std::uint32_t acc = 0;
  int bits = 0;
  std::vector<std::uint8_t> out;
  const std::uint32_t max = (1u << to) - 1;
  for (std::uint8_t v : in) {
    if (v >> from) return std::nullopt;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & max));
    }
  }
  // 32 bytes are 256 bits: 51 groups of five and one bit left, padded into a 52nd. Going back, 52
  // groups give 32 bytes and four leftover bits, which must be zero.
  if (pad) {
    if (bits) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & max));
  } else if (bits >= from || ((acc << (to - bits)) & max)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string keccak256(std::string_view data) {
  std::array<std::uint64_t, 25> st{};
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  for (; left >= kRate; left -= kRate, p += kRate) absorb(st, p);
  // Always absorbed, even when the data is empty or fills whole blocks, since the padding needs
  // room; left is below 136 here.
  std::array<std::uint8_t, kRate> last{};
  std::copy(p, p + left, last.begin());
  last[left] ^= 0x01;  // Keccak's padding, where SHA-3 has 0x06
  // With 135 bytes left both marks fall on the same byte and must combine to 0x81, hence the
  // exclusive or.
  last[kRate - 1] ^= 0x80;
  absorb(st, last.data());
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<char>((st[i / 8] >> (8 * (i % 8))) & 0xFF);
  return out;
}

// Gives "" for a version outside 0 to 16. The prefix and the program's length are taken as they
// are, so the caller must pass a lower-case prefix and a length that suits the version.
std::string bech32Segwit(std::string_view hrp, int version, std::string_view program) {
  if (version < 0 || version > 16) return {};
  const auto groups = regroup(std::vector<std::uint8_t>(program.begin(), program.end()), 8, 5, true);
  if (!groups) return {};
  // The data part: the version, then the program in groups of five bits.
  std::vector<std::uint8_t> data{static_cast<std::uint8_t>(version)};
  data.insert(data.end(), groups->begin(), groups->end());
  std::vector<std::uint8_t> values = hrpExpand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // Six zero places stand in for the checksum; the remainder, combined with the version's
  // constant, is what those places must hold for polymod to come out at that constant.
  values.resize(values.size() + 6, 0);
  const std::uint32_t mod = polymod(values) ^ (version == 0 ? kBech32Const : kBech32mConst);
  std::string out(hrp);
  out += '1';
  for (std::uint8_t d : data) out += kCharset[d];
  // Highest five bits first: i = 0 shifts by 25, i = 5 by 0.
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

namespace detail {

std::optional<Segwit> bech32Decode(std::string_view address) {
  if (address.size() < 8 || address.size() > 90) return std::nullopt;
  bool lower = false, upper = false;
  for (char c : address) {
    // Bytes above 127 fail here whether char is signed or not, being either negative or over 126.
    if (c < 33 || c > 126) return std::nullopt;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return std::nullopt;
  std::string a(address);
  // The checksum is defined over the lower-case form, and kCharset has only lower-case letters.
  for (char& c : a) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // The last '1' is the separator: the prefix may contain one, but kCharset doesn't.
  const auto sep = a.rfind('1');
  if (sep == std::string::npos || sep == 0 || sep + 7 > a.size()) return std::nullopt;
  std::vector<std::uint8_t> data;
  for (char c : std::string_view(a).substr(sep + 1)) {
    auto d = kCharset.find(c);
    if (d == std::string_view::npos) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(d));
  }
  const std::string hrp = a.substr(0, sep);
  std::vector<std::uint8_t> values = hrpExpand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  const std::uint32_t mod = polymod(values);
  // One version digit and six checksum digits at least, which keeps data[0] and the range cut out
  // below valid.
  if (data.size() < 7) return std::nullopt;
  const int version = data[0];
  if (version > 16 || mod != (version == 0 ? kBech32Const : kBech32mConst)) return std::nullopt;
  // The version digit and the checksum are left out: a 42-character "bc" address has 39 digits, of
  // which 32 remain, giving 20 bytes.
  auto program = regroup(std::vector<std::uint8_t>(data.begin() + 1, data.end() - 6), 5, 8, false);
  if (!program || program->size() < 2 || program->size() > 40) return std::nullopt;
  if (version == 0 && program->size() != 20 && program->size() != 32) return std::nullopt;
  return Segwit{hrp, version, std::string(program->begin(), program->end())};
}

}  // namespace detail
}  // namespace veq::clipbait

namespace veq::clipbait {
namespace {

// ---- RIPEMD-160 ----

constexpr std::array<int, 80> kWordL = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                                        10, 6, 15, 3,  12, 0,  9,  5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                                        2,  7, 0,  6,  13, 11, 5,  12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                                        14, 5, 6,  2,  4,  0,  5,  9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
// Order in which the right line takes the 16 message words, one entry per step; each row of 16
// steps uses every word once.
constexpr std::array<int, 80> kWordR = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
                                        0,  13, 5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
                                        11, 8,  12, 2,  10, 0,  4,  13, 8, 6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
                                        9,  7,  10, 14, 12, 15, 10, 4,  1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr std::array<int, 80> kRotL = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                       11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                       14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                       8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr std::array<int, 80> kRotR = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                                       12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                                       12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                                       12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One constant per round of 16 steps, indexed by j / 16 like the mixing function.
constexpr std::array<std::uint32_t, 5> kConstL = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr std::array<std::uint32_t, 5> kConstR = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// round runs from 0 to 4. The right line passes 4 - r, so it goes through the same five functions
// in reverse order.
std::uint32_t mix(int round, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

// Two lines of 80 steps start from the same chaining value and run independently over one 64-byte
// block; both results are then added into h.
void compress(std::array<std::uint32_t, 5>& h, const std::uint8_t* block) {
  std::uint32_t x[16];
  // Words are little-endian. The top byte is widened to unsigned before its shift, as 0x80 or more
  // shifted by 24 would overflow a signed int.
  for (int i = 0; i < 16; ++i)
    x[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) | (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
  std::uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
  std::uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
  for (int j = 0; j < 80; ++j) {
    const int r = j / 16;
    std::uint32_t t = rol(al + mix(r, bl, cl, dl) + x[kWordL[j]] + kConstL[r], kRotL[j]) + el;
    // The order matters: each register is read for its neighbour before it is overwritten, and t
    // was computed from all five old values.
    al = el, el = dl, dl = rol(cl, 10), cl = bl, bl = t;
    t = rol(ar + mix(4 - r, br, cr, dr) + x[kWordR[j]] + kConstR[r], kRotR[j]) + er;
    ar = er, er = dr, dr = rol(cr, 10), cr = br, br = t;
  }
  // Held back because h[1] is overwritten first, while the old h[0] is still needed for h[4].
  const std::uint32_t t = h[1] + cl + dr;
  h[1] = h[2] + dl + er;
  h[2] = h[3] + el + ar;
  h[3] = h[4] + al + br;
  h[4] = h[0] + bl + cr;
  h[0] = t;
}

}  // namespace

std::string ripemd160(std::string_view data) {
  std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Padding is 0x80, zeros up to 56 past a multiple of 64, then the length. Three bytes fill one
  // block (3 + 1 + 52 + 8); 56 bytes no longer fit and take two.
  m += '\x80';
  while (m.size() % 64 != 56) m += '\0';
  // The length is in bits, of the data before padding, lowest byte first, unlike SHA-256's.
  for (int i = 0; i < 8; ++i) m += static_cast<char>((bits >> (8 * i)) & 0xFF);
  for (std::size_t i = 0; i < m.size(); i += 64) compress(h, reinterpret_cast<const std::uint8_t*>(m.data() + i));
  std::string out;
  for (std::uint32_t w : h)
    for (int i = 0; i < 4; ++i) out += static_cast<char>((w >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace veq::clipbait
