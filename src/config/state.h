// The shared state (state.json) with its backup, and the cross-process locks: the state lock
// around every change of the state and the alerts lock of the alert store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process_value.h"
#include "base/timex.h"
#include "config/config.h"

namespace veq::platform {
class NamedMutex;
}

namespace veq::config {

// ---- records ----

struct BaitFile {
  std::string Path;
  bool Audit = false;  // the file carries its audit entry
  std::string Text;    // omitted when empty
  std::int64_t Size = 0;
  Time ModTime;
  bool Created = false;  // the system created the file
  std::string FileID;    // the file the record is about (file ID text); omitted when not known
  friend bool operator==(const BaitFile&, const BaitFile&) = default;
};

struct BaitState {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::vector<BaitFile> Files;           // always, null when none
  std::vector<std::string> CreatedDirs;  // omitted when empty
  std::string Status;                    // "ok", "error", "retired", ...
  std::string StatusNote;                // omitted when empty
  Time RetiredAt;
  Time CreatedAt;
  Time LastCheck;
  std::string Owner;  // owner SID, omitted when empty
  friend bool operator==(const BaitState&, const BaitState&) = default;
};

struct WaitingBait {
  std::string Name;
  std::string Owner;  // omitted when empty
  Time Since;
  Time Tried;
  std::string Why;  // omitted when empty
  friend bool operator==(const WaitingBait&, const WaitingBait&) = default;
};

struct FrozenProcess {
  std::uint32_t PID = 0;
  std::int64_t CreateTime = 0;
  std::string Image;
  std::string AlertID;
  Time Since;
  friend bool operator==(const FrozenProcess&, const FrozenProcess&) = default;
};

struct BlockedProgram {
  std::string Path;
  std::string AlertID;
  Time Since;
  friend bool operator==(const BlockedProgram&, const BlockedProgram&) = default;
};

struct Isolation {
  Time Since;
  std::string AlertID;
  std::string Method;  // "wfp" or "adapters"
  friend bool operator==(const Isolation&, const Isolation&) = default;
};

struct HealthItem {
  std::string Name;
  bool OK = false;
  std::string Detail;  // omitted when empty
  friend bool operator==(const HealthItem&, const HealthItem&) = default;
};

struct UpdateStatus {
  Time LastCheck;
  std::string Latest;      // omitted when empty
  std::string LastResult;  // omitted when empty
  Time UpdatedAt;
  std::string UpdatedTo;  // omitted when empty
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct ClientDir {
  std::string Path;
  std::string SID;  // omitted when empty
  friend bool operator==(const ClientDir&, const ClientDir&) = default;
};

// Each field omitted when empty.
struct WeeklyState {
  Time Sent;
  Time Tried;
  int Tries = 0;
  friend bool operator==(const WeeklyState&, const WeeklyState&) = default;
};

struct UndoCopy {
  std::string ID;
  std::string Volume;
  std::string Device;  // omitted when empty
  Time Created;
  Time Held;                        // omitted when empty
  std::vector<std::string> HeldFor;  // omitted when empty
  friend bool operator==(const UndoCopy&, const UndoCopy&) = default;
};

struct UndoStorage {
  std::string Volume;
  std::int64_t Before = 0;
  bool Created = false;  // omitted when false
  std::int64_t Set = 0;
  bool Theirs = false;  // omitted when false
  friend bool operator==(const UndoStorage&, const UndoStorage&) = default;
};

struct UndoDisk {
  std::string Volume;
  std::int64_t Total = 0;
  std::int64_t Free = 0;
  bool Known = false;     // omitted when empty
  std::int64_t Used = 0;  // omitted when empty
  std::int64_t Max = 0;   // omitted when empty
  Time At;
  friend bool operator==(const UndoDisk&, const UndoDisk&) = default;
};

// Each field omitted when empty.
struct UndoState {
  std::vector<UndoCopy> Copies;
  std::vector<UndoStorage> Storage;
  Time LastTry;
  std::string LastError;
  std::string LastSkip;
  Time LastCatchCopy;
  std::vector<UndoCopy> Vanished;
  std::vector<UndoDisk> Disks;
  bool WasOn = false;
  std::map<std::string, std::int64_t> Baselines;
  friend bool operator==(const UndoState&, const UndoState&) = default;
};

// The content of state.json.
struct State {
  std::map<std::string, BaitState> Baits;  // always ({} when empty)
  std::optional<std::uint32_t> AuditOriginal;
  std::optional<std::uint32_t> RegistryAuditOriginal;
  std::string Bookmark;
  std::optional<config::Isolation> Isolation;
  std::vector<BlockedProgram> Blocked;
  std::vector<FrozenProcess> Frozen;
  std::vector<FrozenProcess> Pending;
  std::vector<std::string> DisabledAdapters;
  std::map<std::string, std::vector<std::string>> DialCache;
  Time Heartbeat;
  std::string ServiceVersion;
  std::vector<HealthItem> Health;
  std::map<std::string, std::string> Persona;  // first, last, email, user, year
  std::optional<UpdateStatus> Update;
  Time LearningNotice;
  std::vector<std::string> RecorderDirs;
  std::vector<ClientDir> ClientDirs;  // key "clientRules"
  std::map<std::string, UserInfo> BaitOwners;
  std::map<std::string, std::string> FormerFileIDs;  // file ID -> bait file path, at most 256
  std::string Protected;
  std::string AppNews;
  Time AppNewsSince;
  std::string AppRefreshed;
  std::string WhatsNewBase;
  WeeklyState Weekly;
  std::optional<UndoState> Undo;
  std::map<std::string, WaitingBait> Waiting;

