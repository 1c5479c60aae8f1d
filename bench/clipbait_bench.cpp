// The clipboard bait's two costly steps: making a bait address of each coin (one secp256k1
// multiplication and the coin's hashing), beside the multiplication alone in libcrypto; and the
// memory check over 1 GiB of private memory that holds no address, beside a plain search of the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <string>
#include <vector>

#include "base/utf.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "platform/process.h"

namespace {

namespace p = veq::platform;
namespace cb = veq::clipbait;

const cb::Keys& TestKeys() {
  static const cb::Keys keys = *cb::KeysFromSeed(std::string(64, '5'), "", nullptr);
  return keys;
}

void BM_Address(benchmark::State& state, const char* coin) {
  std::uint64_t index = 1;
  for (auto _ : state) benchmark::DoNotOptimize(TestKeys().Address(coin, index++));
}
BENCHMARK_CAPTURE(BM_Address, bitcoin, "bitcoin");
BENCHMARK_CAPTURE(BM_Address, bitcoin_segwit, "bitcoin-segwit");
BENCHMARK_CAPTURE(BM_Address, ethereum, "ethereum");
BENCHMARK_CAPTURE(BM_Address, tron, "tron");

// Floor: k·G on libcrypto's secp256k1 with a fresh 32-byte key each time, nothing of ours.
void BM_PointMulFloor(benchmark::State& state) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
  EC_POINT* pt = EC_POINT_new(g);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* k = BN_new();
  unsigned char key[32];
  std::memset(key, 0x55, sizeof key);
  unsigned char out[65];
  for (auto _ : state) {
    ++key[31];
    BN_bin2bn(key, sizeof key, k);
    EC_POINT_mul(g, pt, k, nullptr, nullptr, ctx);
    benchmark::DoNotOptimize(EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, ctx));
  }
  BN_free(k);
  BN_CTX_free(ctx);
  EC_POINT_free(pt);
  EC_GROUP_free(g);
}
BENCHMARK(BM_PointMulFloor);

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::size_t kChunk = 1 << 20;

// The same 1 MiB of text-like bytes at every address of 1 GiB of committed private memory.
const std::string& Chunk() {
  static const std::string chunk = [] {
    std::string s(kChunk, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>("0x1ab3c9D TRX bc1q"[i % 18]);
    return s;
  }();
  return chunk;
}

class GiBSpace : public p::AddressSpace {
 public:
  std::optional<p::MemoryBasicInformation> Query(std::uint64_t address) override {
    if (address >= kGiB) return std::nullopt;
    return p::MemoryBasicInformation{0, 0, kGiB, p::kMemCommit, p::kPageReadWrite, p::kMemPrivate};
  }
  std::size_t Read(std::uint64_t address, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t at = static_cast<std::size_t>((address + done) % kChunk);
      const std::size_t n = std::min(out.size() - done, kChunk - at);
      std::memcpy(out.data() + done, Chunk().data() + at, n);
      done += n;
    }
    return done;
  }
  veq::Result<std::uint64_t> ImageBase() override { return veq::Fail("none"); }
  veq::Result<std::vector<p::ModuleInfo>> Modules() override { return veq::Fail("none"); }
  veq::Result<std::string> MappedFileName(std::uint64_t) override { return veq::Fail("none"); }
};

const std::vector<std::string> kTexts = {"1BoatSLRHtKNngkdXEeobR76b53LETtpyT", "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"};

void BM_HoldsGiB(benchmark::State& state) {
  GiBSpace space;
  for (auto _ : state) benchmark::DoNotOptimize(cb::detail::holdsIn(space, kTexts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kGiB));
}
BENCHMARK(BM_HoldsGiB)->Unit(benchmark::kMillisecond);

// Floor: the four patterns searched in each 1 MiB of the same GiB, copied the same way.
void BM_SearchGiBFloor(benchmark::State& state) {
  std::vector<std::string> patterns;
  for (const auto& t : kTexts) {
    patterns.push_back(t);
    patterns.push_back(veq::utf::ToUtf16LE(t));
  }
  std::string buf(kChunk, '\0');
  for (auto _ : state) {
    bool found = false;
    for (std::uint64_t at = 0; at < kGiB && !found; at += kChunk) {
      std::memcpy(buf.data(), Chunk().data(), kChunk);
      for (const auto& pat : patterns) found = found || buf.find(pat) != std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kGiB));
}
BENCHMARK(BM_SearchGiBFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
