/*
 * Reads meaning out of command lines and paths for the classifier: which class a dllhost.exe was
 * started for, what a script host was told to run, and how to name a folder to the person. The
 * functions keep no state and return an empty string when a command line names nothing.
 */
#include "classify/cmdline.h"

#include "classify/classify.h"

#include "base/codec.h"
#include "base/strings.h"
#include "classify/tables.h"

namespace veq::classify {

std::string surrogateHosts(std::string_view commandLine) {
  static constexpr std::string_view kSwitch = "/processid:";
  for (const auto& a : codec::SplitCommandLine(commandLine)) {
    // The strict size test skips a bare switch with no value after it.
    if (a.size() > kSwitch.size() && str::EqualFold(std::string_view(a).substr(0, kSwitch.size()), kSwitch))
      return str::ToUpper(std::string_view(a).substr(kSwitch.size()));
  }
  return "";
}

bool Surrogate(std::string_view path) { return str::EqualFold(fileName(path), "dllhost.exe"); }

std::string pythonScript(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-c") || a.starts_with("-m")) return "";
    // These take their value as the next argument. For "-X dev a.py" the skip leads to a.py;
    // without it "dev" would pass for the script.
    if (a == "-X" || a == "-W" || a == "--check-hash-based-pycs") {
      ++i;
      continue;
    }
    // "-" and "--" must be handled before the general test for a leading dash, which would skip
    // them as options.
    if (a == "-") return "";
    if (a == "--") return i + 1 < args.size() ? args[i + 1] : "";
    if (a.empty()) return "";
    if (a.starts_with("-")) continue;
    return a;
  }
  return "";
}

std::string ScriptTarget(std::string_view image, std::string_view commandLine) {
  auto args = codec::SplitCommandLine(commandLine);
  if (args.empty()) return "";
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string base = str::FoldCase(fileName(image));
  if (base.starts_with("python") || base == "py.exe" || base == "pyw.exe") return pythonScript(rest);
  return str::Join(rest, " ");
}

std::string userFolder(std::string_view path) {
  std::string p = str::FoldCase(path);
  auto has = [&](std::string_view part) { return p.find(part) != std::string::npos; };
  // The first match wins, so Temp must come before AppData, which contains it. The parts are lower
  // case because the path has been case-folded.
  if (has("\\appdata\\local\\temp\\") || has("\\windows\\temp\\")) return "your Temp folder";
  if (has("\\downloads\\")) return "your Downloads folder";
  if (has("\\desktop\\")) return "your Desktop";
  if (has("\\appdata\\")) return "your AppData folder";
  if (has("\\programdata\\")) return "the ProgramData folder (anyone can write there)";
  if (!has("\\users\\")) return "a folder you can write to";
  return "your user folder";
}

}  // namespace veq::classify
