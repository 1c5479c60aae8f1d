// Test support for the service manager model: ends the service processes a test started.
#pragma once

namespace veq::testing {

// Kills every service process that the current machine root's manager started and that still
// runs (tests call it before their machine root goes).
void KillServiceProcesses();

}  // namespace veq::testing
