/*
 * Runs jobs under a guard that turns an exception into a logged line, and offers a wait that a
 * stop request cuts short. GuardedRunner counts a slot under its lock before it posts to the
 * worker pool, and gives the slot back when the job ends or the post is refused. Coalescer has one
 * thread that gathers the flags asked for while it is busy and hands them to the job in a single
 * call. Both run their jobs with their own lock let go.
 */
#include "base/runner.h"

#include <exception>

#include <fmt/format.h>

namespace veq {

bool StopWithin(const std::stop_token& stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so wait_for gives false on stop and on timeout alike;
  // stop_requested() tells them apart.
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

bool RunGuarded(std::string_view name, const std::function<void()>& fn,
                const std::function<void(std::string_view)>& log) {
  auto panic = [&](std::string_view what) {
    if (log) log(fmt::format("PANIC in {}: {}", name, what));
  };
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
  return false;
}

GuardedRunner::GuardedRunner(Options options)
    : options_(std::move(options)),
      pool_({.threads = options_.limit, .bound = options_.limit, .log = options_.log, .idle = options_.idle,
             .stopAtEnd = true}) {}

GuardedRunner::~GuardedRunner() = default;  // the pool asks its jobs to stop and joins them

bool GuardedRunner::Go(std::string name, Job job) {
  Workers::Key key;
  {
    std::lock_guard lock(mu_);
    if (running_ >= options_.limit) return false;
    ++running_;
    key = next_++;
  }
  auto posted = pool_.Post(key, [this, name = std::move(name), job = std::move(job)](std::stop_token stop) mutable {
    (void)RunGuarded(name, [&] { job(stop); }, options_.log);  // a panic is logged there
    job = nullptr;  // what the job held goes before its slot is given back
    release();
  });
  if (posted == Workers::Posted::kQueued) return true;
  release();  // no worker for it: the job is not taken
  return false;
}

void GuardedRunner::release() {
  std::lock_guard lock(mu_);
  --running_;
}

std::size_t GuardedRunner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t GuardedRunner::Threads() const { return pool_.Threads(); }

Coalescer::Coalescer(std::string name, Job job, std::function<void(std::string_view)> log)
    : name_(std::move(name)), job_(std::move(job)), log_(std::move(log)),
      worker_([this](std::stop_token stop) { loop(stop); }) {}

Coalescer::~Coalescer() { Stop(); }

void Coalescer::Ask(unsigned flags) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // A plain ask with flags 0 becomes 1, since the loop waits for a non-zero value. Asks of 2 and 4
  // before a run merge into 6.
  asked_ |= flags == 0 ? 1u : flags;
  cv_.notify_all();
}

void Coalescer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    asked_ = 0;
  }
  worker_.request_stop();
  // When the job itself calls Stop, joining would mean waiting for its own thread; the loop ends
  // after that job returns.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool Coalescer::Busy() const {
  std::lock_guard lock(mu_);
  return asked_ != 0 || running_;
}

void Coalescer::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [&] { return asked_ != 0; })) return;
    const unsigned flags = asked_;
    // Cleared before the lock is let go, so an ask made during the job leads to another run.
    asked_ = 0;
    running_ = true;
    lock.unlock();
    (void)RunGuarded(name_, [&] { job_(flags, stop); }, log_);  // a panic is logged there
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace veq
