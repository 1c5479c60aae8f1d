// The guarded file layer: the only way bait code touches one person's folders. It works only
// inside the person's own folders (the profile and the known folders outside it), takes only plain
// full paths, opens one component at a time below a root handle, never follows a junction or
// symbolic link, leaves alone files with a second name or another owner, makes files only where
// nothing is, never makes the person's Desktop, Documents or Downloads, and deletes through an
// open handle.
//   auto fs = baits::newFS(person);
//   if (auto made = fs.mkdirAll(folder); made.Err) ...
//   auto w = fs.writeNew(path, content);  // w.Created tells whether a file was left behind
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/ntfile.h"
#include "platform/sid.h"

namespace veq::config {
struct UserInfo;
}

namespace veq::baits {

using config::UserInfo;

// ---- fixed errors, tested for through any wrapping by their codes ----

inline constexpr ErrorCode kNotYoursCode = 0xE0000201;
inline constexpr ErrorCode kElsewhereCode = 0xE0000202;
inline constexpr ErrorCode kNotThereCode = 0xE0000203;
// A refusal by Windows to make a file or folder keeps the Windows code in its low 16 bits.
inline constexpr ErrorCode kRefusalMark = 0xE0100000;

// "isn't yours": a file's owner is not among the layer's owners.
Error errNotYours();
// "leads somewhere else (a junction or link)": a link on the way or at the end, or a second name.
Error errElsewhere();
// "isn't there, and VEQ doesn't make your own folders".
Error errNotThere();

// The refusal around an error: the same text, marked so that isRefusal answers true.
Error refusal(const Error& inner);
bool isRefusal(const Error& err);
// The Windows error code an error carries, also through a refusal; 0 for none.
ErrorCode winCode(const Error& err);

// ---- the layer for one person ----

struct fsRoot {
  std::string path;    // cleaned full path
  bool owned = false;  // must exist and belong to the person (a known folder outside the profile)
};

// An open handle with the create result of its open.
using Opened = platform::NtCreateResult;

struct Resolved {
  std::string root;  // the root's path as stored
  bool owned = false;
  std::vector<std::string> parts;
};

struct ParentDir {
  platform::FileHandle dir;
  std::string last;
};

// What a walk down from a root reached: the last folder's handle (invalid on error), the folders
// made on the way, and the error that stopped it.
struct Walked {
  platform::FileHandle handle;
  std::vector<std::string> made;
  std::optional<Error> err;
};

// mkdirAll: the first folder made (empty when none), also when a later step failed.
struct MadeDirs {
  std::string first;
  std::optional<Error> err;
};

// readOwn: no content when the file is bigger than the limit; size is what was found.
struct OwnContent {
  std::optional<std::string> content;
  std::int64_t size = 0;
};

// writeNew: whether the file was made (it stays, with what was written, when err is set too).
struct NewFile {
  bool created = false;
  std::optional<Error> err;
};

using HandleOp = std::function<Status(const platform::FileHandle&)>;

struct bfs {
  std::optional<platform::Sid> sid;
  std::vector<platform::Sid> owners;
  std::vector<fsRoot> roots;
  std::vector<std::string> own;
  // Tests only: runs in openTheirs between the checks and the open for the content.
  std::function<void()> afterChecks;

