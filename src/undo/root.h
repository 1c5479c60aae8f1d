// The person's folders as a restore may touch them: the check of a folder (no junction or link,
// owned by the person when it is not the profile itself, its identity), its confined opening, and
// the small file operations a restore needs beyond plain reads and writes.
//   auto id = undo::checkRoot(path, sid, moved);
//   auto folder = undo::openRoot(path, *id, moved, sid);  // never anything but that folder
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::undo {

// The folder's identity (24 hex digits: volume serial, file index high and low), or why VEQ does
// not restore there.
Result<std::string> checkRoot(std::string_view folder, std::string_view sid, bool moved);
// A confined handle on the folder, which must still be the folder with that identity.
Result<platform::FileHandle> openRoot(std::string_view folder, std::string_view id, bool moved, std::string_view sid);
Result<std::string> handleID(const platform::FileHandle& h);
// Whether the object is owned by that SID; any failure is false.
bool ownedBy(const platform::FileHandle& h, std::string_view sid);
// Renames the open file, now `from` in the open folder, to `to` there, never replacing; the
// platform's already-exists error when `to` is taken.
Status renameExcl(const platform::FileHandle& folder, const platform::FileHandle& file, std::string_view from,
                  std::string_view to);
// Puts read-only, hidden, archive and not-content-indexed back; nothing else.
Status setAttrs(const platform::FileHandle& file, std::uint32_t attrs);
inline constexpr std::uint32_t kRestoredAttrs = 0x2023;
struct DiskFree {
  std::int64_t Free = 0;  // available to the caller
  std::int64_t Total = 0;
};
Result<DiskFree> diskFree(std::string_view path);
// Gives the new file or folder the security of the same in the copy: its owner, group and access
// list (who may read it). When that can't be copied, the person at least owns it.
void sameAs(const platform::FileHandle& made, const platform::FileHandle& inCopy, std::string_view sid);
void enablePrivilege(std::string_view name);
// Whether the error means another program holds the file (sharing or lock violation, access denied).
bool inUse(const Error& err);

}  // namespace veq::undo
