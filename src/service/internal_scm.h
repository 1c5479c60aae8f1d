// The run under the service control manager, apart from Run so that tests can hand it a
// stand-in for the service record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "service/service.h"

namespace veq::service::detail {

// Opens crash.log in the data folder, writes the start line and sends the fatal-fault report
// there; a file that does not open is passed over silently.
void routeCrashReport(const std::string& version);
// The crash report, then the dispatcher, whose service main runs the control handler over the
// record `make` builds. What the dispatcher gives.
Status runUnderManager(Options opts, const std::function<std::unique_ptr<Runnable>(Options)>& make);

}  // namespace veq::service::detail
