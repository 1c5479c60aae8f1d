// Where the system keeps its program files and data, and how Windows paths are compared.
//   if (paths::Under(image, paths::InstallDir())) ...
//   std::map<std::string, Bait> byKey; byKey[paths::Key(p)] = ...;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::paths {

// The install folder: the machine's 64-bit program files folder + "\\Tessivar".
std::string InstallDir();
std::string InstalledCLI();      // veq.exe
std::string InstalledService();  // tevsvc.exe, the copy that runs as the service
std::string InstalledApp();      // rod-uda.exe, the companion desktop app
std::string AppOffFile();        // rod-uda.off: while it exists the companion app is not wanted
std::string MinerPoolsFile();    // miner-pools.txt, the miner trap's list of mining pools

// The data folder: the machine's ProgramData + "\\Tessivar".
std::string DataDir();
std::string ConfigFile();         // config.json
std::string StateFile();          // state.json (with .bak and damaged copies beside it)
std::string SecretsFile();        // secrets.json
std::string AlertsDir();          // alerts
std::string EvidenceDir();        // evidence
std::string LogFile();            // service.log (and service.log.1)
std::string TestFile();           // pending-test.json
std::string TestPhoneFile();      // test-phone.json
std::string ClipboardTestFile();  // clipboard-test.json
std::string AppDir();             // app
// app\shown-<session>-<id>: one launch of the companion app in a session.
std::string AppShownFile(std::uint32_t session, std::string_view id);
std::string AppWelcomedFile();    // app\welcomed
std::string TourFile();           // welcome-tour.json
std::string WhatsNewFile();       // whats-new.json
std::string PublicDir();          // public: readable by unprivileged programs
std::string PublicStatusFile();   // public\status.json

// The lexically cleaned path in Unicode lower case; "." for an empty path.
std::string Clean(std::string_view path);
// Equal Clean forms.
bool Same(std::string_view a, std::string_view b);
// True when the path lies inside the folder (never the folder itself); false for an empty folder.
bool Under(std::string_view path, std::string_view folder);
// The key under which maps store a path: Clean of Long.
std::string Key(std::string_view path);
// Nothing when Windows accepts the name as a file name, else an error saying why.
Status WinName(std::string_view name);
// True inside a drive's recycle bin (X:\$Recycle.Bin\...).
bool InRecycleBin(std::string_view path);
// The long form of a path with 8.3 short names, or the path unchanged; waits at most 1 s.
std::string Long(std::string_view path);
// Opens the file for reading only when it is an ordinary file.
Result<platform::FileHandle> OpenRegular(std::string_view path);

// What WhereIs found: gone (found false, no error), found but unreadable (found true, error),
// couldn't check (found false, error).
struct Where {
  std::string path;
  bool found = false;
  std::optional<Error> err;
};
// The current path of the file with this 24-digit file ID, on the drive of `onDrive`.
Where WhereIs(std::string_view fileId, std::string_view onDrive);

}  // namespace veq::paths
