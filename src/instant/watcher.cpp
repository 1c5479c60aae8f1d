// The watcher's guard tasks: arm, wait for a break, find the opener, report, acknowledge, re-arm.
#include <algorithm>
#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "base/runner.h"
#include "instant/internal.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"

namespace veq::instant {

using namespace detail;

namespace {

// The platform's oplock as a guard's lock.
class SystemLock final : public Lock {
 public:
  explicit SystemLock(platform::Oplock o) : o_(std::move(o)) {}
  Pids Users() const override { return o_.Users(); }
  bool UsedBy(std::uint32_t pid) const override { return o_.UsedBy(pid); }
  Status Acknowledge() override { return o_.Acknowledge(); }
  void Release() override { o_.Release(); }
  platform::Oplock* System() override { return &o_; }

 private:
  platform::Oplock o_;
};

bool contains(const Pids& pids, std::uint32_t p) { return std::find(pids.begin(), pids.end(), p) != pids.end(); }

// The platform's one wait over the oplocks behind the locks (stand-ins are passed over).
Result<std::optional<LockBreak>> waitSystem(const std::vector<Lock*>& locks, std::stop_token stop,
                                            std::chrono::milliseconds timeout,
                                            const platform::OpenerNamedFunc& named) {
  std::vector<platform::Oplock*> oplocks;
  oplocks.reserve(locks.size());
  for (Lock* l : locks) oplocks.push_back(l->System());
  auto got = platform::WaitForAnyBreak(oplocks, std::move(stop), timeout, named);
  if (!got) return Fail(got.error().Wrap("wait for a lock's break"));
  if (!*got) return std::optional<LockBreak>{};
  return std::optional<LockBreak>{LockBreak{(*got)->Index, (*got)->Break}};
}

// Errors of an arm that say nothing is wrong with the watcher itself: the file is missing, held
// open, or not one that may be guarded.
bool fileError(const Error& e) {
  return Is(e, codes::kOplockNotGranted) || Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound) ||
         Is(e, codes::kStopLoopingReparse) || Is(e, codes::kCantAccessFile) || Is(e, codes::kAccessDenied);
}

}  // namespace

// ---- guards and module functions ----

Guard::Guard(std::string path, std::unique_ptr<Lock> lock) : path_(std::move(path)), lock_(std::move(lock)) {
  if (lock_) before_ = lock_->Users();
}
Guard::Guard(std::string path, std::unique_ptr<Lock> lock, Pids before)
    : path_(std::move(path)), lock_(std::move(lock)), before_(std::move(before)) {}
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() { Release(); }

Pids Guard::Users() const { return lock_ ? lock_->Users() : Pids{}; }

Pids Guard::NewUsers(std::uint32_t self) const { return NewFrom(Users(), self, before_); }

Task<Pids> Guard::NewUsersBeside(std::uint32_t self) const {
  return Task<Pids>("instant: new users", [lock = lock_, self, before = before_] {
    return NewFrom(lock ? lock->Users() : Pids{}, self, before);
  });
}

Status Guard::Acknowledge(const Pids& openers) {
  if (!lock_) return Fail("acknowledge an oplock break: no oplock", codes::kInvalidHandle);
  if (auto s = lock_->Acknowledge(); !s) return s;
  // Whoever was let in through a reported open is no ghost later; unnamed openers are found
  // among the users now.
  if (openers.empty()) before_ = lock_->Users();
  for (auto p : openers)
    if (!contains(before_, p)) before_.push_back(p);
  return {};
}

void Guard::Release() {
  if (lock_) lock_->Release();
}

Result<Guard> Arm(const std::string& path, const std::optional<platform::OplockFileId>& id) {
  return std::move(ArmAll({GuardedFile{path, id}}).front());
}

std::vector<Result<Guard>> ArmAll(const std::vector<GuardedFile>& files) {
  std::vector<platform::OplockRequest> asked;
  asked.reserve(files.size());
  for (const auto& f : files) asked.push_back({f.Path, f.ID});
  auto got = platform::RequestOplocks(asked);
  // A grant means nobody else had the file open: its users then are this process alone.
  const Pids self{platform::CurrentProcessId()};
  std::vector<Result<Guard>> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& o = got[i];
    if (o) out.push_back(Guard(files[i].Path, std::make_unique<SystemLock>(std::move(*o)), self));
    else if (Is(o.error(), codes::kOplockNotGranted)) out.push_back(Fail(kNotGranted, codes::kOplockNotGranted));
    else out.push_back(Fail(o.error()));
  }
  return out;
}

std::optional<platform::OplockFileId> ParseFileID(std::string_view text) {
  if (auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
  if (text.size() != 24) return std::nullopt;
  std::uint32_t part[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    auto piece = text.substr(i * 8, 8);
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), part[i], 16);
    if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
  }
  return platform::OplockFileId{part[0], (static_cast<std::uint64_t>(part[1]) << 32) | part[2]};
}

