// Text from the clipboard, as the guard and the test clipper read it: whether it looks like an
// address, and the checksum decoders the tests judge addresses with.
#include <string>

#include "clipbait/clipbait.h"
#include "clipbait/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq::clipbait;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)Looks(text);
  for (const auto& coin : detail::allCoins()) (void)detail::matchesCoin(coin, text);
  if (auto bytes = detail::base58Decode(text)) {
    if (detail::base58Encode(*bytes) != text) std::abort();  // Base58 has one spelling per value
  }
  (void)detail::base58CheckValid(text);
  (void)detail::eip55Valid(text);
  if (auto s = detail::bech32Decode(text)) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (bech32Segwit(s->hrp, s->version, s->program) != lower) std::abort();
  }
  return 0;
}
