// Inside the undo package: pieces its tests and fuzz target reach.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/process_value.h"
#include "base/timex.h"
#include "config/state.h"
#include "platform/ntfile.h"
#include "undo/plan.h"
#include "undo/restore.h"

namespace veq::undo::detail {

// The data folder's undo folder, and making it (owner only).
std::string undoDir();
Status makeUndoDir();

inline constexpr std::size_t kJournalMaxBytes = 8u << 20;
inline constexpr std::size_t kJournalMaxLine = 64u << 10;
inline constexpr std::size_t kJournalCompactAfter = 1000;

// The journal's text replayed: the copies it lists by lower-cased ID, the lines read, and whether
// the whole text was read (a line over 64 KiB stops the reading there).
struct Replay {
  std::map<std::string, config::UndoCopy> Copies;
  std::size_t Lines = 0;
  bool Complete = true;
};
Replay replay(std::string_view text);
// One journal line without its line feed.
std::string journalLine(std::string_view op, const config::UndoCopy& copy, const Time& at);

// FILETIME ticks to times in the local zone, as filetime() gives them. Local() asks the C library,
// which looks at the zone file again on every call: for a folder listing of thousands of entries
// that was most of its time. An hour whose first and last second have the same offset has it
// throughout (no zone changes its offset twice within an hour), so the zone is asked twice for
// each hour the times fall in.
class LocalZone {
 public:
  Time at(std::int64_t ticks);

 private:
  std::map<std::int64_t, std::int32_t> hours_;
};

// ---- restoring one file ----

// A restore's batch: the files written before one flush of the disk puts them all on it.
inline constexpr std::size_t kBatchFiles = 256;
inline constexpr std::int64_t kBatchBytes = std::int64_t{256} << 20;

// Called at the steps of restoreOne ("opened": the copy's file is open and its size read;
// "written": the temporary file is complete and the live file not yet moved aside; "placing":
// right before the restored file takes its name), so that a test can change the folders in between.
inline ProcessValue<std::function<void(std::string_view step, std::string_view rel)>> RestoreStepForTesting;

// The live file as the plan saw it, when it is to be moved aside.
struct Seen {
  std::uint64_t index = 0;
  std::int64_t size = 0;
  std::int64_t written = 0;  // FILETIME ticks
};

// A file of the plan written whole under a temporary name beside its place, nothing of the
// person's touched yet.
struct Staged {
  std::string rel, folder, name, temp;
  std::optional<Seen> aside;  // the live file to move aside, as checked
  std::int64_t bytes = 0;
  std::uint32_t attrs = 0;  // the copy's file's attributes
};
// The log of the restore under way (undo\restoring.log), one JSON line a step: a temporary
// file's name before it is made, the file it became, the name it is about to take. What a restore
// killed midway left is finished from it by FinishInterrupted. The file is opened at the first
// line and stays open until the log goes (three lines a file: opening the file by its path for
// each was a tenth of a restore's time on small files).
class RestoreLog {
 public:
  // The person's folder opened for `root`, named in every later line about its files.
  void root(const platform::FileHandle& person, const RootInfo& root);
  void naming(const platform::FileHandle& person, const std::string& temp);
  void made(const platform::FileHandle& person, const std::string& temp, std::uint64_t index);
  void placing(const platform::FileHandle& person, const std::string& temp, const std::string& rel);

 private:
  void add(const platform::FileHandle& person, std::string_view step, const std::string& temp, std::uint64_t index,
           const std::string& rel);
  std::map<const platform::FileHandle*, RootInfo> roots_;
  std::optional<platform::FileHandle> file_;  // open once a line was written
  bool opened_ = false;                       // tried already: a log that could not be opened stays unwritten
};
std::string restoreLogFile();

// Checks the live file against the plan and writes the copy's bytes beside it; `flush` puts them
// on the disk before it returns (else the caller flushes the disk before finish).
Result<Staged> stage(const platform::FileHandle& person, const platform::FileHandle& copy, std::string_view rel,
                     std::string_view sid, const Item& item, bool flush, RestoreLog* log = nullptr);
// Moves the checked live file aside and gives the staged file its name; the bytes written. On a
// failure the temporary file is removed. May fill done.As and done.Kept.
Result<std::int64_t> finish(const platform::FileHandle& person, const Staged& st, std::string_view label, Done& done,
                            RestoreLog* log = nullptr);
// Stands in for the flush of the person's disk that puts a batch of staged files on it.
inline ProcessValue<std::function<Status(const platform::FileHandle& folder)>> FlushDiskForTesting;

// Puts one file of the plan back: stage (flushed) then finish; the bytes written.
Result<std::int64_t> restoreOne(const platform::FileHandle& person, const platform::FileHandle& copy,
                                std::string_view rel, std::string_view label, std::string_view sid, Done& done,
                                const Item& item);
// Makes the missing folders of the relative path again, owned as in the copy's view.
Status makeDirs(const platform::FileHandle& person, const platform::FileHandle& copy, std::string_view rel,
                std::string_view sid);
Result<platform::FileHandle> openDirIn(const platform::FileHandle& folder, std::string_view rel);
// Gives the temporary file the wanted name without replacing anything (kAlreadyExists when taken).
Status place(const platform::FileHandle& person, const platform::FileHandle& dir, std::string_view temp,
             std::string_view wanted);
// Renames the open file to the first free labelled name beside it; that name.
Result<std::string> keepAside(const platform::FileHandle& person, const platform::FileHandle& dir,
                              const platform::FileHandle& file, std::string_view folder, std::string_view name,
                              std::string_view label);
// The first free "stem (label[ n])ext" in the folder from number `first` on, relative.
Result<std::string> freeName(const platform::FileHandle& person, std::string_view folder, std::string_view name,
                             std::string_view label, int first);
// The number inside a labelled name: "report (damaged copy 7).docx" gives 7; at least 1.
int nfIndex(std::string_view name);
// The plan's folder that holds the path (the longest); null when none does.
const RootInfo* rootFor(const Plan& plan, std::string_view path);
// The record file's name; n > 1 for a name already taken.
std::string recordName(const Outcome& o, int n);

}  // namespace veq::undo::detail
