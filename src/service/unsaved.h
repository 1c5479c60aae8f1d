// What the service could not save yet (alerts and Frozen entries), kept until a retry saves it;
// a kept process's hold stays meanwhile, and the health list says something waits. Popups that
// could not start for want of room wait with them.
//   UnsavedSaves unsaved(log);
//   bool kept = false;
//   Status s = unsaved.SaveAlert(a, kept);   // the host's save
//   if (unsaved.Pending() && unsaved.Retry()) publishSoon();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "config/state.h"
#include "logx/logx.h"
#include "service/route.h"

namespace veq::service {

class UnsavedSaves {
 public:
  explicit UnsavedSaves(std::shared_ptr<logx::Logger> log) : log_(std::move(log)) {}
  UnsavedSaves(const UnsavedSaves&) = delete;
  UnsavedSaves& operator=(const UnsavedSaves&) = delete;

  // Saves the alert; one that can't be saved is kept (its newest copy) for the retries. wasKept:
  // an earlier copy was kept and this save took its place.
  Status SaveAlert(const alerts::Alert& a, bool& wasKept);
  // Keeps Frozen entries that could not be written, for the retries.
  void KeepUnrecorded(const std::vector<config::FrozenProcess>& entries, const Error& why);
  // Keeps a popup that could not start for want of room: `show` starts it again and says whether
  // it is done (shown, or failed for another reason). One per key, the newest.
  void KeepPopup(const std::string& key, std::function<bool()> show);
  // Saves again what is kept and starts the kept popups; true when anything was saved.
  bool Retry();
  // Whether anything waits to be saved.
  bool Pending();
  // A health item while anything waits to be saved.
  void Health(const HealthReport& add);
  // The processes whose entry waits to be written: they are on record for the holds.
  std::vector<config::FrozenProcess> Unrecorded();

 private:
  std::shared_ptr<logx::Logger> log_;
  std::mutex mu_;
  std::map<std::string, alerts::Alert> alerts_;  // by id, the newest copy
  std::vector<config::FrozenProcess> unrecorded_;
  std::map<std::string, std::function<bool()>> popups_;
  std::string lastError_;
};

}  // namespace veq::service
