// The install package's inner pieces shared by its files and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "install/options.h"

namespace veq::install {

// Reads the next bytes into the buffer: how many (0 at the end), or the error.
using Reader = std::function<Result<std::size_t>(std::span<char> buf)>;
// A reader over bytes in memory.
Reader bytesReader(std::string_view bytes);

// The program-file copy: the bytes go to D.new, which is flushed and closed, the D.old* files
// of earlier copies are deleted, D is moved aside to D.old-<ns> and D.new moved in; the aside
// copy is deleted at once or at the next restart. D is never left missing: when the last move
// fails the aside copy is moved back.
struct CopyOps {
  std::function<Status(std::string_view from, std::string_view to)> rename;  // none: the platform's
};
Status copyInto(const Reader& read, std::string_view dest, const CopyOps& ops = {});

// The PATH edit of AddToPath and RemoveFromPath.
Status editPath(std::string_view folder, bool add);
// Tells running programs that the machine's environment changed.
void broadcastEnvChange();

// Removes the earlier version's tasks and program folder: what was removed, in words. Never fails.
std::string migrateLegacy();

// The failures joined, one per line (the first one's code kept); none when there are none.
Status joinErrors(const std::vector<Error>& errs);

// ---- the companion app ----

// The app is installed and wanted, so it asks about what the tour leaves it.
bool appAsks();
// The "Installing the VEQ app" step: the app beside the running setup, checked and copied in.
Result<std::string> installApp(std::string_view source, std::string_view version);
// The file's bytes once they are the maker's app of this release.
Result<std::string> checkedApp(std::string_view path, std::string_view version);
// The expected digest for an architecture from the build's app digests, lower case, or "".
std::string expectedApp(std::string_view arch);
// The app is in place: the off switch goes and its shortcut is made once.
Status appInPlace();
// The off switch is written, the app closed and moved away, and its shortcut removed.
Status leaveAppOut();
// Asks the apps' icons to quit, then ends every running copy of the app but the spared one.
void closeApp();
void quitTrays();
std::string processSID(std::uint32_t pid);
Result<std::string> removeAppData();
// Whether the person's browser data of the app was there, and the error of removing it.
struct ProfileRemoval {
  bool existed = false;
  std::optional<Error> err;
};
ProfileRemoval removeWebViewProfile(const config::UserInfo& person);
std::vector<config::UserInfo> localAppDataUsers();
// The path is the installed app, or one of its moved-aside copies.
bool isApp(std::string_view path);

// The words of the tour items, and the sentence that the extras stay off.
std::string tourWords(const std::vector<std::string>& items);
std::string stayOff(const std::vector<std::string>& items);

// The spared app: pid and creation time as taken from the process, and its user's SID.
struct Spared {
  std::uint32_t PID = 0;
  std::int64_t CreateTime = 0;
  std::string SID;
};
std::optional<Spared> sparedApp();
void setSparedForTesting(std::optional<Spared> s);

// ---- the install list ----

struct Neighbours;
// The settings step: the stored settings with the options applied, saved with the secrets.
struct SavedSettings {
  config::Config cfg;
  config::Secrets secrets;
  std::string detail;
};
Result<SavedSettings> saveSettings(const Options& opts, const config::UserInfo& person, bool moved,
                                   const Neighbours& n);
// Moves a file that can't be read out of the way: "<path>.damaged-<UTC time>"; the new name.
Result<std::string> setAside(std::string_view path);

}  // namespace veq::install
