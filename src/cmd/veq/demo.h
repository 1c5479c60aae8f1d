// `veq demo`: plants the default baits for a person of this machine and runs the service in the
// console, so that reading a bait from another terminal shows the freeze and the stored alert.
#pragma once

#include <string>

#include "base/error.h"

namespace veq::demo {

Status Run(const std::string& version);

}  // namespace veq::demo
