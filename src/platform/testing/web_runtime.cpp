#include "platform/testing/web_runtime.h"

#include <filesystem>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"

namespace veq::testing {

namespace p = veq::platform;

std::string HostChromium() {
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::filesystem::exists(c)) return c;
  return "";
}

std::string InstallWebRuntime() {
  const std::string x86 = "C:\\Program Files (x86)";
  // The version is also written as pv below; the two have to change together.
  const std::string dir = x86 + "\\Microsoft\\EdgeWebView\\Application\\124.0.2478.80";
  if (!p::MkdirAll(dir + "\\EBWebView\\x64")) return "";
  // Chromium takes host paths: the profile folder's becomes its home, so that nothing it keeps
  // lands outside the person's own folder.
  const std::string launcher =
      "#!/bin/sh\n"
      "PATH=/usr/bin:/bin; export PATH\n"
      "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) HOME=\"${a#--user-data-dir=}\"; export HOME;; esac; done\n"
      "exec " + HostChromium() + " \"$@\"\n";
  if (!p::WriteFile(dir + "\\msedgewebview2.exe", launcher)) return "";
  if (!p::WriteFile(dir + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll", "MZ")) return "";
  // The script needs its execute bits, which are set on the host file behind the Windows path.
  auto host = p::HostPath(dir + "\\msedgewebview2.exe");
  if (!host) return "";
  std::filesystem::permissions(*host, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  // Windows' own list on Program Files: the system and Administrators change it, everyone reads.
  auto sd = p::ParseSddl("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  if (!sd || !p::SetNamedSecurityInfo(x86, p::SeObjectType::FileObject,
                                      p::kDaclSecurityInformation | p::kProtectedDaclSecurityInformation, *sd))
    return "";
  const std::string key =
      "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // location stops at the folder above the version, so location, a backslash and pv together give
  // dir.
  if (!p::RegSetValue(key, p::RegValue::String("location", x86 + "\\Microsoft\\EdgeWebView\\Application")) ||
      !p::RegSetValue(key, p::RegValue::String("pv", "124.0.2478.80")))
    return "";
  return dir;
}

}  // namespace veq::testing
