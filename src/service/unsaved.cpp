/*
 * Holds alerts, frozen-process entries and popups whose first attempt failed, and works them off
 * when Retry runs. A failed save in SaveAlert, KeepUnrecorded and KeepPopup fill the three lists;
 * Pending and Health judge from them whether something waits. One mutex guards the lists and the
 * last error, and it stays held while alerts and state are being saved.
 */
#include "service/unsaved.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/state.h"
#include "procinfo/procinfo.h"

namespace veq::service {

Status UnsavedSaves::SaveAlert(const alerts::Alert& a, bool& wasKept) {
  // Saved under the lock: a retry never puts an older kept copy over this one.
  std::lock_guard lock(mu_);
  Status s = alerts::SaveFromService(a);
  if (s) {
    // A failed save leaves wasKept as it was, so the caller sets it beforehand.
    wasKept = alerts_.erase(a.ID) > 0;
  } else {
    alerts_[a.ID] = a;
    lastError_ = s.error().message();
  }
  return s;
}

void UnsavedSaves::KeepUnrecorded(const std::vector<config::FrozenProcess>& entries, const Error& why) {
  std::lock_guard lock(mu_);
  for (const auto& f : entries) unrecorded_.push_back(f);
  lastError_ = why.message();
}

void UnsavedSaves::KeepPopup(const std::string& key, std::function<bool()> show) {
  std::lock_guard lock(mu_);
  popups_[key] = std::move(show);
}

bool UnsavedSaves::Pending() {
  std::lock_guard lock(mu_);
  return !alerts_.empty() || !unrecorded_.empty() || !popups_.empty();
}

std::vector<config::FrozenProcess> UnsavedSaves::Unrecorded() {
  std::lock_guard lock(mu_);
  return unrecorded_;
}

// The popups' callbacks run with the lock held, so none of them may call this object. The result
// counts saves only: a started popup or a dropped dead process doesn't make it true.
bool UnsavedSaves::Retry() {
  bool saved = false;
  std::lock_guard lock(mu_);
  for (auto it = alerts_.begin(); it != alerts_.end();) {
    if (auto s = alerts::SaveFromService(it->second); !s) {
      lastError_ = s.error().message();
      ++it;
      continue;
    }
    log_->Printf("alert {} saved after all", it->first);
    it = alerts_.erase(it);
    saved = true;
  }
  // An entry whose process is gone has nothing left to record. The creation time tells the process
  // from a later one with the same PID.
  std::erase_if(unrecorded_, [](const config::FrozenProcess& f) { return !procinfo::Alive(f.PID, f.CreateTime); });
  if (!unrecorded_.empty()) {
    auto s = config::UpdateState([&](config::State& st) -> Status {
      // Compares with the list as it grows, so an entry kept twice is written once.
      for (const auto& f : unrecorded_)
        if (std::none_of(st.Frozen.begin(), st.Frozen.end(), [&](const config::FrozenProcess& g) {
              return g.PID == f.PID && g.CreateTime == f.CreateTime;
            }))
          st.Frozen.push_back(f);
      return {};
    });
    if (s) {
      log_->Printf("{} frozen program(s) put on record after all", unrecorded_.size());
      unrecorded_.clear();
      saved = true;
    } else {
      lastError_ = s.error().message();
    }
  }
  // After the saves: a popup shows the alert that is on disk now.
  std::erase_if(popups_, [](const auto& p) { return p.second(); });
  return saved;
}

void UnsavedSaves::Health(const HealthReport& add) {
  std::lock_guard lock(mu_);
  if (alerts_.empty() && unrecorded_.empty()) return;
  add("Saving alerts", false,
      fmt::format("{} alert(s) and {} frozen program(s) aren't saved yet ({}): VEQ keeps them and tries again",
                  alerts_.size(), unrecorded_.size(), lastError_));
}

}  // namespace veq::service
