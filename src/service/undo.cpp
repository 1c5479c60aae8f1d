/*
 * Keeps ransomware undo's restore copies current, watches them for deletion and ties them to
 * alerts. loop drives maintain and watch on one thread, while onAlert runs on its caller's thread
 * and hands the slow copying to a one-thread pool that ends in catchCopy. maintain, watch and
 * catchCopy take jobMu first and the undo lock second. WasOn and LastCatchCopy are stored through
 * undo::update, while seen, copied and unheld stay in memory under seenMu. stop ends the pool but
 * leaves the holds in onAlert working.
 */
#include "service/undo.h"

#include <array>
#include <algorithm>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "undo/journal.h"
#include "undo/manage.h"
#include "undo/planfor.h"
#include "undo/policy.h"
#include "undo/prune.h"
#include "undo/status.h"

namespace veq::service {

platform::RecordHeap& AlertIDs::Kept::Heap() {
  static NoDestructor<platform::RecordHeap> heap;
  return *heap;
}

// Packs an id into a fixed 24-byte key. Up to 23 characters fit, so a zero always ends the key: a
// 20-character id gets four. An id with a zero byte inside is refused and goes to long_, since
// "ab" and "ab" plus a zero would pad to the same key.
std::optional<AlertIDs::shortID> AlertIDs::shortOf(std::string_view id) {
  shortID k{};
  if (id.size() >= k.size() || id.find('\0') != std::string_view::npos) return std::nullopt;
  std::copy(id.begin(), id.end(), k.begin());
  return k;
}

bool AlertIDs::contains(std::string_view id) const {
  if (auto k = shortOf(id)) return std::binary_search(short_.begin(), short_.end(), *k);
  return long_.contains(id);
}

bool AlertIDs::insert(std::string_view id) {
  auto k = shortOf(id);
  if (!k) return long_.emplace(id).second;
  auto at = std::lower_bound(short_.begin(), short_.end(), *k);
  if (at != short_.end() && *at == *k) return false;
  // Inserting at the lower bound keeps short_ sorted, which the binary search in contains relies
  // on.
  short_.insert(at, *k);
  return true;
}

namespace {

constexpr std::chrono::hours kCatchCopyEvery{1};
// Kinds of catch after which one more copy is worth its room: the program read or took something,
// but didn't write the person's files (a copy taken then would hold the damage).
constexpr std::array<std::string_view, 6> kCopyAfter = {"read", "miner", "clipper", "elevate", "defender", "password"};

std::string stamp(const Time& t) { return FormatClock(t.Local(), "%Y-%m-%d %H:%M:%S"); }

}  // namespace

UndoJobs::UndoJobs(UndoDeps deps)
    : d(std::move(deps)),
      copies(std::make_unique<Workers>(Workers::Options{
          .threads = 1, .bound = 256, .name = "ransomware undo (catch)", .log = [this](std::string_view line) {
            log(std::string(line));
          }})) {}

UndoJobs::~UndoJobs() { stop(); }

void UndoJobs::stop() {
  stop_.request_stop();
  // The pool is taken out under copiesMu, so from here on onAlert finds none and posts nothing.
  // It's joined after the lock is released, so an alert saved meanwhile doesn't wait for a copy to
  // finish. A second call finds an empty pointer.
  std::unique_ptr<Workers> asked;
  {
    std::lock_guard lock(copiesMu);
    asked.swap(copies);
  }
  asked.reset();  // runs what was asked (a busy lock is given up at once) and joins
}

undo::System& UndoJobs::sys() { return d.sys ? *d.sys : undo::WindowsSystem(); }

Time UndoJobs::now() const { return d.now ? d.now() : Now(); }

void UndoJobs::log(const std::string& line) const {
  if (d.log) d.log(line);
}

std::optional<config::Config> UndoJobs::undoOn() {
  auto cfg = d.settings ? d.settings() : std::nullopt;
  if (!cfg || !cfg->Undo.On) return std::nullopt;
  return cfg;
}

// ---- the loop ----

void UndoJobs::loop(std::stop_token stop) {
  if (!sys().Supported()) return;
  undo::Logf.Set([this](const std::string& line) { log(line); });
  auto guarded = [this](std::string_view job, const std::function<void()>& fn) {
    if (d.safe) d.safe(job, fn);
    else fn();
  };
  using clock = std::chrono::steady_clock;
  {
    std::unique_lock lock(kickMu);
    // The predicate stays false, so just the timeout or the stop ends this wait. A kick during it
    // leaves kicked set, and the loop below then runs a second pass right after the first.
    kickCv.wait_for(lock, stop, d.FirstWait, [] { return false; });  // a kick meanwhile waits its turn
  }
  if (!stop.stop_requested()) guarded("ransomware undo", [&] { maintain(stop); });
  auto nextMaintain = clock::now() + d.MaintainEvery, nextWatch = clock::now() + d.WatchEvery;
  while (!stop.stop_requested()) {
    bool maintainNow = false;
    {
      std::unique_lock lock(kickMu);
      kickCv.wait_until(lock, stop, std::min(nextMaintain, nextWatch), [this] { return kicked; });
      if (stop.stop_requested()) break;
      // Cleared under kickMu before the pass starts, so a kick that comes while maintain runs is
      // kept for another pass instead of being lost.
      maintainNow = std::exchange(kicked, false);
    }
    auto t = clock::now();
    // The next time counts from now, so a pass that ran long isn't followed by a burst of missed
    // ones. A kick alone leaves this timer as it was.
    if (t >= nextMaintain) maintainNow = true, nextMaintain = t + d.MaintainEvery;
    bool watchNow = t >= nextWatch;
    if (watchNow) nextWatch = t + d.WatchEvery;
    if (maintainNow) guarded("ransomware undo", [&] { maintain(stop); });  // it watches too
    else if (watchNow) guarded("ransomware undo tripwire", [this] { watch(); });
  }
  // The callback holds this, so it's taken out before the loop returns and the object may go.
  undo::Logf.Clear();
}

void UndoJobs::kick() {
  std::lock_guard lock(kickMu);
  kicked = true;
  kickCv.notify_all();
}

// ---- maintenance ----

void UndoJobs::maintain(std::stop_token stop) {
  auto cfg = d.settings ? d.settings() : std::nullopt;
  if (!cfg) return;
  std::lock_guard job(jobMu);
  auto lock = undo::Lock(d.MaintainLockWait, std::move(stop));
  if (!lock) return;  // a command or a restore has the copies: the next pass
  const Time t = now();
  noticeOff(*cfg);
  holdAgain();  // before pruning, so the copy from before a catch is never pruned
  (void)undo::Reconcile(*lock, sys());  // which copies it put back on record changes nothing here
  auto logDrops = [&](const undo::Pruned& p, std::string_view verb, std::string_view off) {
    for (const auto& drop : p.Drops)
      log(fmt::format("ransomware undo{}: {} VEQ's copy {} from {}: {}", off, verb, drop.Copy.ID, stamp(drop.Copy.Created),
                      drop.Why));
  };
  if (cfg->Undo.On) {
    // The tripwire looks before this pass prunes or takes copies, so what it finds missing was
    // gone before that.
    watchLocked();
    auto pruned = undo::PruneNow(*lock, sys(), *cfg, t);
    logDrops(pruned, "deleted", "");
    if (!pruned.Err) log("ransomware undo: pruning: " + pruned.Err.error().message());
    if (undo::DueNow(sys(), *cfg, t)) take(*lock, *cfg, "scheduled");
    undo::NoteDisks(sys(), *cfg);
    return;
  }
  // st is read before the pruning below, so the pass that lets go of the last copy still takes the
  // first branch; the storage limits are put back at a later pass, once the record starts with no
  // copies.
  auto st = undo::loadState();
  if (!st || !st->Undo) return;
  if (!st->Undo->Copies.empty()) {
    // Turned off, the copies left still age out and are still watched.
    watchLocked();
    auto pruned = undo::PruneNow(*lock, sys(), *cfg, t);
    logDrops(pruned, "let go of", " (off)");  // a failure waits for the next pass unlogged
    undo::NoteDisks(sys(), *cfg);
  } else if (!st->Undo->Storage.empty()) {
    for (const auto& line : undo::PutLimitsBack(sys())) log("ransomware undo (off): " + line);
  }
}

// Asks for the held undo lock as an argument, so a caller has to take it first. Made, Skips and
// Err are separate results, each logged on its own; Err tests true on success.
void UndoJobs::take(const undo::Held& lock, const config::Config& cfg, const std::string& why) {
  auto taken = undo::Take(lock, sys(), cfg, now());
  for (const auto& c : taken.Made) log(fmt::format("ransomware undo: took a copy ({}): {}", why, c.ID));
  for (const auto& s : taken.Skips) log(fmt::format("ransomware undo: no copy ({}): {}", why, s));
  if (!taken.Err) log(fmt::format("ransomware undo: copy failed ({}): {}", why, taken.Err.error().message()));
}

// Reads the old WasOn and stores the new value in one update, so a change from on to off is told
// once, however often maintain or a reload calls this. When the update fails nothing is raised,
// and the next call compares again.
void UndoJobs::noticeOff(const config::Config& cfg) {
  if (!sys().Supported()) return;
  bool was = false;
  std::size_t copies = 0;
  auto stored = undo::update([&](config::UndoState& u) {
    was = u.WasOn;
    u.WasOn = cfg.Undo.On;
    copies = u.Copies.size();
  });
  if (!stored || !was || cfg.Undo.On) return;
  auto days = std::chrono::duration_cast<std::chrono::hours>(undo::PolicyOf(cfg.Undo).Keep).count() / 24;
  std::string middle = copies == 0   ? std::string("It had no copies yet")
                       : copies == 1 ? fmt::format("Its copy stays until it's {} days old, so files can still be put "
                                                   "back meanwhile",
                                                   days)
                                     : fmt::format("Its {} copies stay until they're {} days old, so files can still "
                                                   "be put back meanwhile",
                                                   copies, days);
  log(fmt::format("ransomware undo: turned off; {} copies left to age out", copies));
  if (d.alert)
    d.alert("tamper", "warn", "Ransomware undo was turned off",
            fmt::format("VEQ takes no new copies of your disk. {}. If you didn't turn it off, something else did: turn "
                        "it back on in Settings › Undo, and check this PC.",
                        middle));
}

// ---- the tripwire ----

void UndoJobs::watch() {
  auto cfg = d.settings ? d.settings() : std::nullopt;
  if (!cfg || undo::Copies().empty()) return;
  // The tripwire doesn't queue behind a long job: it gives up at once on either lock, and the next
  // period brings another look.
  std::unique_lock job(jobMu, std::try_to_lock);
  if (!job) return;  // a maintenance or an after-catch copy is running
  auto lock = undo::Lock(std::chrono::milliseconds(0));
  if (!lock) return;
  watchLocked();
}

// The caller must hold jobMu and the undo lock, as maintain and watch do.
void UndoJobs::watchLocked() {
  auto cfg = d.settings ? d.settings() : std::nullopt;
  if (!cfg) return;
  auto gone = undo::Vanished(sys(), *cfg);
  if (gone.Copies.empty()) return;
  std::vector<std::string> ids;
  for (const auto& c : gone.Copies) ids.push_back(c.ID);
  const auto n = static_cast<std::int64_t>(ids.size());
  const std::string list = str::Join(ids, ", ");
  if (gone.ByWindows) {
    log(fmt::format("ransomware undo: the system removed VEQ's cop{} itself (to make room, or a feature update): {}",
                    undo::plural(n), list));
    if (d.alert)
      d.alert("tamper", "info", fmt::format("Windows removed {} of VEQ's restore copies", n),
              "Windows dropped them itself: its records say it deleted shadow copies to make room (the disk or the "
              "copies' storage was full), or a feature update was installed. VEQ takes a new copy at its next check.");
    return;
  }
  log(fmt::format("ransomware undo: VEQ's cop{} vanished without VEQ: {}", undo::plural(n), list));
  if (d.alert)
    d.alert("tamper", "critical", "Something deleted VEQ's restore copies",
            fmt::format("{} of VEQ's restore copies of your disk were deleted, and not by VEQ or by Windows making "
                        "room. Ransomware deletes them first, with administrator rights, just before it encrypts. If "
                        "you didn't do this (System Protection, Disk Cleanup, vssadmin), unplug this PC from the "
                        "network now and check it.",
                        n));
}

// ---- after a catch ----

void UndoJobs::onAlert(const alerts::Alert& a) {
  // The undo alerts themselves are "tamper": they never come back here.
  if (a.ID.empty() || a.Test || a.Tier != "critical" || a.Kind == "tamper") return;
  bool copyNow = false;
  {
    std::lock_guard lock(seenMu);
    if (!seen.contains(a.ID)) {
      if (!undo::Offer(a) || undo::Copies().empty()) {
        seen.insert(a.ID);  // nothing to hold
      } else if (auto held = undo::HoldCopies(a, now()); held) {
        seen.insert(a.ID);
        unheld.erase(a.ID);
        log(fmt::format("ransomware undo: holding VEQ's copies from before {} for alert {}", stamp(a.Time), a.ID));
      } else {
        // Not seen: tried again at the next save of the alert and at the next maintenance.
        unheld.insert_or_assign(a.ID, a);
        log(fmt::format("ransomware undo: couldn't hold VEQ's copies for alert {} (tried again at the next check): {}",
                        a.ID, held.error().message()));
      }
    }
    // copied is kept apart from seen, so a hold that keeps failing doesn't stop the copy, and
    // saving the alert again doesn't ask for another. A "read" alert saved three times gets one
    // copy; a "write" alert gets none.
    if (!copied.contains(a.ID) && !undo::Ransomware(a) &&
        std::find(kCopyAfter.begin(), kCopyAfter.end(), a.Kind) != kCopyAfter.end())
      copyNow = copied.insert(a.ID);
  }
  if (!copyNow) return;
  auto cfg = undoOn();
  if (!cfg) return;
  std::lock_guard lock(copiesMu);
  // Empty after stop: a hold above was still made, but no copy is started.
  if (!copies) return;
  // Settings and id are copied into the job, because it can run after this call has returned and
  // the alert is gone.
  auto posted = copies->Post(0, [this, cfg = *cfg, id = a.ID](std::stop_token) {
    auto run = [&] { catchCopy(cfg, id); };
    if (d.safe) d.safe("ransomware undo (catch)", run);
    else run();
  });
  if (posted == Workers::Posted::kFull)
    log(fmt::format("ransomware undo: no copy after alert {}: too many copies asked for already", a.ID));
}

void UndoJobs::holdAgain() {
  std::lock_guard lock(seenMu);
  for (auto it = unheld.begin(); it != unheld.end();) {
    const alerts::Alert& a = it->second;
    if (auto held = undo::HoldCopies(a, now()); !held) {
      log(fmt::format("ransomware undo: couldn't hold VEQ's copies for alert {} (tried again at the next check): {}",
                      a.ID, held.error().message()));
      ++it;
      continue;
    }
    log(fmt::format("ransomware undo: holding VEQ's copies from before {} for alert {}", stamp(a.Time), a.ID));
    // a refers into the map entry, so the log line and the insert into seen come before erase
    // destroys it.
    seen.insert(a.ID);
    it = unheld.erase(it);
  }
}

void UndoJobs::catchCopy(config::Config cfg, std::string alertID) {
  std::lock_guard job(jobMu);
  auto lock = undo::Lock(d.CatchLockWait, stop_.get_token());
  if (!lock) return;
  const Time t = now();
  auto st = undo::loadState();
  if (st && st->Undo) {
    const Time last = st->Undo->LastCatchCopy;
    // A last time later than now, as after the clock was set back, doesn't count, or it could
    // block copies for long. With the last copy 10 minutes ago this returns; at exactly 60 minutes
    // it goes on.
    if (!last.IsZero() && !last.After(t) && t.Sub(last) < kCatchCopyEvery) return;  // at most one an hour
  }
  (void)undo::update([&](config::UndoState& u) { u.LastCatchCopy = t; });  // set whatever the copy gives
  take(*lock, cfg, "after catch " + alertID);
}

// ---- health ----

void UndoJobs::health(const HealthReport& add) {
  auto cfg = undoOn();
  if (!cfg) return;
  auto st = undo::loadState();
  auto s = undo::StatusFrom(sys(), &*cfg, st ? &*st : nullptr, now());
  const std::string name = "Ransomware undo";
  // The first match wins: an unsupported system hides a problem, and a problem hides the number of
  // copies.
  if (!s.Supported) add(name, false, s.Why);
  else if (!s.Problem.empty()) add(name, false, s.Problem);
  else if (s.Copies > 0)
    add(name, true,
        fmt::format("on, {} cop{}, the newest from {}", s.Copies, undo::plural(s.Copies), FormatClock(s.Newest.Local(), "%H:%M")));
  else add(name, true, "on; the first copy is being taken");
}

}  // namespace veq::service
