/*
 * Hands each access to a worker pool keyed by process ID, and wraps the engine's handler so that
 * an exception costs only the access that raised it. A push posts a job around the stored handler;
 * when the pool is full, the access is counted instead. mu_ covers only that count and the time of
 * the last report, and is let go before the caller's callback runs.
 */
#include "service/queue.h"

#include <exception>

#include <fmt/format.h>

namespace veq::service {

AccessHandler MakeHandler(std::function<bool(detect::Access&)> lateAlias,
                          std::function<void(detect::Access)> handleAccess,
                          std::function<void(const std::string&)> log) {
  return [lateAlias = std::move(lateAlias), handleAccess = std::move(handleAccess),
          log = std::move(log)](detect::Access a) {
    try {
      if (a.Path.empty() && (!lateAlias || !lateAlias(a))) return;
      handleAccess(std::move(a));
    } catch (const std::exception& e) {
      // No portable stack trace is at hand here; the crash value says where.
      if (log) log(fmt::format("PANIC handling event: {}\n{}", e.what(), ""));
    } catch (...) {
      if (log) log(fmt::format("PANIC handling event: {}\n{}", "unknown exception", ""));
    }
  };
}

Dispatcher::Dispatcher(AccessHandler handle, std::stop_token done, Options opts)
    : handle_(std::move(handle)),
      opts_(std::move(opts)),
      workers_({.threads = kDispatchSlots, .bound = static_cast<std::size_t>(kMaxWaiting), .stop = done}) {
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
}

bool Dispatcher::push(detect::Access a, const DropReport& report) {
  // Read before the job's capture moves the access away, since it is also the key of the post.
  const std::uint32_t pid = a.PID;
  auto posted = workers_.Post(pid, [this, a = std::move(a)](std::stop_token) mutable { handle_(std::move(a)); });
  // After the end of the service an access is dropped without a report.
  if (posted != Workers::Posted::kFull) return true;
  std::unique_lock lock(mu_);
  std::int64_t n = ++dropped_;
  auto now = opts_.now();
  // The first drop is told at once; later ones need strictly more than 60 seconds, so at exactly
  // 60 they are only counted.
  bool tell = !said_ || now - saidAt_ > std::chrono::seconds(60);
  if (tell) {
    said_ = true;
    saidAt_ = now;
    dropped_ = 0;
  }
  lock.unlock();
  if (tell && report) report(n);
  return false;
}

void Dispatcher::forget(std::uint32_t pid) { (void)workers_.Drop(pid); }

std::size_t Dispatcher::waitingForSlot() { return workers_.KeysWaiting(); }

}  // namespace veq::service
