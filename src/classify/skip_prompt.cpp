// A launch through a COM class that Windows elevates without the prompt.
#include "base/strings.h"
#include "base/winpath.h"
#include "classify/classify.h"
#include "classify/cmdline.h"
#include "classify/internal.h"
#include "classify/tables.h"
#include "paths/paths.h"

namespace veq::classify {

// Answers only for Windows' own dllhost.exe started with a class id from ElevationCLSIDs;
// otherwise byLauncher carries on with its other tests. The text tests come first and the
// signature check last, so a signature is asked for only when the class id is a listed one.
std::optional<Verdict> Classifier::bySkipPrompt(std::string_view base, std::string_view launcherBase, location loc,
                                                const std::vector<std::string>& passed, const Ancestor& launcher,
                                                std::string_view w) const {
  if (launcherBase != "dllhost.exe" || loc != locWindows || launcher.CmdLine.empty()) return std::nullopt;
  const std::string folder = folderOf(launcher.Image);
  // The location covers the whole Windows folder, while dllhost.exe belongs in just these two.
  if (!paths::Same(folder, winpath::Join({Env.WinDir, "System32"})) &&
      !paths::Same(folder, winpath::Join({Env.WinDir, "SysWOW64"})))
    return std::nullopt;
  // Upper case like the table's keys; the empty answer for a command line without a class id isn't
  // among them.
  const std::string clsid = surrogateHosts(launcher.CmdLine);
  auto it = ElevationCLSIDs.find(clsid);
  if (it == ElevationCLSIDs.end()) return std::nullopt;
  if (!Verify || !provenance::SignedByMicrosoft(Verify(launcher.Image))) return std::nullopt;
  std::string first = std::string(base) + " was started through " + it->second;
  if (!passed.empty()) first += " (by way of " + str::Join(passed, ", ") + ")";
  first += ", a part of Windows that malware uses to get administrator rights without the prompt (dllhost.exe "
           "/Processid:" +
           clsid + "): nothing you start yourself goes that way";
  return verdict(config::TierCritical, {first, std::string(w)});
}

}  // namespace veq::classify
