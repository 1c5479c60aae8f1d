// Operations on the protected person's own files and folders that other subsystems call: checking
// a custom bait path, holding a folder while its audit rules change, writing and removing export
// files, removing a folder tree of the system's, the person's Downloads folder, reading small
// files of the person's, and listing a folder through an open handle. All but the listing work
// through the guarded file layer (guarded.h) for the person given.
//   auto path = baits::CustomPath(wanted, cfg.User);
//   auto st = baits::OnHeldDir(folder, [](std::string_view p) { return winsec::SetClientAudit(p); }, person);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ntfile.h"
#include "safefile/safefile.h"

namespace veq::config {
struct UserInfo;
}

namespace veq::baits {

using config::UserInfo;

// The path to plant a custom bait at (cleaned, in long form), or why it can't be a bait.
Result<std::string> CustomPath(std::string_view path, const UserInfo& person);

// A held folder: while it lives nobody can rename, move or delete the folder (its contents can
// still be read and written). Calling it, or destroying it, releases the hold.
class DirHold {
 public:
  DirHold() = default;
  explicit DirHold(platform::FileHandle h) : h_(std::move(h)) {}
  void operator()() { h_.Close(); }
  bool held() const { return h_.Valid(); }

 private:
  platform::FileHandle h_;
};
Result<DirHold> HoldDir(std::string_view folder, const UserInfo& person);
// Runs op with the folder's path while the folder is held; a folder that can't be held answers
// that error and op does not run.
Status OnHeldDir(std::string_view folder, const std::function<Status(std::string_view)>& op, const UserInfo& person);

// A new file of the person's with the content (the guarded layer's writeNew). A file that was
// made but not fully written stays; the caller takes it away with RemoveFile.
Status WriteNewFile(std::string_view path, std::string_view content, const UserInfo& person);
void RemoveFile(std::string_view path, const UserInfo& person);

// Removes a folder and everything in it; links inside are deleted as themselves. existed is
// false (with no error) when the folder isn't there; err lists every entry that stayed.
struct TreeRemoval {
  bool existed = false;
  std::optional<Error> err;
};
TreeRemoval RemoveTreeFor(std::string_view folder, const UserInfo& person);
void RemoveDirFor(std::string_view folder, const UserInfo& person);

// The person's Downloads folder: the saved one when it lies inside the profile, else the
// profile's "Downloads"; empty when the machine knows no profile for the person.
std::string Downloads(const UserInfo& person);

// Reads at most limit bytes of a file of the person's (a longer file is cut without error), as
// the service: no link is followed and the file must be the person's own.
Result<std::string> ReadUserFile(std::string_view path, std::int64_t limit, const UserInfo& person);
// The file of the person's opened for reading through the guarded layer.
Result<platform::FileHandle> OpenUserFile(std::string_view path, const UserInfo& person);

// The safe open of a file that a caught program touched (safefile::OpenRead).
Result<safefile::OpenFile> OpenCaughtFile(std::string_view path);

// A listed entry that is a plain folder: a directory, no reparse point, no device; false for no
// entry.
bool PlainDir(const platform::DirEntryInfo* info);

// One entry of a folder listed through its handle.
struct dirEntry {
  std::string name;
  std::uint32_t attrs = 0;
};
// The entries of a folder opened for listing, without "." and "..".
Result<std::vector<dirEntry>> listDir(const platform::FileHandle& folder);
// The entries of the folder at the path, in name order, when it is reached without a link
// anywhere on the path: the system never lists what a folder swapped for a link leads to (another
// account's private folders, say).
Result<std::vector<dirEntry>> listNoLinks(std::string_view folder);

}  // namespace veq::baits
