// The clipboard bait guard: one round puts a bait address on the clipboard, watches whether
// something swaps or wipes it, and proves which program did by pausing the candidates one at a
// time; the person's clipboard is saved first and put back afterwards.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "paths/paths.h"
#include "platform/clipboard.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"

namespace veq::clipbait {

namespace p = platform;
using namespace std::chrono_literals;

namespace {

// The guard running in this process, for the window procedure, which has no other way to it.
std::atomic<Guard*> g_current{nullptr};

// One of three phrases for Finding::How, chosen by which evidence led to the proven program. The
// tests compare this one word for word.
constexpr std::string_view kTookOver = "it took over the clipboard to swap the address";
constexpr std::string_view kWiped = "it had the clipboard open while it wiped the address";
constexpr std::string_view kInMemory = "it had the address in its memory, and the swapping stopped while it was paused";
constexpr std::string_view kNoteName = "clipboard-paused-";
constexpr auto kEmptyGrace = 50ms;

// A paused process as noted on disk, with the guard that paused it.
struct PauseNote {
  std::uint32_t Guard = 0;
  // A pid can be reused once its process ends, so the creation time goes with it, here and for the
  // paused process below.
  std::int64_t GuardCreated = 0;
  std::uint32_t PID = 0;
  std::int64_t Created = 0;
};
// These keys are what takeOver writes and what Start in a later process reads back, so changing
// one cuts off notes already on disk.
template <class V>
void VisitFields(V& v, PauseNote& r) {
  v("guard", r.Guard);
  v("guardCreated", r.GuardCreated);
  v("pid", r.PID);
  v("created", r.Created);
}

}  // namespace

namespace detail {

// The pid goes to the guard registered in g_current and is dropped when there is none. setBait and
// takeOver zero destroyedBy after their own emptying, so what watch finds there arrived after the
// bait was placed.
void noteDestroyed(std::uint32_t pid) {
  if (Guard* g = g_current.load()) g->destroyedBy = pid;
}

}  // namespace detail

// One call handed to the guard's thread. It lives on the stack of run, which returns once over is
// set, so nothing may touch a Job after releasing its mutex at that point.
struct Guard::Job {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;  // ran, or given up at stop
};

// What watch saw. With changed set, an empty text means the clipboard was wiped; with neither flag
// set, the bait outlasted the span.
struct Guard::Watched {
  bool changed = false;
  bool interrupted = false;
  std::string text;
  std::chrono::nanoseconds latency{};
  std::uint32_t ownerAtChange = 0;
  std::uint32_t ownerAfter = 0;
  std::uint32_t destroyedBy = 0;
};

Guard::~Guard() { Stop(); }

void Guard::log(std::string_view message) const {
  if (Logf) Logf(message);
}

// One file per guard process is enough, because at most one process is paused at a time: pauseTest
// resumes its suspect before pausing again, and cycle calls finish before a new round.
std::string Guard::noteFile() const { return fmt::format("{}\\{}{}.json", NoteDir, kNoteName, self_); }

// ---- start, the thread and stop ----

Status Guard::Start() {
  // The exchange claims the process's only guard slot. The failure paths below set it back to
  // null, so that a later Start can succeed.
  Guard* none = nullptr;
  if (!g_current.compare_exchange_strong(none, this)) return Fail("clipbait: a guard is already running in this process");
  if (Window <= 0ms) Window = 2500ms;
  if (Confirm <= 0ms) Confirm = 1500ms;
  if (!LastInput) LastInput = detail::lastInput;
  if (NoteDir.empty()) NoteDir = paths::DataDir();
  self_ = p::CurrentProcessId();

  // A guard that died with a process paused leaves it noted: let it go on.
  if (auto names = p::ReadDir(NoteDir)) {
    for (const auto& e : *names) {
      if (!e.name.starts_with(kNoteName) || !e.name.ends_with(".json")) continue;
      const std::string file = NoteDir + "\\" + e.name;
      PauseNote n;
      auto text = p::ReadFile(file);
      // A note is left alone only while the guard that wrote it is still running. One bearing this
      // process's own pid is stale, since this guard hasn't paused anything yet; an unreadable one
      // leads to no resume and is just removed.
      if (text && jsonx::Unmarshal(*text, n) && n.Guard != self_ && procinfo::Alive(n.Guard, n.GuardCreated)) continue;
      if (n.PID && n.Created && procinfo::Alive(n.PID, n.Created) && !(EngineFroze && EngineFroze(n.PID, n.Created))) {
        (void)procinfo::Resume(n.PID, n.Created);  // nothing more to do for one that can't be resumed
        log(fmt::format("clipboard bait: let pid {} go on, which a guard that ended had left paused", n.PID));
      }
      (void)p::RemoveFile(file);
    }
  }

  auto ev = p::EventObject::Create(false, false);
  if (!ev) {
    g_current = nullptr;
    return Fail(ev.error().Wrap("make the guard's wake-up event"));
  }
  wake_.emplace(std::move(*ev));
  std::promise<bool> ready;
  auto made = ready.get_future();
  // Windows delivers a window's messages to the thread that created it, so the window is made on
  // the thread that pumps, and Start waits here to learn whether that worked.
  thread_ = std::jthread([this, &ready](std::stop_token st) {
    hwnd_ = detail::makeWindow();
    ready.set_value(hwnd_.value != 0);
    if (hwnd_.value) loop(st);
  });
  if (!made.get()) {
    thread_.join();
    wake_.reset();
    g_current = nullptr;
    return Fail("clipbait: could not create the guard's window");
  }
  std::lock_guard lock(jobsMu_);
  started_ = true;
  return {};
}

void Guard::loop(std::stop_token) {
  for (;;) {
    (void)p::MsgWaitForMultipleObjects(&*wake_, 1000ms);  // a failed wait only costs a turn
    detail::pump();
    // The queue is swapped out so that jobsMu_ isn't held while jobs run; a round takes seconds,
    // and callers must still be able to queue or stop.
    std::deque<Job*> todo;
    {
      std::lock_guard lock(jobsMu_);
      todo.swap(jobs_);
    }
    for (Job* j : todo) {
      j->fn();
      // Set and notified under the job's mutex: the waiting run can't wake, return and destroy the
      // Job until this lock is released.
      std::lock_guard l(j->mu);
      j->over = true;
      j->cv.notify_all();
    }
    if (done_) break;
  }
  (void)p::DestroyWindow(hwnd_);
  // Jobs queued after the last swap are marked over without running, so their callers don't wait
  // forever.
  std::lock_guard lock(jobsMu_);
  for (Job* j : jobs_) {
    std::lock_guard l(j->mu);
    j->over = true;
    j->cv.notify_all();
  }
  jobs_.clear();
}

// Runs f on the guard's thread and blocks until it is done. Called from that thread it would wait
// for itself, which is why cycle uses finish and not Finish.
void Guard::run(const std::function<void()>& f) {
  Job job{f, {}, {}, false};
  {
    std::lock_guard lock(jobsMu_);
    // Before Start or after Stop f is skipped, and Cycle then returns its initial value: success
    // with no finding.
    if (!started_ || done_) return;
    jobs_.push_back(&job);
  }
  wake_->Set();
  std::unique_lock l(job.mu);
  // The wake-up is repeated every 50 ms, so a missed one doesn't cost the loop's full one-second
  // wait.
  while (!job.over)
    if (job.cv.wait_for(l, 50ms) == std::cv_status::timeout && !job.over) wake_->Set();
}

Result<std::optional<Finding>> Guard::Cycle(const Coin& coin) {
  Result<std::optional<Finding>> out = std::optional<Finding>{};
  run([&] { out = cycle(coin); });
  return out;
}

void Guard::Finish() {
  run([this] { finish(); });
}

// The order matters: finish must run while run still accepts jobs. With done_ set first it would
// be skipped, leaving a held process paused and the clipboard not put back.
void Guard::Stop() {
  {
    std::lock_guard lock(jobsMu_);
    if (!started_ || done_) return;
  }
  run([this] { finish(); });
  {
    std::lock_guard lock(jobsMu_);
    done_ = true;
  }
  wake_->Set();
  thread_.join();
  Guard* me = this;
  g_current.compare_exchange_strong(me, nullptr);
}

// ---- one round ----

std::string Guard::newBait(const Coin& coin) {
  if (NewBait) {
    if (std::string b = NewBait(coin); !b.empty()) return b;
  }
  return Lookalike(coin);
}

// Covers the round's first bait and those of its pause tests; restore uses it to tell the guard's
// own text from something copied since.
bool Guard::isBait(std::string_view text) const {
  return std::find(baits_.begin(), baits_.end(), text) != baits_.end();
}

Result<std::optional<Finding>> Guard::cycle(const Coin& coin) {
  // Ends the previous round first; otherwise the snapshot would save the text the guard left there
  // instead of the person's.
  finish();
  // The baseline for the whole round: watch stops as soon as LastInput differs from it, so input
  // during the snapshot counts too.
  input_ = LastInput();
  auto saved = snapshot();
  if (!saved) return Fail(saved.error());
  saved_ = std::move(saved->formats);
  // Kept apart from saved_, because an empty clipboard is also a valid snapshot, and putting it
  // back means removing the bait.
  have_ = true;
  const std::string bait = newBait(coin);
  auto seq = setBait(bait, saved->seq);
  if (!seq) {
    // Emptied, yet no bait on it: what the person had goes back before anything else.
    if (!IsSkipped(seq.error())) restore();
    // Both skips in setBait come before it empties the clipboard, so after a skip there is nothing
    // to put back.
    have_ = false;
    return Fail(seq.error());
  }
  const Watched w = watch(bait, *seq, Window);
  if (w.interrupted) {
    finish();
    return Fail(Skipped("someone started using the PC"));
  }
  if (w.changed) {
    if (!w.text.empty() && !Looks(w.text)) {
      // The person copied something: theirs stays, nothing is put back.
      have_ = false;
      baits_.clear();
      return Fail(Skipped("something else was copied"));
    }
    Finding f;
    f.Time = Now();
    f.Coin = coin;
    f.Bait = bait;
    f.Replacement = w.text;
    f.Latency = w.latency.count();
    f.Keyed = NewBait != nullptr;
    identify(f, w);
    // A replacement is reported even with no program proven, a wipe only with one. This return
    // bypasses finish: the clipper stays paused and the clipboard unrestored until Finish, Stop or
    // the next round.
    if (!f.Replacement.empty() || f.PID) return std::optional<Finding>(std::move(f));
    log("clipboard bait: the bait was wiped right after it went out, by a program that couldn't be pinned down");
  }
  finish();
  return std::optional<Finding>{};
}

// Can be called at any time on the guard's thread: each part checks its own flag, so a second call
// changes nothing.
void Guard::finish() {
  if (held_) {
    resume(held_, heldCreated_);
    held_ = 0;
  }
  if (have_) restore();
  saved_.clear();
  have_ = false;
  baits_.clear();
}

Result<detail::Saved> Guard::snapshot() {
  if (AsUser) {
    auto saved = keeperSave();
    // A skip is an answer about the clipboard's content, so it ends the round; other keeper errors
    // fall through to the guard's own read.
    if (saved || IsSkipped(saved.error())) return saved;
    log(fmt::format("clipboard bait: saving the clipboard as the person: {} (trying as SYSTEM)", saved.error().message()));
  }
  return detail::readClipboard(hwnd_);
}

void Guard::restore() {
  if (AsUser) {
    auto put = keeperRestore();
    if (put) return;
    log(fmt::format("clipboard bait: putting the clipboard back as the person: {} (trying as SYSTEM)", put.error().message()));
  }
  if (!detail::writeClipboard(hwnd_, saved_, [this](std::string_view t) { return isBait(t); }))
    log("clipboard bait: couldn't open the clipboard to put it back");
}

Result<std::uint32_t> Guard::setBait(const std::string& bait, std::uint32_t seq) {
  if (!detail::openClipFor(hwnd_, 0ms)) return Fail(Skipped("another program has the clipboard open"));
  // Compared with the clipboard already open, so no other program can change it between this check
  // and the emptying. A seq of 0 turns the check off.
  if (seq && seq != p::GetClipboardSequenceNumber()) {
    detail::closeClip();
    return Fail(Skipped("something was just copied"));
  }
  (void)p::EmptyClipboard();
  if (!detail::setFormat(p::kCfUnicodeText, detail::utf16z(bait))) {
    detail::closeClip();
    return Fail("clipbait: could not put the bait on the clipboard");
  }
  for (auto name : detail::kPrivacyFormats)
    if (std::uint32_t id = detail::registerFormat(name)) (void)detail::setFormat(id, std::string(4, '\0'));
  baits_.push_back(bait);
  destroyedBy = 0;
  // Read before closing: afterwards another program could already have swapped the bait, and its
  // change would be hidden in the number that watch compares against.
  const std::uint32_t now = p::GetClipboardSequenceNumber();
  detail::closeClip();
  return now;
}

// Polls the sequence number until the text differs from the bait, input arrives or span runs out.
// The guard's own window opens the clipboard only after the number has moved.
Guard::Watched Guard::watch(const std::string& bait, std::uint32_t seq, std::chrono::milliseconds span) {
  Watched out;
  const auto start = std::chrono::steady_clock::now();
  bool emptied = false;  // found empty, first at emptySince
  std::chrono::steady_clock::time_point emptySince;
  bool ownerNoted = false;
  while (std::chrono::steady_clock::now() - start < span) {
    detail::pump();
    if (LastInput() != input_) {
      out.interrupted = true;
      return out;
    }
    if (p::GetClipboardSequenceNumber() == seq) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // The owner is noted before trying to open the clipboard, since it may have changed by the
    // time that succeeds. A pid of 0 is asked for again on the next turn.
    if (!ownerNoted) {
      if (std::uint32_t owner = detail::pidOf(p::GetClipboardOwner())) {
        out.ownerAtChange = owner;
        ownerNoted = true;
      }
    }
    if (!detail::openClipFor(hwnd_, 0ms)) continue;
    const std::string text = detail::readText();
    const int formats = p::CountClipboardFormats();
    const std::uint32_t now = p::GetClipboardSequenceNumber();
    detail::closeClip();
    if (text.empty() && formats > 0) {
      out.changed = true;
      out.text = "(not text)";
      out.latency = std::chrono::steady_clock::now() - start;
      // Content without text isn't a swapped address, so its owner is not made a suspect.
      out.ownerAtChange = 0;
      return out;
    }
    if (text.empty()) {
      // Emptied: a clipper may still be putting its own address on it.
      if (!emptied) {
        emptied = true;
        emptySince = std::chrono::steady_clock::now();
      }
      // For example, emptied at 10 ms and filled with an address at 30 ms is seen as a swap; still
      // empty 50 ms after it was first found so, it counts as a wipe.
      if (std::chrono::steady_clock::now() - emptySince < kEmptyGrace) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
    }
    // Pumped once more so that a pid reported through noteDestroyed is in before destroyedBy is
    // read.
    detail::pump();
    out.latency = std::chrono::steady_clock::now() - start;
    out.ownerAfter = detail::pidOf(p::GetClipboardOwner());
    out.destroyedBy = destroyedBy;
    if (text != bait) {
      out.changed = true;
      out.text = text;
      return out;
    }
    // The same bait put back: watch on from here.
    seq = now;
    ownerNoted = false;
    out.ownerAtChange = 0;
    emptied = false;
  }
  // A fresh result, so an owner noted for a change that hadn't settled by the end isn't passed on.
  return Watched{};
}

void Guard::identify(Finding& f, const Watched& w) {
  // In the order they are tested. With owner 500 at the change, 500 wiping and 700 owning
  // afterwards, the suspects are 500 and 700, and 500 is tested first, as having taken over.
  const std::pair<std::uint32_t, std::string_view> observed[] = {
      {w.ownerAtChange, kTookOver}, {w.destroyedBy, kWiped}, {w.ownerAfter, kTookOver}};
  for (const auto& [pid, how] : observed)
    if (pid && pid != self_ && std::find(f.Suspects.begin(), f.Suspects.end(), pid) == f.Suspects.end())
      f.Suspects.push_back(pid);
  // Holding 0 and the guard's own pid from the start keeps an unknown owner and the guard itself
  // from being paused.
  std::set<std::uint32_t> tried{0, self_};
  // Tests one candidate: true when the search ends here (proven, or the person came back).
  auto settled = [&](std::uint32_t pid, std::string_view how) {
    tried.insert(pid);
    const Tested t = pauseTest(pid);
    if (t.interrupted) f.Interrupted = true;
    if (t.proven) {
      f.PID = pid;
      f.How = how;
      f.Held = true;
    }
    return t.interrupted || t.proven;
  };
  for (const auto& [pid, how] : observed)
    if (!tried.contains(pid) && settled(pid, how)) return;
  if (!Candidates) return;
  // The memory check comes before settled, so a candidate without a match is not paused.
  for (std::uint32_t pid : Candidates())
    if (!tried.contains(pid) && detail::holds(pid, {f.Bait, f.Replacement}) && settled(pid, kInMemory)) return;
}

// Proof takes two halves: the bait stays while the suspect is paused, and is swapped or wiped once
// it runs again. Either half alone could be another program's doing.
Guard::Tested Guard::pauseTest(std::uint32_t pid) {
  const Coin coin = BaitCoins[coin_++ % BaitCoins.size()];
  const std::string bait = newBait(coin);
  auto seq = takeOver(bait, pid);
  if (!seq) return {};
  baits_.push_back(bait);
  const Watched paused = watch(bait, *seq, Confirm);
  // Let go before the result is judged, so each return below leaves the suspect running, unless
  // the second takeOver pauses it again.
  resume(pid, pausedCreated_);
  if (paused.interrupted) {
    log(fmt::format("clipboard bait: stopped proving pid {} (while paused): {}", pid, inputNote()));
    return {false, true};
  }
  if (paused.changed) {
    log(fmt::format("clipboard bait: pid {} paused, yet the bait was swapped", pid));
    return {};
  }
  // The same seq still holds, as the bait was unchanged during the pause, so a swap made right
  // after the resume is noticed too.
  const Watched free = watch(bait, *seq, Confirm);
  if (free.interrupted) {
    log(fmt::format("clipboard bait: stopped proving pid {} (let go): {}", pid, inputNote()));
    return {false, true};
  }
  if (!free.changed || (!free.text.empty() && !Looks(free.text))) {
    log(fmt::format("clipboard bait: pid {} let go, and the bait wasn't swapped", pid));
    return {};
  }
  // Swapped (or wiped) once it could run again: keep it paused with its own address in place.
  if (takeOver(free.text, pid)) {
    held_ = pid;
    // Copied because the next takeOver overwrites pausedCreated_, while finish needs the time of
    // the process held now.
    heldCreated_ = pausedCreated_;
    return {true, false};
  }
  log(fmt::format("clipboard bait: pid {} is the clipper, but couldn't be paused again", pid));
  return {};
}

// The suspect is paused while the guard has the clipboard open, so it can't replace the new text
// before the pause is asked for. Returns the sequence number to watch from, or nothing if the
// clipboard was busy or the pause failed.
std::optional<std::uint32_t> Guard::takeOver(const std::string& text, std::uint32_t pid) {
  if (!detail::openClipFor(hwnd_, 0ms)) {
    log(fmt::format("clipboard bait: the clipboard stayed busy, so pid {} wasn't tested", pid));
    return std::nullopt;
  }
  (void)p::EmptyClipboard();
  (void)detail::setFormat(p::kCfUnicodeText, detail::utf16z(text));
  for (auto name : detail::kPrivacyFormats)
    if (std::uint32_t id = detail::registerFormat(name)) (void)detail::setFormat(id, std::string(4, '\0'));
  // Noted first, so that a guard that dies now leaves the next one a way to let it go on.
  Status paused = [&]() -> Status {
    auto created = procinfo::CreateTime(pid);
    auto mine = procinfo::CreateTime(self_);
    if (!created) return Fail(created.error());
    PauseNote n{self_, mine ? *mine : 0, pid, *created};
    pausedCreated_ = *created;
    (void)p::MkdirAll(NoteDir);  // a failure shows in the write
    // If the note can't be written the process isn't paused, as nothing would tell a later guard
    // to resume it.
    if (auto s = p::WriteFileAtomic(noteFile(), jsonx::Marshal(n)); !s) return s;
    if (auto s = procinfo::Suspend(pid, *created); !s) {
      (void)p::RemoveFile(noteFile());
      return s;
    }
    return {};
  }();
  destroyedBy = 0;
  const std::uint32_t now = p::GetClipboardSequenceNumber();
  detail::closeClip();
  if (!paused) {
    log(fmt::format("clipboard bait: couldn't pause pid {}: {}", pid, paused.error().message()));
    return std::nullopt;
  }
  return now;
}

// The note goes even when the engine's freeze is left in place; otherwise a later Start could find
// it and undo that freeze.
void Guard::resume(std::uint32_t pid, std::int64_t created) {
  // The engine froze it meanwhile: one resume would undo its freeze as well as the guard's pause.
  const bool frozen = created && EngineFroze && EngineFroze(pid, created);
  // Only the process it paused: a pid another process took since is left alone.
  if (!frozen) (void)procinfo::Resume(pid, created);  // one that can't be resumed has ended
  (void)p::RemoveFile(noteFile());
}

std::string Guard::inputNote() {
  const std::uint32_t last = LastInput();
  // Unsigned subtraction stays right when the tick count wraps past 32 bits: input at 0xFFFFFFF0
  // and now at 0x10 gives 32 ms.
  return fmt::format("the mouse or keyboard was used {} ms ago ({} ms after this bait began)",
                     p::GetTickCount() - last, last - input_);
}

}  // namespace veq::clipbait
