// The small text functions the autopsy's verdicts and report share: times, durations, names,
// destinations and byte counts in the exact words the person reads. Internal to the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/timex.h"

namespace veq::autopsy::detail {

// "15:04:05" in local time.
std::string clock(const Time& t);
// "Mar 5 14:07" when t is 20 hours or more before now, else "14:07"; local time.
std::string day(const Time& t, const Time& now);
std::string day(const Time& t);
// "999 ms", "1.5 s", "59 min", "1.0 h".
std::string dur(std::chrono::nanoseconds d);
// "2.0 s after it opened the bait"; empty when either time is unset.
std::string relBait(const Time& at, const Time& baitAt);
// "a", "a and b", "a, b and c", up to six; more are cut to five and counted.
std::string joinNames(const std::vector<std::string>& names);
// The first character lower-cased, unless the second is a capital ("VEQ ...").
std::string lower(std::string_view text);
std::string baseName(std::string_view path);
// The distinct file names of the reads, first appearance kept.
std::string fileList(const std::vector<alerts::StoreRead>& reads);
// One destination for people: its name, "other addresses", or its address without the port.
std::string hostOf(const alerts::NetSend& s);
// "1023 B", "1 KB", "1.0 MB", "1.0 GB".
std::string size(std::int64_t n);
// As size, but "%d bytes" below 1 KiB.
std::string amount(std::int64_t n);

}  // namespace veq::autopsy::detail
