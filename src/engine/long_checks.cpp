// Long-check slots and the record of processes frozen while a check runs.
#include "engine/long_checks.h"

#include <algorithm>

#include <fmt/format.h>

namespace veq::engine {

namespace {

// Long checks are capped by one atomic counter, and the processes frozen for one are listed in the
// state's Pending records under pid and creation time. The release that Record returns takes the
// same entries out again, so it has to run once the check is over.
constexpr std::int32_t kLongChecks = 4;

}  // namespace

Release LongCheckHolds::LongCheck() {
  // Adding before testing keeps two callers from both taking the last slot: with 4 taken, the next
  // one sees 5 and takes its add back.
  if (longChecks_.fetch_add(1) + 1 > kLongChecks) {
    longChecks_.fetch_sub(1);
    return {};
  }
  return Release([this] { longChecks_.fetch_sub(1); });
}

pendingRecord LongCheckHolds::Record(const std::vector<std::uint32_t>& pids, const std::string& image) {
  std::vector<config::FrozenProcess> mine;
  Time since = clock_.Now();
  for (auto pid : pids) mine.push_back({pid, facts_.CreateTime(pid), image, "", since});
  pendingRecord out;
  for (int attempt = 0; attempt < 3 && !out.recorded; attempt++) {
    Status st = storage_.UpdateState([&](config::State& s) -> Status {
      s.Pending.insert(s.Pending.end(), mine.begin(), mine.end());
      return {};
    });
    out.recorded = st.has_value();
    if (!st) telling_.Logf(fmt::format("{}: recording the processes frozen during a long check: {}", image, st.error()));
  }
  // Holds its own copy of the list but points at this object, and is set even when all three
  // attempts failed.
  out.release = [this, mine] {
    return storage_.UpdateState([&](config::State& s) -> Status {
      std::erase_if(s.Pending, [&](const config::FrozenProcess& f) {
        return std::any_of(mine.begin(), mine.end(), [&](const config::FrozenProcess& m) {
          return m.PID == f.PID && m.CreateTime == f.CreateTime;
        });
      });
      return {};
    });
  };
  return out;
}

}  // namespace veq::engine
