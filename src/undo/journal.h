// What keeps undo consistent across failures and processes: the copy journal (copies.log, every
// own copy made, deleted or found gone, to find copies the state forgot), the package's retrying
// edits of its record in the state, its log hook, and the undo lock (one holder at a time works
// on copies, across processes).
//   auto lock = undo::Lock(std::chrono::seconds(30));
//   if (!lock) return lock.error();  // "VEQ is busy with its copies ..."
//   auto put = undo::Reconcile(*lock, sys);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process_value.h"
#include "config/state.h"
#include "platform/ntfile.h"
#include "undo/system.h"

namespace veq::undo {

// ---- seams: set by the service (the log) and by tests (the state) ----

// The undo log: nothing until the service points it at its log.
inline ProcessValue<std::function<void(const std::string&)>> Logf;
// The state store; unset means config::LoadState and config::UpdateState.
inline ProcessValue<std::function<Result<config::State>()>> LoadStateHook;
inline ProcessValue<std::function<Status(const std::function<Status(config::State&)>&)>> UpdateStateHook;

void logf(const std::string& line);
Result<config::State> loadState();

// One locked edit of the undo record (made when missing), tried up to 5 times while the store
// fails; an error of the edit itself ends it at once.
Status updateErr(const std::function<Status(config::UndoState&)>& edit);
Status update(const std::function<void(config::UndoState&)>& edit);
// Waits between the tries of updateErr; tests make it instant.
inline ProcessValue<std::function<void(std::chrono::milliseconds)>> RetrySleepHook;

// ---- the undo lock ----

// A held undo lock: the lock is released when it goes (or the process ends).
class Held {
 public:
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  ~Held();
  void Unlock();

 private:
  friend Result<Held> Lock(std::chrono::milliseconds wait, std::stop_token stop);
  explicit Held(platform::FileHandle f) : file_(std::move(f)) {}
  platform::FileHandle file_;
};
inline constexpr std::string_view kBusy =
    "VEQ is busy with its copies (a copy is being taken, or a restore is running): try again in a minute";
// Takes the lock on undo\.lock in the data folder, trying every 200 ms until `wait` has passed
// or `stop` is asked for (a wait of 0 tries once). Folder and file errors come back as they are;
// anything else is kBusy.
Result<Held> Lock(std::chrono::milliseconds wait, std::stop_token stop = {});

// ---- the copy journal ----

// The journal's path: the data folder, undo, copies.log.
std::string journalFile();
// Appends one line ("made", "deleted" or "gone"); failures are silent.
void note(std::string_view op, const config::UndoCopy& copy);
// The own copies the journal still lists, by ID in lower case; compacts a long journal.
std::map<std::string, config::UndoCopy> journaled();
// Puts back on the state's record the copies the journal lists and the system still has; notes
// "gone" for the others. The IDs put back.
std::vector<std::string> Reconcile(const Held& lock, System& sys);

}  // namespace veq::undo
