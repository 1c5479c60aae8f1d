// The bytes a service reads from its control FIFO, cut at any place: every line it takes is within
// the limit, and every control it takes is in range.
#include <cstdlib>
#include <string_view>

#include "fuzz/machine.h"
#include "platform/linux/scm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq::platform::scm_impl;
  std::string_view bytes = veq::fuzz::Text(data, size);
  ControlLines lines;
  std::size_t step = size == 0 ? 1 : 1 + data[0] % 17;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    lines.Feed(bytes.substr(at, step), [](std::string_view line) {
      if (line.size() > kMaxControlLine) std::abort();
      if (auto c = ParseControlLine(line); c && (c->control == 0 || c->control > 255)) std::abort();
    });
  return 0;
}
