// The claim of the data folder: before the service reads anything in it, and at install, the
// folder is kept only when it is a real folder of a trusted owner (then owned by the
// Administrators group); anything else at its place (a link, a file, a folder a standard user
// made) is moved aside unread and a new, private folder is made. Then its access lists are set.
//   if (auto s = config::LockDataDir(); !s) log->Printf("restricting the data folder: {}", s.error());
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timex.h"

namespace veq::config {

// The data folder's access list: protected, full access for Local System and Administrators,
// inherited by every file and folder below.
inline constexpr std::string_view kDataDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The public folder's: as the data folder's, plus read and execute for the built-in Users.
inline constexpr std::string_view kPublicDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Claims the data folder, makes its alerts folder, and sets the access lists of it and of its
// public folder.
Status LockDataDir();

// The folders earlier claims moved aside (the data folder's path + ".moved-aside-" + a stamp),
// sorted by name, which is oldest first; empty also when they can't be listed.
std::vector<std::string> MovedAside();

}  // namespace veq::config
