// The watcher's guard tasks: arm, wait for a break, find the opener, report, acknowledge, re-arm.
#include <algorithm>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "base/runner.h"
#include "instant/internal.h"
#include "procinfo/procinfo.h"

namespace veq::instant {

using namespace detail;

namespace {

// The platform's oplock as a guard's lock.
class SystemLock final : public Lock {
 public:
  explicit SystemLock(platform::Oplock o) : o_(std::move(o)) {}
  Result<std::optional<platform::OplockBreak>> WaitForBreak(std::stop_token stop) override {
    return o_.WaitForBreak(std::move(stop));
  }
  Pids Users() const override { return o_.Users(); }
  bool UsedBy(std::uint32_t pid) const override { return o_.UsedBy(pid); }
  void Release() override { o_.Release(); }

 private:
  platform::Oplock o_;
};

bool contains(const Pids& pids, std::uint32_t p) { return std::find(pids.begin(), pids.end(), p) != pids.end(); }

}  // namespace

// ---- guards and module functions ----

Guard::Guard(std::string path, std::unique_ptr<Lock> lock) : path_(std::move(path)), lock_(std::move(lock)) {
  if (lock_) before_ = lock_->Users();
}
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() { Release(); }

Pids Guard::Users() const { return lock_ ? lock_->Users() : Pids{}; }

Pids Guard::NewUsers(std::uint32_t self) const { return NewFrom(Users(), self, before_); }

void Guard::Release() {
  if (lock_) lock_->Release();
}

Result<Guard> Arm(const std::string& path) {
  auto o = platform::RequestOplock(path);
  if (!o) {
    if (Is(o.error(), codes::kOplockNotGranted)) return Fail(kNotGranted, codes::kOplockNotGranted);
    return Fail(o.error());
  }
  return Guard(path, std::make_unique<SystemLock>(std::move(*o)));
}

Pids Holders(const std::string& path) { return platform::FileUsers(path); }

Result<std::vector<Thread>> StuckThreads(std::uint32_t skip) {
  auto procs = procinfo::SystemProcesses([skip](std::uint32_t pid) { return pid > 4 && pid != skip; });
  if (!procs) return Fail(procs.error());
  return StuckFrom(*procs, skip);
}

Pids Woke(const std::vector<Thread>& threads, std::uint32_t skip, std::chrono::nanoseconds delay) {
  if (threads.empty()) return {};
  std::this_thread::sleep_for(delay);
  auto now = StuckThreads(skip);
  if (!now) return {};
  return LeftWait(threads, *now);
}

// ---- one break ----

// Handles one break of one guard, in the order the opener must see: reports that must come
// before the acknowledgement, the acknowledgement, then the rest.
struct BreakHandler {
  Watcher& w;
  Guard& g;
  const std::string& path;
  std::uint32_t armTick;
  std::chrono::nanoseconds settle;

  void log(const std::string& line) const {
    if (w.Logf) w.Logf(line);
  }

  // A callback's failure stays here: it is logged and the guard goes on.
  template <class F>
  void guarded(F&& f) const {
    try {
      f();
    } catch (const std::exception& e) {
      log(fmt::format("instant freeze handler panicked: {}", e.what()));
    } catch (...) {
      log("instant freeze handler panicked: unknown exception");
    }
  }

  void report(const Time& at, Intent intent, const Pids& pids) const {
    if (w.OnOpen) guarded([&] { w.OnOpen(path, at, intent, pids); });
  }
  void ghost(const Time& at, Intent intent, const Pids& pids, bool beforeAck) const {
    log(fmt::format("instant: {} opened by {} without being paused (ghost open)", path, PidList(pids)));
    if (w.OnGhost) guarded([&] { w.OnGhost(path, at, intent, pids, beforeAck); });
  }

  Result<std::vector<Thread>> stuck() const { return w.Test.Stuck ? w.Test.Stuck() : StuckThreads(0); }
  std::uint32_t tick() const { return w.Test.Tick ? w.Test.Tick() : platform::InterruptTickCount(); }

  void release() {
    std::lock_guard lock(w.releaseMu_);
    g.Release();
  }

  Paused findStuck(std::uint32_t wakeTick) const {
    auto third = settle / 3;
    std::this_thread::sleep_for(third);
    auto first = stuck();
    std::this_thread::sleep_for(settle - third);
    auto second = stuck();
    if (!first || !second) return {};
    return FindPaused(*first, *second, wakeTick, armTick);
  }

