// The tamper watch's baseline file (defender-watch.json), and the comparison it feeds.
#include <string_view>

#include "base/timex.h"
#include "defblind/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = veq::defblind::detail::parseBaseline(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) {
    (void)veq::defblind::Diff(*v, {}, veq::Time());
    (void)veq::defblind::Bad(*v, veq::Time());
  }
  return 0;
}
