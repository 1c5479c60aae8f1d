// Shortcuts and the shell's known folders: a .lnk file made as IShellLinkW and IPersistFile make
// it (on Windows through COM on a thread of its own, in the single-threaded apartment), and
// SHGetKnownFolderPath for the folders the system puts shortcuts in.
//   auto programs = KnownFolderPath(KnownFolder::CommonPrograms);
//   CreateShortcut(*programs + "\\Vequell.lnk", {.Target = exe, .WorkingDir = dir, .Description = "..."});
//
// Linux stand-in: the file is written in the published Shell Link format (header, LinkInfo with
// the target's local path, the description, working folder and arguments as Unicode strings);
// known folders come from the machine's shell-folder values with Windows' defaults.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

struct ShellLink {
  std::string Target;      // SetPath
  std::string Arguments;   // SetArguments; may be empty
  std::string WorkingDir;  // SetWorkingDirectory
  std::string Description; // SetDescription
};

// Saves the shortcut at `linkPath` (replacing a file there). The folder must exist
// (kPathNotFound otherwise).
Status CreateShortcut(std::string_view linkPath, const ShellLink& link);

enum class KnownFolder {
  CommonPrograms,  // FOLDERID_CommonPrograms: the all-users Start menu's Programs folder
};
// The folder's path as the shell gives it (may be empty when the machine's value is empty).
Result<std::string> KnownFolderPath(KnownFolder folder);

}  // namespace veq::platform
