// The service's two memory-only recorders: the flight recorder (who opened the person's real
// stores) and the network record (what each process sent). The service points the flight
// recorder at the stores at every settings load and health pass, runs the network record's watch
// while the recorders are on, and writes their health lines.
//   Recorders r(deps);
//   r.sync(state);                 // settings load, health pass
//   r.health(add);                 // health pass, after sync
//   r.netOff("the service stopped");
//   if (r.recordAudit(access)) return;  // the Security-log router, for each file access
#pragma once

#include <chrono>
#include <functional>
#include <map>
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
#include "evtlog/evtlog.h"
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
  // Other providers that ride on the network record's session (the default watch's).
  std::vector<netrec::Tap> taps;
  std::chrono::nanoseconds retry = std::chrono::minutes(1);
  std::function<Time()> now;  // unset: the system clock
  // The recorder's audit rule on a store folder; unset: the system's, put and taken off while
  // the folder is held open, as the settings' person.
  std::function<Result<bool>(std::string_view folder)> hasRule;
  std::function<Status(std::string_view folder)> setRule, clearRule;
  // The folders the last sync left ruled, as saved in the state; unset: the state file.
  std::function<std::vector<std::string>()> savedDirs;
  std::function<void(const std::vector<std::string>&)> saveDirs;
  // An opener's start and parent; unset: procinfo.
  std::function<Result<Time>(std::uint32_t pid)> startedAt;
  std::function<std::uint32_t(std::uint32_t pid)> parentOf;
  std::uint32_t self = 0;  // this process; 0: the current one
};

// Audited events in one store folder within an hour that make the recorder drop it for a day.
inline constexpr int kRecorderBudget = 600;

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
  // Takes a file access in a ruled store folder (not a bait's): counts it against the folder's
  // hourly budget and notes reads. False when the access is not the recorder's.
  bool recordAudit(const evtlog::ObjectAccess& a);
  // Whether the lower-cased folder carries the recorder's rule now.
  bool ruled(const std::string& folderLower);
  // The forebears the network record remembers, at most 8; empty for creation time 0 or less.
  std::vector<procinfo::Ancestor> lineage(std::uint32_t pid, std::int64_t createTime);

  // The autopsy's questions: the answer and, when the recorder can't vouch for it, why.
  std::pair<recorder::Result, std::string> flightQuery(const recorder::Query& q, const config::Config& cfg);
  std::pair<netrec::Result, std::string> networkQuery(const netrec::Query& q, const config::Config& cfg);

  // A line in the service log.
  void say(const std::string& line) const {
    if (d.log) d.log(line);
  }

  recorder::Recorder& flight() { return rec; }
  netrec::Record& network() { return net; }

 private:
  std::string hint() const;
  std::string whyNot() const;
  void watchLoop(std::stop_token stop);
  struct Watch {
    std::map<std::string, std::string> skip, notes;  // by store ID
  };
  Watch watchStores(const std::vector<baits::Store>& stores);
  void tooBusy(const std::string& folderLower, const std::string& image);
  struct Counter {
    Time hour;
    int n = 0;
  };

  RecorderDeps d;
  recorder::Recorder rec;
  netrec::Record net;
  std::mutex recMu;  // one sync at a time
  Time synced;       // the last sync that watched; under recMu
  std::mutex mu;     // the three maps; never held while calling out
  std::map<std::string, std::string> recDirs;  // lower-cased folder -> as the store spells it
  std::map<std::string, Time> recBusy;         // lower-cased folder -> when it was dropped
  std::map<std::string, Counter> recCount;     // lower-cased folder -> its hourly budget
  std::mutex netMu;  // guards loop
  std::jthread loop;  // last: it ends before the records go
};

}  // namespace veq::service
