/*
 * Records named moments under a lock and prints them as one line of offsets from the earliest.
 */
#include "base/timeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace veq {

std::int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Timeline::MarkAt(const char* stage, std::int64_t monoNs) {
  std::lock_guard lock(mu_);
  // Keeps the pointer, not the text: the stage name must outlive the timeline, as a literal does.
  stamps_.push_back({stage, monoNs});
}

bool Timeline::Has(const char* stage) const {
  std::lock_guard lock(mu_);
  return std::any_of(stamps_.begin(), stamps_.end(), [&](const Stamp& s) { return std::strcmp(s.stage, stage) == 0; });
}

std::string Timeline::Line() const {
  std::lock_guard lock(mu_);
  if (stamps_.empty()) return "";
  std::int64_t first = stamps_.front().at;
  // Marks may be added out of time order, so the earliest is searched for: 5000000 then 2000000
  // print as +3.000 ms and +0.000 ms.
  for (const auto& s : stamps_) first = std::min(first, s.at);
  std::string out;
  for (const auto& s : stamps_) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} +{:.3f} ms", s.stage, static_cast<double>(s.at - first) / 1e6);
  }
  return out + fmt::format(" (from {} ns)", first);
}

}  // namespace veq
