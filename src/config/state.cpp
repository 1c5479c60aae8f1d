/*
 * Loads the shared state from a JSON file and lets one writer at a time change it, across threads
 * and processes. A change takes a process-local mutex and then a named one, loads the state, sets
 * a damaged file aside, runs the callback, writes the file and refreshes the backup when due.
 * Readers take no lock and repair nothing; for a damaged file they get the backup or a fresh
 * state. Each process remembers its own last backup.
 */
#include "config/state.h"

#include <algorithm>

#include "base/jsonx.h"
#include "base/scope.h"
#include "config/fields.h"
#include "config/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/mutex.h"

namespace veq::config {

namespace {

std::chrono::steady_clock::time_point monoNow(const MonoClock& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

// Backup memory of this process.
struct BackupMemory {
  std::mutex mu;
  bool written = false;
  std::chrono::steady_clock::time_point at;
  std::string key;
};
BackupMemory& backupMemory() {
  static BackupMemory m;
  return m;
}

std::mutex& stateLocal() {
  static std::mutex m;
  return m;
}
std::mutex& alertsLocal() {
  static std::mutex m;
  return m;
}

constexpr auto kBackupEvery = std::chrono::minutes(10);
constexpr auto kSlowLock = std::chrono::seconds(2);

// "20260102-150405": the UTC time as it goes into a damaged copy's name.
std::string damagedStamp(const Time& t) {
  using namespace std::chrono;
  // Splits the Unix seconds into whole days and a rest: 90061 is day 1 plus 3661 s, which gives
  // 19700102-010101.
  sys_seconds s{seconds{t.UTC().Unix()}};
  auto days = floor<std::chrono::days>(s);
  year_month_day ymd{days};
  hh_mm_ss hms{s - days};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string baseName(std::string_view file) {
  auto pos = file.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? file : file.substr(pos + 1));
}

// What the backup's change key is made of.
struct undoKeyRecord {
  // Only the bait ids count, so a new status or check time alone doesn't force a backup.
  std::vector<std::string> Baits;
  std::map<std::string, UserInfo> BaitOwners;
  std::optional<config::Isolation> Isolation;
  std::vector<std::string> DisabledAdapters;
  std::vector<FrozenProcess> Frozen;
  std::vector<FrozenProcess> Pending;
  std::vector<BlockedProgram> Blocked;
  std::vector<std::string> RecorderDirs;
  std::vector<ClientDir> ClientDirs;
  std::optional<std::uint32_t> AuditOriginal;
  std::optional<std::uint32_t> RegistryAuditOriginal;
};
template <class V>
void VisitFields(V& v, undoKeyRecord& r) {
  v("baits", r.Baits);
  v("baitOwners", r.BaitOwners);
  v("isolation", r.Isolation);
  v("disabledAdapters", r.DisabledAdapters);
  v("frozen", r.Frozen);
  v("pending", r.Pending);
  v("blocked", r.Blocked);
  v("recorderDirs", r.RecorderDirs);
  v("clientRules", r.ClientDirs);
  v("auditOriginal", r.AuditOriginal);
  v("registryAuditOriginal", r.RegistryAuditOriginal);
}

}  // namespace

// ---- State methods ----

State NewState() { return State{}; }

bool State::IsFrozen(std::string_view alertID) const {
  return std::any_of(Frozen.begin(), Frozen.end(), [&](const FrozenProcess& f) { return f.AlertID == alertID; });
}

bool State::IsBlocked(std::string_view path) const {
  return std::any_of(Blocked.begin(), Blocked.end(),
                     [&](const BlockedProgram& b) { return paths::Same(b.Path, path); });
}

// The given person is the answer when there is no bait, the bait names no owner, or the owner is
// that person. Another owner's record is used only if its SID agrees with its key. Failing that,
// the result joins the bait's owner SID with the person's variant, names and browser settings.
UserInfo State::OwnerOf(const BaitState* bait, const UserInfo& person) const {
  if (!bait || bait->Owner.empty() || bait->Owner == person.SID) return person;
  if (auto it = BaitOwners.find(bait->Owner); it != BaitOwners.end() && it->second.SID == bait->Owner)
    return it->second;
  UserInfo out;
  out.SID = bait->Owner;
  out.Variant = person.Variant;
  out.Embedded = person.Embedded;
  out.Names = person.Names;
  out.DecoyBrowser = person.DecoyBrowser;
  return out;
}

// Stores the person first, then drops records whose SID no bait names. The new record stays even
// before its baits exist. With owners A and B, and baits of A alone, recording C leaves A and C.
void State::RecordOwner(const UserInfo& person) {
  if (person.SID.empty()) return;
  BaitOwners[person.SID] = person;
  for (auto it = BaitOwners.begin(); it != BaitOwners.end();) {
    const std::string& sid = it->second.SID;
    bool keep = sid == person.SID ||
                std::any_of(Baits.begin(), Baits.end(), [&](const auto& b) { return b.second.Owner == sid; });
    it = keep ? std::next(it) : BaitOwners.erase(it);
  }
}

// Makes room before inserting: at 256 entries one goes, and a new ID brings the 255 back to 256.
// The entry dropped is the lowest ID in map order, not the oldest.
void State::KeepFormerID(std::string_view fileID, std::string_view baitPath) {
  while (FormerFileIDs.size() >= kMaxFormerFileIDs) FormerFileIDs.erase(FormerFileIDs.begin());
  FormerFileIDs[std::string(fileID)] = std::string(baitPath);
}

// ---- reading ----

bool damaged(const Error& err) {
  // The message test makes a file cut short count as damaged even when its error has another code.
  return Is(err, codes::kDamaged) || err.message().find("unexpected end of JSON input") != std::string::npos;
}

// A missing main file gives a fresh state. A missing backup must be an error, or loadStateAt would
// report that it had read a backup.
Result<State> readState(std::string_view path, bool missingIsFresh) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (missingIsFresh && notExist(data.error())) return NewState();
    return Fail(data.error());
  }
  State s = NewState();
  auto j = jsonx::Parse(*data);
  // A syntax error keeps its "damaged" code; a value of the wrong type does not make the file
  // damaged (it is reported, not replaced).
  if (!j) return Fail(j.error().Wrap(fmt::format("parse {}", path)));
  if (auto r = jsonx::ReadValue(*j, s); !r)
    return Fail(Error(fmt::format("parse {}: {}", path, r.error().message()), codes::kInvalidData));
  return s;
}

