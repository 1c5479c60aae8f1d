// The per-process dispatcher: bait accesses are handed to the engine one process at a time, each
// process with its own first-in first-out list, on a fixed set of 64 workers.
// When far too many accesses wait, new ones are dropped and reported at most once a minute.
//   service::Dispatcher d(MakeHandler(lateAlias, handleAccess, log), stop);
//   d.push(std::move(access), [&](int n) { log(fmt::format("dropped {} bait events: ...", n)); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/workers.h"
#include "detect/detect.h"

namespace veq::service {

inline constexpr std::size_t kDispatchSlots = 64;
inline constexpr std::int64_t kMaxWaiting = 65536;

// The work for one access.
using AccessHandler = std::function<void(detect::Access)>;
// Told the number of accesses dropped since the last report.
using DropReport = std::function<void(std::int64_t dropped)>;

// The handler as the service makes it: an access whose Path is empty goes to `lateAlias` first
// (which fills Path, or says false and the access is dropped); then `handleAccess`. An exception
// is caught and logged "PANIC handling event: %v\n%s", and the worker goes on.
AccessHandler MakeHandler(std::function<bool(detect::Access&)> lateAlias,
                          std::function<void(detect::Access)> handleAccess,
                          std::function<void(const std::string&)> log);

class Dispatcher {
 public:
  struct Options {
    std::function<std::chrono::steady_clock::time_point()> now;  // the drop reports' clock; unset: steady
  };
  // `done` is the end of the service: after it fires, no further access is handled.
  Dispatcher(AccessHandler handle, std::stop_token done, Options opts = {});
  // Handles what still waits (nothing once `done` has fired) and joins the workers.
  ~Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the access behind the earlier ones of its process; never waits for a worker. False
  // when it was dropped (above 65,535 waiting).
  bool push(detect::Access a, const DropReport& report);
  // Drops every waiting access of one process.
  void forget(std::uint32_t pid);
  // Processes whose accesses wait for a worker.
  std::size_t waitingForSlot();

 private:
  AccessHandler handle_;
  Options opts_;

  std::mutex mu_;  // the drop reports
  std::int64_t dropped_ = 0;
  std::chrono::steady_clock::time_point saidAt_{};
  bool said_ = false;

  Workers workers_;  // last: its jobs use the handler
};

}  // namespace veq::service
