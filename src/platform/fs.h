// The system's own files: settings, state, logs, alerts. Files a suspicious program may control
// are opened through the link-safe layer instead, never with these functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"

namespace veq::platform {

struct FileInfo {
  bool isDir = false;
  bool isLink = false;  // a symbolic link or junction (Lstat only)
  std::uint64_t size = 0;
  Time modified;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
  std::uint64_t size = 0;
  Time modified;  // in UTC: a listing converts no times
};

// Errors carry Win32 codes: kFileNotFound, kPathNotFound, kAccessDenied, kAlreadyExists, ...
Result<std::string> ReadFile(std::string_view path);
// Creates or truncates the file and writes all bytes (no atomicity).
Status WriteFile(std::string_view path, std::string_view data);
Status AppendFile(std::string_view path, std::string_view data);

struct AtomicOptions {
  // The temporary file is created readable by its owner only, from its creation on.
  bool ownerOnly = false;
  // Called once the data is flushed, right before the rename; an error from it removes the
  // temporary file, leaves the target unchanged and is returned.
  std::function<Status()> beforeRename = nullptr;
};
// Atomic replace: creates the folder and its parents, writes a new temporary file named
// "." + base name + "." + random number + ".tmp" in the same folder (created exclusively and held
// open without delete sharing until it has its name), flushes it to disk, renames it over the
// target and flushes the folder, so that the rename outlives a power loss. On failure the
// temporary file is removed and the target is unchanged (a failed folder flush is reported after
// the rename). Each write first removes the folder's stale temporary files.
Status WriteFileAtomic(std::string_view path, std::string_view data, AtomicOptions opts = {});
// Removes the folder's temporary files of atomic writes that no writer holds open any more (left
// by a writer that died, however recently); returns how many went. Atomic writes do this for
// their folder; the service also calls it at its start.
std::size_t RemoveStaleTemporaries(std::string_view folder);

Status MkdirAll(std::string_view path);
Status Mkdir(std::string_view path);  // kAlreadyExists when present
// kFileNotFound when absent; kAccessDenied for the image file of a running program, as on Windows.
Status RemoveFile(std::string_view path);
Status RemoveAll(std::string_view path);   // no error when absent
Status Rename(std::string_view from, std::string_view to);  // replaces a file at `to`
Status CopyFile(std::string_view from, std::string_view to);
bool Exists(std::string_view path);
Result<FileInfo> Stat(std::string_view path);   // follows links
Result<FileInfo> Lstat(std::string_view path);  // does not follow a link at the last step
// Names in the folder, sorted by name, with what the entry itself is (a link is not followed).
Result<std::vector<DirEntry>> ReadDir(std::string_view path);
// Test and demo support: a symbolic link (stands for both symbolic links and junctions).
Status CreateSymlink(std::string_view target, std::string_view link);
// Restricts a file or folder to its owner (stand-in for a private access list).
Status SetOwnerOnly(std::string_view path);

}  // namespace veq::platform