std::string stateBackup() { return paths::StateFile() + ".bak"; }

// An empty note means the main file was usable, and updateState sets the file aside when the note
// isn't empty. Only damage leads to the backup; another read failure returns its error, so good
// content isn't replaced by an older state.
Result<LoadedState> loadStateAt(std::string_view path, std::string_view backupPath) {
  auto main = readState(path, true);
  if (main) return LoadedState{std::move(*main), {}};
  if (!damaged(main.error())) return Fail(main.error());
  std::string note = main.error().message();
  auto backup = readState(backupPath, false);
  if (backup) return LoadedState{std::move(*backup), note + "; read the backup copy instead"};
  return LoadedState{NewState(), note + "; no usable backup copy, started fresh"};
}

Result<LoadedState> loadState() { return loadStateAt(paths::StateFile(), stateBackup()); }

Result<State> LoadState() {
  auto l = loadState();
  if (!l) return Fail(l.error());
  return std::move(l->state);
}

// ---- changing ----

Status recoverState(const std::string& note) {
  std::string path = paths::StateFile();
  // The damaged file is the only copy of what it held: unless it is set aside, nothing may be
  // written over it.
  if (auto s = platform::Rename(path, path + ".damaged-" + damagedStamp(Now())); !s)
    return Fail(s.error().Wrap("set aside the damaged state"));
  // updateState still holds the state lock here, so the hook must not call UpdateState.
  if (auto f = OnDamagedState.Get(); f && *f) (*f)(note);
  return {};
}

std::string undoKey(const State& state) {
  undoKeyRecord k;
  for (const auto& [id, _] : state.Baits) k.Baits.push_back(id);  // a std::map is sorted by bytes
  k.BaitOwners = state.BaitOwners;
  k.Isolation = state.Isolation;
  k.DisabledAdapters = state.DisabledAdapters;
  k.Frozen = state.Frozen;
  k.Pending = state.Pending;
  k.Blocked = state.Blocked;
  k.RecorderDirs = state.RecorderDirs;
  k.ClientDirs = state.ClientDirs;
  k.AuditOriginal = state.AuditOriginal;
  k.RegistryAuditOriginal = state.RegistryAuditOriginal;
  return jsonx::Marshal(k);
}

