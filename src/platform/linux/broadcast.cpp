// The settings-change broadcast, recorded one line per message.
#include "platform/broadcast.h"

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

std::string logPath() { return WinPathOf(MachineRoot() + "/broadcasts.log"); }

}  // namespace

void BroadcastSettingChange(std::string_view area, std::uint32_t /*flags*/, std::chrono::milliseconds /*timeout*/) {
  if (!EnsureMachine()) return;  // nobody would hear it either
  // One line per message: an area with a line break in it is kept on its line.
  (void)AppendFile(logPath(), str::ReplaceAll(area, "\n", " ") + "\n");  // the sender ignores the answer too
}

bool PathReachesTerminals() { return false; }

std::vector<std::string> SettingChangeBroadcasts() {
  auto text = ReadFile(logPath());
  if (!text) return {};
  auto lines = str::Split(*text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace veq::platform
