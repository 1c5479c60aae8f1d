// Fuzz target: bytes of a model provider's feed file through the feed reader, whole and split at
// every place the first byte picks (a record may arrive in two reads).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/etw_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using veq::platform::linux_impl::ParseFeed;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = ParseFeed(all);
  if (whole.Used > all.size()) __builtin_trap();
  std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  auto first = ParseFeed(all.substr(0, cut));
  std::string rest(all.substr(first.Used));
  auto second = ParseFeed(rest);
  if (first.Used > cut || second.Used > rest.size()) __builtin_trap();
  return 0;
}
