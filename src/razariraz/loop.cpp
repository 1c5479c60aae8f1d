/*
 * Runs one event loop a turn at a time: it waits on the poller, then handles ready sockets, due
 * timers, posted functions and turn-end functions, and clears retired_ last. Only posted_ is
 * guarded by a lock, so Post can hand work over from another thread; timers and the task list have
 * none and rely on a single thread.
 */
#include "razariraz/loop.h"

#include <algorithm>

namespace veq::razariraz {

Result<std::unique_ptr<Loop>> Loop::Create(std::size_t index) {
  auto p = platform::Poller::Create();
  if (!p) return Fail(p.error().Wrap("event loop"));
  return std::unique_ptr<Loop>(new Loop(std::move(*p), index));
}

// Cancelling the timers left after the tasks clears armed_, so a Timer that outlives the loop
// won't touch its map when cancelled later.
Loop::~Loop() {
  AbandonAll();
  while (!timers_.empty()) timers_.begin()->second->Cancel();
  retired_.clear();
}

Status Loop::Watch(const platform::Socket& s, std::uint32_t interest, Watcher* w, bool exclusive) {
  return poller_.Add(s, interest, w, exclusive);
}
Status Loop::Change(const platform::Socket& s, std::uint32_t interest, Watcher* w) { return poller_.Modify(s, interest, w); }
void Loop::Unwatch(const platform::Socket& s) {
  if (s.Valid()) (void)poller_.Remove(s);  // a socket never watched, or already gone: nothing to undo
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(postMu_);
    posted_.push_back(std::move(fn));
  }
  poller_.Wake();
}

void Loop::Track(Task* t) {
  t->prev_ = nullptr;
  t->next_ = tasks_;
  if (tasks_) tasks_->prev_ = t;
  tasks_ = t;
}

// Untracking twice is harmless: the links are null and the task is no longer the head.
void Loop::Untrack(Task* t) {
  if (t->prev_) t->prev_->next_ = t->next_;
  else if (tasks_ == t) tasks_ = t->next_;
  if (t->next_) t->next_->prev_ = t->prev_;
  t->prev_ = t->next_ = nullptr;
}

void Loop::AbandonAll() {
  // Each Abandon untracks its task (and may end others), so always take the current head.
  while (Task* t = tasks_) {
    t->Abandon();
    if (tasks_ == t) Untrack(t);  // a task that forgot to untrack itself is not asked twice
  }
}

void Loop::Turn(std::optional<std::chrono::milliseconds> most) {
  std::optional<std::chrono::milliseconds> wait = most;
  bool havePosted;
  {
    std::lock_guard lock(postMu_);
    havePosted = !posted_.empty();
  }
  if (havePosted) {
    wait = std::chrono::milliseconds(0);
  } else if (!timers_.empty()) {
    // Rounded up: 0.4 ms left waits 1 ms, where rounding down would spin on zero waits until the
    // timer is due.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (!wait || left < *wait) wait = left;
  }
  platform::Poller::Event events[128];
  auto n = poller_.Wait(events, wait);
  if (n) {
    for (std::size_t i = 0; i < *n; ++i) static_cast<Watcher*>(events[i].token)->OnReady(events[i]);
  }
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Timer* t = timers_.begin()->second;
    // Erased and disarmed before the call, so the function can arm the same timer again.
    timers_.erase(timers_.begin());
    t->armed_ = false;
    t->fn_();  // may destroy the timer's owner; nothing of it is touched after
  }
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(postMu_);
    // Swapped out so functions run unlocked and may Post; what they add waits for the next turn.
    posted.swap(posted_);
  }
  for (auto& fn : posted) fn();
  for (auto& fn : turnEnd_) fn();
  retired_.clear();
}

void Timer::At(Loop::Clock::time_point when) {
  Cancel();
  it_ = loop_->timers_.emplace(when, this);
  armed_ = true;
}

void Timer::Cancel() {
  if (!armed_) return;
  loop_->timers_.erase(it_);
  armed_ = false;
}

}  // namespace veq::razariraz
