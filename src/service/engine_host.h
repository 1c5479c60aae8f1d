// The engine's host inside the service: one object per role (engine_roles.h), made from what the
// service hands it, and handed to the engine as its roles. It has no logic of its own.
//   EngineHost host(HostDeps{...});
//   engine::Engine eng(host.roles(), selfPid);
//   host.storage.SaveAlert(a);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "alerts/alerts.h"
#include "base/timex.h"
#include "config/config.h"
#include "engine/ops.h"
#include "logx/logx.h"
#include "service/engine_roles.h"
#include "service/neighbours.h"
#include "service/unsaved.h"

namespace veq::service {

class FileChecks;

// What the host is handed by the service.
struct HostDeps {
  std::shared_ptr<logx::Logger> log;
  // What the service's other subsystems do for the host; set after the host is made, before the
  // engine's first call.
  const std::shared_ptr<HostNeighbours>& neighbours;
  // What the host's saves could not save; the service's retries and holds read it.
  UnsavedSaves& unsaved;
  std::function<Time()> now;
  std::function<std::optional<config::Config>()> settings;
  // The phone channel when one is set up and on.
  std::function<std::optional<config::PhoneConfig>()> phoneChannel;
  // The say-once limiter.
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  // Runs fn here; a crash in it is logged and swallowed.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  std::function<void()> publishSoon;
  // The ID the bait index remembers for a path.
  BaitFileIDFn baitFileID;
  std::function<void(const std::string& baitID, const std::string& reason)> retireDecoy;
  // This program, and the command program started in sessions.
  std::string selfExe, cliExe;
  // The command program the file checks count as the system's own (veq.exe found beside this one).
  std::string looksCliExe;
  // Unset: made for selfExe and looksCliExe.
  std::shared_ptr<FileChecks> files;
  std::chrono::nanoseconds WindowCheckWait = std::chrono::milliseconds(1500);
  // Unset: the service's own app and the phone sender.
  std::shared_ptr<CompanionApp> app;
  std::shared_ptr<Phone> phone;
  // The phone retries' waits; false when stop came first. Unset: a wait that stop cuts short.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> phoneWait;
};

class EngineHost {
 private:
  // First made, last gone: the roles below use the file checks.
  std::shared_ptr<FileChecks> checks_;

 public:
  explicit EngineHost(HostDeps deps);
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  engine::HostRoles roles() {
    return {facts, tree, insight, forensics, files, control, defences, storage, telling};
  }

  // The roles go in reverse order: the desktop's and the phone's tasks first, then the tasks
  // beside engine calls (the clipboard release, which uses the parts the service keeps until
  // after the host), then the file checks.
  LiveProcessFacts facts;
  LiveProcessTree tree;
  LiveProcessInsight insight;
  ProcessForensics forensics;
  HostFileFacts files;
  HostProcessControl control;
  HostDefences defences;
  HostStorage storage;
  HostTelling telling;
};

}  // namespace veq::service