  // Some entry of Frozen has exactly this alert id (Pending is not looked at).
  bool IsFrozen(std::string_view alertID) const;
  // Some entry of Blocked is the same file as path.
  bool IsBlocked(std::string_view path) const;
  // Whose folders a bait lives in (bait may be null).
  UserInfo OwnerOf(const BaitState* bait, const UserInfo& person) const;
  // Remembers a bait owner and forgets owners nothing refers to.
  void RecordOwner(const UserInfo& person);
  // Records a former file ID; the map never holds more than 256 entries afterwards.
  void KeepFormerID(std::string_view fileID, std::string_view baitPath);

  friend bool operator==(const State&, const State&) = default;
};

inline constexpr std::size_t kMaxFormerFileIDs = 256;

// An empty state whose Baits and DialCache are empty maps.
State NewState();

// ---- reading ----

// The state for reading, without a lock: a fresh state when missing, the backup (or a fresh
// state) when damaged; other read failures are returned.
Result<State> LoadState();


// ---- changing ----

// The locked read-modify-write: fn changes the loaded state in place; an error from fn aborts
// without writing and is returned unchanged. fn must not call UpdateState (not re-entrant).
Status UpdateState(const std::function<Status(State&)>& fn,
                   std::source_location caller = std::source_location::current());

// ---- locks ----

// Held lock; calling it (or destroying it) releases the named mutex and then the process-local
// mutex. It must be released on the thread that took it.
class Unlock {
 public:
  Unlock() = default;
  Unlock(std::unique_ptr<platform::NamedMutex> m, std::unique_lock<std::mutex> local);
  Unlock(Unlock&&) noexcept;
  Unlock& operator=(Unlock&&) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock();
  void operator()();
  bool held() const { return local_.owns_lock(); }

 private:
  std::unique_ptr<platform::NamedMutex> mutex_;
  std::unique_lock<std::mutex> local_;
};

inline constexpr std::string_view kStateLockName = "Global\\VEQStateLock";
inline constexpr std::string_view kAlertsLockName = "Global\\VEQAlertsLock";
inline constexpr std::string_view kLockSDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
inline constexpr std::chrono::milliseconds kLockWait{30000};

// Takes the alerts lock ("alerts lock: timed out" after 30 s).
Result<Unlock> LockAlerts();

// ---- hooks, set once by the service at its start; unset in the command's processes ----

// Called after a state lock held for more than 2 s is released: time held, "file.cpp:line".
inline ProcessValue<std::function<void(std::chrono::nanoseconds held, const std::string& place)>> OnSlowLock;
// Called with the recovery note after a damaged state.json was set aside.
inline ProcessValue<std::function<void(const std::string& note)>> OnDamagedState;

}  // namespace veq::config
