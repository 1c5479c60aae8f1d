// A person's profile folders as the install tests name them: C:\Users\<name> and the usual folders.
#pragma once

#include <string>

#include "config/config.h"

namespace veq::install::fixtures {

config::UserInfo PersonOf(const std::string& name, const std::string& sid);

}  // namespace veq::install::fixtures
