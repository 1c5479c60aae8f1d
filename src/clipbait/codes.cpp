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
constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kLanes = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
constexpr std::size_t kRate = 136;  // bytes absorbed per permutation for a 256-bit output

std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

void permute(std::array<std::uint64_t, 25>& st) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    std::uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kLanes[i];
      const std::uint64_t next = st[j];
      st[j] = rotl(t, kRotations[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
    }
    st[0] ^= rc;
  }
}

void absorb(std::array<std::uint64_t, 25>& st, const std::uint8_t* block) {
  for (std::size_t i = 0; i < kRate / 8; ++i) {
    std::uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + static_cast<std::size_t>(b)];
    st[i] ^= lane;
  }
  permute(st);
}

// ---- bech32 ----

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;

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

std::vector<std::uint8_t> hrpExpand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Regroups bits; without padding, leftover bits must be fewer than `from` and zero.
std::optional<std::vector<std::uint8_t>> regroup(const std::vector<std::uint8_t>& in, int from, int to, bool pad) {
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
  std::array<std::uint8_t, kRate> last{};
  std::copy(p, p + left, last.begin());
  last[left] ^= 0x01;  // Keccak's padding, where SHA-3 has 0x06
  last[kRate - 1] ^= 0x80;
  absorb(st, last.data());
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<char>((st[i / 8] >> (8 * (i % 8))) & 0xFF);
  return out;
}

std::string bech32Segwit(std::string_view hrp, int version, std::string_view program) {
  if (version < 0 || version > 16) return {};
  auto data = regroup(std::vector<std::uint8_t>(program.begin(), program.end()), 8, 5, true);
  if (!data) return {};
  data->insert(data->begin(), static_cast<std::uint8_t>(version));
  std::vector<std::uint8_t> values = hrpExpand(hrp);
  values.insert(values.end(), data->begin(), data->end());
  values.resize(values.size() + 6, 0);
  const std::uint32_t mod = polymod(values) ^ (version == 0 ? kBech32Const : kBech32mConst);
  std::string out = std::string(hrp) + "1";
  for (std::uint8_t d : *data) out += kCharset[d];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

namespace detail {

std::optional<Segwit> bech32Decode(std::string_view address) {
  if (address.size() < 8 || address.size() > 90) return std::nullopt;
  bool lower = false, upper = false;
  for (char c : address) {
    if (c < 33 || c > 126) return std::nullopt;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return std::nullopt;
  std::string a(address);
  for (char& c : a) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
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
  if (data.size() < 7) return std::nullopt;
  const int version = data[0];
  if (version > 16 || mod != (version == 0 ? kBech32Const : kBech32mConst)) return std::nullopt;
  auto program = regroup(std::vector<std::uint8_t>(data.begin() + 1, data.end() - 6), 5, 8, false);
  if (!program || program->size() < 2 || program->size() > 40) return std::nullopt;
  if (version == 0 && program->size() != 20 && program->size() != 32) return std::nullopt;
  return Segwit{hrp, version, std::string(program->begin(), program->end())};
}

}  // namespace detail
}  // namespace veq::clipbait
