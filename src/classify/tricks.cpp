// Admin-prompt bypasses in a process's ancestry, and starts by recorded scheduled tasks.
#include <functional>

#include "base/strings.h"
#include "base/winpath.h"
#include "classify/classify.h"
#include "classify/cmdline.h"
#include "classify/internal.h"
#include "classify/tables.h"
#include "paths/paths.h"

namespace veq::classify {

namespace {

inline constexpr std::string_view kSilentCleanup = "the SilentCleanup task";

// The comparison is exact, so the list and the name must already agree in letter case.
bool inList(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& e : list)
    if (e == name) return true;
  return false;
}

}  // namespace

// An empty name reads as "it", and an empty passed drops the whole "by way of" part. passed is in
// walk order, nearest the process first: for x.exe started by control.exe, itself started by
// sdclt.exe, the text says "through sdclt.exe (by way of control.exe)".
std::string trickWhy(std::string_view name, std::string_view route, const std::vector<std::string>& passed,
                     std::string_view description) {
  std::string r = name.empty() ? "it" : std::string(name);
  r += " got administrator rights without the prompt: it was started through ";
  r += route;
  if (!passed.empty()) r += " (by way of " + str::Join(passed, ", ") + ")";
  r += ", ";
  r += description;
  r += ": nothing you start yourself goes that way";
  return r;
}

// The folder must be System32 or SysWOW64 itself, not one below it, and it is compared before
// Verify is called. Without WinDir or Verify nothing counts as Windows' own.
bool Classifier::windowsOwn(std::string_view path) const {
  if (Env.WinDir.empty() || !Verify || !fullPath(path)) return false;
  const std::string folder = folderOf(path);
  if (!paths::Same(folder, winpath::Join({Env.WinDir, "System32"})) &&
      !paths::Same(folder, winpath::Join({Env.WinDir, "SysWOW64"})))
    return false;
  return provenance::SignedByMicrosoft(Verify(std::string(path)));
}

// Wider than windowsOwn by the Windows folder itself, where explorer.exe lies.
bool Classifier::windowsProgram(std::string_view path) const {
  if (Env.WinDir.empty() || !Verify) return false;
  if (paths::Same(folderOf(path), Env.WinDir)) return provenance::SignedByMicrosoft(Verify(std::string(path)));
  return windowsOwn(path);
}

// The first place with a recorded writer is returned at once and drops the places gathered before
// it. With no writer recorded, the places are joined by "or", as the two of sdclt.exe are.
std::string Classifier::hijackedBy(std::string_view autoElevator) const {
  auto it = AutoElevators.find(std::string(autoElevator));
  std::vector<std::string> places;
  if (it != AutoElevators.end()) {
    for (const auto& id : it->second.Via) {
      const HijackPoint* hp = nullptr;
      for (const auto& p : HijackPoints)
        if (p.ID == id) hp = &p;
      // An id that HijackPoints doesn't list adds no place to the text.
      if (!hp) continue;
      if (Armed) {
        std::string who = Armed(id);
        if (!who.empty()) return "its command was put in " + hp->Where() + " by " + who;
      }
      places.push_back(hp->Where());
    }
  }
  if (!places.empty()) return "a command put in " + str::Join(places, " or ");
  if (autoElevator == "cmstp.exe") return "a Connection Manager profile's setup commands";
  return "a command put in your part of the registry";
}

namespace {

// Windows' SilentCleanup task made to run something else than Disk Cleanup through %windir%.
std::optional<Trick> silentCleanupMark(const Classifier& c, std::string_view name, std::string_view image,
                                       std::string_view cmdline) {
  // The text searched for starts behind the folder %windir% stands for, so it is found whatever
  // that was set to. It is in lower case because the command line is folded first.
  if (cmdline.empty() || str::FoldCase(cmdline).find("\\system32\\cleanmgr.exe /autoclean") == std::string::npos)
    return std::nullopt;
  // Disk Cleanup running from its real place is the task doing its ordinary work.
  if (!image.empty() && paths::Same(image, winpath::Join({c.Env.WinDir, "System32\\cleanmgr.exe"})))
    return std::nullopt;
  std::string desc = "Windows' SilentCleanup task, which runs as administrator for anyone, ran " +
                     std::string(fileName(image)) + " instead of Disk Cleanup (" +
                     std::string(str::TrimSpace(cmdline)) +
                     "): someone set %windir% in your environment to a command of theirs, a way around the "
                     "administrator prompt that only malware takes";
  if (c.Armed) {
    std::string who = c.Armed("windir");
    if (!who.empty()) desc += "; %windir% was set by " + who;
  }
  return Trick{std::string(kSilentCleanup),
               (name.empty() ? std::string("it") : std::string(name)) + " got administrator rights without the prompt: " + desc};
}

// The classifier's own questions of a file, which the helpers below are handed.
struct WindowsFileChecks {
  std::function<bool(std::string_view)> own;      // a file of Windows itself
  std::function<bool(std::string_view)> program;  // a program Windows ships
};

// The auto-elevating program started the child by itself.
bool startsItself(const WindowsFileChecks& w, const AutoElevator& a, std::string_view child) {
  if (!fullPath(child)) return false;
  // The name alone isn't enough: eventvwr.exe starts mmc.exe by itself, but an mmc.exe in a Temp
  // folder fails w.own.
  return inList(a.Starts, baseName(child)) && w.own(child);
}

// The auto-elevating program handed a redirected start on through one of its relays.
bool relayed(const WindowsFileChecks& w, const AutoElevator& a, std::string_view child, std::string_view grandchild) {
  if (!fullPath(child) || !fullPath(grandchild)) return false;
  // A script host counts although Windows may ship it. Otherwise the grandchild decides:
  // sdclt.exe, control.exe, notepad.exe is an ordinary start, while the same chain ending in an
  // unsigned x.exe is a relayed one.
  if (inList(a.Relays, baseName(child)) && w.own(child))
    return ScriptHost(grandchild) || !w.program(grandchild);
  return false;
}

}  // namespace

