// Package-internal helpers of config: JSON files through the atomic write, and the options the
// public entry points leave at their defaults (clocks, waits, a step run after a move), which
// tests pass in.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string_view>

#include "base/jsonx.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::config {

// The value as indented JSON (two blanks per level, no newline at the end), written atomically.
template <class T>
Status writeJSONAtomic(std::string_view path, const T& value, bool ownerOnly = false) {
  std::string text;
  try {
    text = jsonx::Marshal(value, 2);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return writeFileAtomic(path, text, ownerOnly);
}

// True for the read errors that mean the file is not there.
inline bool notExist(const Error& err) {
  return Is(err, codes::kFileNotFound) || Is(err, codes::kPathNotFound);
}

// Whether an SDDL text converts to a security descriptor (the conversion's error otherwise).
Status checkSDDL(std::string_view sddl);

// ---- the data folder's claim, below LockDataDir ----

struct ClaimOptions {
  std::function<Time()> now;             // the clock of the moved-aside stamps (empty: the local time)
  std::function<void()> afterMoveAside;  // run after every move aside (empty: nothing)
};
Status lockDataDir(const ClaimOptions& opts);

// ---- state.json, below LoadState and UpdateState ----

// The monotonic clock that times the backup rule and slow state locks.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

struct LockOptions {
  std::chrono::milliseconds wait = kLockWait;  // how long the named lock is waited for
  MonoClock now;                               // empty: the steady clock
};
// UpdateState with its lock wait and clock given.
Status updateState(const LockOptions& opts, const std::function<Status(State&)>& fn,
                   std::source_location caller = std::source_location::current());
// LockAlerts with its wait given.
Result<Unlock> lockAlerts(std::chrono::milliseconds wait);

struct LoadedState {
  State state;
  std::string note;  // empty unless the main file was damaged
};
Result<LoadedState> loadState();
Result<LoadedState> loadStateAt(std::string_view path, std::string_view backupPath);
Result<State> readState(std::string_view path, bool missingIsFresh);
// Whether a read error means a damaged file.
bool damaged(const Error& err);
// The backup's path: state.json.bak beside state.json.
std::string stateBackup();
// Renames the damaged state.json aside and tells OnDamagedState; a failed rename is returned
// and nobody told.
Status recoverState(const std::string& note);
// Refreshes the backup under the backup rule (at once when undoKey changed, else every 10 min).
void backupState(const State& state, const MonoClock& now);
void backupStateAt(std::string_view path, const State& state, const MonoClock& now);
// The backup's change key: compact JSON of what must be undone later.
std::string undoKey(const State& state);
// The named-mutex function behind both locks: "%s: timed out", "%s: %w" with the label.
Result<Unlock> lockMutex(std::mutex& local, std::string_view name, std::string_view label,
                         std::chrono::milliseconds wait);

}  // namespace veq::config
