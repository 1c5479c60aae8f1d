// The program files and the machine's search path: replacing a program that may be running (a new
// copy written beside it, the old one moved aside and deleted now or at the next restart), the
// install folder's PATH entry, the clean-up of the earlier version that went by "Lurewell", and
// the person at this PC.
//   if (auto s = install::CopyFile(setupExe, paths::InstalledCLI()); !s) ...
//   (void)install::AddToPath(paths::InstallDir());
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace veq::install {

// Copies the file over the destination with the program-file copy (copyInto).
Status CopyFile(std::string_view source, std::string_view dest);
// Deletes the file now, or asks Windows to delete it at the next restart. Reports nothing.
void ScheduleDelete(std::string_view path);

// The folder's entry in the machine's PATH: added at the end when no entry names it, every entry
// naming it removed. Running programs are told only when the value was written.
Status AddToPath(std::string_view folder);
Status RemoveFromPath(std::string_view folder);

// The interactive person of this PC (the account this program runs as when nobody else is
// signed in at the desktop).
Result<config::UserInfo> CurrentUser();

// A hook of the update's apply step: a label for the program files; Windows needs none.
Result<std::string> LabelProgramFiles();

}  // namespace veq::install
