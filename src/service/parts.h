// The service's neighbours: the steps of start, reload, the main loop and stop that other parts
// of the system carry (containment, notifications, forensics, traps, undo, updates, the companion
// app, bait upkeep). Until a neighbour is built, NotBuiltParts stands in: it logs once per
// capability that it is not built yet and returns an error where the step has one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "engine/ops.h"
#include "instant/instant.h"
#include "notify/dial.h"
#include "notify/phone.h"

namespace veq::service {

// What isolating the PC gave: the error of adding the rules, and the error met while making the
// service's own exception (the isolation may hold without it).
struct Isolation {
  std::optional<Error> Err;
  std::optional<Error> OwnErr;
};

class Parts {
 public:
  virtual ~Parts() = default;
  // ---- start ----
  virtual Status EnablePrivilege(const std::string& name) = 0;
  // Tightens who may control the service; true when something changed.
  virtual Result<bool> Harden() = 0;
  virtual void startActivity() = 0;
  virtual Status PrepareSelf(const std::string& selfExe) = 0;
  // Lets go of the program blocks that no Blocked entry of the state names, so that a service
  // that died leaves no program cut off; the paths let go. Nothing where containment is not built.
  virtual Result<std::vector<std::string>> unblockUnrecorded() { return std::vector<std::string>{}; }
  // Makes the program blocks this service's own: put in force now and let go when it ends,
  // however it ends. Nothing where containment is not built.
  virtual Status keepBlocks() { return {}; }
  // Tasks: each returns when `stop` fires (a neighbour not built returns at once).
  virtual void subscribeLoop(std::stop_token stop) = 0;
  virtual void startDefenderWatch(std::stop_token stop) = 0;
  virtual void elevationLoop(std::stop_token stop) = 0;
  virtual void trayLoop(std::stop_token stop) = 0;
  virtual void updateLoop(std::stop_token stop) = 0;
  virtual void undoLoop(std::stop_token stop) = 0;
  // Puts the "VEQ isn't running" warning in place; true when it installed it now.
  virtual Result<bool> EnsureWatchdog() = 0;
  virtual void refreshDial(std::stop_token stop) = 0;
  // ---- reload ----
  // The instant-freeze watcher guards these files, each the file its bait record names.
  virtual void guard(const std::vector<instant::GuardedFile>& files) = 0;
  virtual void clipboardBait(bool on) = 0;
  virtual void minerTrap(bool on) = 0;
  virtual void razAriraz(const config::Config* cfg) = 0;
  virtual void baitsChanged(const config::State& state) = 0;
  virtual void syncRecorder(const config::State& state) = 0;
  virtual void undoNoticeOff(const config::Config& cfg) = 0;
  virtual void kickUndo() = 0;
  // ---- main loop ----
  virtual void saveProgress() = 0;
  virtual void saveActivity() = 0;
  virtual void learningCheck() = 0;
  virtual void appNewsCheck() = 0;
  virtual void weeklyCheck() = 0;
  virtual void clipboardBaitNow() = 0;
  virtual void saveShieldStats() = 0;
  // ---- stop ----
  virtual void stopWatching() = 0;
  virtual void minerTrapStop() = 0;
  virtual void razArirazStop() = 0;
  virtual void dnsListen(bool on) = 0;
  virtual void netOff(const std::string& reason) = 0;
  // ---- engine host operations carried by neighbours ----
  // The autopsy of a caught program; none when there is nothing to store.
  virtual std::optional<alerts::Autopsy> Autopsy(const engine::Case& c) = 0;
  // The ancestors the network record remembers, at most 8.
  virtual std::vector<engine::Ancestor> Lineage(std::uint32_t pid, std::int64_t createTime) = 0;
  virtual Status BlockProgram(const std::string& path) = 0;
  virtual engine::AdapterResult DisableAdapters() = 0;
  // Cuts the PC off the network, letting the program at selfExe out.
  virtual Isolation Isolate(const std::string& selfExe) = 0;
  // Lets ransomware undo hold its copies from before the alert.
  virtual void undoOnAlert(const alerts::Alert& a) = 0;
  // Takes the clipboard back from the held processes in every active session.
  virtual void freeClipboard(const std::vector<std::uint32_t>& pids) = 0;
};

// The stand-in for neighbours not built yet; `log` gets one line per capability.
std::unique_ptr<Parts> NotBuiltParts(std::function<void(const std::string&)> log);

// ---- the desktop and the phone (the companion app, the phone sender) ----

// The companion app's opening of an alert.
class CompanionApp {
 public:
  virtual ~CompanionApp() = default;
  // Starts the app for the alert in every active session; `fallback` (session) runs for each
  // session where the app did not show it. True when the app started in at least one session.
  virtual bool openApp(const alerts::Alert& a, const std::function<void(std::uint32_t session)>& fallback) = 0;
};

// A phone message and the sender of the configured channel.
using PhoneMessage = notify::Message;
class Phone {
 public:
  virtual ~Phone() = default;
  virtual PhoneMessage FromAlert(const alerts::Alert& a) = 0;
  // The message about a finished autopsy of the alert.
  virtual PhoneMessage FromAutopsy(const alerts::Alert& a) = 0;
  // Delivers the message within the time limit; the error's text never holds a credential.
  virtual Status Send(const config::PhoneConfig& channel, const PhoneMessage& m, std::chrono::nanoseconds limit,
                      std::stop_token stop) = 0;
};

// A phone message's sending, run on the desk's tasks: the sender, the retries' wait, the stop.
using PhoneTask =
    std::function<void(Phone&, const std::function<bool(std::stop_token, std::chrono::nanoseconds)>& wait, std::stop_token)>;

// Stand-in until the companion app is built: it says so once.
std::unique_ptr<CompanionApp> NotBuiltApp(std::function<void(const std::string&)> log);
// The phone senders, dialling through the service's dial cache.
std::unique_ptr<Phone> SenderPhone(std::shared_ptr<notify::DialCache> dial);

}  // namespace veq::service
