// A stored alert record.
#include <cstdint>

#include "alerts/alerts.h"
#include "fuzz/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto a = alerts::Decode(fuzz::Text(data, size));
  // What was read must write back as a record that reads again.
  if (a && !alerts::Decode(alerts::Encode(*a))) std::abort();
  return 0;
}
