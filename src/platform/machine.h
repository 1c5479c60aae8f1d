// The machine the system runs on. On Windows this is the real machine; the Linux implementation
// keeps a stand-in Windows machine under one folder, the machine root, where drive C: is
// <root>/drive_c and host paths outside the root show as drive Z:.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

// The machine root's host folder: $VEQ_MACHINE_ROOT, else /var/lib/veq/machine for root and
// ~/.local/share/veq/machine for others. Created with the default image on first use.
std::string MachineRoot();
// Creates the default image in the machine root when it is not there yet. Safe to call often.
Status EnsureMachine();
// Forgets what this process cached about the machine root (tests switch roots).
void ResetMachineCache();

// Maps a Windows path ("C:\\Users\\alex", "\\\\?\\C:\\x", "\\\\.\\C:\\x", "Z:\\usr\\bin") to its host path.
// A shadow copy's device path ("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\x") maps into its
// snapshot folder <root>/shadows/3.
// Components that exist are matched without regard to case, as Windows would.
// Errors: kBadPathname for paths that are not absolute drive paths, kPathNotFound for drives
// that do not exist.
Result<std::string> HostPath(std::string_view winPath);
// The Windows path of a host path: under <root>/drive_c → "C:\\...", under a snapshot folder its
// shadow copy's device path, anything else "Z:\\...".
std::string WinPathOf(std::string_view hostPath);

// The machine's computer name (NetBIOS form, upper case).
std::string ComputerName();

}  // namespace veq::platform