  struct LetGo {
    std::vector<Thread> stillPaused;
    Pids woken;
  };
  LetGo letGo(const std::vector<Thread>& paused) {
    if (paused.empty()) {
      release();
      return {};
    }
    std::lock_guard lock(w.releaseMu_);
    auto snap = stuck();
    LetGo out;
    out.stillPaused = snap ? StillIn(paused, *snap) : paused;
    g.Release();
    if (out.stillPaused.empty()) return out;
    std::this_thread::sleep_for(kWokeWithin);
    auto after = stuck();
    if (after) out.woken = LeftWait(out.stillPaused, *after);
    return out;
  }

  // Who was paused in the open, and who got the file without being paused.
  struct Openers {
    std::vector<Thread> paused;
    Pids newUsers;
  };
  Openers whoOpened(const platform::OplockBreak& brk, std::uint32_t wakeTick) {
    Openers o;
    if (brk.Opener != 0) {
      // The system named the opener: it is the one paused thread. Its being a user already is
      // the only way other users could change what is reported, so the full list is taken then.
      o.paused.push_back(Thread{brk.Opener, brk.OpenerThread, wakeTick, 0});
      if (brk.Opener != w.Self && g.lock().UsedBy(brk.Opener)) o.newUsers = g.NewUsers(w.Self);
      return o;
    }
    std::promise<Pids> users;
    auto answer = users.get_future();
    std::jthread side([&] { users.set_value(g.NewUsers(w.Self)); });
    Paused p = findStuck(wakeTick);
    o.newUsers = answer.get();
    o.paused = p.Now;
    if (p.Now.empty() && o.newUsers.empty() && !p.Earlier.empty()) {
      log(fmt::format("instant: {}: the guard woke late; looking back to the open ({} paused since)", path,
                      p.Earlier.size()));
      o.paused = p.Earlier;
    }
    return o;
  }

  // Asks Suspect about the processes still paused; reports its pick before the acknowledgement.
  std::uint32_t askSuspect(const std::vector<Thread>& paused, bool named, const Time& at, Intent intent) {
    if (!w.Suspect) return 0;
    std::vector<Thread> still = paused;
    if (!named) {
      auto snap = stuck();
      if (snap) still = StillIn(paused, *snap);
    }
    Pids offered = ProcessesOf(still);
    std::uint32_t s = 0;
    guarded([&] { s = w.Suspect(path, offered); });
    if (s != 0) {
      log(fmt::format("instant: {} opened while pid {} (a known suspect) was paused in it", path, s));
      report(at, intent, {s});
    }
    return s;
  }

  // Names the opener from who woke at the acknowledgement.
  void name(const LetGo& done, const Pids& newUsers, bool own, const Time& at, Intent intent) {
    if (own) {
      report(at, intent, {});
    } else if (done.woken.size() >= 2) {
      log(fmt::format("instant: {} opened, but {} all woke at once; leaving it to the event log", path,
                      PidList(done.woken)));
      report(at, intent, {});
    } else if (done.woken.size() == 1 && !contains(newUsers, done.woken[0])) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().Sub(at)).count();
      log(fmt::format("instant: {} opened by pid {} (paused {} ms)", path, done.woken[0], ms));
      report(at, intent, {done.woken[0]});
    } else if (!newUsers.empty()) {
      ghost(at, intent, newUsers, false);
      report(at, intent, {});
    } else {
      report(at, intent, {});
    }
  }

  void handle(const platform::OplockBreak& brk) {
    if (w.Test.WakeLate > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(w.Test.WakeLate);
    std::uint32_t wakeTick = tick();
    Time at = Now();
    auto intent = IntentOf(brk);
    if (!intent) {
      if (w.OnOther) guarded([&] { w.OnOther(path, brk.AccessMode); });
      release();
      return;
    }
    bool named = brk.Opener != 0;
    auto [paused, newUsers] = whoOpened(brk, wakeTick);
    auto pausedPids = ProcessesOf(paused);

    // The service itself paused in the open: no ghost, no suspect.
    bool own = w.Self != 0 && contains(pausedPids, w.Self);
    std::uint32_t suspect = 0;
    if (!own) {
      bool onePausedUser = newUsers.size() == 1 && contains(pausedPids, newUsers[0]);
      if (!newUsers.empty() && (paused.empty() || onePausedUser)) {
        ghost(at, *intent, newUsers, true);
        release();
        return;
      }
      suspect = askSuspect(paused, named, at, *intent);
      if (named && suspect == 0 && w.HoldNamedOpener) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().Sub(at)).count();
        log(fmt::format("instant: {} opened by pid {} (paused {} ms)", path, brk.Opener, ms));
        report(at, *intent, {brk.Opener});
        release();
        return;
      }
    }

    LetGo done;
    if (named) {
      // The opener leaves its wait when the break is acknowledged, and no other thread is held.
      release();
      done.stillPaused = paused;
      done.woken = pausedPids;
    } else {
      done = letGo(paused);
    }
    if (suspect != 0 && (!contains(ProcessesOf(done.stillPaused), suspect) || contains(done.woken, suspect))) return;
    name(done, newUsers, own, at, *intent);
  }
};

