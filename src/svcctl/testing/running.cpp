#include "svcctl/testing/running.h"

#include <chrono>

#include "base/fmtx.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/services.h"
#include "svcctl/svcctl.h"

namespace veq::svcctl::testing {

RunningService::~RunningService() {
  if (!registered_) return;
  (void)Stop();                            // a service that won't stop is ended below
  veq::testing::KillServiceProcesses();  // and watched until it's gone
  (void)Delete();  // a registration left behind is the next Start's to replace
}

veq::Status RunningService::Start(const std::string& hostProgram, std::string_view ready) {
  registered_ = true;
  if (auto st = InstallOrUpdate(platform::WinPathOf(hostProgram)); !st) return st;
  if (auto st = svcctl::Start({.startLimit = std::chrono::minutes(2)}); !st) return st;  // a busy machine's start
  if (!veq::testing::WaitFor([&] { return Log().find(ready) != std::string::npos; }, std::chrono::minutes(2)))
    return Failf("the service's log never said {}", Quote(ready));
  return {};
}

std::string RunningService::Log() { return platform::ReadFile(paths::LogFile()).value_or(""); }

}  // namespace veq::svcctl::testing
