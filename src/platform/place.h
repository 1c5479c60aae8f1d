// Who may change a file where it lies: whether only the administrators (and the system) may
// change it and every folder above it, as the owners and access lists of each show it. A program
// only administrators can replace is the machine's own, whoever runs it.
//   if (auto own = platform::AdminOnlyPlace("Z:\\usr\\bin\\cat"); own && *own) ...
#pragma once

#include <string_view>

#include "base/error.h"

namespace veq::platform {

// True when no account but the local system account, the Administrators group and the installer
// service may change the file at the path or any folder above it: none of them has another
// owner, and no access entry lets anyone else write into it. A folder that only lets others add
// their own files (the sticky bit of the stand-in) does not let them replace what is there.
// Errors: the path does not map to a file (kFileNotFound, kPathNotFound, kBadPathname).
//
// Linux stand-in: the path is followed through its links to the file it names, then the file and
// each folder up to "/" is looked at: an owner other than root, the group's write bit with a group
// other than root's, the others' write bit, a POSIX access-list entry granting write to a user or
// group other than root, or a stored access list granting write to anyone else makes the file
// changeable by a person.
Result<bool> AdminOnlyPlace(std::string_view path);

}  // namespace veq::platform
