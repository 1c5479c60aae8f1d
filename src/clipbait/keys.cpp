// Bait addresses VEQ holds the keys to: each private key is derived from the installation's seed,
// the coin and a random index, so no key is ever stored; every address handed out is recorded so
// that `clipboard key` can make its key again.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace veq::clipbait {
namespace {

// Fixed for good: records written by any earlier version must still give the same keys.
constexpr std::string_view kLabel = "veq clipboard bait key 1";
constexpr std::string_view kRecordName = "clipboard-baits.txt";
constexpr std::size_t kMaxLine = 64 * 1024;

// Turns a C free function into a stateless deleter type, so the aliases below release their
// OpenSSL objects on each return path, early ones included.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Ctx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;

// Built on the first call and shared from then on; the static keeps ownership, so callers must not
// free the pointer.
const EC_GROUP* curve() {
  static const Group g(EC_GROUP_new_by_curve_name(NID_secp256k1));
  return g.get();
}

// Left-pads with zeros to a fixed width, since a plain conversion drops leading zero bytes: the
// number 5 becomes 31 zero bytes and 0x05. A shorter coordinate would change the hashes and fail
// the size check in addressFor.
std::string bytes32(const BIGNUM* n) {
  std::string out(32, '\0');
  (void)BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// X and Y of k·G, 32 bytes each; k as 32 big-endian bytes. The library's multiplication by the
// base point runs in constant time, so the key does not leak through timing.
std::pair<std::string, std::string> publicKey(std::string_view k) {
  Ctx ctx(BN_CTX_new());
  BigNum n(BN_bin2bn(reinterpret_cast<const unsigned char*>(k.data()), static_cast<int>(k.size()), nullptr));
  BN_set_flags(n.get(), BN_FLG_CONSTTIME);
  Point p(EC_POINT_new(curve()));
  BigNum x(BN_new()), y(BN_new());
  // The null checks come first so that neither EC call runs with one of these objects missing. A
  // failure returns two empty strings, which addressFor turns into an empty address.
  if (!ctx || !n || !p || !x || !y || !EC_POINT_mul(curve(), p.get(), n.get(), nullptr, nullptr, ctx.get()) ||
      !EC_POINT_get_affine_coordinates(curve(), p.get(), x.get(), y.get(), ctx.get()))
    return {};
  return {bytes32(x.get()), bytes32(y.get())};
}

// The prefix carries the parity of y, read from its last byte because the bytes are big-endian: a
// y ending in 0x07 gives 0x03, one ending in 0x08 gives 0x02. An empty y is not allowed here;
// addressFor checks both sizes beforehand.
std::string compressed(const std::string& x, const std::string& y) {
  return std::string(1, static_cast<char>((static_cast<unsigned char>(y.back()) & 1) ? 0x03 : 0x02)) + x;
}

std::string hash160(std::string_view data) { return ripemd160(Sha256Sum(data)); }

// The check bytes cover the version byte too. A 20-byte hash thus becomes 1 + 20 + 4 = 25 bytes
// before encoding.
std::string base58Check(char version, std::string_view payload) {
  std::string b(1, version);
  b += payload;
  return detail::base58Encode(b + detail::checksum(b));
}

// Accepts either letter case and refuses an odd length or any other character. Empty text gives an
// empty string rather than none, so the caller has to check the length. "7f" becomes 7 * 16 + 15 =
// 127.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (char c : text.substr(i, 2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return out;
}

}  // namespace

// The key is an HMAC-SHA256 under Seed, so the same seed, coin and index give the same key again.
// The coin is part of the message, which keeps the keys of two coins apart even at one index. Any
// change to the message's layout would orphan the addresses already recorded.
std::string Keys::Private(const Coin& coin, std::uint64_t index) const {
  static const BigNum order = [] {
    BigNum o(BN_new());
    (void)EC_GROUP_get_order(curve(), o.get(), nullptr);
    return o;
  }();
  for (std::uint32_t counter = 0;; ++counter) {
    const std::string msg = fmt::format("{}|{}|{}|{}", kLabel, coin, index, counter);
    std::array<unsigned char, 32> mac{};
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), Seed.data(), static_cast<int>(Seed.size()), reinterpret_cast<const unsigned char*>(msg.data()),
              msg.size(), mac.data(), &len))
      continue;
    BigNum k(BN_bin2bn(mac.data(), 32, nullptr));
    // A valid private key lies between 1 and the group order minus 1. Anything else is dropped and
    // the next counter tried, which stays repeatable because the counter starts at 0 each time.
    if (k && !BN_is_zero(k.get()) && BN_cmp(k.get(), order.get()) < 0)
      return std::string(reinterpret_cast<const char*>(mac.data()), 32);
  }
}

