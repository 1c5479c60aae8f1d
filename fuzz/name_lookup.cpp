// Fuzz target: what the system name lookup of the Linux stand-in reads from outside: DNS answers
// from the servers it asks, and the machine's hosts file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/linux/name_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    (void)veq::platform::linux_impl::HostsLookup(text, "mirror.example");
  } else {
    std::uint16_t id = rest.size() >= 2 ? static_cast<std::uint16_t>(rest[0] << 8 | rest[1]) : 0;
    (void)veq::platform::linux_impl::ParseAnswer(rest, id, "a.example", 1);
    (void)veq::platform::linux_impl::ParseAnswer(rest, id, "a.example", 28);
  }
  return 0;
}