Pids Holders(const std::string& path) { return platform::FileUsers(path); }

Result<std::vector<Thread>> StuckThreads(std::uint32_t skip) {
  auto procs = procinfo::SystemProcesses([skip](std::uint32_t pid) { return pid > 4 && pid != skip; });
  if (!procs) return Fail(procs.error().Wrap("list the processes"));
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
  Pids openers{};       // the opener the system named, let in by the acknowledgement
  bool close = false;   // the file is being deleted: the oplock ends with the break
  bool finished = false;
  bool ended = false;   // the oplock ended with the break

  void log(const std::string& line) const {
    if (w.Logf) w.Logf(line);
  }
  // Waits for the duration or until the watcher stops; true when it stops.
  bool pause(std::chrono::nanoseconds d) const { return StopWithin(w.stopping_.get_token(), d); }
  bool stopping() const { return w.stopping_.stop_requested(); }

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
    if (w.OnOpen && !stopping()) guarded([&] { w.OnOpen(path, at, intent, pids); });
  }
  void ghost(const Time& at, Intent intent, const Pids& pids, bool beforeAck) const {
    log(fmt::format("instant: {} opened by {} without being paused (ghost open)", path, PidList(pids)));
    if (w.OnGhost && !stopping()) guarded([&] { w.OnGhost(path, at, intent, pids, beforeAck); });
  }

  Result<std::vector<Thread>> stuck() const { return w.Test.Stuck ? w.Test.Stuck() : StuckThreads(0); }
  std::uint32_t tick() const { return w.Test.Tick ? w.Test.Tick() : platform::InterruptTickCount(); }

  // Acknowledges the break: the guard keeps its oplock, unless the file goes (or the
  // acknowledgement fails), when it ends it and arms again on the path.
  void finish() {
    finished = true;
    if (close || !g.Acknowledge(openers)) {
      g.Release();
      ended = true;
    }
  }
  void release() {
    std::lock_guard lock(w.releaseMu_);
    finish();
  }

  Paused findStuck(std::uint32_t wakeTick) const {
    auto third = settle / 3;
    if (pause(third)) return {};
    auto first = stuck();
    if (pause(settle - third)) return {};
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
    finish();
    if (out.stillPaused.empty() || pause(kWokeWithin)) return out;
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
    auto users = g.NewUsersBeside(w.Self);
    Paused p = findStuck(wakeTick);
    o.newUsers = users.Wait(w.stopping_.get_token()).value_or(Pids{});  // a stopping watcher reports nothing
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
    if (!w.Suspect || stopping()) return 0;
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
    if (w.Test.WakeLate > std::chrono::nanoseconds::zero()) (void)pause(w.Test.WakeLate);
    std::uint32_t wakeTick = tick();
    Time at = Now();
    auto intent = IntentOf(brk);
    if (!intent) {
      if (w.OnOther) guarded([&] { w.OnOther(path, brk.AccessMode); });
      release();
      return;
    }
    bool named = brk.Opener != 0;
    if (named) openers = {brk.Opener};
    close = *intent == Intent::Delete;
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

// One guarded path. `guard`, `armTick` and the streak belong to the waiting thread while the slot
// is idle and to the worker handling its break while it is busy; the flags are read and written
// under mu_.
struct Watcher::Slot {
  std::string path;
  std::optional<platform::OplockFileId> id;
  std::optional<Guard> guard;
  std::uint32_t armTick = 0;
  std::optional<std::chrono::steady_clock::time_point> streak;  // when arming began to fail
  std::chrono::steady_clock::time_point nextTry{};
  bool reported = false;  // the streak's OnBlocked (or its refusal) is told
  // Under mu_:
  bool armed = false;    // its oplock is granted and waited on
  bool busy = false;     // a worker handles its break
  bool dropped = false;  // no longer guarded: whoever holds it last ends its oplock
};

Watcher::~Watcher() { Stop(); }

void Watcher::log(const std::string& line) const {
  if (Logf) Logf(line);
}

void Watcher::setProblem(std::string why) {
  {
    std::lock_guard lock(mu_);
    if (problem_ == why) return;
    problem_ = why;
  }
  if (why.empty()) log("instant: the baits are guarded again");
  else log(fmt::format("instant: can't guard the baits: {} (retrying)", why));
}

void Watcher::interrupt() {
  std::lock_guard lock(mu_);
  round_.request_stop();
}

void Watcher::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Watcher::start() {
  // Under mu_.
  if (waiter_.joinable()) return;
  for (std::size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this](std::stop_token st) { workLoop(st); });
  waiter_ = std::jthread([this](std::stop_token st) { waitLoop(st); });
}