// Climbs from the process to its starters, nearest first, and returns the first route found. child
// is what the current ancestor started and grandchild what that child started, which lets a relay
// be seen from the auto-elevating program above it. Whether the process is elevated isn't asked
// here; ElevatedByTrick does that first.
std::optional<Trick> Classifier::trickIn(std::string_view image, std::uint32_t pid,
                                         const std::vector<Ancestor>& ancestors) const {
  const std::string name(fileName(image));
  if (CommandLine && pid != 0) {  // a process known only by its image has no command line to ask for
    if (auto t = silentCleanupMark(*this, name, image, CommandLine(pid))) return t;
  }
  std::string child(image);
  std::string grandchild;
  std::vector<std::string> passed;
  for (std::size_t i = 0; i < ancestors.size() && i < 8; ++i) {
    const Ancestor& a = ancestors[i];
    // An ancestor without a full path can't be placed or verified, so the walk ends instead of
    // guessing past it.
    if (!fullPath(a.Image)) return std::nullopt;
    const std::string ab = baseName(a.Image);
    bool surrogate = false;
    if (ab == "dllhost.exe" && windowsOwn(a.Image)) {
      surrogate = true;
      const std::string clsid = surrogateHosts(a.CmdLine);
      if (auto it = ElevationCLSIDs.find(clsid); it != ElevationCLSIDs.end()) {
        return Trick{it->second,
                     trickWhy(name, it->second, passed,
                              "a part of Windows that malware uses to get administrator rights without the prompt "
                              "(dllhost.exe /Processid:" +
                                  clsid + ")")};
      }
    }
    // A surrogate hosting a class not in ElevationCLSIDs skips this table, but the climb goes on
    // above it.
    if (!surrogate) {
      if (auto it = AutoElevators.find(ab); it != AutoElevators.end() && windowsOwn(a.Image)) {
        // Only the judged image can fail here, as later children are ancestors that passed the
        // same test above.
        if (!fullPath(child)) return std::nullopt;
        const WindowsFileChecks w{[this](std::string_view f) { return windowsOwn(f); },
                                  [this](std::string_view f) { return windowsProgram(f); }};
        // An expected start is still a trick when the child only handed on: control.exe is
        // expected of sdclt.exe, but not x.exe under that control.exe.
        if (!startsItself(w, it->second, child) || relayed(w, it->second, child, grandchild)) {
          const std::string route(fileName(a.Image));
          return Trick{route, trickWhy(name, route, passed,
                                       "a part of Windows that runs as administrator without asking you, which "
                                       "malware tricks into starting its own programs (" +
                                           hijackedBy(ab) + ")")};
        }
      }
    }
    // The redirected task may have run an ancestor rather than the process, so each step is
    // checked too. The text still names the judged process.
    if (auto t = silentCleanupMark(*this, name, a.Image, a.CmdLine)) return t;
    passed.push_back(ab);
    // grandchild must take the old child before the next line overwrites it.
    grandchild = std::move(child);
    child = a.Image;
  }
  return std::nullopt;
}

// A missing function or pid 0 means no answer, not a suspicion. The ancestry is read only for a
// process that is elevated.
std::optional<Trick> Classifier::ElevatedByTrick(std::uint32_t pid, std::string_view image) const {
  if (pid == 0 || !Elevated || !Ancestors || !Verify) return std::nullopt;
  if (!Elevated(pid)) return std::nullopt;
  return trickIn(image, pid, Ancestors(pid));
}

std::optional<Verdict> Classifier::byTrick(std::string_view path, std::uint32_t pid, std::string_view w) const {
  auto t = ElevatedByTrick(pid, path);
  if (!t) return std::nullopt;
  Verdict v = verdict(config::TierCritical, {t->Why, std::string(w)});
  v.Evasion = true;
  v.Elevation = t->Route;
  return v;
}

// Climbs through shells of the Windows folder to svchost.exe and asks TaskBorn about the process
// right below it. For svchost.exe, cmd.exe, app.exe that is cmd.exe with its own command line,
// while the verdict names app.exe.
std::optional<Verdict> Classifier::byTask(std::string_view path, std::string_view base, std::uint32_t pid,
                                          std::string_view w) const {
  if (!TaskBorn || !Ancestors || pid == 0) return std::nullopt;
  std::string childImage(path);
  std::string childCmd = CommandLine ? CommandLine(pid) : std::string();
  const std::vector<Ancestor> ancestors = Ancestors(pid);
  for (std::size_t i = 0; i < ancestors.size() && i < 8; ++i) {
    const Ancestor& a = ancestors[i];
    if (!fullPath(a.Image)) return std::nullopt;
    const std::string ab = baseName(a.Image);
    if (ab == "svchost.exe" && windowsOwn(a.Image)) {
      auto text = TaskBorn(childImage, childCmd);
      if (!text) return std::nullopt;
      return verdict(config::TierCritical,
                     {std::string(base) + " was started by a scheduled task that " + *text, std::string(w)});
    }
    // Any other program in between may have started the process for its own reasons, so the task
    // isn't blamed.
    if (!PassingShells.contains(ab) || Env.locate(a.Image, a.PID) != locWindows) return std::nullopt;
    childImage = a.Image;
    childCmd = a.CmdLine;
  }
  return std::nullopt;
}

}  // namespace veq::classify
