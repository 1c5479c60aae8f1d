// The clipboard keeper's one JSON message each way: what decodes must encode and decode again
// to the same message.
#include <cstdlib>

#include "clipbait/internal.h"
#include "fuzz/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq::clipbait::detail;
  auto m = decodeKeeper(veq::fuzz::Text(data, size));
  if (!m) return 0;
  const std::string once = encodeKeeper(*m);
  auto again = decodeKeeper(once);
  if (!again || encodeKeeper(*again) != once) std::abort();
  return 0;
}
