// What one install sets up (Options), the named steps that install, update and uninstall lists are
// made of (Step), and the two signals a setup command sends: Reload to the running service and
// SendTest to the person's phone.
//   install::Step s{"Saving your settings", [&](const install::ProgressFn&) -> Result<std::string> { ... }};
//   if (auto st = install::Reload(); !st) ...  // the service is not installed or not running
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"

namespace veq::install {

// Progress of a long step: how much is done of how much, in a unit ("bytes" is shown in MiB,
// anything else as a count: "7/12 baits"). Called from the step's own thread, as often as it likes.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total, std::string_view unit)>;
inline constexpr std::string_view kBytes = "bytes";

// One named unit of work. Building a list of steps changes nothing: the work happens when the
// runner calls Run, whose text (may be empty) is shown after the name.
struct Step {
  std::string Name;
  std::function<Result<std::string>(const ProgressFn& progress)> Run;
  bool Soft = false;  // a failure is shown as a warning and the run goes on
};

// What one install is to set up. An absent optional leaves that setting as it is; the chosen
// baits, the preset, the phone settings, clean-recent and automatic updates are always written.
struct Options {
  std::vector<std::string> Baits;        // catalog ids
  std::vector<std::string> CustomBaits;  // paths of the person's own bait files
  std::string Preset;                    // "alert", "balanced", "strict" or "custom"
  config::ResponseMap Responses;         // used only with the preset "custom"
  int LearningDays = 0;                  // a new learning period; 0 or less starts none
  config::PhoneConfig Phone;             // always stored, replacing the stored one
  config::Tier PhoneMinTier;             // empty leaves the stored tier
  std::string CanaryEmail;               // empty: no canary step
  bool CleanRecent = false;
  bool KeepLearning = false;  // keep a learning period that still runs
  bool AutoUpdate = false;
  std::optional<bool> ClipboardBait;
  std::optional<bool> MinerTrap;
  std::optional<std::vector<std::string>> RazAriraz;  // category ids; an empty list switches it off
  std::optional<bool> Undo;
  std::string Version;                          // of the program being installed
  std::string User;                             // the account to protect, by name; empty: chosen
  std::optional<std::vector<std::string>> Tour;  // extras left for the app's tour; absent: no step
};

// Asks the running service to take up changed settings, secrets and state (control 6).
Status Reload();

// Sends the set-up test to the phone through the given channel.
Status SendTest(const config::PhoneConfig& phone);

}  // namespace veq::install
