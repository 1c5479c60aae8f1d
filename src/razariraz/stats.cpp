/*
 * Counts blocked and forwarded lookups for the current local day and keeps the last 50 blocked
 * names. Block and Forwarded first roll the day over, so the first event after midnight starts
 * from zero, then count under the one mutex. Snapshot copies the state out and Restore puts it
 * back after a restart, while the dirty flag tells a saver whether a count changed or the names
 * were cleared.
 */
#include "razariraz/stats.h"

#include <algorithm>

namespace veq::razariraz {

std::string SafeName(std::string_view s) {
  std::string out(s.substr(0, 253));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) c = '?';
  }
  return out;
}

std::string LocalDate(const Time& t) { return FormatRFC3339(t.Local()).substr(0, 10); }

Stats::Stats(Clock clock) : clock_(std::move(clock)) {
  if (!clock_.date) clock_.date = LocalDate;
  day_ = dateOf(clock_.now());
}

// Fills the cached date and offset, so callers hold mu_; the constructor needs no lock.
std::string Stats::dateOf(const Time& t) {
  // A date changes only at a whole second, so the clock's answer holds for the rest of it.
  // So is the zone's offset, which is costly to ask for each blocked lookup.
  if (t.Unix() != dateSecond_) {
    dateText_ = clock_.date(t);
    localOffset_ = t.Local().Offset();
    dateSecond_ = t.Unix();
  }
  return dateText_;
}

std::string Stats::today() {
  std::lock_guard lock(mu_);
  return dateOf(clock_.now());
}

// Leaves recent_ alone: the recent names outlive the day.
void Stats::resetDayLocked(std::string day) {
  day_ = std::move(day);
  blocked_.clear();
  answered_ = failed_ = upstreamN_ = 0;
  upstreamMs_ = 0;
}

void Stats::rollLocked(const Time& now) {
  if (std::string d = dateOf(now); d != day_) resetDayLocked(std::move(d));
  dirty_ = true;
}

void Stats::Block(std::string_view name, std::string_view listed, std::string_view category) {
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  rollLocked(now);
  if (auto it = blocked_.find(category); it != blocked_.end()) ++it->second;
  else blocked_.emplace(std::string(category), 1);
  // Compared before SafeName, on the names as passed in.
  if (listed == name) listed = {};
  std::string safe = SafeName(name);
  std::size_t look = std::min<std::size_t>(5, recent_.size());
  for (std::size_t i = 0; i < look; ++i) {
    auto& b = recent_[recent_.size() - 1 - i];
    // Time stays that of the first block, so a name blocked at 0 s and 30 s is one entry with
    // count 2, and at 60 s it gets a new one.
    if (b.Name == safe && now.Sub(b.Time) < std::chrono::seconds(60)) {
      ++b.Count;
      return;
    }
  }
  // rollLocked has just refreshed localOffset_ for this second, which saves another zone lookup.
  recent_.push_back({now.In(localOffset_), std::move(safe), SafeName(listed), SafeName(category), 1});
  if (recent_.size() > 50) recent_.erase(recent_.begin(), recent_.end() - 50);
}

void Stats::Forwarded(std::chrono::nanoseconds elapsed, bool answered) {
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  rollLocked(now);
  if (answered) {
    ++answered_;
    ++upstreamN_;
    // Microseconds keep the fraction: 1500 become 1.5 ms.
    upstreamMs_ += static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) / 1000;
  } else {
    ++failed_;
  }
}

StatsView Stats::Snapshot() {
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  if (std::string d = dateOf(now); d != day_) resetDayLocked(std::move(d));
  StatsView v;
  v.Day = day_;
  for (const auto& [k, n] : blocked_) {
    v.Blocked.emplace(k, n);
    v.BlockedTotal += n;
  }
  v.Answered = answered_;
  v.Failed = failed_;
  v.UpstreamAvgMs = upstreamN_ == 0 ? 0 : upstreamMs_ / static_cast<double>(upstreamN_);
  v.Recent = recent_;
  return v;
}

void Stats::Restore(const StatsView& view) {
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  std::size_t from = view.Recent.size() > 50 ? view.Recent.size() - 50 : 0;
  recent_.clear();
  for (std::size_t i = from; i < view.Recent.size(); ++i) {
    const auto& b = view.Recent[i];
    recent_.push_back({b.Time, SafeName(b.Name), SafeName(b.Listed), SafeName(b.Category), b.Count});
  }
  // Counters of another day are dropped, but the recent names above are kept.
  if (view.Day == dateOf(now)) {
    day_ = view.Day;
    answered_ = view.Answered;
    failed_ = view.Failed;
    blocked_.clear();
    for (const auto& [k, n] : view.Blocked) blocked_.emplace(k, n);
    upstreamN_ = view.Answered;
    // Only the average is saved, so the sum is rebuilt: 10 answers at 2.5 ms give 25 ms, and later
    // answers average in correctly.
    upstreamMs_ = static_cast<double>(view.Answered) * view.UpstreamAvgMs;
  }
}

void Stats::Clear() {
  std::lock_guard lock(mu_);
  recent_.clear();
  dirty_ = true;
}

// Reads and clears under one lock, so a change made afterwards sets the flag again.
bool Stats::TakeDirty() {
  std::lock_guard lock(mu_);
  bool d = dirty_;
  dirty_ = false;
  return d;
}

// Uses the wall clock, not a Clock given to Stats.
std::int64_t StatsView::BlockedToday() const { return BlockedToday(LocalDate(Now())); }

}  // namespace veq::razariraz
