// The admin-prompt trap: programs that plant a command where an auto-elevating Windows program
// runs it (the person's class keys, the windir/systemroot values, a look-alike Windows folder, an
// elevated scheduled task) are heard through the Security log. This holds the trap's model (which
// registry write hits a hijack point, what is harmless, scheduled-task XML and records), its
// stored state in elevation.json, and its work on the registry and the look-alike folder.
//   if (auto hit = elevtrap::FromRegistry(objectName, valueName, newValue); hit && !elevtrap::Ignored(*hit))
//     (void)elevtrap::Remove(*hit);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "classify/tables.h"

namespace veq::elevtrap {

// ---- the model ----

// One write to a hijack point.
struct Hit {
  std::string SID;  // the person's SID, without "_Classes"
  classify::HijackPoint Point;
  std::string Key;    // the key below HKEY_USERS as the event wrote it, without trailing backslashes
  std::string Value;  // the value name ("" for the key's default value)
  std::string Data;   // the new data
  bool Deleted = false;  // the event reported a deleted value (set by the caller)
};

// Whether a registry write event (object name as "\REGISTRY\USER\...", value name, new data) hit
// a hijack point of a real person's hive; none when it did not.
std::optional<Hit> FromRegistry(std::string_view objectName, std::string_view valueName, std::string_view data);
// Whether a write is no catch: every deletion, an empty folder command or its stock class id, an
// empty environment value.
bool Ignored(const Hit& hit);
// Whether the key name is the first part of a class hijack point's key ("ms-settings", ...).
bool HijackTop(std::string_view keyName);

// A hive name below HKEY_USERS taken apart: "<SID>_Classes" is that person's class hive.
struct Hive {
  std::string SID;
  bool Classes = false;
  bool Real = false;  // a local, domain or cloud account rather than a built-in one
};
Hive UserHive(std::string_view name);

// The program part of a command line: the first quoted part, else the text through ".exe" when
// a blank or the end follows it, else the first word.
std::string Program(std::string_view commandLine);

// Whether the path ("\\?\" prefix ignored) is the look-alike folder "<drive>\Windows " or in it.
bool InMock(std::string_view path, std::string_view systemDrive);

// Who last wrote each hijack point, and when. Safe from any task.
class Armed {
 public:
  void Set(const std::string& point, std::string who, const Time& at);
  // The writer, when the note is at most 120 s older and at most 60 s newer than `now`; else "".
  std::string Get(const std::string& point, const Time& now) const;

 private:
  struct Note {
    std::string who;
    Time at;
  };
  mutable std::mutex mu_;
  std::map<std::string, Note> notes_;
};

// ---- scheduled tasks ----

struct Action {
  std::string Command;
  std::string Args;
};

struct Task {
  std::vector<Action> Actions;
  bool Logon = false;
  bool Boot = false;
  bool Highest = false;
  bool Hidden = false;
};
// Reads a task definition written by another program: any declared character set is read as the
// bytes stand, a document type declaration is refused, and the text is capped (kMaxTaskXml).
inline constexpr std::size_t kMaxTaskXml = 1 << 20;
Result<Task> ParseTask(std::string_view xml);

// A scheduled task recorded because a suspicious program made it.
struct Born {
  std::string Task;
  std::string Command;
  std::string Args;
  std::string Why;
  Time At;
};

// Expands variables in a recorded command; none: text is used as it stands.
using Expander = std::function<std::string(std::string_view)>;
// Whether a started process (image, command line) is what the task command starts.
bool Runs(std::string_view taskCommand, std::string_view taskArgs, std::string_view image,
          std::string_view commandLine, const Expander& expand);

// ---- the stored state, elevation.json ----

inline constexpr std::size_t kMaxTasks = 128;

struct State {
  std::vector<Born> Tasks;                    // oldest first
  std::map<std::string, std::uint32_t> Audit;  // subcategory GUID → its setting before the trap
  std::map<std::string, bool> Keys;           // key below HKEY_USERS → the entry applies to subkeys
  std::string Mock;                           // the look-alike folder the trap made
};

using LogFunc = std::function<void(std::string_view)>;

// The state and its file. The file is private to the system (folder 0700 when made here, file
// 0600). A damaged file is set aside (named with ".damaged-" and the time) and logged before a
// fresh one is written; a file that could not be read is never written over, since the audit
// settings and keys in it are what the uninstall restores.
class Store {
 public:
  // Reads the file when it can: missing, unreadable or damaged gives an empty state, no error.
  static std::unique_ptr<Store> Open(std::string path, LogFunc log = nullptr);

