// Script-host command lines (rundll32, regsvr32, mshta, wscript/cscript, PowerShell): the first
// byte picks the host, the rest is its command line.
#include <array>
#include <functional>
#include <string>

#include "fuzz/machine.h"
#include "hosted/hosted.h"

namespace {
constexpr std::array<std::string_view, 7> kHosts = {
    "C:\\Windows\\System32\\rundll32.exe", "C:\\Windows\\System32\\regsvr32.exe",
    "C:\\Windows\\System32\\mshta.exe",    "C:\\Windows\\System32\\wscript.exe",
    "C:\\Windows\\System32\\cscript.exe",  "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    "C:\\Program Files\\PowerShell\\7\\pwsh.exe",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  if (size == 0) return 0;
  std::string_view image = kHosts[data[0] % kHosts.size()];
  std::string_view line = fuzz::Text(data + 1, size - 1);
  hosted::Context ctx;
  ctx.WindowsDir = "C:\\Windows";
  ctx.AppDir = "C:\\Windows\\System32";
  ctx.WorkDir = "C:\\Users\\alex\\Downloads";
  ctx.SearchDirs = {"C:\\Windows\\System32", "C:\\Windows", "C:\\Users\\alex\\AppData\\Local\\Microsoft\\WindowsApps"};
  // Answers that depend on the name, so both sides of every existence check are taken.
  ctx.Probe = [](std::string_view path) {
    std::size_t h = std::hash<std::string_view>{}(path);
    if (h % 3 == 0) return hosted::ProbeAnswer{true, ""};
    if (h % 3 == 1) return hosted::ProbeAnswer{false, "it is a link"};
    return hosted::ProbeAnswer{};
  };
  ctx.Com = [](std::string_view clsid, bool local) -> std::string {
    switch (std::hash<std::string_view>{}(clsid) % 4) {
      case 0: return "";
      case 1: return local ? "\"C:\\Program Files\\App\\app.exe\" /automation" : "C:\\Windows\\System32\\shell32.dll";
      case 2: return "%SystemRoot%\\System32\\mshtml.dll";
      default: return "%APPDATA%\\x.dll";
    }
  };
  (void)hosted::Host(image);
  (void)hosted::Find(image, line, ctx);
  return 0;
}
