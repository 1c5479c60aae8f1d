#include "base/runner.h"

#include <exception>

#include <fmt/format.h>

namespace veq {

bool StopWithin(const std::stop_token& stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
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

GuardedRunner::GuardedRunner(Options options) : options_(std::move(options)) {}

GuardedRunner::~GuardedRunner() {
  // A job on its way out may start another: each round takes the workers there are under the
  // lock (and those that ended idle, not joined yet), stops them and joins them, until no new
  // one came.
  for (;;) {
    std::vector<std::jthread> all;
    {
      std::lock_guard lock(mu_);
      all = workers_.TakeAll();
    }
    if (all.empty()) return;
    for (auto& w : all) w.request_stop();
    all.clear();  // joins; a worker ends once its job returns
  }
}

bool GuardedRunner::Go(std::string name, Job job) {
  std::vector<std::jthread> ended;  // joined once the lock below is let go
  std::lock_guard lock(mu_);
  ended = workers_.Ended();
  if (running_ >= options_.limit) return false;
  queue_.push_back(Task{std::move(name), std::move(job)});
  // A job beyond the idle workers gets a new worker, so no job waits behind one that is stuck.
  if (queue_.size() > idle_) {
    try {
      workers_.Start([this](std::stop_token stop) { loop(stop); });
    } catch (const std::exception&) {
      queue_.pop_back();  // no worker for it: the job is not taken
      return false;
    }
    ++idle_;
  } else {
    cv_.notify_one();
  }
  ++running_;
  return true;
}

std::size_t GuardedRunner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t GuardedRunner::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.Size();
}

void GuardedRunner::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto work = [&] { return !queue_.empty(); };
    bool woken = options_.idle.count() > 0 ? cv_.wait_for(lock, stop, options_.idle, work) : cv_.wait(lock, stop, work);
    if (!woken && stop.stop_requested()) return;
    if (!woken) {
      // Idle too long: this worker leaves, unless the end has begun and holds it already.
      --idle_;
      workers_.Leave();
      return;
    }
    --idle_;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    (void)RunGuarded(task.name, [&] { task.job(stop); }, options_.log);  // a panic is logged there
    task = Task{};  // what the job held goes before its slot is given back
    lock.lock();
    --running_;
    ++idle_;
  }
}

Coalescer::Coalescer(std::string name, Job job, std::function<void(std::string_view)> log)
    : name_(std::move(name)), job_(std::move(job)), log_(std::move(log)),
      worker_([this](std::stop_token stop) { loop(stop); }) {}

Coalescer::~Coalescer() { Stop(); }

void Coalescer::Ask(unsigned flags) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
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
