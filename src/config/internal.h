// Package-internal helpers of config: JSON files through the atomic write, and test seams.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/jsonx.h"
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

// ---- state.json, below LoadState and UpdateState ----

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
void backupState(const State& state);
void backupStateAt(std::string_view path, const State& state);
// The backup's change key: compact JSON of what must be undone later.
std::string undoKey(const State& state);
// The named-mutex function behind both locks: "%s: timed out", "%s: %w" with the label.
Result<Unlock> lockMutex(std::mutex& local, std::string_view name, std::string_view label);

// Test seams: how long the named locks are waited for (30 s), and the monotonic clock that times
// the backup rule and slow state locks (nullptr: the real clock).
void setLockWaitForTests(std::chrono::milliseconds wait);
void setClockForTests(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace veq::config
