// Test support: the system's service registered with the service manager model of the current
// machine root as an install registers it, and run by the model. Unlike `veq service run
// --console`, it gets the manager's controls: the settings signal (svcctl::Send(kReload)) reaches
// it, and with it a health pass at once.
//   svcctl::testing::RunningService service;
//   ASSERT_TRUE(service.Start(VEQ_BINARY, "watching Security log")) << service.Log();
//   ASSERT_TRUE(svcctl::Send(svcctl::kReload));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::svcctl::testing {

class RunningService {
 public:
  RunningService() = default;
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  // Stops the service, ends a process that outlives its stop and removes the registration, so
  // nothing of it runs on once the machine root goes.
  ~RunningService();

  // Registers the program at this host path (svcctl::InstallOrUpdate), starts it (svcctl::Start)
  // and waits, two minutes at most for each, until it runs and its log holds `ready`.
  veq::Status Start(const std::string& hostProgram, std::string_view ready);
  // The service's log so far, for a failure's message.
  static std::string Log();

 private:
  bool registered_ = false;
};

}  // namespace veq::svcctl::testing
