// Location, launcher and script rules.
#include <cctype>

#include "base/codec.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "classify/classify.h"
#include "classify/cmdline.h"
#include "classify/internal.h"
#include "classify/tables.h"
#include "paths/paths.h"

namespace veq::classify {

namespace {

// The fragments in ShimFolders are lower case, hence the folding; they may sit anywhere in the
// path, whatever the drive.
bool shim(std::string_view path) {
  std::string p = str::FoldCase(path);
  for (const auto& f : ShimFolders)
    if (p.find(f) != std::string::npos) return true;
  return false;
}

// Absolute as a script argument: a drive letter, ":" and a separator, or two leading backslashes.
bool absoluteArg(std::string_view a) {
  if (a.size() >= 3 && std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':' && (a[2] == '\\' || a[2] == '/'))
    return true;
  return a.starts_with("\\\\");
}

}  // namespace

// Judges by place and signature alone. The place sets how severe a missing signature is: critical
// in a writable folder, a warning in Program Files. A null sig means the check hasn't been made,
// and w holds the signature in words for the second reason.
Verdict Classifier::byLocation(std::string_view path, std::string_view base, std::uint32_t pid, location loc,
                               const Sig* sig, std::string_view w) const {
  const std::string ws(w);
  if (loc == locWindows) {
    if (msSigned(sig)) {
      // A Microsoft-signed program is merely informational if it is a preview host or UserSession
      // answers no for its pid. Without a UserSession function only the preview hosts get that
      // answer; the others get the warning below.
      if (PreviewHosts.contains(std::string(base)) || (UserSession && !UserSession(pid)))
        return verdict(config::TierInfo, {"Windows component", ws});
      return verdict(config::TierWarn,
                     {std::string(base) +
                          " (part of Windows) has no reason to read app data: fine if you were copying or opening these "
                          "files yourself, but malware also hides inside Windows programs",
                      ws});
    }
    if (valid(sig)) return verdict(config::TierWarn, {"program inside the Windows folder that isn't from Microsoft", ws});
    // Must stay ahead of the critical verdict, which claims the file is unsigned and so needs a
    // check that was actually completed.
    if (!sig || notItsDoing(sig)) return verdict(config::TierWarn, {"program inside the Windows folder", ws});
    return verdict(config::TierCritical, {"unsigned program inside the Windows folder (" + folderOf(path) +
                                              "): everything Windows ships is signed",
                                          ws});
  }
  if (loc == locProgramFiles) {
    if (valid(sig)) return verdict(config::TierInfo, {"installed program (Program Files)", ws});
    return verdict(config::TierWarn, {"unsigned program in Program Files", ws});
  }
  if (valid(sig)) return verdict(config::TierWarn, {"signed program running from a user-writable folder", ws});
  return verdict(config::TierCritical,
                 {"unsigned program running from a user-writable folder (" + folderOf(path) + "): typical of stealers",
                  ws});
}

// Walks the launchers in the order Ancestors gives them and steps over programs that merely hand a
// start on, until one settles the matter. If findstr.exe was started by System32's cmd.exe, and
// that by an unsigned game.exe in Downloads, cmd.exe goes into passed and game.exe is judged,
// named as "game.exe (through cmd.exe)". An empty result means the chain gave no verdict.
std::optional<Verdict> Classifier::byLauncher(std::string_view base, std::uint32_t pid, std::string_view w,
                                              const Bait& bait) const {
  if (!Ancestors || !Verify) return std::nullopt;
  const std::vector<Ancestor> launchers = Ancestors(pid);
  std::vector<std::string> passed;
  // The process itself and the running, signed runtimes passed on the way; scriptLauncher reads
  // their command lines.
  std::vector<std::uint32_t> pids{pid};
  for (const auto& l : launchers) {
    // Without a full path the launcher can't be placed, so the walk ends here.
    if (!fullPath(l.Image)) return std::nullopt;
    const std::string lb = baseName(l.Image);
    const location loc = Env.locate(l.Image, l.PID);
    // Asked before passesOn because dllhost.exe hands nothing on: the walk would end in
    // judgeLauncher, which has no verdict for programs in the Windows folder.
    if (auto v = bySkipPrompt(base, lb, loc, passed, l, w)) return v;
    // The name alone doesn't count. A file that fails windowsOwn goes on to the ordinary tests
    // below.
    if (AutoElevators.contains(lb) && windowsOwn(l.Image)) {
      const std::string name(fileName(l.Image));
      Verdict v = verdict(config::TierCritical,
                          {trickWhy(base, name, passed,
                                    "a part of Windows that runs as administrator without asking you, which malware "
                                    "tricks into starting its own programs (" +
                                        hijackedBy(lb) + ")"),
                           std::string(w)});
      v.Evasion = true;
      v.Elevation = name;
      return v;
    }
    auto [hands, sig] = passesOn(l.Image, lb, loc);
    if (hands) {
      // Only a runtime comes back with a signature, so shells and shims add no pid. An exited
      // launcher is left out because Windows may have given its pid to another process.
      if (sig && !l.Exited) pids.push_back(l.PID);
      // Up to four programs are stepped over; a fifth that hands on ends the walk without a
      // verdict.
      if (passed.size() >= 4) return std::nullopt;
      passed.push_back(lb);
      continue;
    }
    return judgeLauncher(base, loc, sig ? &*sig : nullptr, passed, l, pids, bait, w);
  }
  return std::nullopt;
}

Classifier::HandsOn Classifier::passesOn(std::string_view path, std::string_view base,
                                                         location loc) const {
  const std::string b(base);
  if ((PassingShells.contains(b) && (loc == locWindows || loc == locProgramFiles)) || shim(path) ||
      (AutoElevators.contains(b) && loc == locWindows))
    return {true, std::nullopt};
  if (!Runtimes.contains(b)) return {false, std::nullopt};
  if (!Verify) return {false, std::nullopt};
  Sig s = Verify(std::string(path));
  bool ok = s.Valid;
  return {ok, std::move(s)};
}

// Passing pid 0 keeps locate clear of its special answer for pid 4.
bool Classifier::PassesOn(std::string_view path) const {
  if (path.empty() || !Verify) return false;
  return passesOn(path, baseName(path), Env.locate(path, 0)).hands;
}

// Gives a critical verdict when the launcher lies in a writable place, isn't the stub of a Python
// script, has no valid signature and is covered by no ignore rule. The place is tested first
// because it needs neither command lines nor a signature check.
std::optional<Verdict> Classifier::judgeLauncher(std::string_view base, location loc, const Sig* sig,
                                                 const std::vector<std::string>& passed, const Ancestor& launcher,
                                                 const std::vector<std::uint32_t>& pids, const Bait& bait,
                                                 std::string_view w) const {
  if (loc != locWritable) return std::nullopt;
  if (scriptLauncher(launcher.Image, pids)) return std::nullopt;
  // Declared out here because sig points at it until the end of the method.
  Sig checked;
  if (!sig) {
    if (!Verify) return std::nullopt;
    checked = Verify(launcher.Image);
    sig = &checked;
  }
  if (sig->Valid) return std::nullopt;
  for (const auto& rule : Ignore) {
    // An exited launcher is asked about as pid 0, so a rule's command line isn't compared with
    // that of a process that reused the number. Since the signature isn't valid at this point, a
    // rule that names a signer can't match.
    if (ruleMatches(launcher.Image, launcher.Exited ? 0 : launcher.PID, bait.ID, sig->Signer, sig->Valid, rule))
      return std::nullopt;
  }
  std::string kind;
  // The first case that fits picks the words, so a signature that is present but not valid is
  // reported as such even if Unknown is set too.
  if (sig->Signed) {
    kind = "a program whose signature doesn't check out";
  } else if (sig->Unknown) {
    kind = "a program whose signature VEQ couldn't check in time";
  } else if (launcher.Exited && sig->Error.starts_with("not checked: ")) {
    kind = "a program VEQ couldn't check any more (taken as unsigned)";
  } else {
    kind = "an unsigned program";
  }
  const std::string file(fileName(launcher.Image));
  std::string name = file;
  if (!passed.empty()) name += " (through " + str::Join(passed, ", ") + ")";
  if (launcher.Exited) name += ", which has exited";
  return verdict(config::TierCritical,
                 {std::string(base) + " was started by " + name + ", " + kind + " in " + userFolder(launcher.Image) +
                      " (" + folderOf(launcher.Image) + "): typical of stealers disguised as games, movie apps and tools",
                  std::string(w), file + ": " + sig->String()});
}

// Recognises the small .exe files that Python packages install to start their scripts. For
// "C:\py\Scripts\pip.exe", one of the pids must be a Python running that same file, or
// "pip-script.py" or "pip-script.pyw" from the same folder.
bool Classifier::scriptLauncher(std::string_view launcherImage, const std::vector<std::uint32_t>& pids) const {
  if (!CommandLine) return false;
  std::string stem = baseName(launcherImage);
  if (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
  const std::string folder = folderOf(launcherImage);
  for (std::uint32_t p : pids) {
    auto args = codec::SplitCommandLine(CommandLine(p));
    if (args.empty() || !PythonExes.contains(baseName(args[0]))) continue;
    std::string script = pythonScript(std::vector<std::string>(args.begin() + 1, args.end()));
    if (script.empty()) continue;
    if (paths::Same(script, launcherImage)) return true;
    const std::string sb = baseName(script);
    if (paths::Same(folderOf(script), folder) && (sb == stem + "-script.py" || sb == stem + "-script.pyw"))
      return true;
  }
  return false;
}

// Returns the first absolute argument that lies in a dropped folder, spelled as it was typed; only
// the copy used for searching is folded.
Dropped DroppedScript(std::string_view commandLine) {
  auto args = codec::SplitCommandLine(commandLine);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() <= 2 || !absoluteArg(a)) continue;
    std::string p = str::FoldCase(a);
    for (auto& c : p)
      if (c == '/') c = '\\';
    // Lets an argument that is the folder itself match, since the fragments end in a backslash.
    p += "\\";
    for (const auto& f : DroppedFolders) {
      if (p.find(f.fragment) != std::string::npos) return {a, f.label};
    }
  }
  return {};
}

