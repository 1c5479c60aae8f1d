// Fuzz target: activity.json, the service's daily counts, read and then changed and written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "activity/activity.h"
#include "base/jsonx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const veq::Time now = veq::Time::FromUnix(1741089600);
  auto log = veq::activity::Decode(text, "activity.json", now);
  if (!log) return 0;
  log->Add(now, 1, 1);
  log->SetBlocked("2025-03-04", 5, now);
  (void)log->Last(7, now);
  return 0;
}
