// Starting a benchmark's own `veq service run --console` and waiting until it watches for catches.
#pragma once

#include <chrono>
#include <string>

#include "platform/testing/child_process.h"

namespace veq::bench {

// Starts the service program in `proc` on the machine root the environment names; "" once it
// watches the event log, else why not.
inline std::string StartConsoleService(veq::testing::ChildProcess& proc, const std::string& program) {
  using namespace std::chrono_literals;
  if (!proc.Start({program, "service", "run", "--console"})) return "the service did not start";
  for (auto line = proc.ReadLine(60s); line; line = proc.ReadLine(60s))
    if (line->find("watching Security log for bait access") != std::string::npos) return "";
  return "the service did not reach its event-log watch";
}

}  // namespace veq::bench