  State Read() const;
  // Applies the change, keeps the newest kMaxTasks task records and writes the file atomically.
  // The change stays in memory when the write fails.
  Status Update(const std::function<void(State&)>& change);
  // Replaces the records of the first record's task name (letter case ignored) by the records.
  Status AddTask(std::vector<Born> records);
  // Drops the records of a task name (letter case ignored); writes only when one matched.
  Status RemoveTask(std::string_view name);
  // The newest record whose command and arguments the started process runs.
  std::optional<Born> Match(std::string_view image, std::string_view commandLine, const Expander& expand) const;

 private:
  Store(std::string path, LogFunc log) : path_(std::move(path)), log_(std::move(log)) {}
  Status write();

  mutable std::mutex mu_;
  std::string path_;
  LogFunc log_;
  State state_;
  std::optional<Error> unreadable_;  // why the file could not be read: never written over
  bool damaged_ = false;             // set aside before the first write
};

// ---- the registry ----

// Audit subcategories the trap needs, with the bit it adds.
struct Subcategory {
  std::string_view Name;
  std::string_view GUID;
  std::uint32_t Bit;
};
extern const Subcategory kSubcategories[3];

// The trap's registry audit entry: Everyone, success, the right to set values.
inline constexpr std::uint32_t kSetValueMask = 0x2;

// Turns the needed audit subcategories and File System failure auditing back on where they are
// off, keeping each subcategory's first-found setting in the store. Names: those turned back on.
struct Turned {
  std::vector<std::string> Names;
  std::optional<Error> Err;  // every failure, one per line
};
Turned EnsureAudit(Store& store);
// Sets each subcategory back to the setting the store holds for it.
Status RestoreAudit(Store& store);

// The loaded hives of real people under HKEY_USERS, class hives included.
Result<std::vector<std::string>> Hives();

// Puts the trap's audit entry on the hijack keys of every loaded hive (a class hive's root with
// inheritance) and records the keys in the store. People: those armed without a failure.
struct ArmOutcome {
  int People = 0;
  std::optional<Error> Err;
};
ArmOutcome Arm(Store& store);

// A class hive's top-level key names (lower case) with their last-write times.
using Look = std::map<std::string, std::int64_t>;
// Takes the inherited entry off each top-level key of a class hive that is new or changed since
// the last look and is no hijack point's first part.
struct Contained {
  Look This;
  int Stripped = 0;
  std::optional<Error> Err;
};
Contained Contain(std::string_view classHive, const Look& last);

// Takes the trap's entries off every key the store names, and lets the direct subkeys of each
// armed class hive inherit again. The store keeps its keys.
Status Disarm(Store& store);

// Takes a planted command out of a hijack point: true when something was removed.
Result<bool> Remove(const Hit& hit);

// ---- the look-alike Windows folder ----

// The system drive as "C:", from the machine values.
std::string SystemDrive();
// The look-alike folder: the system drive, a backslash, "Windows " (with the trailing blank).
std::string MockPath();

enum class MockState {
  Absent = 0,   // missing, or to be made again
  Own = 1,      // the trap's own and complete
  Foreign = 2,  // someone else's: left alone
};
struct MockLook {
  MockState State = MockState::Absent;
  bool Repairable = false;  // the trap's own but incomplete
};
MockLook Mock(std::string_view folder);
// Makes the folder and its System32 folder as the system's own, refusing writes and auditing
// every attempt; a link or someone else's folder at the path is left alone with an error.
Status MakeMock(std::string_view folder);
// Deletes the trap's own folder (and its System32 folder); anything else is left alone.
Status RemoveMock(std::string_view folder);

}  // namespace veq::elevtrap