void Watcher::workLoop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [this] { return !work_.empty(); });
      if (work_.empty()) return;  // stopped, and nothing left to finish
      job = std::move(work_.front());
      work_.pop_front();
    }
    job();
  }
}

void Watcher::armAll(const std::vector<std::shared_ptr<Slot>>& slots, std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point& nextTry) {
  std::vector<Slot*> due;
  for (const auto& slot : slots) {
    if (slot->guard) continue;
    if (now < slot->nextTry) nextTry = std::min(nextTry, slot->nextTry);
    else due.push_back(slot.get());
  }
  if (due.empty()) return;
  // One request for all: each file asked alone costs a look at every process's open files.
  std::vector<Result<Guard>> got;
  if (Test.Arm) {
    for (Slot* slot : due) got.push_back(Test.Arm(slot->path));
  } else {
    std::vector<GuardedFile> files;
    for (Slot* slot : due) files.push_back({slot->path, slot->id});
    got = ArmAll(files);
  }
  for (std::size_t i = 0; i < due.size(); ++i) armed(*due[i], std::move(got[i]), now, nextTry);
}

void Watcher::armed(Slot& slot, Result<Guard> g, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point& nextTry) {
  // The streak runs on the blocked clock (a test's own); the tries on the real one.
  auto streakNow = Test.Clock ? Test.Clock() : now;
  if (g) {
    slot.guard.emplace(std::move(*g));
    slot.armTick = Test.Tick ? Test.Tick() : platform::InterruptTickCount();
    slot.streak.reset();
    std::lock_guard lock(mu_);
    slot.armed = true;
    if (!problem_.empty() && !problem_.starts_with("waiting")) {
      problem_.clear();
      log("instant: the baits are guarded again");
    }
    return;
  }
  if (!slot.streak) {
    slot.streak = streakNow;
    slot.reported = false;
  }
  const Error& e = g.error();
  if (!fileError(e)) {
    setProblem(e.message());
  } else if (!slot.reported && (Is(e, codes::kStopLoopingReparse) || Is(e, codes::kCantAccessFile))) {
    slot.reported = true;
    log(fmt::format("instant: {} can't be guarded: {}", slot.path, e.message()));
  } else if (!slot.reported && streakNow - *slot.streak >= kBlockedDelay && Is(e, codes::kOplockNotGranted) &&
             OnBlocked) {
    slot.reported = true;  // at most once a streak
    post([this, path = slot.path] {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      Pids holders = Test.Holders ? Test.Holders(path) : Holders(path);
      std::erase(holders, Self);
      if (holders.empty()) return;
      log(fmt::format("instant: {} can't be guarded: held open by {}", path, PidList(holders)));
      try {
        OnBlocked(path, holders);
      } catch (const std::exception& ex) {
        log(fmt::format("instant freeze handler panicked: {}", ex.what()));
      } catch (...) {
        log("instant freeze handler panicked: unknown exception");
      }
    });
  }
  slot.nextTry = now + (streakNow - *slot.streak < std::chrono::seconds(5) ? std::chrono::milliseconds(100)
                                                                             : std::chrono::milliseconds(1000));
  nextTry = std::min(nextTry, slot.nextTry);
}

void Watcher::waitLoop(std::stop_token stop) {
  auto clock = [] { return std::chrono::steady_clock::now(); };
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<Slot>> slots, ending;
    std::stop_token round;
    bool recovering = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      recovering = problem_.starts_with("waiting");
      ending.swap(retiring_);
      round_ = std::stop_source();
      round = round_.get_token();
      for (auto& [path, slot] : active_)
        if (!slot->busy) slots.push_back(slot);
    }
    for (auto& slot : ending) {
      std::optional<Guard> g;
      {
        std::lock_guard lock(mu_);
        if (slot->busy) continue;  // its worker ends it
        slot->armed = false;
        g.swap(slot->guard);
      }
      if (g) g->Release();
    }

    // With every bait guarded the wait lasts until a break or a change of the baits (each ends the
    // round), or a while; a file to arm again, or a wait that failed last time, is tried sooner.
    auto now = clock();
    auto nextTry = now + (recovering ? std::chrono::seconds(1) : kIdleWait);
    std::vector<Lock*> locks;
    std::vector<std::shared_ptr<Slot>> waited;
    armAll(slots, now, nextTry);
    for (auto& slot : slots) {
      if (!slot->guard) continue;
      locks.push_back(&slot->guard->lock());
      waited.push_back(slot);
    }
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(nextTry - now);
    timeout = std::clamp(timeout, std::chrono::milliseconds(1), std::chrono::milliseconds(kIdleWait));

    // The opener is stopped on this thread, the moment the break names it.
    std::vector<char> held(locks.size(), 0);
    platform::OpenerNamedFunc named;
    if (Hold)
      named = [&](std::size_t i, std::uint32_t pid) {
        if (pid == Self || pid <= 4) return;
        try {
          held[i] = Hold(waited[i]->path, pid) ? 1 : 0;
        } catch (...) {
          log("instant freeze handler panicked: the hold of an opener");
        }
      };
    auto got = Test.Wait ? Test.Wait(locks, round, timeout) : waitSystem(locks, round, timeout, named);
    if (!got) {
      setProblem("waiting for bait opens: " + got.error().message());
      if (StopWithin(stop, std::chrono::seconds(1))) break;
      continue;
    }
    bool cleared = false;
    {
      std::lock_guard lock(mu_);
      cleared = problem_.starts_with("waiting");
      if (cleared) problem_.clear();
    }
    if (cleared) log("instant: the baits are guarded again");
    if (!*got) continue;
    auto slot = waited[(*got)->Index];
    bool wasHeld = held[(*got)->Index] != 0;
    {
      std::lock_guard lock(mu_);
      slot->busy = true;
      slot->armed = false;
    }
    post([this, slot, brk = (*got)->Break, wasHeld] { handleBreak(slot, brk, wasHeld); });
  }
}