// A name without a backslash is looked up as a pseudo process. A full path needs both a protected
// name and the folder that name belongs in, so an svchost.exe in Downloads isn't protected.
bool Classifier::ProtectedProcess(std::string_view name) const {
  if (name.find('\\') == std::string_view::npos) return PseudoProcesses.contains(str::FoldCase(name));
  const std::string base = baseName(name);
  if (!ProtectedNames.contains(base)) return false;
  // Defender's engine may sit in a subfolder named after its version, hence Under here and not
  // Same.
  if (base == "msmpeng.exe") {
    return (!Env.ProgramData.empty() && paths::Under(name, winpath::Join({Env.ProgramData, "Microsoft\\Windows Defender"}))) ||
           (!Env.ProgramFiles.empty() && paths::Under(name, winpath::Join({Env.ProgramFiles, "Windows Defender"})));
  }
  if (Env.WinDir.empty()) return false;
  if (base == "explorer.exe") return paths::Same(folderOf(name), Env.WinDir);
  return paths::Same(folderOf(name), winpath::Join({Env.WinDir, "System32"}));
}

// Files count only directly inside System32 and SysWOW64, but at any depth in the three folders
// below.
bool Classifier::SystemModule(std::string_view path) const {
  if (Env.WinDir.empty() || path.empty()) return false;
  const std::string folder = folderOf(path);
  if (paths::Same(folder, winpath::Join({Env.WinDir, "System32"})) ||
      paths::Same(folder, winpath::Join({Env.WinDir, "SysWOW64"})))
    return true;
  for (const char* d : {"WinSxS", "Microsoft.NET", "assembly"})
    if (paths::Under(path, winpath::Join({Env.WinDir, d}))) return true;
  return false;
}

}  // namespace veq::classify
