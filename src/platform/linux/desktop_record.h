// The desktop model's records: one JSON line per call appended to <machine root>/desktop/<file>.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace veq::platform::linux_impl {

// One whole line per write, so that the records of several processes never mix.
Status RecordDesktop(std::string_view file, const nlohmann::json& rec);

}  // namespace veq::platform::linux_impl
