// The companion desktop app (rod-uda.exe) as the install sees it: putting a checked copy in place,
// the off switch that keeps it out, closing its running copies (sparing the one that asked for an
// uninstall), its Installed-apps entry, Start-menu shortcuts and notification name, and the steps
// of the install and the uninstall that do this.
//   for (auto& s : install::appSteps(opts.Version)) steps.push_back(std::move(s));
//   if (install::AppWanted()) ...                  // no off switch in the install folder
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/options.h"

namespace veq::install {

// True unless the off switch rod-uda.off is in the install folder.
bool AppWanted();
// Puts an app file that was verified already in place (updates) and switches the app on.
Status InstallApp(std::string_view path);
// Remembers the app copy that started this process (the uninstall's --from-app), so that it is not
// closed and its own data is left for it to go with; true when the parent is the installed app.
bool SpareCallingApp();

// The entries of the installed system under Installed apps, in the Start menu and for its
// notifications: made afresh, refreshed for a new version (a shortcut the person removed stays
// removed), or taken away.
Status RegisterApp(std::string_view version);
Status RefreshApp(std::string_view version);
Status UnregisterApp();

// "Installing the VEQ app" and "Adding VEQ to Installed apps and the Start menu", for the
// version being installed.
std::vector<Step> appSteps(std::string_view version);
// "Removing VEQ from Installed apps and the Start menu" and "Removing the VEQ app's browser data".
std::vector<Step> appUninstallSteps();

// The work of the "Optional extras" step once the what's-new list is marked: leaves the extras
// to the app's tour, or says that they stay off.
Result<std::string> leaveTour(const std::vector<std::string>& items);

}  // namespace veq::install