  Result<bool> exists(std::string_view path) const;
  [[nodiscard]] MadeDirs mkdirAll(std::string_view folder) const;
  Result<OwnContent> readOwn(std::string_view path, std::int64_t limit) const;
  [[nodiscard]] NewFile writeNew(std::string_view path, std::string_view content) const;
  Status rewrite(std::string_view path, std::string_view content) const;
  Status remove(std::string_view path) const;
  bool removeDir(std::string_view path) const;
  bool plainDir(std::string_view path) const;
  void setTimes(std::string_view path, const Time& created, const Time& accessed, const Time& modified) const;
  void ownedBy(std::string_view path) const;
  void indexedLikeFolder(std::string_view path) const;
  Status sacl(std::string_view path, const HandleOp& op) const;
  // A plain folder of the person's opened for a walk beneath it: to list it, read and set its
  // times and (as the system) its owner. openDirAt opens a subfolder by name under an open
  // folder; neither follows a junction or link.
  Result<platform::FileHandle> openDir(std::string_view path) const;
  Result<platform::FileHandle> openDirAt(const platform::FileHandle& dir, std::string_view name) const;
  // setTimes and ownedBy on a handle from openDir or openDirAt.
  void setTimesOn(const platform::FileHandle& h, const Time& created, const Time& accessed, const Time& modified) const;
  void ownedByOn(const platform::FileHandle& h) const;
  Status setTripwire(std::string_view path) const;
  // Whether the file still carries the bait's audit entry; a read-only look.
  Result<bool> hasTripwire(std::string_view path) const;
  Status clearTripwire(std::string_view path) const;

  Result<Opened> open(std::string_view path, std::uint32_t access, std::uint32_t disposition,
                      std::uint32_t options) const;
  Result<platform::FileHandle> openTheirs(std::string_view path, std::uint32_t access) const;
  Result<Resolved> resolve(std::string_view path) const;
  Result<ParentDir> parent(std::string_view path) const;
  Walked dirs(std::string_view root, bool owned, const std::vector<std::string>& parts, bool make) const;
  Result<platform::FileHandle> openRoot(std::string_view root, bool owned) const;
  Status theirs(const platform::FileHandle& h, std::string_view path) const;
  bool ownedByPerson(const platform::FileHandle& h) const;
  bool ownOrAbove(std::string_view path) const;

 private:
  bool restoreMode() const;
};

// The layer for the person; made afresh for every use.
bfs newFS(const UserInfo& person);
// Whether a bait file of the person's still carries its audit entry; false with the error when
// that can't be read (a missing file, a link on the way, no right to read audit entries).
Result<bool> HasTripwire(const UserInfo& person, std::string_view path);

// ---- paths, handles and errors ----

// Whether the path is written plainly in full on a drive letter (else the error says why).
Status winPath(std::string_view path);
// The parts below the folder when the path is the folder (none) or inside it; nullopt otherwise.
std::optional<std::vector<std::string>> below(std::string_view path, std::string_view folder);
// The one open primitive: one name under a folder handle; errors carry Win32 codes.
Result<Opened> ntOpenShare(const platform::FileHandle& folder, std::string_view name, std::uint32_t access,
                           std::uint32_t disposition, std::uint32_t options, std::uint32_t share, bool follow);
// ntOpenShare sharing read, write and delete.
Result<Opened> ntOpen(const platform::FileHandle& folder, std::string_view name, std::uint32_t access,
                      std::uint32_t disposition, std::uint32_t options, bool follow = false);
// Refuses a junction or symbolic link (a name-surrogate reparse point).
Status noRedirect(const platform::FileHandle& h, std::string_view path);
// A folder, or a file with exactly one name.
bool oneName(const platform::FileHandle& h);
// A file that holds data (a cloud placeholder too): not a folder, a link, a pipe or a device.
bool plainFile(const platform::FileHandle& h);
bool sameFile(const platform::FileHandle& a, const platform::FileHandle& b);
std::optional<platform::Sid> owner(const platform::FileHandle& h);
Result<platform::FileAttributeTagInfo> attrs(const platform::FileHandle& h);
std::int64_t fileTime(const Time& t);
Status deleteOnHandle(const platform::FileHandle& h);
// Windows' reopen of an open handle with other access, sharing read, write and delete, never
// following a reparse point.
Result<platform::FileHandle> procReOpenFile(const platform::FileHandle& h, std::uint32_t access);
Status writeAll(const platform::FileHandle& h, std::string_view content);
// The error means Windows refused to make something (not found, access denied, virus, cloud).
bool refusedErrno(const Error& err);
// The error means the file is in use: sharing violation, access denied or lock violation.
bool busy(const Error& err);

}  // namespace veq::baits
