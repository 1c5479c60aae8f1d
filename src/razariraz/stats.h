// The filter's counters per calendar day and its last blocked lookups.
//
//   razariraz::Stats stats;
//   stats.Block("ads.example.com", "example.com", "ads");
//   razariraz::StatsView view = stats.Snapshot();  // what stats.json holds
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/timex.h"

namespace veq::razariraz {

// jsonx::kOmitEmpty, without pulling the JSON library into this header.
inline constexpr unsigned kOmit = 1;

// One recent blocked lookup.
struct Block {
  ::veq::Time Time;      // when it was first blocked, local
  std::string Name;      // made safe (SafeName)
  std::string Listed;    // the listed parent that caused the block; "" when the name itself was listed
  std::string Category;
  std::int64_t Count = 0;  // blocked this many times in a row
};

// The saved and shown form of the counters.
struct StatsView {
  std::string Day;
  std::map<std::string, std::int64_t> Blocked;
  std::int64_t BlockedTotal = 0;
  std::int64_t Answered = 0;
  std::int64_t Failed = 0;
  double UpstreamAvgMs = 0;
  std::vector<Block> Recent;

  // BlockedTotal when Day is today, else 0.
  std::int64_t BlockedToday() const;
  std::int64_t BlockedToday(std::string_view today) const { return Day == today ? BlockedTotal : 0; }
};

template <class V>
void VisitFields(V& v, Block& r) {
  v("time", r.Time);
  v("name", r.Name);
  v("listed", r.Listed, kOmit);
  v("category", r.Category);
  v("count", r.Count);
}

template <class V>
void VisitFields(V& v, StatsView& r) {
  v("day", r.Day);
  v("blocked", r.Blocked);
  v("blockedTotal", r.BlockedTotal);
  v("answered", r.Answered);
  v("failed", r.Failed);
  v("upstreamAvgMs", r.UpstreamAvgMs);
  v("recent", r.Recent);
}

// The first 253 bytes, A-Z lowered, a-z, 0-9, '-', '.' and '_' kept, every other byte '?'.
std::string SafeName(std::string_view s);

// Where the counters take the time and the local date from; tests set their own.
struct Clock {
  std::function<Time()> now = [] { return Time::FromSys(std::chrono::system_clock::now()); };
  // The local date of a time: year, month and day joined by hyphens.
  std::function<std::string(const Time&)> date;
};
// The local date of a time, "2006-01-02".
std::string LocalDate(const Time& t);

class Stats {
 public:
  explicit Stats(Clock clock = {});

  void Block(std::string_view name, std::string_view listed, std::string_view category);
  void Forwarded(std::chrono::nanoseconds elapsed, bool answered);
  StatsView Snapshot();
  void Restore(const StatsView& view);
  void Clear();
  bool TakeDirty();
  std::string today();

 private:
  // The date of the time; asked of the clock once per second at most.
  std::string dateOf(const Time& t);
  void rollLocked(const Time& now);
  void resetDayLocked(std::string day);

  Clock clock_;
  std::mutex mu_;
  std::string day_;
  std::map<std::string, std::int64_t, std::less<>> blocked_;
  std::int64_t answered_ = 0;
  std::int64_t failed_ = 0;
  std::int64_t upstreamN_ = 0;
  double upstreamMs_ = 0;
  std::vector<razariraz::Block> recent_;
  bool dirty_ = false;
  std::int64_t dateSecond_ = INT64_MIN;
  std::string dateText_;
  std::int32_t localOffset_ = 0;  // the zone's offset at dateSecond_
};

}  // namespace veq::razariraz
