/*
 * Turns times, durations, byte counts, paths and network destinations into short English phrases.
 * Each function returns a new string built from its arguments, and only the one-argument day reads
 * the current time. Longer phrases are built from shorter ones: relBait words its gap with dur,
 * fileList cuts paths with baseName, and amount hands larger counts to size.
 */
#include "autopsy/words.h"

#include <set>

#include <fmt/format.h>

#include "autopsy/internal.h"

namespace veq::autopsy::detail {

std::string clock(const Time& t) { return FormatClock(t.Local(), "%H:%M:%S"); }

std::string day(const Time& t, const Time& now) {
  if (now.Sub(t) >= std::chrono::hours(20)) return FormatClock(t.Local(), "%b %e %H:%M");
  return FormatClock(t.Local(), "%H:%M");
}

std::string day(const Time& t) { return day(t, Now()); }

std::string dur(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Whole units are cut, not rounded, so 999999999 ns stays "999 ms"; the decimal forms round, so
  // 59.96 s reads "60.0 s".
  if (d < seconds(1)) return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
  if (d < seconds(60)) return fmt::format("{:.1f} s", duration<double>(d).count());
  if (d < hours(1)) return fmt::format("{} min", duration_cast<minutes>(d).count());
  return fmt::format("{:.1f} h", duration<double, std::ratio<3600>>(d).count());
}

std::string relBait(const Time& at, const Time& baitAt) {
  if (at.IsZero() || baitAt.IsZero()) return {};
  bool after = at.After(baitAt);
  // The earlier time is taken from the later, so dur gets no negative gap; equal times count as
  // before.
  auto d = after ? at.Sub(baitAt) : baitAt.Sub(at);
  return dur(d) + (after ? " after" : " before") + " it opened the bait";
}

std::string joinNames(const std::vector<std::string>& names) {
  auto join = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + names[i];
    return out;
  };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return names[0];
  if (names.size() <= 6) return join(names.size() - 1) + " and " + names.back();
  // Seven names show five and count two, so the number is at least 2 and the plural fits.
  return fmt::format("{} and {} more places your secrets are kept", join(5), names.size() - 5);
}

std::string lower(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() >= 2 && text[1] >= 'A' && text[1] <= 'Z') return std::string(text);
  std::string out(text);
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string baseName(std::string_view path) { return std::string(lastElement(path)); }

std::string fileList(const std::vector<alerts::StoreRead>& reads) {
  std::set<std::string> seen;
  std::string out;
  for (const auto& r : reads) {
    auto name = baseName(r.Path);
    // Reads are told apart by file name alone, so equal names in different folders appear once.
    if (!seen.insert(name).second) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string hostOf(const alerts::NetSend& s) {
  if (!s.Name.empty()) return s.Name;
  if (s.To.empty()) return "other addresses";
  // The last colon starts the port, as IPv6 addresses hold colons themselves: "[2001:db8::1]:443"
  // leaves "[2001:db8::1]", whose brackets then go.
  auto i = s.To.rfind(':');
  if (i == std::string::npos || i == 0) return s.To;
  std::string_view h = std::string_view(s.To).substr(0, i);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

std::string size(std::int64_t n) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < kKiB) return fmt::format("{} B", n);
  return fmt::format("{} KB", n / kKiB);
}

std::string amount(std::int64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  return size(n);
}

}  // namespace veq::autopsy::detail
