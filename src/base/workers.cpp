#include "base/workers.h"

#include <algorithm>
#include <system_error>

#include "base/runner.h"

namespace veq {

Workers::Workers(Options options) : options_(std::move(options)) {
  if (options_.stop) outside_.emplace(*options_.stop, std::function<void()>([this] { Stop(); }));
}

Workers::~Workers() {
  outside_.reset();  // no outside stop reaches a pool on its way out
  if (options_.stopAtEnd) stop_.request_stop();
  std::vector<std::jthread> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    all = threads_.TakeAll();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();  // each worker ends once nothing waits
}

Workers::Posted Workers::Post(Key key, Job job) {
  std::vector<std::jthread> ended;  // joined once the lock below is let go
  std::lock_guard lock(mu_);
  ended = threads_.Ended();
  if (stopped_) return Posted::kStopped;
  if (waiting_ >= options_.bound) return Posted::kFull;
  auto& q = keys_[key];
  q.jobs.push_back(std::move(job));
  ++waiting_;
  if (q.busy || q.jobs.size() > 1) return Posted::kQueued;  // its worker, or its turn, comes
  ready_.push_back(key);
  // A key beyond the idle workers gets a new worker while there is room for one. Once closing,
  // the workers still alive drain what is posted (only their own jobs post then).
  if (ready_.size() > idle_ && threads_.Size() < options_.threads && !closing_) {
    try {
      threads_.Start([this] { loop(); });
      return Posted::kQueued;
    } catch (const std::system_error&) {
      if (threads_.Empty()) {  // no worker to take it: refused, not left waiting forever
        ready_.pop_back();
        keys_.erase(key);
        --waiting_;
        return Posted::kFull;
      }
    }
  }
  cv_.notify_one();
  return Posted::kQueued;
}

std::size_t Workers::Drop(Key key) {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return 0;
    for (auto& j : it->second.jobs) dropped.push_back(std::move(j));
    waiting_ -= dropped.size();
    if (it->second.busy) {
      it->second.jobs.clear();
    } else {
      std::erase(ready_, key);
      keys_.erase(it);
    }
  }
  return dropped.size();  // the jobs' captures go outside the lock
}

std::vector<Workers::Job> Workers::dropAll() {
  std::vector<Job> dropped;
  for (auto it = keys_.begin(); it != keys_.end();) {
    for (auto& j : it->second.jobs) dropped.push_back(std::move(j));
    it->second.jobs.clear();
    it = it->second.busy ? std::next(it) : keys_.erase(it);
  }
  ready_.clear();
  waiting_ = 0;
  return dropped;
}

void Workers::Stop() {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stop_.request_stop();
    dropped = dropAll();
  }
  cv_.notify_all();
}

bool Workers::next(std::unique_lock<std::mutex>& lock, std::optional<Key>& key, Job& job) {
  if (key) {
    // A worker stays on its key until the key has nothing left.
    auto it = keys_.find(*key);
    if (!it->second.jobs.empty() && !stopped_) {
      job = std::move(it->second.jobs.front());
      it->second.jobs.pop_front();
      --waiting_;
      return true;
    }
    keys_.erase(it);
    key.reset();
  }
  ++idle_;
  auto wake = [&] { return !ready_.empty() || closing_ || stopped_; };
  bool woken = true;
  if (options_.idle.count() > 0)
    woken = cv_.wait_for(lock, options_.idle, wake);
  else
    cv_.wait(lock, wake);
  --idle_;
  if (!woken) {
    threads_.Leave();  // idle too long: this worker leaves
    return false;
  }
  if (ready_.empty() || stopped_) return false;
  key = ready_.front();
  ready_.pop_front();
  auto& q = keys_[*key];
  q.busy = true;
  job = std::move(q.jobs.front());
  q.jobs.pop_front();
  --waiting_;
  return true;
}

void Workers::loop() {
  std::optional<Key> key;
  Job job;
  std::unique_lock lock(mu_);
  while (next(lock, key, job)) {
    ++running_;
    lock.unlock();
    RunGuarded(options_.name, [&] { job(stop_.get_token()); }, options_.log);
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    --running_;
  }
}

std::size_t Workers::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t Workers::KeysWaiting() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

std::size_t Workers::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t Workers::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.Size();
}

}  // namespace veq