namespace {

std::string addressFor(const Coin& coin, std::string_view x, std::string_view y) {
  if (x.size() != 32 || y.size() != 32) return {};
  if (coin == "bitcoin" || coin == "bitcoin-segwit") {
    const std::string h = hash160(compressed(std::string(x), std::string(y)));
    return coin == "bitcoin" ? base58Check(0x00, h) : bech32Segwit("bc", 0, h);
  }
  if (coin == "ethereum" || coin == "tron") {
    // The hash runs over the 64 bytes of x and y with no prefix byte; dropping the first 12 of its
    // 32 bytes leaves the 20 an address is made of.
    const std::string h = keccak256(std::string(x) + std::string(y)).substr(12);
    return coin == "ethereum" ? "0x" + detail::eip55(str::HexEncode(h)) : base58Check(0x41, h);
  }
  return {};
}

}  // namespace

std::string detail::addressOf(const Coin& coin, std::string_view key) {
  // Turns other coins away before the costly curve multiplication. A coin added to addressFor must
  // be added here as well, or its address stays empty.
  if (coin != "bitcoin" && coin != "bitcoin-segwit" && coin != "ethereum" && coin != "tron") return {};
  const auto [x, y] = publicKey(key);
  return addressFor(coin, x, y);
}

std::string Keys::Address(const Coin& coin, std::uint64_t index) const {
  return detail::addressOf(coin, Private(coin, index));
}

std::string Keys::PrivateText(const Coin& coin, std::uint64_t index) const {
  const std::string k = Private(coin, index);
  // The trailing 0x01 tells a wallet that the public key is used in compressed form, as addressFor
  // does. Without it, an import would lead to a different address.
  if (coin == "bitcoin" || coin == "bitcoin-segwit") return base58Check(static_cast<char>(0x80), k + '\x01');
  return str::HexEncode(k);
}

std::string Keys::Bait(const Coin& coin) const {
  const std::string r = platform::RandomBytes(8);
  std::uint64_t index = 0;
  // The cast to unsigned char matters: a negative char would be sign-extended and overwrite the
  // bytes already gathered.
  for (char c : r) index = (index << 8) | static_cast<unsigned char>(c);
  // Clears the top bit, so the index also fits a signed 64-bit integer: all ones becomes
  // 0x7FFFFFFFFFFFFFFF.
  index >>= 1;
  std::string a = Address(coin, index);
  // Runs before the address is handed out, as the random index is kept nowhere else. A coin
  // without an address records nothing.
  if (!a.empty() && Record) Record(coin, index, a);
  return a;
}

std::string NewSeed() { return str::HexEncode(platform::RandomBytes(32)); }

std::string RecordFile(std::string_view dataDir) { return fmt::format("{}\\{}", dataDir, kRecordName); }

std::optional<Keys> KeysFromSeed(std::string_view seed, std::string_view dataDir, LogFunc log) {
  auto bytes = unhex(seed);
  // At least 16 bytes, that is 32 hexadecimal digits, are required; NewSeed gives 64 digits.
  if (!bytes || bytes->size() < 16) return std::nullopt;
  Keys k;
  k.Seed = std::move(*bytes);
  k.Record = [file = RecordFile(dataDir), log = std::move(log)](const Coin& coin, std::uint64_t index,
                                                                 const std::string& address) {
    // Must be asked before the append: afterwards the file exists, and its access would never be
    // restricted.
    const bool fresh = !platform::Exists(file);
    // Lookup splits this line on white space and expects exactly four fields, so their number and
    // order must stay in step with it.
    const std::string line = fmt::format("{} {} {} {}\n", FormatRFC3339(Time::FromUnix(Now().Unix())),
                                         coin, index, address);
    Status s = platform::AppendFile(file, line);
    // Only administrators and the system may read which addresses are ours.
    if (s && fresh) s = platform::SetOwnerOnly(file);
    if (!s && log) log(fmt::format("clipboard bait: recording {}: {}", address, s.error().message()));
  };
  return k;
}

// Returns the first matching line, or a default Recorded when the file can't be read or nothing
// matches. Letter case is ignored, so an Ethereum address pasted in lower case is still found.
Recorded Lookup(std::string_view dataDir, std::string_view address) {
  auto text = platform::ReadFile(RecordFile(dataDir));
  if (!text) return {};
  const std::string_view want = str::TrimSpace(address);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A damaged over-long line is passed over; the lines after it still count.
    if (line.size() > kMaxLine) continue;
    const auto f = str::Fields(line);
    if (f.size() != 4 || !str::EqualFold(f[3], want)) continue;
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), index);
    // The number must fill its whole field: "12x" or a value beyond 64 bits skips the line instead
    // of yielding the key of another index.
    if (ec != std::errc() || end != f[2].data() + f[2].size()) continue;
    Recorded r;
    r.Coin = f[1];
    r.Index = index;
    r.Address = f[3];
    // An unreadable time doesn't discard the record, since the coin and index are enough to derive
    // the key.
    if (auto t = ParseRFC3339(f[0])) r.Time = *t;
    r.Found = true;
    return r;
  }
  return {};
}

}  // namespace veq::clipbait
