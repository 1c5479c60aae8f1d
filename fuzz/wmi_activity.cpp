// The user data of a WMI-Activity trace event, as the tamper watch reads it.
#include <string_view>

#include "base/timex.h"
#include "defblind/defblind.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto w = veq::defblind::ParseWMICall(veq::Time(), std::string_view(reinterpret_cast<const char*>(data), size));
  if (w && (w->PID == 0 || w->Object.empty())) std::abort();
  return 0;
}
