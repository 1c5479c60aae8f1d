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
    : handle_(std::move(handle)), done_(std::move(done)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
}

Dispatcher::~Dispatcher() {
  std::map<std::uint64_t, std::jthread> all;
  {
    std::lock_guard lock(workersMu_);
    all = std::move(workers_);
  }
  for (auto& [id, t] : all)
    if (t.joinable()) t.join();
}

bool Dispatcher::push(detect::Access a, const DropReport& report) {
  reap();
  const std::uint32_t pid = a.PID;
  std::unique_lock lock(mu_);
  if (queued_ >= kMaxWaiting) {
    std::int64_t n = ++dropped_;
    auto now = opts_.now();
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
  auto [it, fresh] = queues_.try_emplace(pid);
  it->second.push_back(std::move(a));
  ++queued_;
  lock.unlock();
  if (!fresh) return true;  // its worker will take it
  std::lock_guard wl(workersMu_);
  std::uint64_t id = nextWorker_++;
  workers_.emplace(id, std::jthread([this, pid, id] { run(pid, id); }));
  return true;
}

void Dispatcher::forget(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(pid);
  if (it == queues_.end()) return;
  queued_ -= static_cast<std::int64_t>(it->second.size());
  queues_.erase(it);
}

bool Dispatcher::takeSlot() {
  std::unique_lock lock(slotMu_);
  std::uint64_t ticket = nextTicket_++;
  bool got = slotCv_.wait(lock, done_, [&] { return free_ > 0 && serving_ == ticket; });
  // Whether or not it got one, this ticket's turn is over.
  if (got) {
    --free_;
    ++serving_;
  } else if (serving_ == ticket) {
    ++serving_;
  } else {
    // Leaving the line: a later ticket must not wait for this one. Tickets are served in order,
    // so count it as served when its turn comes by skipping it now.
    skipped_.insert(ticket);
  }
  while (skipped_.contains(serving_)) skipped_.erase(serving_++);
  slotCv_.notify_all();
  return got;
}

std::size_t Dispatcher::waitingForSlot() {
  std::lock_guard lock(slotMu_);
  return static_cast<std::size_t>(nextTicket_ - serving_) - skipped_.size();
}

void Dispatcher::giveSlot() {
  std::lock_guard lock(slotMu_);
  ++free_;
  slotCv_.notify_all();
}

void Dispatcher::reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(workersMu_);
    for (auto id : ended_) {
      auto it = workers_.find(id);
      if (it != workers_.end()) {
        done.push_back(std::move(it->second));
        workers_.erase(it);
      }
    }
    ended_.clear();
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

void Dispatcher::run(std::uint32_t pid, std::uint64_t worker) {
  auto finish = [&] {
    std::lock_guard lock(workersMu_);
    ended_.push_back(worker);
  };
  if (!takeSlot()) {
    forget(pid);
    finish();
    return;
  }
  for (;;) {
    std::unique_lock lock(mu_);
    auto& list = queues_[pid];
    if (list.empty() || done_.stop_requested()) {
      // Whatever is left is dropped without a report when the service has ended.
      queued_ -= static_cast<std::int64_t>(list.size());
      queues_.erase(pid);
      break;
    }
    detect::Access a = std::move(list.front());
    list.pop_front();
    --queued_;
    lock.unlock();
    handle_(std::move(a));
  }
  giveSlot();
  finish();
}

}  // namespace veq::service
