// The service's two memory-only recorders: the flight recorder (who opened the person's real
// stores) and the network record (what each process sent). The service points the flight
// recorder at the stores at every settings load and health pass, runs the network record's watch
// while the recorders are on, and writes their health lines.
//   Recorders r(deps);
//   r.sync(state);                 // settings load, health pass
//   r.health(add);                 // health pass, after sync
//   r.netOff("the service stopped");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "baits/stores.h"
#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "netrec/netrec.h"
#include "procinfo/procinfo.h"
#include "recorder/recorder.h"
#include "service/upkeep.h"

namespace veq::service {

struct RecorderDeps {
  std::function<std::optional<config::Config>()> settings;
  std::function<bool(std::string_view path)> isBait;
  // Where the person switches the recorders on.
  std::function<std::string(std::string_view place, std::string_view command)> hint;
  std::function<void(const std::string&)> log;
  // Why the Security log can't report opens of the stores here; empty when it can.
  std::function<std::string()> why;
  // The person's stores; unset: baits::RealStores.
  std::function<std::vector<baits::Store>(const std::set<std::string>& planted, const config::UserInfo& u)> stores;
  // One run of the network record's watch; unset: netrec::Watch.
  std::function<Status(std::stop_token, netrec::Record&)> watch;
  std::chrono::nanoseconds retry = std::chrono::minutes(1);
  std::function<Time()> now;  // unset: the system clock
};

class Recorders {
 public:
  explicit Recorders(RecorderDeps deps);
  ~Recorders();
  Recorders(const Recorders&) = delete;
  Recorders& operator=(const Recorders&) = delete;

  // Points the flight recorder at the stores of the state's live baits and starts the network
  // record, or, with the recorders switched off, forgets the stores and stops the network record.
  void sync(const config::State& state);
  // Starts the network record's watch unless one runs; a failed watch is tried again every
  // `retry` until it is stopped or the system can't run it at all.
  void netOn();
  // Stops the watch, if one runs, and tells the record why.
  void netOff(const std::string& reason);
  // The lines "Flight recorder" and "Network record".
  void health(const HealthAppend& add);
  // The forebears the network record remembers, at most 8; empty for creation time 0 or less.
  std::vector<procinfo::Ancestor> lineage(std::uint32_t pid, std::int64_t createTime);

  recorder::Recorder& flight() { return rec; }
  netrec::Record& network() { return net; }

 private:
  std::string hint() const;
  std::string whyNot() const;
  void watchLoop(std::stop_token stop);

  RecorderDeps d;
  recorder::Recorder rec;
  netrec::Record net;
  std::mutex recMu;  // one sync at a time
  Time synced;
  std::mutex netMu;  // guards loop
  std::jthread loop;  // last: it ends before the records go
};

}  // namespace veq::service
