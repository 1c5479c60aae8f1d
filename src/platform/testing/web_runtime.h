// The machine-wide web runtime for tests: the updater's key, a version folder under Program Files
// (x86) that only the system and Administrators may change, and its program, which here starts
// the host's Chromium without a display.
#pragma once

#include <string>

namespace veq::testing {

// The runtime folder ("C:\Program Files (x86)\Microsoft\EdgeWebView\Application\<version>"), or
// empty when it could not be made (the test's assertion says so).
std::string InstallWebRuntime();
// Where the host's Chromium is; empty when it is not installed.
std::string HostChromium();

}  // namespace veq::testing
