// Confined folder handles: a folder opened once, through which files are named by paths relative
// to it that can never lead out of it (no "..", no absolute part, no link, no other volume
// mounted inside). Also a folder's listing with every entry's facts, a folder's attributes with
// mounted volumes shown as mount points, and a rename within a folder that never replaces.
//   auto root = platform::OpenRootedFolder("C:\\Users\\ann\\Documents");
//   auto f = platform::RootedOpen(*root, "Sub\\report.docx");
//
// Linux stand-in: openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS, RESOLVE_NO_MAGICLINKS and
// RESOLVE_NO_XDEV from the folder's descriptor; the listing reads each entry with statx (birth
// time when the file system gives one, the inode change time as the change time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/ntfile.h"

namespace veq::platform {

// The folder at a full path, opened for listing; a link at the last step is not followed
// (kStopLoopingReparse). Links on the way to it are followed, as CreateFile follows them.
Result<FileHandle> OpenRootedFolder(std::string_view path);

// Relative paths use "\" or "/" between names. Leaving the folder in any way fails with
// kStopLoopingReparse (a link or a mounted volume on the way) or kAccessDenied ("..", an
// absolute path).
// Read-only; never waits on a pipe's writer.
Result<FileHandle> RootedOpen(const FileHandle& folder, std::string_view rel);
Result<FileHandle> RootedOpenFolder(const FileHandle& folder, std::string_view rel);  // a folder
// A new file, write-only, readable by its owner only; kAlreadyExists when anything has the name.
Result<FileHandle> RootedCreate(const FileHandle& folder, std::string_view rel);
Status RootedMkdir(const FileHandle& folder, std::string_view rel);  // owner only; kAlreadyExists
Status RootedLink(const FileHandle& folder, std::string_view from, std::string_view to);  // hard link
Status RootedRemove(const FileHandle& folder, std::string_view rel);  // a file or an empty folder
Status RootedSetTimes(const FileHandle& folder, std::string_view rel, const Time& access, const Time& write);
// A plain file opened for appending, made owner-only when missing. A link, a pipe, a device or
// a file with other names (another's file linked in) at the name is refused with kAccessDenied.
Result<FileHandle> RootedAppend(const FileHandle& folder, std::string_view rel);
// Removes a file, or a folder with everything in it; a link inside goes as itself, never what it
// points to. No error when nothing has the name.
Status RootedRemoveAll(const FileHandle& folder, std::string_view rel);

// What a name is, without following a link at the last step.
struct RootedFacts {
  bool Dir = false;
  bool Regular = false;  // a plain file: no folder, link, pipe, socket or device
  std::int64_t Size = 0;
  Time Mod;
  Time Birth;  // zero when the file system keeps none
  std::uint32_t Attrs = 0;
  std::uint64_t FileIndex = 0;  // as GetFileInformationByHandle gives it (high and low)
};
Result<RootedFacts> RootedLstat(const FileHandle& folder, std::string_view rel);

// FlushFileBuffers: the file's data and facts on the disk.
Status FlushFileBuffers(const FileHandle& file);
// FlushFileBuffers on the volume the file or folder is on: the data and facts of every file
// written on that disk so far, in one pass (Linux stand-in: syncfs).
Status FlushVolumeOf(const FileHandle& any);

// Renames the open file `file`, now named `from` in `folder`, to `to` in the same folder without
// replacing anything (kAlreadyExists when the name is taken). The name must hold that very file
// before and after; a file that another name moved in is put back and kAccessDenied given.
Status RenameNoReplace(const FileHandle& folder, const FileHandle& file, std::string_view from, std::string_view to);

// GetFileInformationByHandleEx(FileIdBothDirectoryInfo) over a whole folder, with the volume
// serial number of the folder's volume (also for a folder seen through a shadow copy).
struct DirIdEntry {
  std::string FileName;
  std::int64_t CreationTime = 0;  // FILETIME ticks; 0 when the file system keeps none
  std::int64_t LastWriteTime = 0;
  std::int64_t ChangeTime = 0;
  std::int64_t EndOfFile = 0;
  std::uint32_t FileAttributes = 0;
  std::uint64_t FileId = 0;
  // Only the entry's own facts were read: what the file layer keeps beside it (a reparse tag,
  // stored attributes, a creation time of its own) waits for FolderEntry.
  bool Partial = false;
};
struct DirIdListing {
  std::uint32_t VolumeSerialNumber = 0;
  std::vector<DirIdEntry> Entries;
  Status Err;  // a listing that broke off keeps the entries read before
  std::shared_ptr<FileHandle> Folder;  // the folder listed, for FolderEntry
};
// The folder at a full path, opened as itself (a link is not followed); "open" errors come back
// as the result's error, "list" errors in Err. `partial` lets an entry leave what FolderEntry
// reads for later (where the folder's listing carries it anyway, it never does).
Result<DirIdListing> ListFolderIds(std::string_view path, bool partial = false);
// One entry of a listed folder, whole.
Result<DirIdEntry> FolderEntry(const FileHandle& folder, std::string_view name);

// GetFileInformationByHandleEx(FileAttributeTagInfo), where a folder that another volume is
// mounted on reads as a reparse point with kTagMountPoint, as Windows shows it.
Result<FileAttributeTagInfo> GetFolderAttributeTagInfo(const FileHandle& h);

}  // namespace veq::platform
