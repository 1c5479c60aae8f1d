/*
 * Finds the machine-wide WebView2 runtime through the registry and returns its folder once the
 * path and its access rights pass. ResolveRuntime joins the registered location and version, lets
 * ValidateRuntimeDir judge the path as text, then runs CheckAdminOnly on the Program Files root,
 * the folders below it and two runtime files. The text check must come first, because the walk
 * down from the root relies on a path without relative parts. ScrubWebView2Env stands apart and
 * filters an environment list.
 */
#include "appsec/appsec.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "platform/secinfo.h"

namespace veq::appsec {
namespace {

namespace p = veq::platform;

// The 32-bit view of the key, where the runtime's updater writes it.
constexpr std::string_view kClientKey =
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
// An allow entry counts as soon as it shares one bit with this mask: 0x1200a9 shares none,
// 0x1200af leaves 0x6.
constexpr std::uint32_t kWriteRights = 0x500D0046;
constexpr ErrorCode kObjectNotFound = 4312;

const char* const kTrusted[] = {"S-1-5-18", "S-1-5-32-544",
                                "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};

bool trusted(const p::Sid& sid) {
  for (const char* t : kTrusted)
    if (sid.str() == t) return true;
  return false;
}

Error untrusted(std::string_view why) { return Error(fmt::format("{}: {}", kUntrustedPlace, why)); }

std::string trimSlashes(std::string_view s) {
  while (s.ends_with('\\')) s.remove_suffix(1);
  return std::string(s);
}

// A missing or empty value is left out; with neither present, ValidateRuntimeDir refuses any
// folder.
std::vector<std::string> programFilesRoots() {
  std::vector<std::string> out;
  for (std::string_view name : {"ProgramFilesDir (x86)", "ProgramFilesDir"})
    if (auto v = p::RegGetString(kCurrentVersion, name); v && !v->empty()) out.push_back(*v);
  return out;
}

}  // namespace

Scrubbed ScrubWebView2Env(const std::vector<std::string>& env) {
  Scrubbed out;
  for (const auto& e : env) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    // The prefix has 9 characters, so a bare "WEBVIEW2_" is removed while "WEBVIEW2" stays.
    if (name.size() > 8 && str::HasPrefixFold(name, "WEBVIEW2_"))
      out.removed.emplace_back(name);
    else
      out.kept.push_back(e);
  }
  return out;
}

std::string cleanWinPath(std::string_view path) {
  static const RE2 drive(R"(^[A-Za-z]:\\)");
  if (!RE2::PartialMatch(path, drive)) return "not an absolute path on a drive";
  for (const auto& part : str::Split(path.substr(3), "\\")) {
    if (part.empty() || part == "." || part == "..") return "empty or relative part";
    // A short name such as PROGRA~2 is a second spelling of a folder, which would defeat comparing
    // paths as text.
    if (part.find_first_of("~:/*?\"<>|") != std::string::npos) return "short name or odd character";
    // Win32 drops trailing dots and spaces, so such a part would name a different object than its
    // text says.
    if (part.ends_with('.') || part.ends_with(' ')) return "part ending in a dot or space";
  }
  return "";
}

Status ValidateRuntimeDir(std::string_view folder, const std::vector<std::string>& roots) {
  auto fail = [&](std::string_view reason) { return Fail(untrusted(fmt::format("{} ({})", folder, reason))); };
  if (auto why = cleanWinPath(folder); !why.empty()) return fail(why);
  static const RE2 version(R"(^[0-9]{1,5}(\.[0-9]{1,5}){3}$)");
  for (const auto& r : roots) {
    const std::string root = trimSlashes(r);
    if (root.empty() || !cleanWinPath(root).empty()) continue;
    const std::string prefix = root + "\\Microsoft\\EdgeWebView\\Application\\";
    // What follows the prefix must be the version alone; a deeper folder fails the pattern because
    // of its backslash.
    if (folder.size() > prefix.size() && str::HasPrefixFold(folder, prefix)) {
      if (RE2::FullMatch(folder.substr(prefix.size()), version)) return {};
      return fail("not a version folder");
    }
  }
  return fail("not under Program Files");
}

std::vector<std::string> UntrustedWriters(const p::Sid& owner, const std::vector<p::Ace>& entries) {
  std::vector<std::string> out;
  // An owner can rewrite the access list without holding any entry in it.
  if (!trusted(owner)) out.push_back(owner.str() + " (owner)");
  for (const auto& e : entries) {
    // Inherit-only entries apply to children, not to this object. Deny entries are not subtracted
    // from what others allow.
    if (e.type != p::kAccessAllowedAceType || (e.flags & p::kInheritOnlyAce)) continue;
    if (!(e.mask & kWriteRights) || trusted(e.sid)) continue;
    out.push_back(fmt::format("{} (0x{:x})", e.sid.str(), e.mask));
  }
  return out;
}

Status CheckAdminOnly(std::string_view path) {
  auto h = p::OpenObjectItself(path, p::rights::kReadControl);
  if (!h) return Fail(h.error().Wrap(path));
  // Attributes and security data come from one handle, so both describe the same object.
  auto attrs = p::GetFileAttributeTagInfo(*h);
  if (!attrs) return Fail(attrs.error().Wrap(path));
  if (attrs->FileAttributes & p::kAttrReparsePoint) return Fail(fmt::format("{}: is a link or junction", path));
  auto sd = p::GetSecurityInfo(*h, p::kOwnerSecurityInformation | p::kDaclSecurityInformation);
  if (!sd) return Fail(sd.error().Wrap(path));
  if (sd->owner.str().empty()) return Fail(fmt::format("{}: no owner", path));
  // On Windows a null DACL grants everyone full access, so it must not pass as an empty list.
  if (!sd->dacl) return Fail(Error(fmt::format("{}: the object was not found", path), kObjectNotFound));
  if (auto who = UntrustedWriters(sd->owner, sd->dacl->aces); !who.empty())
    return Fail(fmt::format("{}: may be changed by {}", path, str::Join(who, ", ")));
  return {};
}

Result<std::string> ResolveRuntime() {
  if (!p::RegKeyExists(kClientKey))
    return Fail(Error("machine-wide WebView2 runtime not installed: the system cannot find the file specified",
                      codes::kFileNotFound));
  auto location = p::RegGetString(kClientKey, "location");
  if (!location) return Fail(location.error().Wrap("WebView2 runtime: no location"));
  auto pv = p::RegGetString(kClientKey, "pv");
  if (!pv || pv->empty() || *pv == "0.0.0.0")
    return Fail(fmt::format("WebView2 runtime: no version ({})", pv ? "<nil>" : pv.error().message()));
  const std::string dir = trimSlashes(*location) + "\\" + *pv;
  const auto roots = programFilesRoots();
  if (auto s = ValidateRuntimeDir(dir, roots); !s) return Fail(s.error());
  std::vector<std::string> checks;
  for (const auto& r : roots) {
    const std::string root = trimSlashes(r) + "\\";
    // The trailing backslash keeps "C:\Program Files" from matching a folder under "C:\Program
    // Files (x86)".
    if (!str::HasPrefixFold(dir, root)) continue;
    checks.push_back(root);
    std::string at = trimSlashes(root);
    // Someone who can change a parent folder can swap what lies below it, so each level is
    // checked: root, Microsoft, EdgeWebView, Application and version, then two files, make seven
    // checks.
    for (const auto& part : str::Split(std::string_view(dir).substr(root.size()), "\\")) {
      at += "\\" + part;
      checks.push_back(at);
    }
    break;
  }
  checks.push_back(dir + "\\msedgewebview2.exe");
  checks.push_back(dir + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  // Just the message is carried over, so a code such as kObjectNotFound does not reach the caller.
  for (const auto& c : checks)
    if (auto s = CheckAdminOnly(c); !s) return Fail(untrusted(s.error().message()));
  return dir;
}

}  // namespace veq::appsec
