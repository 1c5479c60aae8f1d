// What the service's other subsystems do for the engine's host (HostNeighbours), and the
// desktop's and the phone's seams of the host (the companion app, the phone sender).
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
#include "engine/ops.h"
#include "notify/dial.h"
#include "notify/phone.h"

namespace veq::service {

// What isolating the PC gave: the error of adding the rules, and the error met while making the
// service's own exception (the isolation may hold without it).
struct Isolation {
  std::optional<Error> Err;
  std::optional<Error> OwnErr;
};

// The engine host's operations that other subsystems of the service carry: forensics, the
// network guard, ransomware undo and the clipboard bait.
class HostNeighbours {
 public:
  virtual ~HostNeighbours() = default;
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

// ---- the desktop and the phone (the companion app, the phone sender) ----

// The companion app's opening of an alert.
class CompanionApp {
 public:
  virtual ~CompanionApp() = default;
  // Starts the app for the alert in every active session; `fallback` (session) runs for each
  // session where the app did not show it. True when the app started in at least one session.
  virtual bool OpenApp(const alerts::Alert& a, const std::function<void(std::uint32_t session)>& fallback) = 0;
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

// The phone senders, dialling through the service's dial cache.
std::unique_ptr<Phone> SenderPhone(std::shared_ptr<notify::DialCache> dial);

}  // namespace veq::service
