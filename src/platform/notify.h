// Change notification: RegNotifyChangeKeyValue on a key's whole subtree, and ReadDirectoryChangesW
// on a folder tree.
//   auto n = platform::RegSubtreeNotify::Open("HKLM\\SOFTWARE\\Policies");
//   (*n)->Arm();  if (auto hit = (*n)->Wait(1000); hit && *hit) reread();
//
// Linux stand-ins. Registry: a model over the registry model's hive files; it fires when a key or
// value under the subtree is made, deleted or set (its name or its last-set changes), not on other
// writes to the hive; a change that bypasses the registry layer is not seen; a wait reads the
// registry only after a hive file was written, so waiting while nothing is written costs nothing.
// Folders: real inotify, one watch per folder of the tree, folders made later are watched as they
// appear (their files met then are reported as added); a queue overflow gives the 0-byte read;
// Cancel ends a blocked read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

inline constexpr ErrorCode kOperationAborted = 995;

class RegSubtreeNotify {
 public:
  // RegOpenKeyEx for KEY_NOTIFY and an auto-reset event. kFileNotFound when the key is missing.
  static Result<std::unique_ptr<RegSubtreeNotify>> Open(std::string_view key);
  virtual ~RegSubtreeNotify() = default;
  // RegNotifyChangeKeyValue, whole subtree, names and last-set, asynchronous: the event is set at
  // the first change after this call.
  virtual Status Arm() = 0;
  // Waits on the event: true when it was set (and so reset), false when the time ran out;
  // kOperationAborted after Cancel.
  virtual Result<bool> Wait(std::uint32_t ms) = 0;
  // Sets a second event the waits also wait on, for good: any thread; a wait under way returns.
  virtual void Cancel() = 0;
};

// FILE_NOTIFY_INFORMATION actions.
inline constexpr std::uint32_t kFileActionAdded = 1;
inline constexpr std::uint32_t kFileActionRemoved = 2;
inline constexpr std::uint32_t kFileActionModified = 3;
inline constexpr std::uint32_t kFileActionRenamedOld = 4;
inline constexpr std::uint32_t kFileActionRenamedNew = 5;

class DirChanges {
 public:
  // CreateFile with FILE_LIST_DIRECTORY and backup semantics on an existing folder.
  static Result<std::unique_ptr<DirChanges>> Open(std::string_view folder);
  virtual ~DirChanges() = default;
  // ReadDirectoryChangesW, synchronous, whole subtree, file names, size and last write: records of
  // FILE_NOTIFY_INFORMATION (next offset, action, name length in bytes, UTF-16LE name relative to
  // the folder) in the buffer; the bytes filled, 0 when changes were lost. kOperationAborted after
  // Cancel.
  virtual Result<std::uint32_t> Read(std::span<char> buffer) = 0;
  // CancelIoEx: any thread; the blocked read returns.
  virtual void Cancel() = 0;
};

// MoveFileEx flags.
inline constexpr std::uint32_t kMoveReplaceExisting = 0x1;
inline constexpr std::uint32_t kMoveCopyAllowed = 0x2;
inline constexpr std::uint32_t kMoveDelayUntilReboot = 0x4;

// MoveFileEx. With kMoveDelayUntilReboot the move (or, with an empty `to`, the delete) is added to
// the machine's list of pending renames and nothing moves now; it needs an elevated caller.
// Linux stand-in: rename and copy are real; the pending list is the registry model's
// "PendingFileRenameOperations" value of the Session Manager key, which nothing carries out.
Status MoveFileEx(std::string_view from, std::string_view to, std::uint32_t flags);

}  // namespace veq::platform
