// The clipboard bait's seed and its record of the addresses put out: a seed that reads makes an
// address of every coin, and the record's reader finds what the keys recorded, whatever lines
// came before it.
#include <cstdlib>

#include "base/strings.h"
#include "clipbait/clipbait.h"
#include "fuzz/machine.h"
#include "paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  const auto text = fuzz::Text(data, size);
  if (auto keys = clipbait::KeysFromSeed(text, "", nullptr)) {
    for (const auto& coin : clipbait::BaitCoins)
      if (keys->Address(coin, size).empty()) std::abort();
  }
  if (!fuzz::ThroughFile(text)) return 0;
  fuzz::UseTempMachine();
  const std::string dir = paths::DataDir();
  fuzz::Put(clipbait::RecordFile(dir), std::string(text) + "\n");
  (void)clipbait::Lookup(dir, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
  auto keys = clipbait::KeysFromSeed(std::string(32, 'a'), dir, nullptr);
  const std::string mine = keys->Bait("tron");
  const auto found = clipbait::Lookup(dir, mine);
  if (!found.Found || found.Address != mine || found.Coin != "tron") {
    // Only a line of the input that names the address first may stand in its way.
    if (str::ToLower(text).find(str::ToLower(mine)) == std::string::npos) std::abort();
  }
  return 0;
}
