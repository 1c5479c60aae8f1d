/*
 * Shows desktop notifications through a hidden PowerShell and, after an autopsy, asks whether to
 * open the full report. For a notification, toastCmd builds the script and environment and toast
 * starts it without reporting a failure. For an autopsy, ShowAutopsy puts the question through
 * askReport and, on a yes, openReport tries the companion app before the browser. AppAvailable
 * decides both the wording of that question and the route taken.
 */
#include "notify/toast.h"

#include <fmt/format.h>

#include "appsec/appsec.h"
#include "base/strings.h"
#include "notify/popup.h"
#include "paths/paths.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "report/report.h"

namespace veq::notify {
namespace {

namespace p = veq::platform;

constexpr std::string_view kAppIDKey = "HKLM\\SOFTWARE\\Classes\\AppUserModelId\\VEQ.Vequell";
// Shared by the dialog's button and the message box's Yes line, so both name the same thing.
constexpr std::string_view kReportButton = "Show full report";

// The texts come from the environment only: nothing of them is ever parsed as script.
std::string toastScript(std::string_view sound, std::string_view appID) {
  // The two {} take the sound and the app ID, in that order, inside single quotes and unescaped,
  // so only fixed strings may go there. Title and body become text nodes, so a < or & in them
  // shows as typed.
  return fmt::format(
      "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] "
      "| Out-Null; "
      "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null; "
      "$x = New-Object Windows.Data.Xml.Dom.XmlDocument; "
      "$x.LoadXml(\"<toast><visual><binding template='ToastGeneric'><text></text><text></text></binding></visual>"
      "<audio src='{}'/></toast>\"); "
      "$t = $x.GetElementsByTagName('text'); "
      "$t.Item(0).AppendChild($x.CreateTextNode($env:VEQ_TOAST_TITLE)) | Out-Null; "
      "$t.Item(1).AppendChild($x.CreateTextNode($env:VEQ_TOAST_BODY)) | Out-Null; "
      "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('{}')"
      ".Show([Windows.UI.Notifications.ToastNotification]::new($x))",
      sound, appID);
}

// Opens the report: the companion app elevated when it can be used, else the page in the browser.
Status openReport(const alerts::Alert& a) {
  if (AppAvailable()) {
    auto s = RunElevated(paths::InstalledApp(), {"--alert", a.ID});
    // Declining the administrator prompt counts as an answer, so no browser opens after it.
    // Another error falls through to the page.
    if (s || s.error().code() == p::kErrorCancelled) return {};
  }
  return report::Show(report::Page(a), [](const std::string& url) { return report::Open(url, false); });
}

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A NUL would end the environment entry early and cut the text off.
    if (c == '\0') continue;
    // Without the cast, UTF-8 bytes from 0x80 up could be negative and turn into spaces. "a\r\nb"
    // becomes a and b with two spaces between.
    out += static_cast<unsigned char>(c) < 32 ? ' ' : c;
  }
  return out;
}

std::string toastAppID() {
  // A missing key and an empty DisplayName both lead to PowerShell's own ID.
  if (auto name = p::RegGetString(kAppIDKey, "DisplayName"); name && !name->empty()) return std::string(kToastAppID);
  return std::string(kPowerShellAppID);
}

ToastCommand toastCmd(const std::string& title, const std::string& body, std::string_view sound,
                      const std::vector<std::string>& inherited) {
  // Any sound but the default becomes the alarm, which keeps other strings out of the script.
  const std::string_view s = sound == kDefaultSound ? kDefaultSound : kAlarmSound;
  ToastCommand c{"powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", toastScript(s, toastAppID())}, {}};
  // Ours win over any earlier entries of the same names.
  for (const auto& e : inherited) {
    auto name = e.substr(0, e.find('='));
    // Windows ignores case in variable names, so the comparison does too. An entry without "=" is
    // compared whole.
    if (!str::EqualFold(name, "VEQ_TOAST_TITLE") && !str::EqualFold(name, "VEQ_TOAST_BODY")) c.env.push_back(e);
  }
  c.env.push_back("VEQ_TOAST_TITLE=" + oneLine(title));
  c.env.push_back("VEQ_TOAST_BODY=" + oneLine(body));
  return c;
}

void toast(const std::string& title, const std::string& body, std::string_view sound) {
  auto c = toastCmd(title, body, sound, p::GetEnvironmentStrings());
  (void)p::StartNoWindow(c.program, c.args, c.env);
}
void Toast(const std::string& title, const std::string& body) { toast(title, body, kAlarmSound); }
void Note(const std::string& title, const std::string& body) { toast(title, body, kDefaultSound); }

std::string AppArrivedBody() { return "Open VEQ from the Start menu to see what's new. Your settings came along."; }

bool AppAvailable() {
  auto st = p::Stat(paths::InstalledApp());
  // A folder at the app's path doesn't count as the app.
  if (!st || st->isDir) return false;
  return appsec::ResolveRuntime().has_value();
}

std::string autopsyTitle(const alerts::Alert& a) {
  // ShowAutopsy picks its icon by the same "nothing" test; change both together.
  if (a.Autopsy && a.Autopsy->Sent == "nothing") return "VEQ: " + a.ExeName() + " was stopped before it sent anything";
  return "VEQ: what " + a.ExeName() + " had already opened";
}

std::string autopsyText(const alerts::Autopsy& au) {
  std::string out = str::Join(au.Summary, "\n");
  if (!au.Steps.empty()) {
    out += "\n\nFrom another device (your phone), now:";
    // Numbers start at 1: two steps give "1. " and "2. " on lines of their own.
    for (std::size_t i = 0; i < au.Steps.size(); ++i) out += fmt::format("\n{}. {}", i + 1, au.Steps[i]);
  }
  out += "\n\nThe full report shows everything VEQ found: what it opened, where it sent it, what it left behind and "
         "how to report the thief. To see it later: " + report::Where() + ".";
  while (out.starts_with('\n')) out.erase(0, 1);
  // With no summary the text would begin with the blank lines of the next part, hence the trimming
  // above.
  return out;
}

bool askReport(const std::string& title, const std::string& heading, const std::string& body, std::uint32_t icon) {
  const std::string note = AppAvailable() ? "Opens everything VEQ found in the VEQ app"
                                          : "Opens everything VEQ found in your web browser";
  auto r = p::TaskDialog({title, heading, body, std::string(kReportButton), note, icon});
  // The message box below is only for when the dialog couldn't be shown; closing the dialog
  // unpressed is a no.
  if (r.shown) return r.pressed;
  const std::string text = heading + "\n\n" + body + "\n\nShow the full report now?\nYes = " +
                           std::string(kReportButton) + " (" + note + ")\nNo = Close";
  // Only Yes counts, so a box that never appeared (0) opens nothing.
  return messageBox(title, text, icon | p::kMbYesNo) == p::kIdYes;
}

void ShowAutopsy(const alerts::Alert& a) {
  if (!a.Autopsy) return;
  const std::uint32_t icon = a.Autopsy->Sent == "nothing" ? p::kMbIconWarning : p::kMbIconStop;
  if (!askReport(autopsyTitle(a), a.Autopsy->Headline, autopsyText(*a.Autopsy), icon)) return;
  // Reached only after a yes; the message tells where the report can still be found.
  if (auto s = openReport(a); !s)
    messageBox("VEQ: the full report didn't open",
               "VEQ couldn't open the report in your web browser (" + s.error().message() + ").\n\nTo see it: " +
                   report::Where() + ".",
               p::kMbIconWarning);
}

}  // namespace veq::notify
