// The per-process dispatcher: bait accesses are handed to the engine one process at a time, each
// process with its own first-in first-out list and worker, at most 64 workers handling at once.
// When far too many accesses wait, new ones are dropped and reported at most once a minute.
//   service::Dispatcher d(MakeHandler(lateAlias, handleAccess, log), stop);
//   d.push(std::move(access), [&](int n) { log(fmt::format("dropped {} bait events: ...", n)); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
  // Waits for every worker; workers still waiting for a slot give up once `done` has fired.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the access behind the earlier ones of its process; never waits for a worker. False
  // when it was dropped (above 65,535 waiting).
  bool push(detect::Access a, const DropReport& report);
  // Drops every waiting access of one process.
  void forget(std::uint32_t pid);
  // Workers waiting for a slot.
  std::size_t waitingForSlot();

 private:
  void run(std::uint32_t pid, std::uint64_t worker);
  bool takeSlot();
  void giveSlot();
  void reap();

  AccessHandler handle_;
  std::stop_token done_;
  Options opts_;

  // Slots, handed out in the order workers began waiting.
  std::mutex slotMu_;
  std::condition_variable_any slotCv_;
  std::size_t free_ = kDispatchSlots;
  std::uint64_t nextTicket_ = 0, serving_ = 0;
  std::set<std::uint64_t> skipped_;  // tickets of workers that left the line

  std::mutex mu_;
  std::map<std::uint32_t, std::deque<detect::Access>> queues_;
  std::int64_t queued_ = 0;
  std::int64_t dropped_ = 0;
  std::chrono::steady_clock::time_point saidAt_{};
  bool said_ = false;

  // Worker tasks, and those that have ended and wait to be joined.
  std::mutex workersMu_;
  std::map<std::uint64_t, std::jthread> workers_;
  std::vector<std::uint64_t> ended_;
  std::uint64_t nextWorker_ = 0;
};

}  // namespace veq::service
