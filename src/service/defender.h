// The Defender watch in the service: the watcher is fed registry and file writers by the
// Security-log router and WMI calls by a tap on the network record's trace session; each finding
// reaches the engine as a "blind" access naming the program that did it; its health is a line.
//   DefenderWatch dw(deps);
//   recorderDeps.taps.push_back(dw.tap());  // before the network record's session starts
//   dw.start(stop);                         // with the other watchers
//   dw.health(startup, report);             // last in the detection health check
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timex.h"
#include "defblind/defblind.h"
#include "detect/detect.h"
#include "evtlog/evtlog.h"
#include "netrec/netrec.h"
#include "provenance/provenance.h"
#include "service/route.h"

namespace veq::service {

struct DefenderDeps {
  std::function<void(const std::string& line)> log;
  std::function<void(detect::Access)> handle;
  // A program's signature, ended by the watch's stop.
  std::function<provenance::Result(const std::string& path, std::stop_token stop)> verify;
  std::function<void(std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary)>
      systemAlert;
  // Runs fn guarded under the job's name; unset: fn as it is.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  // When the live process started (FILETIME); unset: procinfo.
  std::function<Result<std::int64_t>(std::uint32_t pid)> createTime;
  // The network record's process of the pid at a moment; none when it can't say.
  std::function<std::optional<netrec::Record::Start>(std::uint32_t pid, const Time& at)> startOf;
  // The watcher's audit set-up and status; unset: the watcher's own.
  std::function<defblind::Watcher::AuditSetup(bool quiet)> ensureAudit;
  std::function<std::map<std::string, std::string>()> status;
};

// The writer's gaps filled and the finding made an access of operation 7.
detect::Access blindAccess(const defblind::Found& f, const DefenderDeps& d);

class DefenderWatch {
 public:
  explicit DefenderWatch(DefenderDeps deps);

  // The WMI-Activity tap for the network record's session.
  netrec::Tap tap();
  // Puts the audit settings in place (quietly) and runs the watcher's loops.
  void start(std::stop_token stop);
  // The router's hooks.
  void noteRegistry(const evtlog::Event& e);
  bool noteFile(const evtlog::ObjectAccess& a);
  // The watcher's OnFound.
  void onBlind(const defblind::Found& f);
  // "Defender watch"; an "audit-disabled" alert when auditing was turned back on outside start-up.
  void health(bool startup, const HealthReport& report);

  defblind::Watcher& watcher() { return blind; }

 private:
  DefenderDeps d;
  defblind::Watcher blind;
};

}  // namespace veq::service