// ---- the watcher ----

Watcher::~Watcher() { Stop(); }

void Watcher::guard(std::stop_token stop, const std::string& path, const std::shared_ptr<TaskState>& state) {
  auto settle = Settle > std::chrono::nanoseconds::zero() ? Settle : std::chrono::nanoseconds(kDefaultSettle);
  auto clock = [this] { return Test.Clock ? Test.Clock() : std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> streak;
  bool reported = false;
  auto log = [this](const std::string& line) {
    if (Logf) Logf(line);
  };
  for (;;) {
    auto g = Test.Arm ? Test.Arm(path) : Arm(path);
    if (!g) {
      auto now = clock();
      if (!streak) {
        streak = now;
        reported = false;
      }
      if (now - *streak >= kBlockedDelay && !reported && Is(g.error(), codes::kOplockNotGranted) && OnBlocked) {
        Pids holders = Test.Holders ? Test.Holders(path) : Holders(path);
        std::erase(holders, Self);
        if (!holders.empty()) {
          log(fmt::format("instant: {} can't be guarded: held open by {}", path, PidList(holders)));
          try {
            OnBlocked(path, holders);
          } catch (const std::exception& e) {
            log(fmt::format("instant freeze handler panicked: {}", e.what()));
          } catch (...) {
            log("instant freeze handler panicked: unknown exception");
          }
        }
        reported = true;
      }
      auto wait = now - *streak < std::chrono::seconds(5) ? std::chrono::nanoseconds(std::chrono::milliseconds(100))
                                                          : std::chrono::nanoseconds(std::chrono::seconds(1));
      if (StopWithin(stop, wait)) break;
      continue;
    }
    streak.reset();
    std::uint32_t armTick = Test.Tick ? Test.Tick() : platform::InterruptTickCount();
    setArmed(*state, true);
    auto brk = g->lock().WaitForBreak(stop);
    setArmed(*state, false);
    if (!brk || !*brk) {
      g->Release();
      break;
    }
    BreakHandler{*this, *g, path, armTick, settle}.handle(**brk);
    g->Release();
    if (StopWithin(stop, kRearmAfter)) break;
  }
  std::lock_guard lock(mu_);
  state->done = true;
}

void Watcher::setArmed(TaskState& state, bool on) {
  std::lock_guard lock(mu_);
  state.armed = on;
}

void Watcher::stopLocked(const std::string& path) {
  auto it = active_.find(path);
  if (it == active_.end()) return;
  it->second.stop.request_stop();
  active_.erase(it);
}

void Watcher::Sync(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const Task& t) { return t.state->done; });  // joins ended tasks
  for (const auto& p : paths) {
    if (stopped_) break;
    if (active_.contains(p)) continue;
    auto state = std::make_shared<TaskState>();
    std::jthread t([this, p, state](std::stop_token st) { guard(std::move(st), p, state); });
    active_.emplace(p, Active{t.get_stop_source(), state});
    tasks_.push_back(Task{std::move(t), state});
  }
  std::vector<std::string> drop;
  for (const auto& [p, _] : active_)
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) drop.push_back(p);
  for (const auto& p : drop) stopLocked(p);
}

void Watcher::Release(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) stopLocked(p);
}

void Watcher::Stop() {
  std::vector<Task> ending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    while (!active_.empty()) stopLocked(active_.begin()->first);
    ending.swap(tasks_);
  }
  ending.clear();  // joins every task
}

std::size_t Watcher::Count() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

std::size_t Watcher::Armed() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [p, a] : active_)
    if (a.state->armed) ++n;
  return n;
}

}  // namespace veq::instant