// Skips the write while the last backup is under ten minutes old and the key is unchanged. With an
// equal key, a change after 9 minutes is skipped and one after 10 is written; a new bait id is
// written at once.
void backupStateAt(std::string_view path, const State& state, const MonoClock& clock) {
  std::string key = undoKey(state);
  auto& mem = backupMemory();
  std::lock_guard lk(mem.mu);
  auto now = monoNow(clock);
  if (mem.written && now - mem.at < kBackupEvery && mem.key == key) return;
  // A failed write leaves the memory as it was, so the next change tries again. The caller's
  // update still succeeds.
  if (writeJSONAtomic(path, state)) {
    mem.written = true;
    mem.at = now;
    mem.key = std::move(key);
  }
}

void backupState(const State& state, const MonoClock& now) { backupStateAt(stateBackup(), state, now); }

Status UpdateState(const std::function<Status(State&)>& fn, std::source_location caller) {
  return updateState({}, fn, caller);
}

Status updateState(const LockOptions& opts, const std::function<Status(State&)>& fn, std::source_location caller) {
  auto unlock = lockMutex(stateLocal(), kStateLockName, "state lock", opts.wait);
  if (!unlock) return Fail(unlock.error());
  // Taken after the lock is acquired, so waiting for it doesn't count as holding it.
  auto start = monoNow(opts.now);
  // Runs on every return below. The hook comes after the release, so its own work doesn't keep
  // others waiting.
  ScopeExit release([&] {
    (*unlock)();
    auto held = monoNow(opts.now) - start;
    if (auto f = OnSlowLock.Get(); f && *f && held > kSlowLock)
      (*f)(std::chrono::duration_cast<std::chrono::nanoseconds>(held),
           fmt::format("{}:{}", baseName(caller.file_name()), caller.line()));
  });

  // Loaded under the lock, because a state read earlier could lack another process's change, and
  // writing it back would lose that change.
  auto loaded = loadState();
  if (!loaded) return Fail(loaded.error());
  if (!loaded->note.empty()) {
    if (auto s = recoverState(loaded->note); !s) return s;
  }
  State& state = loaded->state;
  if (auto s = fn(state); !s) return s;
  if (auto s = writeJSONAtomic(paths::StateFile(), state); !s) return s;
  // Follows the main write, so a state that couldn't be saved doesn't reach the backup.
  backupState(state, opts.now);
  return {};
}

// ---- locks ----

Unlock::Unlock(std::unique_ptr<platform::NamedMutex> m, std::unique_lock<std::mutex> local)
    : mutex_(std::move(m)), local_(std::move(local)) {}

Unlock::Unlock(Unlock&& o) noexcept : mutex_(std::move(o.mutex_)), local_(std::move(o.local_)) {}

Unlock& Unlock::operator=(Unlock&& o) noexcept {
  if (this != &o) {
    if (held()) (*this)();
    mutex_ = std::move(o.mutex_);
    local_ = std::move(o.local_);
  }
  return *this;
}

Unlock::~Unlock() {
  if (held()) (*this)();
}

// Releases in the reverse order of taking. If the local mutex went first, another thread here
// could enter while the named one was still held. A second call finds nothing to release.
void Unlock::operator()() {
  if (mutex_) {
    (void)mutex_->Release();  // closing the handle below frees the lock anyway
    mutex_.reset();  // closes the handle
  }
  if (local_.owns_lock()) local_.unlock();
}

Result<Unlock> lockMutex(std::mutex& local, std::string_view name, std::string_view label,
                         std::chrono::milliseconds wait) {
  // One thread of this process at a time waits for or holds the named mutex. The thread that
  // takes it is the one that releases it: the caller keeps the Unlock on its own thread.
  std::unique_lock<std::mutex> lk(local);
  // Local System, Administrators and the owner only; a broken descriptor fails here as
  // creating the mutex would.
  if (auto s = checkSDDL(kLockSDDL); !s) return Fail(s.error());
  auto m = platform::OpenNamedMutex(name, kLockSDDL);
  if (!m) return Fail(m.error().Wrap(label));
  // A failed wait and a timeout give the same code; any other result counts as taken. The early
  // return also unlocks lk, so a failure leaves nothing held.
  auto r = (*m)->Wait(wait);
  if (!r || *r == platform::WaitResult::Timeout)
    return Fail(Error(fmt::format("{}: timed out", label), codes::kLockTimeout));
  return Unlock(std::move(*m), std::move(lk));
}

Result<Unlock> lockAlerts(std::chrono::milliseconds wait) {
  return lockMutex(alertsLocal(), kAlertsLockName, "alerts lock", wait);
}

Result<Unlock> LockAlerts() { return lockAlerts(kLockWait); }

}  // namespace veq::config
