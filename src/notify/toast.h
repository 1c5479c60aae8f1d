// Toasts (a hidden PowerShell that shows them through the Windows Runtime; the texts reach it only
// through two environment variables) and the autopsy dialog that offers the full report.
//   notify::Toast("VEQ: " + a.Title, a.Summary);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"

namespace veq::notify {

inline constexpr std::string_view kAlarmSound = "ms-winsoundevent:Notification.Looping.Alarm2";
inline constexpr std::string_view kDefaultSound = "ms-winsoundevent:Notification.Default";
inline constexpr std::string_view kToastAppID = "VEQ.Vequell";
inline constexpr std::string_view kPowerShellAppID =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";

// A toast with the alarm sound, and one with the default sound. Best effort: nothing is reported.
void Toast(const std::string& title, const std::string& body);
void Note(const std::string& title, const std::string& body);
void toast(const std::string& title, const std::string& body, std::string_view sound);

struct ToastCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment
};
// The command that shows the toast, given the environment it starts from.
ToastCommand toastCmd(const std::string& title, const std::string& body, std::string_view sound,
                      const std::vector<std::string>& inherited);
// Characters below 32 become blanks; NULs go.
std::string oneLine(std::string_view s);
// The registered id when the installation registered it, else PowerShell's own.
std::string toastAppID();

std::string AppArrivedBody();
// The companion app is installed and its web runtime is trusted.
bool AppAvailable();

// The autopsy dialog: offers the full report and opens it when chosen. Nothing without an autopsy.
void ShowAutopsy(const alerts::Alert& a);
std::string autopsyText(const alerts::Autopsy& au);
// The title and icon of an autopsy notice.
std::string autopsyTitle(const alerts::Alert& a);

// Whether the person asked for the report: the task dialog, else a Yes/No box.
bool askReport(const std::string& title, const std::string& heading, const std::string& body, std::uint32_t icon);

}  // namespace veq::notify