void Watcher::handleBreak(const std::shared_ptr<Slot>& slot, platform::OplockBreak brk, bool held) {
  bool stopping;
  {
    std::lock_guard lock(mu_);
    stopping = stopped_;
  }
  auto settle = Settle > std::chrono::nanoseconds::zero() ? Settle : std::chrono::nanoseconds(kDefaultSettle);
  Guard& g = *slot->guard;
  bool kept = false;
  if (!stopping) {
    BreakHandler h{*this, g, slot->path, slot->armTick, settle};
    h.handle(brk);
    kept = h.finished && !h.ended;
  }
  if (!kept) g.Release();  // a stopping watcher reports nothing more; the opener goes on
  if (held && Let) {
    try {
      Let(slot->path, brk.Opener);
    } catch (...) {
      log("instant freeze handler panicked: letting an opener go");
    }
  }
  std::optional<Guard> ended;
  {
    std::lock_guard lock(mu_);
    slot->busy = false;
    if (slot->dropped || !kept) {
      // Dropped meanwhile, or its oplock ended with the break: the waiting thread arms again.
      ended.swap(slot->guard);
      if (!slot->dropped) slot->nextTry = {};
    } else {
      slot->armed = true;
    }
    round_.request_stop();
  }
  if (ended) ended->Release();
}

void Watcher::Sync(const std::vector<std::string>& paths) {
  std::vector<GuardedFile> files;
  files.reserve(paths.size());
  for (const auto& p : paths) files.push_back({p, std::nullopt});
  SyncFiles(files);
}

void Watcher::SyncFiles(const std::vector<GuardedFile>& files) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (const auto& f : files) {
    if (auto it = active_.find(f.Path); it != active_.end()) {
      if (it->second->id == f.ID) continue;
      // Another file is the one to guard there now (planted again): the old guard ends.
      it->second->dropped = true;
      retiring_.push_back(it->second);
      active_.erase(it);
    }
    auto slot = std::make_shared<Slot>();
    slot->path = f.Path;
    slot->id = f.ID;
    active_.emplace(f.Path, std::move(slot));
  }
  for (auto it = active_.begin(); it != active_.end();) {
    bool listed = std::any_of(files.begin(), files.end(), [&](const GuardedFile& f) { return f.Path == it->first; });
    if (listed) {
      ++it;
      continue;
    }
    it->second->dropped = true;
    retiring_.push_back(it->second);
    it = active_.erase(it);
  }
  if (!active_.empty()) start();
  round_.request_stop();
}

void Watcher::Release(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) {
    auto it = active_.find(p);
    if (it == active_.end()) continue;
    it->second->dropped = true;
    retiring_.push_back(it->second);
    active_.erase(it);
  }
  round_.request_stop();
}

void Watcher::Stop() {
  std::vector<std::shared_ptr<Slot>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopping_.request_stop();
    for (auto& [p, slot] : active_) {
      slot->dropped = true;
      retiring_.push_back(slot);
    }
    active_.clear();
    round_.request_stop();
  }
  if (waiter_.joinable()) {
    waiter_.request_stop();
    waiter_.join();
  }
  // The workers finish what is queued: breaks still waiting are let go unreported.
  for (auto& t : workers_) t.request_stop();
  workers_.clear();
  {
    std::lock_guard lock(mu_);
    all.swap(retiring_);
    problem_.clear();
  }
  for (auto& slot : all)
    if (slot->guard) slot->guard->Release();
}

std::size_t Watcher::Count() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

std::size_t Watcher::Armed() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [p, slot] : active_)
    if (slot->armed) ++n;
  return n;
}

std::string Watcher::Problem() const {
  std::lock_guard lock(mu_);
  return problem_;
}

}  // namespace veq::instant
