// SDDL text into a security descriptor, and back.
#include <cstdlib>

#include "fuzz/machine.h"
#include "platform/secdesc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto sd = platform::ParseSddl(fuzz::Text(data, size));
  if (!sd) return 0;
  // The text a descriptor is written as must read back.
  if (!platform::ParseSddl(platform::FormatSddl(*sd))) std::abort();
  return 0;
}
