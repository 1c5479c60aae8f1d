// A program file written for one run and started from the handle that holds it: an exclusive
// create that never follows a link, whether the file lies on a network share, the tokens a copy
// is started with, and CreateProcess of the very file behind an open handle.
//   auto f = CreateFileNew(path, kFileWriteData | kDelete);   // fails when the name exists
//   auto held = CreateFileExisting(path, kFileReadData | kDelete, kFileShareRead, kFileFlagOpenReparsePoint);
//   auto pi = CreateProcessFromFile(&token, *held, cmdline, si);
//
// Linux stand-in: the create is open(O_CREAT | O_EXCL | O_NOFOLLOW) with the mode of a program
// (0755); a network share is a file system of the NFS or SMB kinds, or a drive of the remote type;
// the start is execveat(fd, "", AT_EMPTY_PATH), so no name is looked up between the check and the
// start. A token for the caller's own account that is not elevated (a filtered one) starts the
// program with every capability dropped, at medium integrity in the token model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ntfile.h"
#include "platform/process.h"
#include "platform/wts.h"

namespace veq::platform {

// GetTempPath without the trailing separator: TMP, else TEMP, else the Windows folder's Temp.
// Linux stand-in: the machine's C:\Windows\Temp is made root's and sticky (mode 1777) when it is
// used, so that nobody can rename away another account's file there.
Result<std::string> GetTempPath();

// CreateFile(CREATE_NEW) with no sharing and normal attributes, links never followed: an existing
// name (a link included) fails with codes::kFileExists. Access as ntfile.h counts it.
Result<FileHandle> CreateFileNew(std::string_view path, std::uint32_t access);

// Whether the file behind the handle lies on a network share.
Result<bool> OnNetworkShare(const FileHandle& h);

// OpenProcessToken of another process, duplicated into a primary token.
Result<UserToken> DuplicateProcessToken(const ProcessHandle& h);

// CreateRestrictedToken(LUA_TOKEN) of this process with the medium integrity label: the caller's
// account without its administrator rights.
Result<UserToken> FilteredOwnToken();

// CreateProcessAsUser of the file behind `image` (token null: as the caller), CREATE_NO_WINDOW,
// no handles inherited, the caller's environment and folder. `commandLine` names the program
// first, as Windows quotes it.
Result<ProcessInformation> CreateProcessFromFile(const UserToken* token, const FileHandle& image,
                                                 const std::string& commandLine);

}  // namespace veq::platform
